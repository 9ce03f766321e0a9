/*
 * Tests build_context, which builds the AppContext from the embedded bundle. The context holds the
 * product identity and version, the main window's settings, the updater endpoint and public key,
 * the icon list, and the window icon as raw RGBA. The window icon is checked pixel for pixel
 * against an independent ImageMagick decode of icons/32x32.png. The overload that takes an
 * EmbeddedBundle is fed altered copies of the real bundle to check that it fails with code
 * "context".
 */
#include "app/context.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "updater/updater.h"

namespace quorvel {
namespace {

// EXPECT_TRUE is used here because the ASSERT macros return void and cannot be used in a function
// that returns a value.
AppContext built() {
  auto context = build_context();
  EXPECT_TRUE(context) << context.error().message;
  return std::move(*context);
}

TEST(BuildContext, IdentityUsesTheOneVersion) {
  AppContext context = built();
  EXPECT_EQ(context.product_name, "Quorvel Plugin Manager");
  EXPECT_EQ(context.version, "0.1.24");
  EXPECT_EQ(context.identifier, "com.quorvel.pluginmanager");
  EXPECT_EQ(context.package.package_name, "quorvel-plugin-manager");
  EXPECT_EQ(context.package.authors, "Quorvel");
  EXPECT_EQ(context.package.version, (SemanticVersion{0, 1, 24, {}, ""}));
}

TEST(BuildContext, TheOneWindow) {
  WindowConfig window = built().window;
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.page, "/index.html");
  EXPECT_EQ(window.title, "Quorvel Plugin Manager");
  EXPECT_EQ(window.width, 920);
  EXPECT_EQ(window.height, 780);
  EXPECT_EQ(window.min_width, 820);
  EXPECT_EQ(window.min_height, 700);
  EXPECT_TRUE(window.centred);
}

TEST(BuildContext, UpdaterEndpointKeepsItsPlaceholders) {
  UpdaterConfig updater = built().updater;
  ASSERT_EQ(updater.endpoints.size(), 1u);
  // The {{target}}, {{arch}} and {{current_version}} placeholders stay literal in the configured
  // URL. manager_update_endpoint appends the same path and query to whatever base it is given.
  EXPECT_EQ(updater.endpoints[0], std::string(QUORVEL_CONFIGURED_FUNCTIONS_BASE_URL) +
                                      "/manager-check-update?platform={{target}}&arch={{arch}}"
                                      "&current_version={{current_version}}");
  EXPECT_EQ(updater.pubkey, QUORVEL_CONFIGURED_UPDATER_PUBKEY);
  EXPECT_EQ(manager_update_endpoint("http://127.0.0.1:8123/functions/v1"),
            "http://127.0.0.1:8123/functions/v1/manager-check-update?platform={{target}}"
            "&arch={{arch}}&current_version={{current_version}}");
}

TEST(BuildContext, IconSetInOrder) {
  EXPECT_EQ(built().icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                     "icons/128x128@2x.png", "icons/icon.icns",
                                                     "icons/icon.ico", "icons/icon.png"}));
}

// ImageMagick decodes the icon file independently of the build step.
std::string decode_rgba_with_imagemagick(const std::string& png) {
  // The path is put in single quotes for the shell. "-depth 8 rgba:-" writes raw 8-bit RGBA pixels
  // to standard output.
  std::string command = "/usr/bin/convert '" + png + "' -depth 8 rgba:-";
  FILE* pipe = popen(command.c_str(), "r");
  // If popen fails, the result is empty, and the size assertion in the test then fails.
  if (!pipe) return {};
  std::string bytes;
  char buffer[4096];
  // Reads until fread returns 0, which happens at end of file or on error.
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) bytes.append(buffer, n);
  pclose(pipe);
  return bytes;
}

TEST(BuildContext, WindowIconIsTheFirstPngAsRawRgba) {
  WindowIcon icon = built().window_icon;
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  // 32 × 32 pixels × 4 bytes per pixel = 4096.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  std::string expected =
      decode_rgba_with_imagemagick(std::string(QUORVEL_SOURCE_DIR) + "/icons/32x32.png");
  ASSERT_EQ(expected.size(), 4096u);
  EXPECT_EQ(std::string(icon.rgba.begin(), icon.rgba.end()), expected);
}

TEST(BuildContext, FailsForAFaultyBuild) {
  const EmbeddedBundle& real = embedded_bundle();
  // One copy keeps only the first embedded file. The other pairs a 1024-byte icon with a stated
  // size of 16 × 16, and 16 × 16 × 4 is 1024. Both must fail with code "context".
  EmbeddedBundle without_page{real.files.first(1), real.window_icon_rgba, 32, 32};
  EmbeddedBundle small_icon{real.files, real.window_icon_rgba.first(1024), 16, 16};
  for (const auto* bundle : {&without_page, &small_icon}) {
    auto context = build_context(*bundle);
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().code, "context");
  }
}

}  // namespace
}  // namespace quorvel
