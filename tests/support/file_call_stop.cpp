/*
 * Defines unlink, unlinkat, rmdir, remove and rename in the test program, each forwarding to the C
 * library's function found through dlsym(RTLD_NEXT) on first use. One armed stop lives in globals:
 * arm sets them, stops_at checks a call's kind and last path component against them, and stop
 * either kills the process or holds the calling thread on a HeldFileCall until the test lets it
 * go.
 */
#include "support/file_call_stop.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>

namespace quorvel::testing {
namespace {

// -1 means disarmed; otherwise it holds the armed FileCall value.
std::atomic<int> armed_call{-1};
char armed_prefix[256];
// Where the stop holds the thread; none for a kill.
std::shared_ptr<HeldFileCall> armed_pause;

void arm(FileCall call, const std::string& prefix, std::shared_ptr<HeldFileCall> pause) {
  // Disarmed first and armed last, so a call racing arm never matches a half-written prefix or
  // pause.
  armed_call = -1;
  // Copies at most 255 bytes; the last byte of the zero-initialised array stays 0, so the prefix
  // is always terminated.
  std::strncpy(armed_prefix, prefix.c_str(), sizeof armed_prefix - 1);
  armed_pause = std::move(pause);
  armed_call = static_cast<int>(call);
}

bool stops_at(FileCall call, const char* path) {
  if (armed_call.load() != static_cast<int>(call)) return false;
  const char* slash = std::strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  // Only the name after the last slash is compared: prefix "stage" matches "/tmp/x/stage-1", and
  // an empty prefix matches every name.
  return std::strncmp(name, armed_prefix, std::strlen(armed_prefix)) == 0;
}

// Kills the process, or holds the thread once: only the thread that disarms the stop is held.
void stop(FileCall call) {
  // A local copy keeps the HeldFileCall alive while this thread waits, even if a new arm replaces
  // it.
  std::shared_ptr<HeldFileCall> pause = armed_pause;
  if (!pause) ::raise(SIGKILL);
  int expected = static_cast<int>(call);
  // Only the thread whose exchange turns the armed call to -1 is held; others that matched at the
  // same time pass on.
  if (armed_call.compare_exchange_strong(expected, -1)) pause->hold();
}

// The C library's own function of that name.
template <class Function>
Function next(const char* name) {
  // RTLD_NEXT skips this program's own definitions and finds the next one in load order.
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

int after_removal(int result, const char* path) {
  // Only a removal that succeeded stops; failed ones pass through.
  if (result == 0 && stops_at(FileCall::Removal, path)) stop(FileCall::Removal);
  return result;
}

}  // namespace

void kill_at_file_call(FileCall call, const std::string& prefix) { arm(call, prefix, nullptr); }

std::shared_ptr<HeldFileCall> pause_at_file_call(FileCall call, const std::string& prefix) {
  auto held = std::make_shared<HeldFileCall>();
  arm(call, prefix, held);
  return held;
}

void HeldFileCall::hold() {
  std::unique_lock lock(mutex_);
  state_ = State::Held;
  changed_.notify_all();
  // After 30 s without let_go the thread goes on and the state records WentOn.
  if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return state_ == State::LetGo; })) {
    state_ = State::WentOn;
  }
}

bool HeldFileCall::wait_until_held(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // True for Held, LetGo or WentOn, each a state reached only once a thread got there.
  return changed_.wait_for(lock, limit, [&] { return state_ != State::Armed; });
}

bool HeldFileCall::let_go() {
  std::lock_guard lock(mutex_);
  bool held = state_ == State::Held;
  // In Armed or WentOn the state stays, so a let_go before the thread arrives does not release it
  // in advance.
  if (held) state_ = State::LetGo;
  changed_.notify_all();
  return held;
}

}  // namespace quorvel::testing

using quorvel::testing::FileCall;

extern "C" int unlink(const char* path) noexcept {
  // Resolved once, on the first call, in a function-local static.
  static auto real = quorvel::testing::next<int (*)(const char*)>("unlink");
  return quorvel::testing::after_removal(real(path), path);
}

extern "C" int unlinkat(int folder, const char* path, int flags) noexcept {
  static auto real = quorvel::testing::next<int (*)(int, const char*, int)>("unlinkat");
  // Matched by the name in path alone; the folder descriptor is not looked at.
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
  // The stop comes before the real rename, whatever its outcome, and matches the name moved from.
  if (quorvel::testing::stops_at(FileCall::Rename, from)) quorvel::testing::stop(FileCall::Rename);
  return real(from, to);
}
