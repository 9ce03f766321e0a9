#include "runtime/runtime_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "install/ofx_cache.h"
#include "platform/files.h"
#include "platform/labels.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "runtime/download.h"
#include "runtime/unpack.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOldPrefix = ".old-";
constexpr const char* kIncomingPrefix = ".incoming-";
constexpr const char* kPartsPrefix = ".download-";
constexpr const char* kModelsLabelPrefix = "models-";
constexpr const char* kPartPrefix = "part-";

// The kind of `path` itself; a link is a link, never what it points at.
bool is_kind(const fs::path& path, mode_t kind) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && (info.st_mode & S_IFMT) == kind;
}

// A runtime as this program installs it: the manifest it was checked against. An interpreter in a
// "bin" folder proves nothing, as every Python environment a user makes has one.
bool holds_runtime(const fs::path& folder) {
  return is_kind(folder / kRuntimeManifestName, S_IFREG);
}

// A runtime being unpacked: the mark written before the first entry, or, once the mark has gone
// for the manifest check, the manifest.
bool holds_incoming_runtime(const fs::path& folder) {
  return is_kind(folder / kIncomingMarkName, S_IFREG) || holds_runtime(folder);
}

// "{V}-{seconds}", the tail of a set-aside runtime's name.
bool is_set_aside_tail(std::string_view tail) {
  auto dash = tail.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == tail.size()) return false;
  for (char c : tail.substr(dash + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return is_safe_label(tail.substr(0, dash));
}

// The label of a parts folder: a runtime version, or "models-" and a models version.
bool is_parts_label(std::string_view label) {
  if (is_safe_label(label)) return true;
  return starts_with(label, kModelsLabelPrefix) &&
         is_safe_label(label.substr(std::string_view(kModelsLabelPrefix).size()));
}

// A parts folder holds nothing but the part files of a download and the archive being joined from
// them.
bool holds_only_parts(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return false;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    std::string name = it->path().filename().native();
    if (!starts_with(name, kPartPrefix) && !starts_with(name, kJoiningPrefix)) return false;
    if (!is_kind(it->path(), S_IFREG)) return false;
  }
  return true;
}

// Whether the entry `name` of the runtime folder is a folder that an install made and left: an
// older version, a set-aside or half-checked copy, or the parts of a download. The runtime folder
// may be a link to a folder the user keeps other things in, so a name alone proves nothing: the
// folder must hold what the install puts there, and a link is never taken for one of ours.
bool is_our_leftover(const fs::path& path, std::string_view name) {
  if (!is_kind(path, S_IFDIR)) return false;
  if (starts_with(name, kPartsPrefix)) {
    return is_parts_label(name.substr(std::string_view(kPartsPrefix).size())) &&
           holds_only_parts(path);
  }
  if (starts_with(name, kIncomingPrefix)) {
    return is_safe_label(name.substr(std::string_view(kIncomingPrefix).size())) &&
           holds_incoming_runtime(path);
  }
  bool runtime_name =
      is_safe_label(name) || (starts_with(name, kOldPrefix) &&
                              is_set_aside_tail(name.substr(std::string_view(kOldPrefix).size())));
  return runtime_name && holds_runtime(path);
}

}  // namespace

Result<void> write_runtime_json(const Clock& clock, const fs::path& base,
                                const std::string& version, const std::string& zip_sha256,
                                const std::optional<ModelsRecord>& models,
                                std::string_view app_version) {
  // nlohmann::json keeps its members sorted by name, which is the order the record promises.
  nlohmann::json record = {
      {"installed_at", now_unix(clock)},
      {"installed_by", "Quorvel Plugin Manager " + std::string(app_version)},
      {"platform", "macos"},
      {"python", lossy_utf8((base / version / "bin" / "python3").native())},
      {"schema", 1},
      {"version", version},
      {"zip_sha256", zip_sha256},
  };
  if (models) {
    record["models_version"] = models->first;
    record["models_sha256"] = models->second;
  }
  auto text = record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  return write_file_atomic(base / "runtime.json", text);
}

Result<void> mark_incoming(const fs::path& incoming) {
  auto created = open_work_file(incoming / kIncomingMarkName, WorkFile::CreateNew);
  if (!created) return created.error();
  return success();
}

void unmark_incoming(const fs::path& incoming, const UnpackedFiles& written) {
  fs::path mark = incoming / kIncomingMarkName;
  struct stat info {};
  if (::lstat(mark.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  if (written.sha256_of(info.st_dev, info.st_ino, static_cast<uint64_t>(info.st_size))) return;
  ::unlink(mark.c_str());
}

void remove_old_runtimes(const fs::path& base, const std::string& keep) {
  if (resolve_is_running()) return;
  remove_entries_if(base, [&keep](const fs::path& path, const std::string& name) {
    return name != keep && is_our_leftover(path, name);
  });
}

}  // namespace quorvel
