// Everything that touches the world, handed to the units as one object: the program builds the
// real one at start, a test builds its own around a temporary folder.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/events.h"
#include "platform/message_slot.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/running_job.h"

namespace quorvel {

class Updater;

// What the backend last answered, in this run, when asked for the runtime's release.
enum class RuntimeReleaseHeard {
  Nothing,        // no answer yet: not asked, or every question failed
  Published,      // a release with a usable version
  NonePublished,  // none for this computer
};

// How the backend is reached.
struct HttpSettings {
  std::string functions_base_url;  // its scheme also decides whether plain http may be spoken
  std::string api_key;
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{15'000};
  // No byte for this long ends a transfer: counted from the moment the request can go out, so a
  // server that accepts and never answers, or stops inside its head, is given up like a silent
  // body.
  std::chrono::milliseconds stall_timeout{60'000};
  // An answer slower than this, over each window from its first byte on, counts as stalled too: a
  // server that sends a byte just inside the stall limit must not hold a transfer for ever.
  uint64_t min_bytes_per_second = 1024;
  std::chrono::milliseconds speed_window{60'000};
  // Far above any real answer: a body read whole, or a head, past this ends the transfer.
  size_t max_whole_body_bytes = 4 * 1024 * 1024;
  // A backend function call ends after this long however slowly bytes still arrive.
  std::chrono::milliseconds function_call_timeout{60'000};
};

struct Services {
  Paths paths;
  Clock clock = system_clock();
  Sleeper sleep = real_sleeper();
  std::shared_ptr<EventSink> events = std::make_shared<NullEventSink>();
  HttpSettings http;
  std::string app_version;               // this program's version, for the records naming it
  std::vector<std::string> launch_args;  // the process's arguments, the program's path first
  MessageSlot runtime_message;           // the last message the runtime install left
  // Noted by every question for the runtime's release that got an answer (runtime_offers.h).
  std::atomic<RuntimeReleaseHeard> runtime_release{RuntimeReleaseHeard::Nothing};
  std::shared_ptr<Updater> updater;  // the self-update component registered at start; none
                                     // when this program has none
  std::mutex install_runs;           // held by the one install-type command that runs
  RunningJob running_job;            // that command, as a page loaded meanwhile learns of it
  RandomBytes random_bytes = system_random_bytes();  // cryptographically strong

  int64_t now_unix() const { return quorvel::now_unix(clock); }
  void emit_step(std::string_view name, std::string_view status, std::string_view message) {
    running_job.note_step({std::string(name), std::string(status), std::string(message)});
    quorvel::emit_step(*events, name, status, message);
  }
};

// The slot's content, copied under its lock. The lock is a plain one: a reader waits out a writer's
// short critical section rather than answering none.
inline std::optional<std::string> read_runtime_message(const Services& services) {
  return services.runtime_message.read();
}

// Replaces the slot's content; none clears it. `stands`, when given, tells at each read whether the
// text still holds (see MessageSlot).
inline void store_runtime_message(Services& services, std::optional<std::string> text,
                                  std::function<bool()> stands = {}) {
  services.runtime_message.store(std::move(text), std::move(stands));
}

}  // namespace quorvel
