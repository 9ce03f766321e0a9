/*
 * Puts a folder of fake programs first on PATH and reads back what they logged. Each fake is a
 * symlink to one shared script; the constructor passes it the log file and fixture folder through
 * the environment, the set_ methods drop per-tool fixture files there, and calls reads the log as
 * one JSON object per line.
 */
#include "support/fake_tools.h"

#include <cstdlib>
#include <fstream>

#include "support/temp_dir.h"

namespace quorvel::testing {

FakeTools::FakeTools(const std::filesystem::path& base, const std::vector<std::string>& tools)
    : bin_(base / "fakes-bin"), fixtures_(base / "fakes-fixtures"), log_(base / "fakes.log") {
  std::filesystem::create_directories(bin_);
  std::filesystem::create_directories(fixtures_);
  for (const auto& tool : tools) {
    // create_symlink throws when the name exists already, so a tool listed twice fails the
    // construction.
    std::filesystem::create_symlink(std::filesystem::path(QUORVEL_FAKES_DIR) / "fake_tool.py",
                                    bin_ / tool);
  }
  const char* path = std::getenv("PATH");
  // With PATH unset, /usr/bin:/bin is put behind the fakes instead.
  std::string value = bin_.string() + ":" + (path ? path : "/usr/bin:/bin");
  // Overwrites the process's PATH, so a later FakeTools puts its folder in front of this one.
  setenv("PATH", value.c_str(), 1);
  setenv("FAKE_LOG", log_.c_str(), 1);
  setenv("FAKE_FIXTURES", fixtures_.c_str(), 1);
}

void FakeTools::set_stdout(const std::string& tool, const std::string& text) {
  write_text(fixtures_ / (tool + ".stdout"), text);
}

void FakeTools::set_stderr(const std::string& tool, const std::string& text) {
  write_text(fixtures_ / (tool + ".stderr"), text);
}

void FakeTools::set_exit(const std::string& tool, int status) {
  write_text(fixtures_ / (tool + ".exit"), std::to_string(status));
}

void FakeTools::set_script(const std::string& tool, const std::string& script) {
  write_text(fixtures_ / (tool + ".sh"), script);
}

void FakeTools::remove(const std::string& tool) { std::filesystem::remove(bin_ / tool); }

std::vector<nlohmann::json> FakeTools::calls() const {
  std::vector<nlohmann::json> calls;
  std::ifstream in(log_);
  std::string line;
  // No log yet means no calls; blank lines are skipped and a line that is not JSON throws.
  while (std::getline(in, line)) {
    if (!line.empty()) calls.push_back(nlohmann::json::parse(line));
  }
  return calls;
}

std::vector<nlohmann::json> FakeTools::calls_of(const std::string& tool) const {
  std::vector<nlohmann::json> matching;
  for (auto& call : calls()) {
    if (call["tool"] == tool) matching.push_back(call);
  }
  return matching;
}

}  // namespace quorvel::testing
