/*
 * Removes the stale per-architecture folders from each plug-in bundle in the OFX plug-ins folder,
 * then clears the cache through the caller's function. When nothing was removed, it clears the
 * cache only once, and a marker file records that clear. Every filesystem error is taken into an
 * error_code and ends in a false answer, never an exception.
 */
#include "app/bundle_repair.h"

#include <array>
#include <string_view>

#include "install/ofx_cache.h"
#include "platform/files.h"

namespace quorvel {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 2> kStaleFolders = {"MacOS-arm64", "MacOS-x86-64"};

// A dangling link counts as present too: it is exactly what an old release may have left.
bool is_present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) || fs::is_symlink(fs::symlink_status(path, ec));
}

// A link goes as a link, its target untouched; a folder with everything in it.
bool remove_stale(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (fs::is_symlink(status)) return fs::remove(path, ec);
  // Anything neither a link nor a folder, such as a plain file, is left in place and reported as
  // not removed.
  if (!fs::is_directory(status)) return false;
  fs::remove_all(path, ec);
  return !ec;
}

bool remove_stale_folders(const fs::path& plugins) {
  bool removed = false;
  std::error_code ec;
  fs::directory_iterator entries(plugins, ec);
  if (ec) return false;
  // The first error while iterating stops the walk; bundles already handled keep their changes.
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!is_quorvel_bundle_name(it->path().filename().native())) continue;
    for (auto folder : kStaleFolders) {
      fs::path stale = it->path() / "Contents" / folder;
      if (is_present(stale) && remove_stale(stale)) removed = true;
    }
  }
  return removed;
}

bool clear_cache_once(const Paths& paths, const std::function<bool()>& clear_cache) {
  auto marker = repair_marker_path(paths);
  if (!marker) return false;
  std::error_code ec;
  // If the marker exists, the one-time clear already happened and nothing is done.
  if (fs::exists(*marker, ec)) return false;
  // The marker is written only after the clear reports a change, so a failed clear is tried again
  // at the next start; a failure to write it is ignored, and the clear then repeats.
  if (!clear_cache()) return false;
  (void)create_dirs(marker->parent_path());
  (void)write_file_atomic(*marker, "1");
  return true;
}

}  // namespace

std::optional<fs::path> repair_marker_path(const Paths& paths) {
  auto support = paths.app_support();
  if (!support) return std::nullopt;
  return *support / "Quorvel Plugin Manager" / "ofx_cache_cleared_0.1.14";
}

bool repair_bundle(const Paths& paths, const std::function<bool()>& clear_cache) {
  if (remove_stale_folders(ofx_plugins_dir(paths))) {
    (void)clear_cache();
    return true;
  }
  return clear_cache_once(paths, clear_cache);
}

}  // namespace quorvel
