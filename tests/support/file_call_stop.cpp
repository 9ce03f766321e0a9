#include "support/file_call_stop.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace quorvel::testing {
namespace {

std::atomic<int> armed_call{-1};
char armed_prefix[256];

bool stops_at(FileCall call, const char* path) {
  if (armed_call.load() != static_cast<int>(call)) return false;
  const char* slash = std::strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  return std::strncmp(name, armed_prefix, std::strlen(armed_prefix)) == 0;
}

// The C library's own function of that name.
template <class Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

int after_removal(int result, const char* path) {
  if (result == 0 && stops_at(FileCall::Removal, path)) ::raise(SIGKILL);
  return result;
}

}  // namespace

void kill_at_file_call(FileCall call, const std::string& prefix) {
  std::strncpy(armed_prefix, prefix.c_str(), sizeof armed_prefix - 1);
  armed_call = static_cast<int>(call);
}

}  // namespace quorvel::testing

using quorvel::testing::FileCall;

extern "C" int unlink(const char* path) noexcept {
  static auto real = quorvel::testing::next<int (*)(const char*)>("unlink");
  return quorvel::testing::after_removal(real(path), path);
}

extern "C" int unlinkat(int folder, const char* path, int flags) noexcept {
  static auto real = quorvel::testing::next<int (*)(int, const char*, int)>("unlinkat");
  return quorvel::testing::after_removal(real(folder, path, flags), path);
}

extern "C" int rmdir(const char* path) noexcept {
  static auto real = quorvel::testing::next<int (*)(const char*)>("rmdir");
  return quorvel::testing::after_removal(real(path), path);
}

extern "C" int remove(const char* path) noexcept {
  static auto real = quorvel::testing::next<int (*)(const char*)>("remove");
  return quorvel::testing::after_removal(real(path), path);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static auto real = quorvel::testing::next<int (*)(const char*, const char*)>("rename");
  if (quorvel::testing::stops_at(FileCall::Rename, from)) ::raise(SIGKILL);
  return real(from, to);
}
