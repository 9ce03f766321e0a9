/*
 * Serves the legal documents to the page and records the user's acceptance of the end-user
 * agreement. The texts, links and agreement version are fixed when the program is built. Only the
 * accepted flag is read from the locked state record. Accepting stores the agreement version
 * together with the current Unix time.
 */
#include "app/legal_commands.h"

#include "app/config.h"
#include "app/legal_texts.h"
#include "app/status.h"
#include "build_settings.h"

namespace quorvel {

LegalDocs legal_docs(const AppState& state) {
  LegalDocs docs;
  docs.eula_version = config::kEulaVersion;
  docs.eula_date = kEulaDate;
  docs.eula_text = eula_markdown();
  docs.privacy_text = privacy_markdown();
  docs.eula_url = std::string(build::kLegalSiteUrl) + "/eula";
  docs.privacy_url = std::string(build::kLegalSiteUrl) + "/privacy";
  docs.eula_accepted = eula_accepted(state);
  return docs;
}

std::string respond_legal_docs(const LegalDocs& docs) {
  nlohmann::ordered_json out;
  out["eula_version"] = docs.eula_version;
  out["eula_date"] = docs.eula_date;
  out["eula_text"] = docs.eula_text;
  out["privacy_text"] = docs.privacy_text;
  out["eula_url"] = docs.eula_url;
  out["privacy_url"] = docs.privacy_url;
  out["eula_accepted"] = docs.eula_accepted;
  // Invalid UTF-8 in a text is replaced instead of throwing during the dump.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Answer cmd_legal(CommandContext& context, const nlohmann::json&) {
  LegalDocs docs;
  {
    auto state = context.manager.lock(context.services.paths);
    docs = legal_docs(*state);
  }
  return Answer::value(respond_legal_docs(docs));
}

Answer cmd_accept_eula(CommandContext& context, const nlohmann::json&) {
  auto state = context.manager.lock(context.services.paths);
  const int64_t now = context.services.now_unix();
  auto accept = [now](AppState& record) {
    record.eula_accepted_version = config::kEulaVersion;
    record.eula_accepted_at = now;
  };
  // The save happens under the same lock, so the record is not changed between the update and the
  // status read below.
  if (auto saved = state.update(accept); !saved) {
    // The user is not asked again in this run; the next save that succeeds writes it.
    state.keep_unsaved(accept);
    return Answer::failure("Could not save acceptance: " + saved.error().message);
  }
  // On success the page gets the whole status back, not just a flag.
  return Answer::value(serialize_status(status_with_last_check(state, context.services)));
}

}  // namespace quorvel
