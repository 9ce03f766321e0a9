#include "platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "platform/unique_fd.h"

namespace quorvel {

std::string system_error_text(int error_number) {
  return std::generic_category().message(error_number);
}

namespace {

Error io_error(int error_number) { return Error{"io", system_error_text(error_number)}; }

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return success();
}

Result<void> write_whole(const fs::path& path, std::string_view bytes, bool sync) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return io_error(errno);
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  if (sync && ::fsync(fd.get()) != 0) return io_error(errno);
  if (::close(fd.release()) != 0) return io_error(errno);
  return success();
}

}  // namespace

std::optional<std::string> read_file(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

Result<void> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);  // mkdir(2) with 0777, the umask applies
  if (ec) return Error{"io", ec.message()};
  return success();
}

Result<void> write_file(const fs::path& path, std::string_view bytes) {
  return write_whole(path, bytes, false);
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes) {
  fs::path temporary = path;
  temporary += ".tmp";
  if (auto written = write_whole(temporary, bytes, true); !written) {
    ::unlink(temporary.c_str());  // a half-written copy is of no use to anyone
    return written;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int error_number = errno;
    ::unlink(temporary.c_str());
    return io_error(error_number);
  }
  return success();
}

Result<void> rename_with_retry(const fs::path& from, const fs::path& to, const Sleeper& sleep,
                               RetryPolicy policy) {
  int last_error = 0;
  for (int attempt = 0; attempt < policy.attempts; ++attempt) {
    if (attempt > 0) sleep(policy.pause);
    if (::rename(from.c_str(), to.c_str()) == 0) return success();
    last_error = errno;
  }
  return io_error(last_error);
}

}  // namespace quorvel
