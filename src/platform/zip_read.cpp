#include "platform/zip_read.h"

#include <algorithm>

namespace quorvel {

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

Result<std::vector<uint64_t>> zip_stated_sizes(zip_t* archive, const ZipUnpackCap& cap) {
  auto count = static_cast<uint64_t>(std::max<zip_int64_t>(0, zip_get_num_entries(archive, 0)));
  if (count > cap.entries) {
    return Error{zip_size_error::kTooMany,
                 "the archive holds " + std::to_string(count) + " entries"};
  }
  std::vector<uint64_t> sizes(static_cast<size_t>(count));
  uint64_t total = 0;
  for (size_t index = 0; index < sizes.size(); ++index) {
    zip_stat_t info;
    if (zip_stat_index(archive, index, 0, &info) != 0 || !(info.valid & ZIP_STAT_SIZE)) {
      return Error{zip_size_error::kUnreadable, zip_error_strerror(zip_get_error(archive))};
    }
    sizes[index] = info.size;
    uint64_t counted = std::max<uint64_t>(info.size, cap.entry_floor);
    total = counted > UINT64_MAX - total ? UINT64_MAX : total + counted;
  }
  if (total > cap.bytes) {
    return Error{zip_size_error::kTooLarge,
                 "the entries state " + std::to_string(total) + " bytes in all"};
  }
  return sizes;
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
