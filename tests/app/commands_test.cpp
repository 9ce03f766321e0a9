/*
 * Tests the command bridge. dispatch_command looks a name up in command_table(), and dispatch_from
 * looks it up in the table it is given. Arguments are checked against the spec's declared keys and
 * types before the body runs, and the answer goes to the invocation's AnswerLog. Short commands
 * answer on the calling thread, while long ones answer later from another thread. Test bodies
 * report to a shared Gate, which records their start and thread and can hold them until the test
 * opens it. SetUp resets the Gate so counts from earlier tests do not leak into the next one.
 */
#include "app/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/status.h"
#include "support/recording_responder.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AnswerLog;
using testing::RecordedAnswer;

// Encodes a text as a JSON string, quoted and escaped, which is how a rejection text is recorded
// in the log.
std::string text_json(const std::string& text) { return json(text).dump(); }

// What the test bodies below share with the test: how many started, on which thread, and a gate
// that holds them until the test opens it.
struct Gate {
  // The mutex guards started, open and threads. Each change notifies changed so that waiters
  // re-check their predicate.
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  bool open = false;
  std::vector<std::thread::id> threads;

  void arrive() {
    std::lock_guard lock(mutex);
    ++started;
    threads.push_back(std::this_thread::get_id());
    changed.notify_all();
  }
  template <class Ready>
  bool wait(Ready ready, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, ready);
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  // Every body of a test has answered before the test ends, so the next one starts afresh.
  void reset() {
    std::lock_guard lock(mutex);
    started = 0;
    open = false;
    threads.clear();
  }
};

// A function-local static, built on first use, lets the plain-function bodies below, which are
// given nothing from the test, reach the same Gate.
Gate& gate() {
  static Gate instance;
  return instance;
}

Answer waits_for_gate(CommandContext&, const json&) {
  gate().arrive();
  bool opened = gate().wait([] { return gate().open; });
  // If the gate is never opened, the body answers "gate never opened" after the limit, so the call
  // is still answered.
  return Answer::value(opened ? "\"done\"" : "\"gate never opened\"");
}

Answer waits_for_company(CommandContext&, const json&) {
  gate().arrive();
  // Answers "together" only if a second body arrives within 5 s while this one waits. One thread
  // running both calls in turn would make the first answer "alone".
  bool together = gate().wait([] { return gate().started >= 2; }, 5s);
  return Answer::value(together ? "\"together\"" : "\"alone\"");
}

Answer echoes_arguments(CommandContext&, const json& args) {
  gate().arrive();
  // Echoes the arguments as the body received them, which shows which keys survived the argument
  // check. arrive lets a test count how many bodies ran.
  return Answer::value(args.dump());
}

Answer throws(CommandContext&, const json&) { throw std::runtime_error("boom"); }

Answer fails(CommandContext&, const json&) {
  return Answer::failure("Quit \"DaVinci Resolve\" and try again.");
}

Answer rejects_with_record(CommandContext&, const json&) {
  return Answer::rejection(R"({"kind":"network","message":"No connection."})");
}

// These names are absent from command_table(), which is why "t_gate" counts as unknown to
// dispatch_command.
const std::vector<CommandSpec>& test_table() {
  static const std::vector<CommandSpec> table = {
      {"t_gate", CommandKind::Long, {}, waits_for_gate},
      {"t_pair", CommandKind::Long, {}, waits_for_company},
      {"t_echo",
       CommandKind::Short,
       {{"url", ArgType::Text}, {"flag", ArgType::Bool}},
       echoes_arguments},
      {"t_echo_long", CommandKind::Long, {{"url", ArgType::Text}}, echoes_arguments},
      {"t_throws", CommandKind::Short, {}, throws},
      {"t_throws_long", CommandKind::Long, {}, throws},
      {"t_fails", CommandKind::Short, {}, fails},
      {"t_record", CommandKind::Long, {}, rejects_with_record},
  };
  return table;
}

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    services_.paths = dir_.paths();
    gate().reset();
  }

  // Dispatches one call and waits for its answers; `count` answers are expected.
  std::vector<RecordedAnswer> call(const std::vector<CommandSpec>* table, const std::string& name,
                                   json args, size_t count = 1) {
    // The log is shared with the invocation because a long command's thread writes to it after
    // dispatch has returned.
    auto log = std::make_shared<AnswerLog>();
    auto inv = testing::invocation(name, std::move(args), log);
    // A null table selects dispatch_command and the real command table.
    bool handled = table ? dispatch_from(*table, std::move(inv), context())
                         : dispatch_command(std::move(inv), context());
    // Dispatch reports false for a name it does not know, so a count of 0 means the call is
    // expected to go unhandled.
    EXPECT_EQ(handled, count > 0) << name;
    auto answers = log->wait_for(count);
    std::this_thread::sleep_for(20ms);  // room for a second, wrong answer to arrive
    return log->answers();
  }
  CommandContext context() { return {manager_, services_}; }

  testing::TempDir dir_;
  Services services_;
  Manager manager_;
};

TEST_F(Bridge, NamesOutsideTheTableAreHandedBackUnanswered) {
  for (const char* name :
       {"cmd_nothing", "CMD_STATUS", "Cmd_status", "cmd_status ", "cmd_statu", "", "t_gate"}) {
    // Matching is exact: case variants, a trailing space, a prefix and the empty name all stay
    // unhandled and unanswered.
    EXPECT_TRUE(call(nullptr, name, json::object(), 0).empty()) << name;
  }
  EXPECT_EQ(command_not_found_text("cmd_nothing"), "Command cmd_nothing not found");
  EXPECT_EQ(command_not_found_text("CMD_STATUS"), "Command CMD_STATUS not found");
}

TEST_F(Bridge, IllFormedArgumentsAreRejectedWithTheirTexts) {
  struct Case {
    const char* command;
    json args;
    std::string text;
  };
  // A rejection reads "invalid args `key` for command `name`: " followed by the cause. Key lookup
  // is case-sensitive, so "URL" does not supply url. Integers and strings are quoted in the cause,
  // and an array is called a sequence. The last case has two bad keys, email and
  // includeDiagnostics (0); email is named because it comes first in the declared order.
  const Case cases[] = {
      {"cmd_open_external", json::object(),
       "invalid args `url` for command `cmd_open_external`: command cmd_open_external missing "
       "required key url"},
      {"cmd_open_external",
       {{"URL", "https://x"}},
       "invalid args `url` for command `cmd_open_external`: command cmd_open_external missing "
       "required key url"},
      {"cmd_open_external",
       {{"url", 5}},
       "invalid args `url` for command `cmd_open_external`: invalid type: integer `5`, expected a "
       "string"},
      {"cmd_open_external",
       {{"url", nullptr}},
       "invalid args `url` for command `cmd_open_external`: invalid type: null, expected a string"},
      {"cmd_report_preview",
       {{"includeDiagnostics", "true"}},
       "invalid args `includeDiagnostics` for command `cmd_report_preview`: invalid type: string "
       "\"true\", expected a boolean"},
      {"cmd_report_preview",
       {{"includeDiagnostics", 1}},
       "invalid args `includeDiagnostics` for command `cmd_report_preview`: invalid type: integer "
       "`1`, expected a boolean"},
      {"cmd_report_send",
       {{"message", "m"}, {"email", "e"}},
       "invalid args `includeDiagnostics` for command `cmd_report_send`: command cmd_report_send "
       "missing required key includeDiagnostics"},
      {"cmd_report_save",
       {{"message", 1}},
       "invalid args `message` for command `cmd_report_save`: invalid type: integer `1`, expected "
       "a string"},
      {"cmd_report_save",
       {{"message", "m"}, {"email", json::array()}, {"includeDiagnostics", 0}},
       "invalid args `email` for command `cmd_report_save`: invalid type: sequence, expected a "
       "string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(nullptr, c.command, c.args),
              (std::vector<RecordedAnswer>{{false, text_json(c.text)}}))
        << c.command << " " << c.args.dump();
  }
}

TEST_F(Bridge, TheBodyGetsOnlyTheDeclaredArgumentsAndDoesNotRunWithoutThem) {
  // The undeclared "extra" is dropped. The echo prints flag before url because the JSON object is
  // dumped with its keys sorted.
  EXPECT_EQ(call(&test_table(), "t_echo", {{"flag", true}, {"url", "u"}, {"extra", {1, 2}}}),
            (std::vector<RecordedAnswer>{{true, R"({"flag":true,"url":"u"})"}}));
  // The count is taken before the two bad calls; since rejected calls never run the body, it must
  // be unchanged afterwards.
  int started = gate().started;
  EXPECT_FALSE(call(&test_table(), "t_echo", {{"url", "u"}})[0].ok);
  EXPECT_FALSE(call(&test_table(), "t_echo_long", {{"url", false}})[0].ok);
  EXPECT_EQ(gate().started, started);
}

TEST_F(Bridge, EveryCallIsAnsweredOnceWhateverTheBodyDoes) {
  struct Case {
    const char* command;
    RecordedAnswer answer;
  };
  // A failure text is sent as a JSON string, and a rejection's JSON is passed through as it is. An
  // exception, from a short or a long command, becomes "internal error: " plus its message. Every
  // case is given {"url":"u"}, which is ignored by bodies that declare no arguments.
  const Case cases[] = {
      {"t_fails", {false, R"("Quit \"DaVinci Resolve\" and try again.")"}},
      {"t_record", {false, R"({"kind":"network","message":"No connection."})"}},
      {"t_throws", {false, R"("internal error: boom")"}},
      {"t_throws_long", {false, R"("internal error: boom")"}},
      {"t_echo_long", {true, R"({"url":"u"})"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(&test_table(), c.command, {{"url", "u"}}),
              (std::vector<RecordedAnswer>{c.answer}))
        << c.command;
  }
}

TEST_F(Bridge, ALongCommandAnswersFromAnotherThreadAfterDispatchReturned) {
  auto log = std::make_shared<AnswerLog>();
  // Dispatched by hand rather than through call(), which would block waiting for the answer that
  // the gate holds back.
  ASSERT_TRUE(
      dispatch_from(test_table(), testing::invocation("t_gate", json::object(), log), context()));
  // Waiting until the body has started means the empty log shows that dispatch returned before the
  // answer came.
  ASSERT_TRUE(gate().wait([] { return gate().started == 1; }));
  EXPECT_TRUE(log->answers().empty());  // dispatch came back while the body still waits

  // A short command answers at once meanwhile, on the calling thread.
  auto status = call(nullptr, "cmd_status", json::object());
  ASSERT_EQ(status.size(), 1u);
  EXPECT_TRUE(status[0].ok);
  EXPECT_EQ(status[0].json, serialize_status(current_status(manager_, services_)));

  gate().release();
  EXPECT_EQ(log->wait_for(1), (std::vector<RecordedAnswer>{{true, "\"done\""}}));
  // The body ran on a thread other than the test's.
  EXPECT_NE(gate().threads[0], std::this_thread::get_id());
}

TEST_F(Bridge, TwoLongCommandsRunSideBySide) {
  auto first = std::make_shared<AnswerLog>();
  auto second = std::make_shared<AnswerLog>();
  // Both calls are dispatched before either answers. Each body answers "together" only if the
  // other one has started meanwhile.
  ASSERT_TRUE(dispatch_from(test_table(), testing::invocation("t_pair", {}, first), context()));
  ASSERT_TRUE(dispatch_from(test_table(), testing::invocation("t_pair", {}, second), context()));
  EXPECT_EQ(first->wait_for(1), (std::vector<RecordedAnswer>{{true, "\"together\""}}));
  EXPECT_EQ(second->wait_for(1), (std::vector<RecordedAnswer>{{true, "\"together\""}}));
  EXPECT_NE(gate().threads[0], gate().threads[1]);
}

TEST(CommandTable, TheCommandsWithTheirKindsAndArguments) {
  struct Expected {
    const char* name;
    CommandKind kind;
    std::vector<std::string> keys;
  };
  const std::vector<std::string> report = {"message", "email", "includeDiagnostics"};
  const Expected expected[] = {
      {"cmd_status", CommandKind::Short, {}},
      {"cmd_legal", CommandKind::Short, {}},
      {"cmd_accept_eula", CommandKind::Short, {}},
      {"cmd_open_external", CommandKind::Short, {"url"}},
      {"cmd_launch_flags", CommandKind::Short, {}},
      {"cmd_repair_bundle", CommandKind::Short, {}},
      {"cmd_report_preview", CommandKind::Short, {"includeDiagnostics"}},
      {"cmd_check_update", CommandKind::Long, {}},
      {"cmd_check_manager_update", CommandKind::Long, {}},
      {"cmd_install_manager_update", CommandKind::Long, {}},
      {"cmd_install_or_update", CommandKind::Long, {}},
      {"cmd_install_runtime", CommandKind::Long, {}},
      {"cmd_check_ombrine", CommandKind::Long, {}},
      {"cmd_fix_ombrine", CommandKind::Long, {}},
      {"cmd_report_send", CommandKind::Long, report},
      {"cmd_report_save", CommandKind::Long, report},
      {"cmd_running_job", CommandKind::Short, {}},
      {"cmd_keep_message", CommandKind::Short, {"text", "kind"}},
  };
  // The size check makes the test fail for a command added to the table without being listed here.
  // The order of the keys matters too, since it decides which bad key a rejection names.
  ASSERT_EQ(command_table().size(), std::size(expected));
  for (const auto& e : expected) {
    const CommandSpec* spec = find_command(e.name);
    ASSERT_NE(spec, nullptr) << e.name;
    EXPECT_EQ(spec->kind, e.kind) << e.name;
    std::vector<std::string> keys;
    for (const auto& arg : spec->args) keys.push_back(arg.key);
    EXPECT_EQ(keys, e.keys) << e.name;
  }
}

}  // namespace
}  // namespace quorvel
