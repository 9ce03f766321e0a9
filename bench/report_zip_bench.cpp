// The problem report against `zip -q -6 -r` of the same log files. The logs are laid out where a
// report looks for them (24 in each of the three manager folders, five in DaVinci Resolve's), so
// ours is the whole report build that Send and Save wait for: each log's last 2 MB read, blanked
// and deflated, the ZIP built again with half as much per log until it fits the 8 MB cap. zip only
// deflates every file whole.
//
// First the peak resident size above idle of the two commands, each in a fresh child process:
// Send (the upload is pointed at a closed loopback port, so the body is built and handed to the
// HTTP client, and nothing leaves the machine) and Save (the ZIP written to a Desktop in the
// bench's folder). Then the rounds, the medians and their ratio.
//
//   report_zip_bench [--files 77] [--mb 2.5] [--rounds 5] [--incompressible]
//
// --incompressible fills the logs with random printable text, which deflate can barely shrink:
// the report's worst case for memory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/report_commands.h"
#include "app/state.h"
#include "platform/process.h"
#include "report/log_files.h"
#include "report/report_build.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMaxLogs = 3 * 24 + 5;  // what one report can take

struct Options {
  int files = 77;
  double mb = 2.5;
  int rounds = 5;
  bool incompressible = false;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    bool has_value = i + 1 < argc;
    if (flag == "--incompressible")
      options.incompressible = true;
    else if (flag == "--files" && has_value)
      options.files = std::stoi(argv[++i]);
    else if (flag == "--mb" && has_value)
      options.mb = std::stod(argv[++i]);
    else if (flag == "--rounds" && has_value)
      options.rounds = std::stoi(argv[++i]);
    else
      std::fprintf(stderr, "ignored: %s\n", argv[i]);
  }
  options.files = std::clamp(options.files, 1, kMaxLogs);
  options.rounds = std::max(options.rounds, 1);
  return options;
}

// Log lines as the plug-in and DaVinci Resolve write them; one in fifty carries a secret. In the
// incompressible mode, lines of random printable characters instead.
class LineMaker {
 public:
  LineMaker(uint32_t seed, bool incompressible) : random_(seed), incompressible_(incompressible) {}

  std::string line() {
    if (incompressible_) return noise(99) + "\n";
    char time[64];
    std::snprintf(time, sizeof time, "2026-12-%02d %02d:%02d:%02d.%03d", pick(28) + 1, pick(24),
                  pick(60), pick(60), pick(1000));
    std::string out = std::string(time) + " [" + kLevels[pick(4)] + "] " + kModules[pick(6)] + ": ";
    if (pick(50) == 0) return out + secret() + "\n";
    switch (pick(6)) {
      case 0:
        return out + "frame " + std::to_string(pick(200000)) + " rendered in " +
               std::to_string(pick(900)) + "." + std::to_string(pick(10)) + " ms\n";
      case 1:
        return out + "opened \"/Users/ana/Movies/Project " + std::to_string(pick(40)) + "/A0" +
               std::to_string(pick(9)) + "_C0" + std::to_string(pick(99)) + ".braw\"\n";
      case 2:
        return out + "job " + hex(8) + "-" + hex(4) + "-" + hex(4) + "-" + hex(4) + "-" + hex(12) +
               " state=done\n";
      case 3:
        return out + "cache sha256=" + hex(64) + " size=" + std::to_string(pick(1 << 30)) + "\n";
      case 4:
        return out + "GPU memory used " + std::to_string(pick(8192)) + " MB of 8192 MB; " +
               "queue depth " + std::to_string(pick(16)) + "\n";
      default:
        return out + "{\"event\":\"colour_match\",\"patches\":24,\"delta_e\":" +
               std::to_string(pick(500) / 100.0) + "}\n";
    }
  }

 private:
  static constexpr const char* kLevels[] = {"INFO", "DEBUG", "WARN", "ERROR"};
  static constexpr const char* kModules[] = {"ofx", "ombrine", "runtime", "ui", "resolve", "net"};

  int pick(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }
  std::string hex(int n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < n; ++i) out += digits[pick(16)];
    return out;
  }
  std::string base64url(int n) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    for (int i = 0; i < n; ++i) out += digits[pick(64)];
    return out;
  }
  // Every printable ASCII character but the space, equally likely.
  std::string noise(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>('!' + pick(94));
    return out;
  }
  std::string secret() {
    switch (pick(3)) {
      case 0:
        return "session token=eyJ" + base64url(30) + "." + base64url(60) + "." + base64url(43);
      case 1:
        return "Authorization: Bearer " + base64url(40);
      default:
        return "licence QV-" + hex(4) + "-" + hex(4) + "-" + hex(4) + " activated";
    }
  }

  std::mt19937 random_;
  bool incompressible_;
};

// Log i's place: the manager folders take 24 each, then DaVinci Resolve's folder its five.
fs::path log_path(const quorvel::LogFolders& folders, int i) {
  if (i < 72) return folders.manager[i / 24] / ("app-" + std::to_string(i % 24) + ".log");
  static const char* resolve[] = {"ResolveDebug.txt", "resolve_graphics_log.txt",
                                  "davinci_resolve.log", "davinci_resolve.log.1",
                                  "davinci_resolve.log.2"};
  return folders.resolve[0] / resolve[i - 72];
}

uint64_t make_logs(const quorvel::Paths& paths, const Options& options) {
  quorvel::LogFolders folders = quorvel::log_folders(paths);
  auto target = static_cast<uint64_t>(options.mb * 1024 * 1024);
  uint64_t total = 0;
  for (int i = 0; i < options.files; ++i) {
    LineMaker maker(static_cast<uint32_t>(i + 1), options.incompressible);
    fs::path path = log_path(folders, i);
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    uint64_t written = 0;
    while (written < target) {
      std::string line = maker.line();
      out << line;
      written += line.size();
    }
    total += written;
  }
  return total;
}

long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A loopback port that nothing listens on: taken from the system, then let go.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 9;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

const nlohmann::json kArgs = {
    {"message", "Resolve froze while matching"}, {"email", ""}, {"includeDiagnostics", true}};

// Runs one command in a fresh child, so neither the other command nor the rounds leave memory
// behind that it could reuse; prints its peak resident size above the child's idle size.
bool measure_command(const char* name, const quorvel::Paths& paths, const fs::path& empty_bin) {
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // No system tool, and no desktop opener, is found: the bench measures the report alone.
    ::setenv("PATH", empty_bin.c_str(), 1);
    quorvel::Manager manager;
    quorvel::Services services;
    services.paths = paths;
    services.http.functions_base_url = "http://127.0.0.1:" + std::to_string(closed_port());
    services.http.api_key = "bench";
    quorvel::CommandContext context{manager, services};
    bool send = std::strcmp(name, "send") == 0;
    long idle_kb = status_kb("VmRSS:");
    reset_peak_rss();
    quorvel::Answer answer =
        send ? quorvel::cmd_report_send(context, kArgs) : quorvel::cmd_report_save(context, kArgs);
    long peak_kb = status_kb("VmHWM:");
    // Send is expected to fail at the closed port, after the whole body was made.
    bool as_expected =
        send ? !answer.ok && answer.json.find("\"offline\"") != std::string::npos : answer.ok;
    std::printf("peak RSS above idle, %s: %.1f MB (idle %.1f MB)%s\n", name,
                (peak_kb - idle_kb) / 1024.0, idle_kb / 1024.0,
                as_expected ? "" : (" - unexpected answer: " + answer.json).c_str());
    std::fflush(stdout);
    ::_exit(as_expected ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  fs::path base =
      fs::temp_directory_path() / ("quorvel-report-bench-" + std::to_string(::getpid()));
  fs::create_directories(base / "bin");
  quorvel::Paths paths = quorvel::Paths::under(base);
  fs::create_directories(*paths.desktop());
  uint64_t total = make_logs(paths, options);
  std::printf("%d logs, %.1f MB in all%s, %d rounds\n", options.files, total / 1048576.0,
              options.incompressible ? " (incompressible)" : "", options.rounds);

  int status = 0;
  for (const char* command : {"send", "save"}) {
    if (!measure_command(command, paths, base / "bin")) status = 1;
  }
  for (const auto& saved : fs::directory_iterator(*paths.desktop())) {
    std::printf("saved report: %.2f MB\n", fs::file_size(saved.path()) / 1048576.0);
  }

  quorvel::Services services;
  services.paths = paths;
  quorvel::ReportVersions versions{"0.1.24", std::nullopt, std::nullopt, std::nullopt};
  std::vector<double> ours, theirs;
  for (int round = 1; status == 0 && round <= options.rounds; ++round) {
    quorvel::report_cache().clear();
    auto start = Clock::now();
    auto report = quorvel::build_report(services, versions, "Resolve froze", "", true);
    ours.push_back(seconds_since(start));
    if (!report) {
      std::fprintf(stderr, "build_report failed: %s\n", report.error().message.c_str());
      status = 1;
      break;
    }

    fs::remove(base / "out.zip");
    quorvel::ProcessSpec spec;
    spec.argv = {"zip", "-q", "-6", "-r", "out.zip", "home/Library"};
    spec.cwd = base;
    start = Clock::now();
    auto run = quorvel::run_process(spec);
    theirs.push_back(seconds_since(start));
    if (!run || !run->succeeded()) {
      std::fprintf(stderr, "zip failed\n");
      status = 1;
      break;
    }
    std::printf("round %d: ours %.3f s (%.2f MB out), zip %.3f s (%.1f MB out)\n", round,
                ours.back(), (*report)->zip.size() / 1048576.0, theirs.back(),
                fs::file_size(base / "out.zip") / 1048576.0);
  }
  if (status == 0) {
    double a = median(ours), b = median(theirs);
    std::printf("median: ours %.3f s, zip %.3f s, ratio %.2f\n", a, b, a / b);
  }
  fs::remove_all(base);
  return status;
}
