/*
 * Builds the fixed application context from the build's constants and an embedded bundle, failing
 * with code "context" only when the build itself is faulty. The version text is parsed as a
 * semantic version first. The bundle is then checked for the page's required files and a 32 x 32
 * RGBA window icon. Only then is the context assembled, its single updater endpoint derived from
 * the build's functions base URL.
 */
#include "app/context.h"

#include "app/config.h"
#include "build_settings.h"
#include "updater/updater.h"

namespace quorvel {

namespace {

Result<AppContext> context_error(std::string message) {
  return Error{"context", std::move(message)};
}

WindowConfig window_config() {
  WindowConfig window;
  window.label = config::kWindowLabel;
  window.page = config::kPageEntry;
  window.title = config::kWindowTitle;
  window.width = config::kWindowWidth;
  window.height = config::kWindowHeight;
  window.min_width = config::kWindowMinWidth;
  window.min_height = config::kWindowMinHeight;
  return window;
}

// The page's files must all be built in: a build without one is a faulty build.
Result<void> check_bundle(const EmbeddedBundle& bundle) {
  PageAssets assets(bundle);
  for (const char* path :
       {"/index.html", "/app.js", "/claims.js", "/styles.css",
        "/assets/installer_bg_35mm_chart.jpg", "/assets/installer_bg_35mm_chart_blurred.jpg"}) {
    // The first missing file ends the check and is named in the message, as in "no built-in
    // /app.js".
    if (!assets.contains(path)) return Error{"context", std::string("no built-in ") + path};
  }
  // RGBA takes four bytes per pixel, so a 32 x 32 icon must hold 32 * 32 * 4 = 4096 bytes.
  const auto size = static_cast<std::size_t>(config::kWindowIconSize);
  if (bundle.window_icon_width != config::kWindowIconSize ||
      bundle.window_icon_height != config::kWindowIconSize ||
      bundle.window_icon_rgba.size() != size * size * 4) {
    return Error{"context", "the window icon is not 32 x 32 RGBA"};
  }
  return success();
}

}  // namespace

Result<AppContext> build_context(const EmbeddedBundle& bundle) {
  auto version = parse_semantic_version(config::kAppVersion);
  if (!version) return context_error(std::string("not a semantic version: ") + config::kAppVersion);
  if (auto checked = check_bundle(bundle); !checked) return context_error(checked.error().message);
  // The window icon's span only views the bundle's pixels, so the bundle's storage must outlive
  // the context.
  return AppContext{
      .product_name = config::kProductName,
      .version = config::kAppVersion,
      .identifier = config::kIdentifier,
      .package = {config::kProductName, *version, config::kAuthors, config::kDescription,
                  config::kPackageName},
      .window = window_config(),
      .updater = {{manager_update_endpoint(build::kFunctionsBaseUrl)}, build::kUpdaterPubkey},
      .icons = {std::begin(config::kIconFiles), std::end(config::kIconFiles)},
      .assets = PageAssets(bundle),
      .window_icon = {bundle.window_icon_width, bundle.window_icon_height, bundle.window_icon_rgba},
      .page_scheme = config::kPageScheme,
      .page_origin = config::kPageOrigin,
  };
}

Result<AppContext> build_context() { return build_context(embedded_bundle()); }

}  // namespace quorvel
