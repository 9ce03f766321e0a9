#include "platform/zip_read.h"

#include <algorithm>
#include <unordered_map>

#include "platform/text.h"

namespace quorvel {

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

std::optional<std::vector<std::string_view>> enclosed_pieces(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::string_view> pieces;
  for (std::string_view piece : split_at_slashes(name)) {
    if (piece == "..") {
      if (pieces.empty()) return std::nullopt;
      pieces.pop_back();
    } else if (!piece.empty() && piece != ".") {
      pieces.push_back(piece);
    }
  }
  return pieces;
}

std::optional<std::filesystem::path> enclosed_path(std::string_view name) {
  auto pieces = enclosed_pieces(name);
  if (!pieces) return std::nullopt;
  std::filesystem::path relative;
  for (std::string_view piece : *pieces) relative /= std::filesystem::path(std::string(piece));
  return relative;
}

namespace {

// The folders that unpacking an archive makes. Each is known by its parent's number and its own
// name, so an entry costs one look-up per piece of its name however deep it lies, and a path is
// never hashed whole once per folder above it.
class FoldersMade {
 public:
  // Adds the folders that the entry `name` makes: those above it, and itself when it is a folder.
  void add(std::string_view name) {
    auto pieces = enclosed_pieces(name);
    if (!pieces || pieces->empty()) return;
    bool is_folder = name.ends_with('/');
    size_t folders = is_folder ? pieces->size() : pieces->size() - 1;
    uint64_t parent = 0;  // the destination itself
    for (size_t i = 0; i < folders; ++i) {
      key_.assign(reinterpret_cast<const char*>(&parent), sizeof parent);
      key_.append((*pieces)[i]);
      auto [folder, added] = folders_.try_emplace(key_, Folder{folders_.size() + 1});
      if (is_folder && i + 1 == folders && !folder->second.named) {
        folder->second.named = true;
        ++named_;
      }
      parent = folder->second.number;
    }
  }
  // The folders that no entry names: made only on the way to others, they are not entries too.
  uint64_t unnamed() const { return folders_.size() - named_; }

 private:
  struct Folder {
    uint64_t number;
    bool named = false;
  };
  std::unordered_map<std::string, Folder> folders_;
  uint64_t named_ = 0;
  std::string key_;
};

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t saturating_multiply(uint64_t a, uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

Error too_many(uint64_t made) {
  return Error{zip_size_error::kTooMany,
               "the archive makes at least " + std::to_string(made) + " files and folders"};
}

}  // namespace

Result<std::vector<uint64_t>> zip_stated_sizes(zip_t* archive, const ZipUnpackCap& cap) {
  auto count = static_cast<uint64_t>(std::max<zip_int64_t>(0, zip_get_num_entries(archive, 0)));
  if (count > cap.entries) return too_many(count);
  std::vector<uint64_t> sizes(static_cast<size_t>(count));
  FoldersMade folders;
  uint64_t total = 0;
  for (size_t index = 0; index < sizes.size(); ++index) {
    zip_stat_t info;
    // The raw name, as the unpacking reads it.
    if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &info) != 0 ||
        !(info.valid & ZIP_STAT_SIZE) || !(info.valid & ZIP_STAT_NAME)) {
      return Error{zip_size_error::kUnreadable, zip_error_strerror(zip_get_error(archive))};
    }
    sizes[index] = info.size;
    total = saturating_add(total, std::max<uint64_t>(info.size, cap.entry_floor));
    folders.add(info.name);
    // Never less as more entries are read (a folder that an entry names was counted as unnamed
    // before, or is counted now), so the count stops as soon as it is past the cap.
    uint64_t made = index + 1 + folders.unnamed();
    if (made > cap.entries) return too_many(made);
  }
  total = saturating_add(total, saturating_multiply(folders.unnamed(), cap.entry_floor));
  if (total > cap.bytes) {
    return Error{zip_size_error::kTooLarge,
                 "the entries state " + std::to_string(total) + " bytes in all"};
  }
  return sizes;
}

std::string zip_cap_refusal(std::string_view code, const ZipUnpackCap& cap) {
  if (code == zip_size_error::kTooMany) {
    return "the download holds more than " + std::to_string(cap.entries) + " files and folders";
  }
  return "the download would unpack to more than " + size_text(cap.bytes);
}

Result<size_t> read_within_stated(zip_file_t* entry, std::span<char> into, uint64_t stated,
                                  uint64_t& so_far) {
  // One byte more than stated is asked for, so that an entry holding more shows itself.
  uint64_t left = so_far > stated ? 0 : stated - so_far;
  uint64_t want = std::min<uint64_t>(into.size(), left == UINT64_MAX ? left : left + 1);
  zip_int64_t n = zip_fread(entry, into.data(), want);
  if (n < 0) {
    return Error{zip_size_error::kUnreadable, zip_error_strerror(zip_file_get_error(entry))};
  }
  so_far += static_cast<uint64_t>(n);
  if (so_far > stated) {
    return Error{zip_size_error::kPastStated, "the entry holds more than its stated size"};
  }
  return static_cast<size_t>(n);
}

}  // namespace quorvel
