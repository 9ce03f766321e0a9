/*
 * Builds the shell scripts that the fake macOS tools run and installs them as fixtures on a
 * FakeTools. The working ditto and osascript scripts are reused as tails of the failing variants,
 * so after a stall, a cancelled prompt or a capped file size the rest of the call behaves as the
 * working tool.
 */
#include "support/mac_tools.h"

#include "platform/quoting.h"

namespace quorvel::testing {

namespace {

// Copies the contents of $1 into $2; "$1/." takes hidden entries too.
constexpr const char* kDitto = R"(mkdir -p "$2" && cp -R "$1/." "$2/"
)";

// Undoes applescript_escape on the quoted script and runs it.
constexpr const char* kOsascript = R"py(script=$(python3 -c '
import re, sys
m = re.fullmatch(r"do shell script \"(.*)\" with administrator privileges( with prompt \".*\")?", sys.argv[1], re.S)
sys.stdout.write(re.sub(r"\\(.)", r"\1", m.group(1)) if m else "exit 99")
' "$2") || exit 98
exec /bin/sh -c "$script"
)py";

}  // namespace

FakeTools working_mac_tools(const std::filesystem::path& base) {
  FakeTools tools(base, {"pgrep", "ditto", "osascript"});
  tools.set_script("ditto", kDitto);
  tools.set_script("osascript", kOsascript);
  return tools;
}

void stall_first_call(FakeTools& tools, const std::string& tool,
                      const std::filesystem::path& ready) {
  std::string at = shell_quote(ready);
  std::string staged = shell_quote(ready.string() + ".tmp");
  // Other tools get no tail, so their later calls do nothing and exit 0.
  std::string working = tool == "ditto" ? kDitto : tool == "osascript" ? kOsascript : "";
  // The first call is the one that finds no ready file; the pid goes to a temporary file moved
  // into place, so the test never reads it half written, and exec keeps that pid for the sleep.
  tools.set_script(tool, "if [ ! -e " + at + " ]; then echo $$ > " + staged + " && mv " + staged +
                             " " + at + "; exec sleep 600; fi\n" + working);
}

void cancel_prompt(FakeTools& tools, const std::string& asking) {
  // shell_quote makes `asking` a literal part of the case pattern matched against $2.
  tools.set_script("osascript",
                   "case \"$2\" in *" + shell_quote(asking) + "*) exit 1 ;; esac\n" + kOsascript);
}

void fill_disk_after_copy(FakeTools& tools, pid_t pid, uint64_t bytes) {
  // "--fsize=bytes:" sets the soft limit and leaves the hard one; the copy's own status is kept
  // and answered, and a failed prlimit exits 97.
  tools.set_script("ditto", std::string(kDitto) + "copied=$?\nprlimit --pid " +
                                std::to_string(pid) + " --fsize=" + std::to_string(bytes) +
                                ": || exit 97\nexit $copied\n");
}

void resolve_runs_from(FakeTools& tools, const std::filesystem::path& base, int from_call) {
  std::string counter = (base / "pgrep-calls").string();
  // A counter file under base counts calls across processes: with from_call 2 the first call
  // prints nothing and every call from the second prints a line; it exits 0 either way.
  tools.set_script("pgrep", "n=$(cat '" + counter +
                                "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" + counter +
                                "'\n[ $n -ge " + std::to_string(from_call) +
                                " ] && echo 4242\nexit 0\n");
}

}  // namespace quorvel::testing
