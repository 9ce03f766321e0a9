#include "runtime/runtime_store.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "app/config.h"
#include "install/ofx_cache.h"
#include "platform/files.h"
#include "platform/text.h"

namespace quorvel {

namespace fs = std::filesystem;

Result<void> write_runtime_json(const Clock& clock, const fs::path& base,
                                const std::string& version, const std::string& zip_sha256,
                                const std::optional<ModelsRecord>& models) {
  // nlohmann::json keeps its members sorted by name, which is the order the record promises.
  nlohmann::json record = {
      {"installed_at", now_unix(clock)},
      {"installed_by", std::string("Quorvel Plugin Manager ") + config::kAppVersion},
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

void remove_old_runtimes(const fs::path& base, const std::string& keep) {
  if (resolve_is_running()) return;
  std::error_code ec;
  fs::directory_iterator entries(base, ec);
  if (ec) return;
  std::vector<fs::path> doomed;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    if (!fs::is_directory(it->path(), kind_ec)) continue;  // a link to a folder counts
    if (it->path().filename().native() != keep) doomed.push_back(it->path());
  }
  for (const auto& path : doomed) {
    std::error_code remove_ec;
    // A link goes as the link itself: its target may be anything the user keeps elsewhere.
    if (fs::is_symlink(fs::symlink_status(path, remove_ec))) {
      fs::remove(path, remove_ec);
    } else {
      fs::remove_all(path, remove_ec);
    }
  }
}

}  // namespace quorvel
