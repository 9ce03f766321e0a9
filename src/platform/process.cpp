#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/files.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace quorvel {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A variable this program set for itself. Its "KEY=VALUE" entry is put into the environment as
// it is (putenv), so it stays ours exactly while the environment holds that very entry: a setenv
// or unsetenv by anyone else replaces or removes it, even with the same value, and from then on the
// variable is theirs.
struct OwnDefault {
  std::string key;
  std::unique_ptr<char[]> entry;  // in the environment while the variable is ours

  bool still_ours() const {
    const char* value = std::getenv(key.c_str());
    return value && value == entry.get() + key.size() + 1;
  }
};

// Written before any other thread starts, read by whichever thread opens something for the user.
std::mutex own_defaults_mutex;
std::vector<OwnDefault> own_defaults;

Error spawn_error(int error_number) { return Error{"spawn", system_error_text(error_number)}; }

// The child's environment as "KEY=VALUE" strings built from ours plus the requested changes.
std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::set<std::string> dropped(spec.env_unset.begin(), spec.env_unset.end());
  for (const auto& [key, value] : spec.env_set) dropped.insert(key);
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    std::string key(text.substr(0, text.find('=')));
    if (!dropped.count(key)) entries.emplace_back(text);
  }
  for (const auto& [key, value] : spec.env_set) entries.push_back(key + "=" + value);
  return entries;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Signals we ignore or block must not be inherited as such by the child.
void reset_signals(posix_spawnattr_t* attributes, short& flags) {
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(attributes, &defaults);
  posix_spawnattr_setsigmask(attributes, &empty);
  flags |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return spawn_error(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A wait status no child can end with: the child was reaped elsewhere (SIGCHLD ignored, say), so
// how it ended is unknown and must not read as a clean exit.
constexpr int kStatusLost = -1;

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kStatusLost;
  }
  return status;
}

// When a time limit ends; `limited` is false when none was asked for.
struct Deadline {
  bool limited;
  SteadyClock::time_point at;

  bool passed() const { return limited && SteadyClock::now() >= at; }
  int poll_ms() const {
    if (!limited) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - SteadyClock::now());
    return static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 60'000));
  }
};

void append_capped(std::string& sink, const char* data, size_t size, size_t cap,
                   ProcessOutput& output) {
  size_t room = cap > sink.size() ? cap - sink.size() : 0;
  size_t keep = std::min(room, size);
  sink.append(data, keep);
  if (keep < size) output.truncated = true;
}

enum class ChildState { running, ended, lost };

// Looks without reaping: the ended child stays a zombie, so neither its id nor its group's can
// pass to another process before we are done with them.
ChildState child_state(pid_t pid) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return ChildState::lost;
  return info.si_pid == pid ? ChildState::ended : ChildState::running;
}

// How often a running child is looked at while its pipes are quiet.
constexpr std::chrono::milliseconds kEndCheck{10};

int ms_until(SteadyClock::time_point at) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - SteadyClock::now());
  return static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 60'000));
}

enum class ReadEnd {
  closed,     // both pipes reached their end
  timed_out,  // the time limit passed while the child ran
  held_open,  // the child ended, but its pipes were still open when the grace ran out
};

// Reads both pipes together until both are closed, the time limit passes while the child runs,
// or the grace after the child's end runs out.
ReadEnd read_both(int out_fd, int err_fd, pid_t pid, const ProcessSpec& spec,
                  const Deadline& deadline, ProcessOutput& output) {
  std::string* sinks[2] = {&output.out, &output.err};
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  char buffer[65536];
  int open_streams = 2;
  std::optional<SteadyClock::time_point> grace_end;
  while (open_streams > 0) {
    int wait_ms;
    if (grace_end) {
      if (SteadyClock::now() >= *grace_end) return ReadEnd::held_open;
      wait_ms = ms_until(*grace_end);
    } else {
      if (deadline.passed()) return ReadEnd::timed_out;
      wait_ms = static_cast<int>(kEndCheck.count());
      if (deadline.limited) wait_ms = std::min(wait_ms, deadline.poll_ms());
    }
    int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0 && errno != EINTR) return ReadEnd::closed;
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open_streams;
        continue;
      }
      append_capped(*sinks[i], buffer, static_cast<size_t>(n), spec.output_cap, output);
    }
    if (!grace_end && child_state(pid) != ChildState::running) {
      grace_end = SteadyClock::now() + spec.exit_grace;
    }
  }
  return ReadEnd::closed;
}

// A child may close its output and keep running, so the time limit holds for the wait as well.
std::optional<int> wait_before(pid_t pid, const Deadline& deadline) {
  if (!deadline.limited) return wait_for(pid);
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return kStatusLost;
    if (deadline.passed()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

struct Started {
  pid_t pid;
  UniqueFd out;
  UniqueFd err;
};

Result<Started> start_child(const ProcessSpec& spec) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return out_pipe.error();
  auto err_pipe = make_pipe();
  if (!err_pipe) return err_pipe.error();

  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out_pipe->write.get(), 1);
  posix_spawn_file_actions_adddup2(actions.get(), err_pipe->write.get(), 2);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(actions.get(), spec.cwd->c_str());

  // A group of its own, so a time limit reaches the grandchildren too.
  SpawnAttributes attributes;
  short flags = POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setpgroup(attributes.get(), 0);
  reset_signals(attributes.get(), flags);
  posix_spawnattr_setflags(attributes.get(), flags);

  std::vector<std::string> args = spec.argv;
  std::vector<std::string> env = child_environment(spec);
  auto argv = c_strings(args);
  auto envp = c_strings(env);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), envp.data());
  if (rc != 0) return spawn_error(rc);
  return Started{pid, std::move(out_pipe->read), std::move(err_pipe->read)};
}

}  // namespace

Result<ProcessOutput> run_process(const ProcessSpec& spec) {
  if (spec.argv.empty()) return Error{"spawn", "no program to start"};
  auto child = start_child(spec);
  if (!child) return child.error();

  const Deadline deadline{spec.timeout.count() > 0, SteadyClock::now() + spec.timeout};
  ProcessOutput output;
  std::optional<int> status;
  switch (read_both(child->out.get(), child->err.get(), child->pid, spec, deadline, output)) {
    case ReadEnd::closed:
      status = wait_before(child->pid, deadline);
      break;
    case ReadEnd::held_open:
      // Whatever the child left behind in its group must not outlive the answer. A child reaped
      // elsewhere leaves no group id we could still trust.
      if (child_state(child->pid) == ChildState::ended) ::kill(-child->pid, SIGKILL);
      status = wait_for(child->pid);
      break;
    case ReadEnd::timed_out:
      break;
  }
  if (!status) {
    ::kill(-child->pid, SIGKILL);
    output.timed_out = true;
    status = wait_for(child->pid);
  }
  if (*status != kStatusLost && WIFEXITED(*status)) output.exit_code = WEXITSTATUS(*status);
  if (*status != kStatusLost && WIFSIGNALED(*status)) output.signal = WTERMSIG(*status);
  if (output.timed_out) output.exit_code = -1;
  return output;
}

Result<void> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error{"spawn", "no program to start"};
  std::vector<std::string> args = argv;
  auto c_argv = c_strings(args);
  std::vector<std::string> env = user_environment();
  auto envp = c_strings(env);
  SpawnAttributes attributes;
  short flags = 0;
  reset_signals(attributes.get(), flags);
  posix_spawnattr_setflags(attributes.get(), flags);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, c_argv[0], nullptr, attributes.get(), c_argv.data(), envp.data());
  if (rc != 0) return spawn_error(rc);
  std::thread([pid] { wait_for(pid); }).detach();
  return success();
}

std::vector<std::string> user_environment() {
  ProcessSpec spec;
  spec.env_unset = own_environment_defaults();
  return child_environment(spec);
}

void set_own_environment_default(const std::string& key, const std::string& value) {
  std::lock_guard lock(own_defaults_mutex);
  // What another hand has replaced or removed since is no longer ours (its entry is out of the
  // environment); what is still ours stays so, and a second call changes nothing.
  std::erase_if(own_defaults, [&](const OwnDefault& own) { return !own.still_ours(); });
  if (std::getenv(key.c_str())) return;
  std::string text = key + "=" + value;
  OwnDefault own{key, std::make_unique<char[]>(text.size() + 1)};
  std::memcpy(own.entry.get(), text.c_str(), text.size() + 1);
  if (::putenv(own.entry.get()) != 0) return;
  own_defaults.push_back(std::move(own));
}

std::vector<std::string> own_environment_defaults() {
  std::lock_guard lock(own_defaults_mutex);
  std::vector<std::string> names;
  for (const auto& own : own_defaults) {
    if (own.still_ours()) names.push_back(own.key);
  }
  return names;
}

}  // namespace quorvel
