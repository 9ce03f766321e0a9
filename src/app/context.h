// The application context: everything the window needs to know before it opens, fixed when the
// program is built. Built once at start on a thread of its own and never changed afterwards.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/page_assets.h"
#include "platform/result.h"
#include "platform/semver.h"

namespace quorvel {

struct PackageInfo {
  std::string name;  // the product name
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowConfig {
  std::string label;
  std::string page;  // path of the page the window opens, served from the assets
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool centred = true;
};

// The self-update component's settings.
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct WindowIcon {
  int width = 0;
  int height = 0;
  std::span<const unsigned char> rgba;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  PackageInfo package;
  WindowConfig window;
  UpdaterConfig updater;
  std::vector<std::string> icons;
  PageAssets assets;
  WindowIcon window_icon;
  std::string page_scheme;  // the scheme the window serves the assets on
  std::string page_origin;  // the only origin whose page may call the native side
};

// Fails only for a faulty build: a version that is not semantic, a missing page file or an icon
// that is not 32 x 32 RGBA.
Result<AppContext> build_context();
Result<AppContext> build_context(const EmbeddedBundle& bundle);

}  // namespace quorvel
