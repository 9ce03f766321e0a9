// Recording stand-ins for system tools, first on PATH for the rest of the test's process.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quorvel::testing {

class FakeTools {
 public:
  // Installs fakes for `tools` in {base}/fakes-bin and puts that folder first on PATH.
  FakeTools(const std::filesystem::path& base, const std::vector<std::string>& tools);

  // Fixtures: what the tool prints and its exit status, or a shell script that replaces it.
  void set_stdout(const std::string& tool, const std::string& text);
  void set_stderr(const std::string& tool, const std::string& text);
  void set_exit(const std::string& tool, int status);
  void set_script(const std::string& tool, const std::string& script);
  // Removes a tool again, so starting it fails as for a missing program.
  void remove(const std::string& tool);

  // Every recorded call, oldest first: {"tool", "args", "cwd", "env"}.
  std::vector<nlohmann::json> calls() const;
  std::vector<nlohmann::json> calls_of(const std::string& tool) const;
  const std::filesystem::path& bin() const { return bin_; }

 private:
  std::filesystem::path bin_, fixtures_, log_;
};

}  // namespace quorvel::testing
