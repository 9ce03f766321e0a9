/*
 * Finds Quorvel bundles in the OFX plug-ins folder and removes their entries from DaVinci
 * Resolve's plug-in cache files. clear_ofx_plugin_cache does nothing while a process matching
 * "resolve" runs. Otherwise, each of the two cache files is rewritten without the blocks that name
 * one of our bundles. A file that cannot be read or does not look like such a cache is deleted
 * instead. without_quorvel_bundles does the text work on <bundle>...</bundle> blocks.
 */
#include "install/ofx_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace quorvel {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 2> kCacheFiles = {"OFXPluginCacheV2.xml",
                                                         "OFXPluginCache.xml"};
constexpr std::array<std::string_view, 2> kOurBundles = {kPlainBundleName, kProBundleName};
constexpr std::string_view kOpen = "<bundle>";
constexpr std::string_view kClose = "</bundle>";

// DaVinci Resolve's plug-in caches grow with every plug-in installed; far above that is no cache.
constexpr size_t kCacheFileCap = 64 * 1024 * 1024;

bool names_our_bundle(std::string_view block) {
  for (auto name : kOurBundles) {
    if (block.find(name) != std::string_view::npos) return true;
  }
  return false;
}

bool delete_file(const fs::path& path) { return ::unlink(path.c_str()) == 0; }

// True when the file was deleted or rewritten.
bool clean_cache_file(const fs::path& path) {
  struct stat metadata {};
  // A missing file counts as unchanged.
  if (::stat(path.c_str(), &metadata) != 0) return false;
  auto text = read_small_file(path, kCacheFileCap);
  // An unreadable file, one over the size cap, or one with invalid UTF-8 is deleted.
  if (!text || !is_valid_utf8(*text)) return delete_file(path);
  if (text->find("<cache") == std::string::npos || text->find(kOpen) == std::string::npos) {
    return delete_file(path);
  }
  auto cleaned = without_quorvel_bundles(*text);
  if (!cleaned) return delete_file(path);
  // An unchanged file is not rewritten and reports false.
  if (*cleaned == *text) return false;
  return write_file(path, *cleaned).ok();
}

}  // namespace

fs::path ofx_plugins_dir(const Paths& paths) { return paths.system("/Library/OFX/Plugins"); }

bool is_quorvel_bundle_name(std::string_view name) {
  // The match is case-sensitive.
  return starts_with(name, "Quorvel") && ends_with(name, ".ofx.bundle");
}

bool bundle_in_place(const Paths& paths, std::string_view name) {
  std::error_code ec;
  return fs::is_directory(ofx_plugins_dir(paths) / name, ec);
}

bool resolve_is_running() {
  ProcessSpec spec;
  // pgrep -i matches process names ignoring case. Any output means a match, and failing to run
  // pgrep counts as not running.
  spec.argv = {"pgrep", "-i", "resolve"};
  auto result = run_process(spec);
  return result.ok() && !result->out.empty();
}

std::optional<std::string> without_quorvel_bundles(std::string_view text) {
  std::string output;
  while (true) {
    size_t open = text.find(kOpen);
    if (open == std::string_view::npos) {
      output.append(text);
      return output;
    }
    size_t close = text.find(kClose, open);
    // An unclosed block makes the whole text unusable, and the caller then deletes the file.
    if (close == std::string_view::npos) return std::nullopt;
    size_t end = close + kClose.size();
    // A dropped block also takes its trailing newline. For example, "A<bundle>X</bundle>\nB" with
    // X naming one of our bundles gives "AB"; otherwise the text is kept unchanged.
    size_t block_end = (end < text.size() && text[end] == '\n') ? end + 1 : end;
    output.append(text.substr(0, open));
    // Matches a bundle name anywhere inside the block.
    if (!names_our_bundle(text.substr(open, end - open))) {
      output.append(text.substr(open, block_end - open));
    }
    text.remove_prefix(block_end);
  }
}

bool clear_ofx_plugin_cache(const Paths& paths) {
  if (resolve_is_running()) return false;
  auto support = paths.app_support();
  if (!support) return false;
  fs::path resolve_data = *support / "Blackmagic Design" / "DaVinci Resolve";
  bool changed = false;
  for (auto name : kCacheFiles) {
    // Both files are tried, even after the first one changes.
    if (clean_cache_file(resolve_data / name)) changed = true;
  }
  return changed;
}

}  // namespace quorvel
