/*
 * Looks up a page call's name in a table, checks the given JSON against the command's declared
 * arguments, runs the body and answers the call's responder with resolve or reject. Short commands
 * run on the dispatching thread. Long ones run on a detached thread that copies the context, which
 * holds references, so the manager and services must outlive that thread. Exceptions from a body
 * become failure answers in run_body. A thread that cannot start has its call rejected by the
 * dispatcher itself.
 */
#include "app/commands.h"

#include <memory>
#include <system_error>
#include <thread>

namespace quorvel {

namespace {

using nlohmann::json;

// The reader's description of a value of the wrong type, as in "invalid type: string "true",
// expected a boolean".
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      // dump() quotes and escapes the string, so a string true reads as string "true" in the
      // message.
      return "string " + value.dump();
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

// The declared page arguments, or the rejection text for the first one that cannot be taken.
Result<json> take_arguments(const CommandSpec& spec, const json& given) {
  // Only declared keys are copied, so extra keys in the page's object are dropped; the first
  // missing or mistyped key ends the check.
  json taken = json::object();
  for (const auto& arg : spec.args) {
    // A value that is not an object, such as null or an array, counts as missing its first
    // declared key; a command with no declared arguments accepts any value.
    auto found = given.is_object() ? given.find(arg.key) : given.end();
    if (!given.is_object() || found == given.end()) {
      return Error{"bad_input", invalid_args_text(arg.key, spec.name,
                                                  "command " + std::string(spec.name) +
                                                      " missing required key " + arg.key)};
    }
    // Example: "includeDiagnostics": "true" for cmd_report_preview yields invalid args
    // `includeDiagnostics` for command `cmd_report_preview`: invalid type: string "true", expected
    // a boolean.
    bool fits = arg.type == ArgType::Text ? found->is_string() : found->is_boolean();
    if (!fits) {
      const char* expected = arg.type == ArgType::Text ? "a string" : "a boolean";
      return Error{"bad_input", invalid_args_text(arg.key, spec.name,
                                                  "invalid type: " + describe(*found) +
                                                      ", expected " + expected)};
    }
    taken[arg.key] = *found;
  }
  return taken;
}

void run_invocation(const CommandSpec& spec, Invocation& invocation, CommandContext& context) {
  Answer answer;
  auto args = take_arguments(spec, invocation.args);
  if (!args) {
    answer = Answer::failure(args.error().message);
  } else {
    answer = run_body(spec.body, context, *args);
  }
  // The body has already run even when there is no responder; its answer is then dropped.
  if (!invocation.responder) return;
  if (answer.ok) {
    invocation.responder->resolve(std::move(answer.json));
  } else {
    invocation.responder->reject(std::move(answer.json));
  }
}

}  // namespace

Answer run_body(CommandBody body, CommandContext& context, const json& args) {
  try {
    return body(context, args);
  } catch (const std::exception& e) {
    return Answer::failure(std::string("internal error: ") + e.what());
  } catch (...) {
    return Answer::failure("internal error");
  }
}

// The text becomes a JSON string, with invalid UTF-8 replaced rather than throwing, so text taken
// from an exception's what() can still be sent.
Answer Answer::failure(std::string_view text) {
  return {false, nlohmann::json(std::string(text))
                     .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

// Linear scan where the first match wins, so a later entry with a duplicated name is never
// reached.
const CommandSpec* find_command(const std::vector<CommandSpec>& table, std::string_view name) {
  for (const auto& spec : table) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

const CommandSpec* find_command(std::string_view name) {
  return find_command(command_table(), name);
}

bool dispatch_from(const std::vector<CommandSpec>& table, Invocation invocation,
                   CommandContext context) {
  const CommandSpec* spec = find_command(table, invocation.command);
  // An unknown name runs nothing and leaves the responder untouched for the caller to reject.
  if (!spec) return false;
  if (spec->kind == CommandKind::Short) {
    run_invocation(*spec, invocation, context);
    return true;
  }
  // A thread per long command: an install that blocks for minutes never holds up a check.
  auto call = std::make_shared<Invocation>(std::move(invocation));
  try {
    std::thread([spec, call, context]() mutable {
      run_invocation(*spec, *call, context);
    }).detach();
  } catch (const std::system_error& e) {
    if (call->responder) {
      call->responder->reject(
          Answer::failure(std::string("cannot start the task: ") + e.what()).json);
    }
  }
  // True even when the thread failed to start: the name was found and the call already rejected.
  return true;
}

bool dispatch_command(Invocation invocation, CommandContext context) {
  return dispatch_from(command_table(), std::move(invocation), context);
}

}  // namespace quorvel
