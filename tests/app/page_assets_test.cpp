#include "app/page_assets.h"

#include <gtest/gtest.h>

#include "app/config.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

TEST(PageAssets, ServesEachPageFileByteExactWithItsType) {
  struct Case {
    const char* path;
    const char* mime;
  };
  const Case cases[] = {
      {"/index.html", "text/html"},
      {"/app.js", "text/javascript"},
      {"/claims.js", "text/javascript"},
      {"/styles.css", "text/css"},
      {"/assets/installer_bg_35mm_chart.jpg", "image/jpeg"},
      {"/assets/installer_bg_35mm_chart_blurred.jpg", "image/jpeg"},
  };
  PageAssets assets(embedded_bundle());
  for (const auto& c : cases) {
    auto served = assets.serve(c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->mime_type, c.mime);
    std::string file = testing::read_text(std::string(QUORVEL_SOURCE_DIR) + "/page" + c.path);
    ASSERT_FALSE(file.empty()) << c.path;
    EXPECT_EQ(served->bytes, file) << c.path;
  }
}

TEST(PageAssets, RefusesEveryOtherPath) {
  PageAssets assets(embedded_bundle());
  for (const char* path : {"/", "", "index.html", "/index.htm", "/INDEX.HTML", "/index.html/",
                           "//index.html", "/./index.html", "/assets/", "/assets/../app.js",
                           "/index.html?x=1", "/installer_bg_35mm_chart.jpg", "/favicon.ico"}) {
    auto served = assets.serve(path);
    ASSERT_FALSE(served) << path;
    EXPECT_EQ(served.error().code, "not_found");
  }
}

TEST(PageAssets, StoresTheFilesCompressed) {
  std::size_t stored = 0, served = 0;
  for (const auto& file : embedded_bundle().files) {
    stored += file.deflated.size();
    served += file.size;
  }
  EXPECT_EQ(embedded_bundle().files.size(), 6u);
  EXPECT_GT(served, 0u);
  EXPECT_NE(stored, served);
}

TEST(PageAssets, DamagedStoredFileIsAnErrorNotGarbage) {
  const unsigned char junk[] = {1, 2, 3, 4};
  const EmbeddedFile files[] = {{"/index.html", junk, 10}};
  EmbeddedBundle bundle{files, {}, 0, 0};
  auto served = PageAssets(bundle).serve("/index.html");
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().code, "local");
}

// The window and the development server define the bridge under this name; the page must look
// for the same one.
TEST(PageAssets, ThePageUsesTheBridgeTheShellDefines) {
  auto script = testing::read_text(std::filesystem::path(QUORVEL_SOURCE_DIR) / "page" / "app.js");
  EXPECT_NE(script.find(std::string("window.") + config::kBridgeObjectName + ";"),
            std::string::npos);
}

TEST(MimeType, ByExtension) {
  EXPECT_EQ(mime_type_for("/a/b.png"), "image/png");
  EXPECT_EQ(mime_type_for("/x.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type_for("/x.json"), "application/json");
  EXPECT_EQ(mime_type_for("/x.js.map"), "application/octet-stream");
  EXPECT_EQ(mime_type_for("/html"), "application/octet-stream");
}

}  // namespace
}  // namespace quorvel
