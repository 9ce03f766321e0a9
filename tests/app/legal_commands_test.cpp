/*
 * Checks the compiled-in agreement and privacy texts and the commands that report and record
 * agreement acceptance. The text tests split each document into lines and test them against the
 * small Markdown subset the page's reader handles, plus the drafts' required marks and section
 * headings. The command tests use a fixture whose state is written to disk before a call and read
 * back after it. They check which stored version counts as accepted, what happens when acceptance
 * is saved twice, and what holds in memory when a save fails.
 */
#include "app/legal_commands.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "app/legal_texts.h"
#include "app/status.h"
#include "build_settings.h"
#include "platform/text.h"
#include "support/command_fixture.h"
#include "support/installed_plugin.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::TempDir;

// Splits on '\n' only, so a final newline adds no empty last line and an empty text gives no
// lines.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Returns second-level headings with their "## " prefix removed, in document order.
std::vector<std::string> headings(std::string_view text) {
  std::vector<std::string> found;
  for (const auto& line : lines_of(text)) {
    if (starts_with(line, "## ")) found.push_back(line.substr(3));
  }
  return found;
}

size_t count_lines(std::string_view text, const std::regex& pattern) {
  size_t n = 0;
  // regex_match must match the whole line; its bool adds as 0 or 1.
  for (const auto& line : lines_of(text)) n += std::regex_match(line, pattern);
  return n;
}

TEST(LegalTexts, AreCompiledInByteForByte) {
  // Compares against the source files under legal/, so any edit to them must be rebuilt into the
  // binary.
  std::string dir = std::string(QUORVEL_SOURCE_DIR) + "/legal/";
  EXPECT_EQ(eula_markdown(), testing::read_text(dir + "eula.md"));
  EXPECT_EQ(privacy_markdown(), testing::read_text(dir + "privacy.md"));
}

// The form the page's small Markdown reader expects, and the drafts' marks.
TEST(LegalTexts, KeepToTheMarkdownSubsetAndAreMarkedAsDrafts) {
  // A line must be a title, a numbered section heading, a quote, a rule, a list item, a bold-led
  // line, plain text not starting with a mark character, empty, or wholly wrapped in single
  // asterisks.
  std::regex allowed(
      R"((# .+|## \d+\. .+|> .+|---|- .+|\*\*[^*]+\*\*.*|[^#>*\- ].*|)|\*[^*].*[^*]\*)");
  for (auto text : {eula_markdown(), privacy_markdown()}) {
    auto lines = lines_of(text);
    ASSERT_GT(lines.size(), 10u);
    // The closing italic line ends with a period then its closing asterisk, and at most one
    // newline follows it.
    EXPECT_TRUE(ends_with(text, ".*\n"));
    EXPECT_FALSE(ends_with(text, "\n\n"));
    EXPECT_TRUE(is_valid_utf8(text));
    EXPECT_EQ(text.find('\r'), std::string_view::npos);
    // Requires the raw UTF-8 bytes of an em dash, so converting dashes to ASCII fails here.
    EXPECT_NE(text.find("\xE2\x80\x94"), std::string_view::npos) << "the dashes stay non-ASCII";
    EXPECT_TRUE(starts_with(lines[0], "# Quorvel Plugin Manager"));
    EXPECT_TRUE(starts_with(lines[2], "> Draft for legal review."));
    EXPECT_NE(lines.back().find("not legal advice"), std::string::npos);
    // "## " headings start "##", so this whole-line match counts only the single title line.
    EXPECT_EQ(count_lines(text, std::regex("# .*")), 1u);
    EXPECT_EQ(count_lines(text, std::regex("---")), 2u);
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(std::regex_match(lines[i], allowed)) << "line " << i + 1 << ": " << lines[i];
      // find returns npos on an empty line, so the check stops before reading index 1; only the
      // last line may open with a single asterisk.
      EXPECT_EQ(lines[i].find("*", 0) == 0 && lines[i][1] != '*', i + 1 == lines.size())
          << "only the closing line is in italics: " << lines[i];
    }
    // Bans anything that looks like a link, URL, HTML tag or email address.
    for (const char* link : {"http:", "https:", "www.", "](", "<", "@"}) {
      EXPECT_EQ(text.find(link), std::string_view::npos) << link;
    }
    // These bracketed placeholders must stay in both texts until the drafts are filled in.
    for (const char* placeholder :
         {"[LICENSOR LEGAL NAME]", "[EFFECTIVE DATE]", "[CONTACT EMAIL ADDRESS]"}) {
      EXPECT_NE(text.find(placeholder), std::string_view::npos) << placeholder;
    }
  }
}

TEST(LegalTexts, TheAgreementHasItsVersionLinesAndFourteenSections) {
  auto text = eula_markdown();
  auto found = headings(text);
  ASSERT_EQ(found.size(), 14u);
  for (size_t i = 0; i < found.size(); ++i) {
    // Sections are numbered 1 to 14 in order with no gaps, e.g. the third heading must begin "3.
    // ".
    EXPECT_TRUE(starts_with(found[i], std::to_string(i + 1) + ". ")) << found[i];
  }
  auto lines = lines_of(text);
  EXPECT_EQ(lines[4], "**Version:** 1.0 (2026-06-03)");
  // Counts metadata lines shaped like "**Label:** value", where the label is a capital then
  // lowercase letters or spaces.
  EXPECT_EQ(count_lines(text, std::regex(R"(\*\*[A-Z][a-z ]+:\*\* .+)")), 5u);
  // The agreement uses no list items; the privacy policy has exactly eight.
  EXPECT_EQ(count_lines(text, std::regex("- .*")), 0u);
  for (const char* placeholder : {"[JURISDICTION]", "[REFUND TERMS]"}) {
    EXPECT_NE(text.find(placeholder), std::string_view::npos) << placeholder;
  }
}

TEST(LegalTexts, ThePrivacyPolicyHasItsElevenHeadings) {
  std::vector<std::string> expected = {
      "1. Information we collect",
      "2. How we use your information",
      "3. Legal bases (where applicable, e.g. EEA/UK)",
      "4. Sharing your information",
      "5. International transfers",
      "6. Data retention",
      "7. Security",
      "8. Your rights and choices",
      "9. Children",
      "10. Changes to this policy",
      "11. Contact us",
  };
  auto text = privacy_markdown();
  EXPECT_EQ(headings(text), expected);
  EXPECT_EQ(count_lines(text, std::regex("- .*")), 8u);
  EXPECT_EQ(count_lines(text, std::regex(R"(\*\*[A-Z][a-z ]+:\*\* .+)")), 3u);
}

class LegalCommands : public testing::CommandFixture {
 protected:
  // Parses into ordered_json so that the key order of the answer is kept for comparison.
  ordered_json legal() {
    Answer answer = cmd_legal(context, json::object());
    EXPECT_TRUE(answer.ok);
    return ordered_json::parse(answer.json);
  }
  json status() {
    // Runs the status command found by name in the registry rather than calling it directly.
    return json::parse(find_command("cmd_status")->body(context, json::object()).json);
  }
};

TEST_F(LegalCommands, LegalAnswersTheRecordCompactlyWithItsKeysInOrder) {
  Answer answer = cmd_legal(context, json::object());
  auto docs = ordered_json::parse(answer.json);
  std::vector<std::string> keys;
  for (const auto& item : docs.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"eula_version", "eula_date", "eula_text", "privacy_text",
                                      "eula_url", "privacy_url", "eula_accepted"}));
  // A default dump is compact and leaves non-ASCII bytes unescaped, so equality shows the answer
  // was written in that form.
  EXPECT_EQ(docs.dump(), answer.json) << "compact, UTF-8 left as it is";
  EXPECT_EQ(docs["eula_version"], "1.0");
  EXPECT_EQ(docs["eula_date"], "2026-06-03");
  EXPECT_EQ(docs["eula_text"], std::string(eula_markdown()));
  EXPECT_EQ(docs["privacy_text"], std::string(privacy_markdown()));
  EXPECT_EQ(docs["eula_url"], std::string(build::kLegalSiteUrl) + "/eula");
  EXPECT_EQ(docs["privacy_url"], std::string(build::kLegalSiteUrl) + "/privacy");
  EXPECT_EQ(docs["eula_accepted"], false);
}

// Only the exact string "1.0" counts; extra digits, a prefix, a leading space, an empty string or
// no value are all not accepted.
TEST_F(LegalCommands, OnlyTheCurrentVersionCountsAsAccepted) {
  struct Case {
    std::optional<std::string> version;
    bool accepted;
  } cases[] = {
      {"1.0", true}, {"1.0.0", false}, {"v1.0", false},       {"1", false},
      {"", false},   {" 1.0", false},  {std::nullopt, false},
  };
  for (const auto& c : cases) {
    AppState state;
    state.eula_accepted_version = c.version;
    // Each case writes fresh state to disk before asking, so cases do not carry over.
    testing::record_state(services.paths, state);
    EXPECT_EQ(legal()["eula_accepted"], c.accepted) << c.version.value_or("(absent)");
  }
}

TEST_F(LegalCommands, AcceptingTwiceSavesTheLaterTime) {
  // The second clock value is 42 seconds after the first; both the file and the manager's held
  // state must end with the later one.
  for (int64_t now : {1'780'000'000, 1'780'000'042}) {
    services.clock = fixed_clock(now);
    Answer answer = cmd_accept_eula(context, json::object());
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(json::parse(answer.json)["eula_accepted"], true);
    // On success the answer is the full status record, not a separate acceptance reply.
    EXPECT_EQ(answer.json, serialize_status(current_status(manager, services)));
    AppState saved = load_state(services.paths);
    EXPECT_EQ(saved.eula_accepted_version, "1.0");
    EXPECT_EQ(saved.eula_accepted_at, now);
    EXPECT_EQ(manager.lock(services.paths)->eula_accepted_at, now);
  }
}

TEST_F(LegalCommands, AcceptingReplacesAnOlderVersionAndKeepsTheOtherFields) {
  AppState state;
  state.eula_accepted_version = "0.9";
  state.installed_pro_version = "2.4.0";
  testing::record_state(services.paths, state);
  services.clock = fixed_clock(7);
  ASSERT_TRUE(cmd_accept_eula(context, json::object()).ok);
  AppState saved = load_state(services.paths);
  EXPECT_EQ(saved.eula_accepted_version, "1.0");
  EXPECT_EQ(saved.installed_pro_version, "2.4.0");
}

TEST_F(LegalCommands, AFailedSaveRejectsButTheAcceptanceHoldsForThisRun) {
  // Writing a file where the state folder should be makes the save fail.
  testing::write_text(state_path(services.paths).parent_path(), "a file, not a folder");
  services.clock = fixed_clock(1'780'000'000);
  Answer answer = cmd_accept_eula(context, json::object());
  EXPECT_FALSE(answer.ok);
  // A failed answer's JSON is a single string: the fixed prefix and then the system's reason.
  std::string text = json::parse(answer.json).get<std::string>();
  const std::string prefix = "Could not save acceptance: ";
  EXPECT_TRUE(starts_with(text, prefix)) << text;
  EXPECT_GT(text.size(), prefix.size()) << "the system's reason follows";
  EXPECT_EQ(status()["eula_accepted"], true);
  EXPECT_EQ(legal()["eula_accepted"], true);
  EXPECT_EQ(manager.lock(services.paths)->eula_accepted_at, 1'780'000'000);
  // Nothing reached disk, yet both commands above report acceptance from the in-memory state.
  EXPECT_FALSE(load_state(services.paths).eula_accepted_version);
  // The next save that succeeds writes it.
  fs::remove(state_path(services.paths).parent_path());
  ASSERT_TRUE(manager.lock(services.paths).update({}));
  EXPECT_EQ(load_state(services.paths).eula_accepted_at, 1'780'000'000);
}

}  // namespace
}  // namespace quorvel
