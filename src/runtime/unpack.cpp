#include "runtime/unpack.h"

namespace quorvel {

Result<uint64_t> unzip_into(const std::filesystem::path&, const std::filesystem::path&) {
  return Error{"local", "not built yet"};
}
Result<uint64_t> verify_runtime_manifest(const std::filesystem::path&, const std::string&,
                                         const std::string&, const std::string&) {
  return Error{"local", "not built yet"};
}
void list_files_recursive(const std::filesystem::path&, const std::filesystem::path&,
                          std::vector<std::string>&) {}
std::string bad_manifest_row_error() { return "bad manifest row"; }
std::string unsafe_manifest_path_error() { return "the runtime manifest holds an unsafe path"; }

}  // namespace quorvel
