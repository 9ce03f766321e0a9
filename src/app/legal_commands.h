// The legal reader's record and the agreement's acceptance.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "app/commands.h"
#include "app/state.h"

namespace quorvel {

// The date of the agreement version in config::kEulaVersion.
inline constexpr const char* kEulaDate = "2026-06-03";

struct LegalDocs {
  std::string eula_version;
  std::string eula_date;
  std::string eula_text;
  std::string privacy_text;
  std::string eula_url;
  std::string privacy_url;
  bool eula_accepted = false;
};

LegalDocs legal_docs(const AppState& state);
// Compact JSON, the seven keys in order.
std::string respond_legal_docs(const LegalDocs& docs);

Answer cmd_legal(CommandContext& context, const nlohmann::json& args);
// Records the acceptance of the current version. When the save fails the acceptance still holds
// in memory for the rest of the run (the next start asks again), and the page hears why.
Answer cmd_accept_eula(CommandContext& context, const nlohmann::json& args);

}  // namespace quorvel
