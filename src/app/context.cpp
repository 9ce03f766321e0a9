#include "app/context.h"

#include <charconv>

#include "app/config.h"
#include "build_settings.h"

namespace quorvel {

namespace {

bool parse_number(std::string_view text, uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool is_identifier_list(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool fits = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                c == '-' || (c == '.' && text[i - 1] != '.');
    if (!fits) return false;
  }
  return true;
}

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

// The page's four files must all be built in: a build without one is a faulty build.
Result<void> check_bundle(const EmbeddedBundle& bundle) {
  PageAssets assets(bundle);
  for (const char* path :
       {"/index.html", "/app.js", "/styles.css", "/assets/installer_bg_35mm_chart.jpg"}) {
    if (!assets.contains(path)) return Error{"context", std::string("no built-in ") + path};
  }
  const auto size = static_cast<std::size_t>(config::kWindowIconSize);
  if (bundle.window_icon_width != config::kWindowIconSize ||
      bundle.window_icon_height != config::kWindowIconSize ||
      bundle.window_icon_rgba.size() != size * size * 4) {
    return Error{"context", "the window icon is not 32 x 32 RGBA"};
  }
  return success();
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  auto error = Error{"bad_version", "not a semantic version: " + std::string(text)};
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = text.substr(plus + 1);
    if (!is_identifier_list(version.build)) return error;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = text.substr(dash + 1);
    if (!is_identifier_list(version.pre_release)) return error;
    text = text.substr(0, dash);
  }
  auto first = text.find('.');
  auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return error;
  if (!parse_number(text.substr(0, first), version.major) ||
      !parse_number(text.substr(first + 1, second - first - 1), version.minor) ||
      !parse_number(text.substr(second + 1), version.patch)) {
    return error;
  }
  return version;
}

std::string updater_endpoint(std::string_view functions_base_url) {
  return std::string(functions_base_url) + config::kUpdaterEndpointPath;
}

Result<AppContext> build_context(const EmbeddedBundle& bundle) {
  auto version = parse_semantic_version(config::kAppVersion);
  if (!version) return context_error(version.error().message);
  if (auto checked = check_bundle(bundle); !checked) return context_error(checked.error().message);
  return AppContext{
      .product_name = config::kProductName,
      .version = config::kAppVersion,
      .identifier = config::kIdentifier,
      .package = {config::kProductName, *version, config::kAuthors, config::kDescription,
                  config::kPackageName},
      .window = window_config(),
      .updater = {{updater_endpoint(build::kFunctionsBaseUrl)}, build::kUpdaterPubkey},
      .icons = {std::begin(config::kIconFiles), std::end(config::kIconFiles)},
      .assets = PageAssets(bundle),
      .window_icon = {bundle.window_icon_width, bundle.window_icon_height, bundle.window_icon_rgba},
      .page_scheme = config::kPageScheme,
      .page_origin = config::kPageOrigin,
  };
}

Result<AppContext> build_context() { return build_context(embedded_bundle()); }

}  // namespace quorvel
