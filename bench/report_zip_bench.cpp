// The report ZIP against `zip -q -6 -r` of the same log files: ours reads each log's last 2 MB,
// blanks its secrets and deflates it; zip only deflates. Prints every round, the medians, their
// ratio and our peak resident size above idle.
//
//   report_zip_bench [--files 77] [--mb 2.5] [--rounds 5]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/process.h"
#include "report/report_zip.h"

namespace {

namespace fs = std::filesystem;
using quorvel::LogFileEntry;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kPerFileLimit = 2'097'152;

struct Options {
  int files = 77;
  double mb = 2.5;
  int rounds = 5;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--files") options.files = std::stoi(argv[i + 1]);
    else if (flag == "--mb") options.mb = std::stod(argv[i + 1]);
    else if (flag == "--rounds") options.rounds = std::stoi(argv[i + 1]);
  }
  return options;
}

// Log lines as the plug-in and DaVinci Resolve write them; one in fifty carries a secret.
class LineMaker {
 public:
  explicit LineMaker(uint32_t seed) : random_(seed) {}

  std::string line() {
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
        return out + "opened \"/Users/ana/Movies/Project " + std::to_string(pick(40)) +
               "/A0" + std::to_string(pick(9)) + "_C0" + std::to_string(pick(99)) + ".braw\"\n";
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
    static const char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    for (int i = 0; i < n; ++i) out += digits[pick(64)];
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
};

std::vector<LogFileEntry> make_logs(const fs::path& folder, const Options& options) {
  fs::create_directories(folder);
  std::vector<LogFileEntry> logs;
  auto target = static_cast<uint64_t>(options.mb * 1024 * 1024);
  for (int i = 0; i < options.files; ++i) {
    LineMaker maker(static_cast<uint32_t>(i + 1));
    std::string name = "app-" + std::to_string(i) + ".log";
    std::ofstream out(folder / name, std::ios::binary);
    uint64_t written = 0;
    while (written < target) {
      std::string line = maker.line();
      out << line;
      written += line.size();
    }
    logs.push_back({"quorvel_logs/" + name, folder / name, written});
  }
  return logs;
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

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  fs::path base = fs::temp_directory_path() / ("quorvel-report-bench-" + std::to_string(::getpid()));
  fs::create_directories(base);
  quorvel::Paths paths = quorvel::Paths::under(base);
  quorvel::ReportInput input;
  input.manager_version = "0.1.24";
  input.message_txt = "Quorvel problem report\r\n";
  input.files = make_logs(base / "logs", options);
  uint64_t total = 0;
  for (const auto& log : input.files) total += log.size;
  std::printf("%d logs, %.1f MB in all, %d rounds\n", options.files, total / 1048576.0, options.rounds);

  std::vector<double> ours, theirs;
  size_t our_size = 0, their_size = 0;
  long idle_kb = status_kb("VmRSS:");
  reset_peak_rss();
  long peak_kb = 0;
  int status = 0;
  for (int round = 1; round <= options.rounds; ++round) {
    auto start = Clock::now();
    auto zip = quorvel::build_report_zip(input, kPerFileLimit, paths, quorvel::fixed_clock(0));
    ours.push_back(seconds_since(start));
    if (!zip) {
      std::fprintf(stderr, "build_report_zip failed: %s\n", zip.error().message.c_str());
      return 1;
    }
    our_size = zip->size();
    peak_kb = std::max(peak_kb, status_kb("VmHWM:"));

    fs::remove(base / "out.zip");
    quorvel::ProcessSpec spec;
    spec.argv = {"zip", "-q", "-6", "-r", "out.zip", "logs"};
    spec.cwd = base;
    start = Clock::now();
    auto run = quorvel::run_process(spec);
    theirs.push_back(seconds_since(start));
    if (!run || !run->succeeded()) {
      std::fprintf(stderr, "zip failed\n");
      status = 1;
      break;
    }
    their_size = fs::file_size(base / "out.zip");
    std::printf("round %d: ours %.3f s, zip %.3f s\n", round, ours.back(), theirs.back());
  }
  if (status == 0) {
    double a = median(ours), b = median(theirs);
    std::printf("median: ours %.3f s (%.1f MB out), zip %.3f s (%.1f MB out), ratio %.2f\n", a,
                our_size / 1048576.0, b, their_size / 1048576.0, a / b);
    std::printf("peak RSS above idle: %.1f MB (idle %.1f MB)\n", (peak_kb - idle_kb) / 1024.0,
                idle_kb / 1024.0);
  }
  fs::remove_all(base);
  return status;
}
