// The command bridge: the one handler the window (and the development server) hands every call
// of the page to. It matches the name against the command table, takes the arguments, runs short
// commands on the calling thread and long ones on a thread of their own, and answers every call
// exactly once through its Responder.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "platform/services.h"

namespace quorvel {

// What a command's body reaches: the state behind its lock and the world.
struct CommandContext {
  Manager& manager;
  Services& services;
};

// One answer: resolve or reject the page's promise with a JSON text.
struct Answer {
  bool ok = true;
  std::string json = "null";

  static Answer value(std::string json_text) { return {true, std::move(json_text)}; }
  static Answer null() { return {true, "null"}; }
  // Rejects with the text itself (a JSON string), which the page shows unchanged.
  static Answer failure(std::string_view text);
  // Rejects with any JSON value, such as the report upload's record.
  static Answer rejection(std::string json_text) { return {false, std::move(json_text)}; }
};

class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(std::string json) = 0;
  virtual void reject(std::string json) = 0;
};

struct Invocation {
  std::string command;
  nlohmann::json args = nlohmann::json::object();  // keys in camelCase
  std::unique_ptr<Responder> responder;
};

enum class CommandKind { Short, Long };
enum class ArgType { Text, Bool };

struct ArgSpec {
  const char* key;
  ArgType type;
};

// `args` holds exactly the declared page arguments, already checked for their types.
using CommandBody = Answer (*)(CommandContext& context, const nlohmann::json& args);

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  std::vector<ArgSpec> args;
  CommandBody body;
};

const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(std::string_view name);
const CommandSpec* find_command(const std::vector<CommandSpec>& table, std::string_view name);

// False when the name is not a command; the caller then rejects with `command_not_found_text`.
// True otherwise, whatever then happens to the call.
bool dispatch_command(Invocation invocation, CommandContext context);
// The same against another table, so the bridge's rules can be exercised with bodies of a test's.
bool dispatch_from(const std::vector<CommandSpec>& table, Invocation invocation,
                   CommandContext context);

std::string command_not_found_text(std::string_view name);

// Runs a body with the taken arguments; what it throws comes back as a failure.
Answer run_body(CommandBody body, CommandContext& context, const nlohmann::json& args);

}  // namespace quorvel
