// The real window under a virtual X display: the program built with the test page opens its
// window, the page exercises the bridge and writes its outcome into the window's title, which
// this test reads back with the X tools together with the window's size, place and size hints.
#include "shell/window.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/fake_backend.h"
#include "support/installed_plugin.h"
#include "support/runtime_packs.h"
#include "support/temp_dir.h"

// Last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 1024;

// A child that runs until this object goes; it leads its own process group, so its helpers go too.
class Child {
 public:
  // `keep_fd` stays the child's standard output; `errors`, when given, takes its standard error.
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
        int keep_fd = -1, const fs::path& errors = {}) {
    pid_ = fork();
    if (pid_ != 0) return;
    setpgid(0, 0);
    for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    if (keep_fd < 0) dup2(null, 1);
    if (!errors.empty()) dup2(open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666), 2);
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool running() { return pid_ > 0 && !exit_status(); }
  pid_t pid() const { return pid_; }
  // The exit status once the child has ended by itself; none while it runs.
  std::optional<int> exit_status() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Xvfb picks a free display itself and writes its number to the pipe we hand it.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    std::string screen = std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24";
    server_ = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                 screen, "-nolisten", "tcp"},
        std::map<std::string, std::string>{}, fds[1]);
    close(fds[1]);
    name_ = read_display_number(fds[0]);
    close(fds[0]);
  }
  const std::string& name() const { return name_; }

 private:
  static std::string read_display_number(int fd) {
    std::string number;
    pollfd poller{fd, POLLIN, 0};
    char c;
    while (poll(&poller, 1, 10'000) > 0 && read(fd, &c, 1) == 1 && c != '\n') number += c;
    return number.empty() ? "" : ":" + number;
  }
  std::unique_ptr<Child> server_;
  std::string name_;
};

std::string read_small_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string x_tool(const std::string& display, std::vector<std::string> argv) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.env_set = {{"DISPLAY", display}};
  spec.timeout = 10s;
  auto output = run_process(spec);
  return output ? output->out : "";
}

struct ShownWindow {
  std::string id;
  std::string title;
};

bool viewable(const std::string& display, const std::string& id) {
  return x_tool(display, {"xwininfo", "-id", id}).find("Map State: IsViewable") !=
         std::string::npos;
}

// The program's shown top-level window once its title matches `title` (GTK's hidden leader
// window carries the program's name too).
std::optional<ShownWindow> wait_for_window(const std::string& display, Child& program,
                                           const std::string& title) {
  const std::regex line(R"re(^\s*(0x[0-9a-f]+) "()re" + title + R"re()":)re");
  auto deadline = std::chrono::steady_clock::now() + 45s;
  while (std::chrono::steady_clock::now() < deadline && program.running()) {
    std::istringstream tree(x_tool(display, {"xwininfo", "-root", "-tree"}));
    std::smatch match;
    for (std::string text; std::getline(tree, text);) {
      if (std::regex_search(text, match, line) && viewable(display, match[1])) {
        return ShownWindow{match[1], match[2]};
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  return std::nullopt;
}

int field(const std::string& info, const std::string& name) {
  std::smatch match;
  std::regex pattern(name + R"(:\s+(-?\d+))");
  return std::regex_search(info, match, pattern) ? std::stoi(match[1]) : -1;
}

// What a window manager sends when the user clicks the close button.
void ask_window_to_close(const std::string& display_name, const std::string& id) {
  Display* display = XOpenDisplay(display_name.c_str());
  ASSERT_NE(display, nullptr);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = std::stoul(id, nullptr, 16);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  XCloseDisplay(display);
}

std::optional<int> wait_for_exit(Child& program) {
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    if (auto status = program.exit_status()) return status;
  }
  return std::nullopt;
}

// Waits until `file` holds `lines` lines; false when `limit` passed first.
bool wait_for_lines(const fs::path& file, size_t lines, std::chrono::milliseconds limit) {
  for (auto deadline = std::chrono::steady_clock::now() + limit;;
       std::this_thread::sleep_for(50ms)) {
    std::string text = read_small_file(file);
    if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

// The program's web process; none while it has none.
std::optional<pid_t> web_process(pid_t program) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string stat = read_small_file(entry.path() / "stat");
    auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || stat.find("(WebKitWebProces") == std::string::npos) {
      continue;
    }
    std::istringstream fields(stat.substr(name_end + 2));
    std::string state;
    pid_t parent = 0;
    if (!(fields >> state >> parent) || parent != program || state == "Z") continue;
    return std::stoi(entry.path().filename().string());
  }
  return std::nullopt;
}

// The environment of the program's web process, one variable a line; none while it has none.
std::optional<std::string> web_process_environment(pid_t program) {
  auto process = web_process(program);
  if (!process) return std::nullopt;
  std::string environment =
      read_small_file(fs::path("/proc") / std::to_string(*process) / "environ");
  std::replace(environment.begin(), environment.end(), '\0', '\n');
  return environment;
}

// A screenshot of one window as ImageMagick reads it back.
struct Picture {
  int width = 0;
  int height = 0;
  long colours = 0;
  std::string pixels;  // a digest of the pixels alone
};

std::optional<Picture> capture(const std::string& display, const std::string& window,
                               const fs::path& file) {
  x_tool(display, {"/usr/bin/import", "-window", window, file.string()});
  ProcessSpec spec;
  spec.argv = {"/usr/bin/convert", file.string(), "-format", "%w %h %k %#", "info:"};
  spec.timeout = 10s;
  auto output = run_process(spec);
  Picture picture;
  if (!output || output->exit_code != 0) return std::nullopt;
  std::istringstream fields(output->out);
  if (!(fields >> picture.width >> picture.height >> picture.colours >> picture.pixels)) {
    return std::nullopt;
  }
  return picture;
}

// A freshly opened web view is one flat colour; the drawn page, with its photograph, has
// thousands. Drawn and holding still: that many colours, and the same pixels twice running.
constexpr long kDrawnPageColours = 2000;

std::optional<Picture> wait_for_drawn_page(const std::string& display, const std::string& window,
                                           const fs::path& file, Child& program) {
  std::string previous;
  auto deadline = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < deadline && program.running()) {
    auto picture = capture(display, window, file);
    if (picture && picture->colours >= kDrawnPageColours && picture->pixels == previous) {
      return picture;
    }
    previous = picture ? picture->pixels : "";
    std::this_thread::sleep_for(500ms);
  }
  return std::nullopt;
}

TEST(Window, ShowsTheBuiltInPageAndTheBridgeWorks) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  testing::TempDir dir;
  fs::create_directories(dir / "home");
  Child program({QUORVEL_WINDOW_TEST_PROGRAM}, {{"DISPLAY", display.name()},
                                                {"HOME", (dir / "home").string()},
                                                {"GDK_BACKEND", "x11"},
                                                {"NO_AT_BRIDGE", "1"}});

  // The page writes its outcome into its title.
  auto window = wait_for_window(display.name(), program, R"((?:PASS|FAIL)[^"]*)");
  fs::path output = fs::path(QUORVEL_BINARY_DIR) / "test-output" / "shell_window";
  fs::create_directories(output);
  x_tool(display.name(),
         {"/usr/bin/import", "-window", "root", (output / "screenshot.png").string()});
  ASSERT_TRUE(window) << "no outcome in the window title";
  EXPECT_EQ(window->title, "PASS");

  std::string info = x_tool(display.name(), {"xwininfo", "-id", window->id});
  EXPECT_EQ(field(info, "Width"), 920);
  EXPECT_EQ(field(info, "Height"), 780);
  EXPECT_EQ(field(info, "Absolute upper-left X"), (kScreenWidth - 920) / 2);
  EXPECT_EQ(field(info, "Absolute upper-left Y"), (kScreenHeight - 780) / 2);
  std::string hints = x_tool(display.name(), {"xprop", "-id", window->id, "WM_NORMAL_HINTS"});
  EXPECT_NE(hints.find("program specified minimum size: 820 by 700"), std::string::npos) << hints;
  EXPECT_EQ(hints.find("maximum size"), std::string::npos) << hints;
  std::string icon = x_tool(display.name(), {"xprop", "-id", window->id, "_NET_WM_ICON"});
  EXPECT_NE(icon.find("Icon (32 x 32)"), std::string::npos) << icon.substr(0, 200);
  EXPECT_TRUE(fs::exists(dir / "home/Library/Application Support/Quorvel/manager.json"));

  // Closing the window ends the process, although a worker thread is still emitting steps.
  ask_window_to_close(display.name(), window->id);
  EXPECT_EQ(wait_for_exit(program), 0);
}

// The real program on a fresh home: the agreement gate over the background, kept as a picture.
TEST(Window, TheRealProgramDrawsTheAgreementGateOnAFreshHome) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  testing::TempDir dir;
  fs::create_directories(dir / "home");
  Child program({QUORVEL_PROGRAM}, {{"DISPLAY", display.name()},
                                    {"HOME", (dir / "home").string()},
                                    {"GDK_BACKEND", "x11"},
                                    {"NO_AT_BRIDGE", "1"}});

  auto window = wait_for_window(display.name(), program, "Quorvel Plugin Manager");
  ASSERT_TRUE(window) << "the program's window did not appear";
  std::string info = x_tool(display.name(), {"xwininfo", "-id", window->id});
  EXPECT_EQ(field(info, "Width"), 920);
  EXPECT_EQ(field(info, "Height"), 780);

  fs::path output = fs::path(QUORVEL_BINARY_DIR) / "test-output" / "shell_real_window";
  fs::create_directories(output);
  auto picture = wait_for_drawn_page(display.name(), window->id, output / "gate.png", program);
  ASSERT_TRUE(picture) << "the page did not draw and settle; last picture in " << output;
  EXPECT_EQ(picture->width, 920);
  EXPECT_EQ(picture->height, 780);

  // The page was drawn with classic scrollbars: the program chose them for its web process.
  auto environment = web_process_environment(program.pid());
  ASSERT_TRUE(environment) << "no web process below the program";
  EXPECT_NE(environment->find("GTK_OVERLAY_SCROLLING=0\n"), std::string::npos);

  // Nothing accepted yet, and the start-up's marker written into the fresh home.
  auto support = dir / "home/Library/Application Support";
  EXPECT_FALSE(fs::exists(support / "QuorvelManager/state.json"));
  EXPECT_TRUE(fs::exists(support / "Quorvel/manager.json"));

  ask_window_to_close(display.name(), window->id);
  EXPECT_EQ(wait_for_exit(program), 0);
}

// ---------------------------------------------------------------------------------------------
// What shows is what a full repaint draws: the real program with its real page, on a display
// with a window manager as on every desktop (with one, a card that grew was now and then left
// drawn where it had been; on a bare X server never).

// How many pixels of two pictures of one size differ; none when they cannot be compared.
// Pixels that are `fuzz` apart or less count as equal.
std::optional<long> differing_pixels(const fs::path& a, const fs::path& b, const fs::path& diff,
                                     const std::string& fuzz = "0%") {
  ProcessSpec spec;
  spec.argv = {"/usr/bin/compare", "-metric",  "AE",         "-fuzz", fuzz,
               a.string(),         b.string(), diff.string()};
  spec.timeout = 20s;
  auto output = run_process(spec);
  if (!output || output->exit_code < 0 || output->exit_code > 1) return std::nullopt;
  try {
    return std::lround(std::stod(output->err));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The window's picture once it has held still for `still`, the same pixels at every look, with at
// least `min_colours` colours.
std::optional<Picture> settled(const std::string& display, const std::string& window,
                               const fs::path& file, Child& program,
                               std::chrono::milliseconds still = 1500ms,
                               long min_colours = kDrawnPageColours) {
  std::string last;
  auto since = std::chrono::steady_clock::now();
  for (auto deadline = since + 40s; std::chrono::steady_clock::now() < deadline;) {
    if (!program.running()) return std::nullopt;
    auto picture = capture(display, window, file);
    auto now = std::chrono::steady_clock::now();
    if (!picture || picture->pixels != last) {
      last = picture ? picture->pixels : "";
      since = now;
    } else if (now - since >= still && picture->colours >= min_colours) {
      return picture;
    }
    std::this_thread::sleep_for(250ms);
  }
  return std::nullopt;
}

// One connected area of a picture's pixels: its bounding box and how many pixels it holds.
struct Area {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  long pixels = 0;
  std::pair<int, int> middle() const { return {x + width / 2, y + height / 2}; }
};

// The connected areas of the pixels within `fuzz` of `colour`, each of at least `min_pixels`,
// largest first.
std::vector<Area> areas_of_colour(const fs::path& picture, const std::string& colour,
                                  const std::string& fuzz, long min_pixels) {
  ProcessSpec spec;
  spec.argv = {"/usr/bin/convert",
               picture.string(),
               "-fuzz",
               fuzz,
               "-fill",
               "black",
               "+opaque",
               colour,
               "-fill",
               "white",
               "-opaque",
               colour,
               "-define",
               "connected-components:verbose=true",
               "-define",
               "connected-components:area-threshold=" + std::to_string(min_pixels),
               "-connected-components",
               "8",
               "null:"};
  spec.timeout = 20s;
  auto output = run_process(spec);
  std::vector<Area> areas;
  if (!output || !output->succeeded()) return areas;
  // One line per area: "id: WxH+X+Y cx,cy area colour".
  const std::regex line(
      R"(\d+: (\d+)x(\d+)\+(\d+)\+(\d+) \S+ (\d+) (?:srgb\(255,255,255\)|gray\(255\)))");
  std::istringstream lines(output->out + output->err);
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    if (!std::regex_search(text, match, line) || std::stol(match[5]) < min_pixels) continue;
    areas.push_back(Area{std::stoi(match[3]), std::stoi(match[4]), std::stoi(match[1]),
                         std::stoi(match[2]), std::stol(match[5])});
  }
  std::sort(areas.begin(), areas.end(),
            [](const Area& a, const Area& b) { return a.pixels > b.pixels; });
  return areas;
}

// The middle of the page's primary button, the largest amber area of the window; none when the
// picture shows no such button.
std::optional<std::pair<int, int>> primary_button(const fs::path& picture) {
  auto amber = areas_of_colour(picture, "srgb(230,162,60)", "6%", 2000);
  if (amber.empty()) return std::nullopt;
  return amber.front().middle();
}

class RealWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display_.name().empty()) << "Xvfb did not start";
    fs::create_directories(dir_ / "wm");
    manager_.emplace(std::vector<std::string>{"openbox", "--sm-disable"},
                     std::map<std::string, std::string>{{"DISPLAY", display_.name()},
                                                        {"HOME", (dir_ / "wm").string()}});
    ASSERT_TRUE(window_manager_ready()) << "openbox did not take the screen";
    // Plug-in 1.0.0 installed and the agreement accepted.
    testing::write_text(support() / "QuorvelManager/state.json",
                        R"({"installed_pro_version":"1.0.0","eula_accepted_version":"1.0",)"
                        R"("eula_accepted_at":1765000000})");
    testing::place_plugin_bundle(dir_.paths());
    output_ = fs::path(QUORVEL_BINARY_DIR) / "test-output" / "shell_real_window" /
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(output_);
  }

  fs::path support() const { return dir_ / "home/Library/Application Support"; }

  bool window_manager_ready() {
    for (auto deadline = std::chrono::steady_clock::now() + 15s;
         std::chrono::steady_clock::now() < deadline && manager_->running();
         std::this_thread::sleep_for(100ms)) {
      if (x_tool(display_.name(), {"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"})
              .find("window id") != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // The plug-in's installed version is the latest; no runtime is published.
  void answer_no_update() {
    for (const char* product : {"quorvel", "quorvel-pro"}) {
      backend_.function_for_product(
          "check-update", product,
          testing::FakeReply::json(R"({"update_available":false,"latest_version":"1.0.0"})"));
    }
    backend_.function_for_product(
        "check-update", "quorvel-runtime-intel",
        testing::FakeReply::json(R"({"ok":false,"error":"release_not_found"})", 404));
  }

  void publish_runtime() {
    testing::publish(backend_, "quorvel-runtime-intel", "r1", testing::runtime_pack("r1"));
    testing::publish(backend_, "quorvel-ai-models-intel", "m1", testing::models_pack("m1"));
  }

  void start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), QUORVEL_REAL_WINDOW_TEST_PROGRAM);
    program_.emplace(
        args,
        std::map<std::string, std::string>{{"DISPLAY", display_.name()},
                                           {"HOME", (dir_ / "home").string()},
                                           {"GDK_BACKEND", "x11"},
                                           {"NO_AT_BRIDGE", "1"},
                                           {"QUORVEL_TEST_BACKEND", backend_.functions_base_url()},
                                           {"QUORVEL_TEST_ROOT", (dir_ / "root").string()}},
        -1, output_ / "stderr.txt");
    auto window = wait_for_window(display_.name(), *program_, "Quorvel Plugin Manager");
    ASSERT_TRUE(window) << "the program's window did not appear";
    window_ = window->id;
  }

  size_t checks_asked() const { return backend_.requests_of("check-update").size(); }

  // Waits until the page has asked about releases more than `asked` times.
  bool wait_for_check(size_t asked) {
    return backend_.wait_for_requests("check-update", asked + 1, 30s);
  }

  // Then for the window to hold still.
  std::optional<Picture> settled_after_check(size_t asked, const std::string& name) {
    if (!wait_for_check(asked)) return std::nullopt;
    return settled(display_.name(), window_, output_ / (name + ".png"), *program_);
  }

  void click_primary_button(const std::string& name) {
    auto shown = settled(display_.name(), window_, output_ / (name + "-before.png"), *program_);
    ASSERT_TRUE(shown) << "the page did not settle; pictures in " << output_;
    auto button = primary_button(output_ / (name + "-before.png"));
    ASSERT_TRUE(button) << "no primary button in " << output_ / (name + "-before.png");
    x_tool(display_.name(),
           {"xdotool", "mousemove", "--window", window_, std::to_string(button->first),
            std::to_string(button->second), "click", "1"});
  }

  void press(const std::string& key) {
    x_tool(display_.name(), {"xdotool", "windowactivate", "--sync", window_, "key", key});
  }

  void click_at(int x, int y) {
    x_tool(display_.name(), {"xdotool", "mousemove", "--window", window_, std::to_string(x),
                             std::to_string(y), "click", "1"});
  }

  // Over the sprocket strip, where nothing changes its look under the pointer.
  void move_pointer_aside() {
    x_tool(display_.name(), {"xdotool", "mousemove", "--window", window_, "5", "5"});
  }

  // A focused text field's caret blinks, and a window with a caret would never hold still; the
  // user's GTK settings can switch the blinking off.
  void hold_the_caret_still() {
    testing::write_text(dir_ / "home/.config/gtk-3.0/settings.ini",
                        "[Settings]\ngtk-cursor-blink = false\n");
  }

  // The window's picture once it has held still, kept under `name`; none when it did not.
  std::optional<fs::path> shoot(const std::string& name) {
    fs::path file = output_ / (name + ".png");
    if (!settled(display_.name(), window_, file, *program_, 1000ms)) return std::nullopt;
    return file;
  }

  void resize(int width, int height) {
    x_tool(display_.name(),
           {"xdotool", "windowsize", window_, std::to_string(width), std::to_string(height)});
  }

  // The window as it shows now equals what it draws when everything is drawn anew: resized
  // there and back.
  void expect_as_a_full_repaint_draws(const std::string& name, const std::string& fuzz = "0%") {
    fs::path shown_file = output_ / (name + "-shown.png");
    fs::path repainted_file = output_ / (name + "-repainted.png");
    auto shown = settled(display_.name(), window_, shown_file, *program_);
    ASSERT_TRUE(shown) << "the page did not settle; pictures in " << output_;
    resize(960, 820);
    ASSERT_TRUE(settled(display_.name(), window_, output_ / (name + "-resized.png"), *program_));
    resize(920, 780);
    auto repainted = settled(display_.name(), window_, repainted_file, *program_);
    ASSERT_TRUE(repainted) << "the page did not settle after the resize; pictures in " << output_;
    ASSERT_EQ(repainted->width, shown->width);
    ASSERT_EQ(repainted->height, shown->height);
    auto differing =
        differing_pixels(shown_file, repainted_file, output_ / (name + "-diff.png"), fuzz);
    ASSERT_TRUE(differing) << "cannot compare the pictures in " << output_;
    EXPECT_LE(*differing, kRepaintTolerance) << "pictures in " << output_;
  }

  // Antialiased text and the blurred photograph at the card's edge may come out a shade apart;
  // the stale card was about 1,300 pixels of card edge.
  static constexpr long kRepaintTolerance = 300;

  VirtualDisplay display_;
  testing::TempDir dir_;
  std::optional<Child> manager_;
  testing::FakeBackend backend_;
  fs::path output_;
  std::optional<Child> program_;
  std::string window_;
};

// A manual check that finds an update: the banner and the runtime's row make the card grow, and
// the scroll bar that appears moves it to the left.
TEST_F(RealWindow, ACardThatACheckMadeGrowIsDrawnAsAFullRepaintDrawsIt) {
  answer_no_update();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(settled_after_check(0, "boot")) << "the start-up check did not settle";
  size_t asked = checks_asked();
  backend_.function_for_product(
      "check-update", "quorvel-pro",
      testing::FakeReply::json(R"({"update_available":true,"latest_version":"2.0.0"})"));
  publish_runtime();
  ASSERT_NO_FATAL_FAILURE(click_primary_button("check"));
  ASSERT_TRUE(settled_after_check(asked, "checked")) << "the check did not settle";
  expect_as_a_full_repaint_draws("checked");
}

// The plug-in without a runtime while the backend answers nothing: the card asks to finish the
// set-up (the status dot never the green of "ready"), and "Finish setup" puts in red why it
// cannot.
TEST_F(RealWindow, AnUnfinishedSetUpThatCannotGoOnIsDrawnAsAFullRepaintDrawsIt) {
  backend_.function("check-update", testing::FakeReply::json(R"({"ok":false})", 500));
  auto ready_dot = [](const fs::path& picture) {
    return areas_of_colour(picture, "srgb(95,208,122)", "8%", 20);
  };
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(settled_after_check(0, "boot")) << "the start-up check did not settle";
  EXPECT_TRUE(ready_dot(output_ / "boot.png").empty()) << "pictures in " << output_;
  size_t asked = checks_asked();
  ASSERT_NO_FATAL_FAILURE(click_primary_button("finish"));
  ASSERT_TRUE(settled_after_check(asked, "failed")) << "Finish setup asked nothing";
  expect_as_a_full_repaint_draws("failed");
  EXPECT_TRUE(ready_dot(output_ / "failed-shown.png").empty()) << "pictures in " << output_;
}

// "Finish setup": the runtime is installed, its row names it, and the Ombrine panel opens below.
TEST_F(RealWindow, ARuntimeInstallIsDrawnAsAFullRepaintDrawsIt) {
  answer_no_update();
  publish_runtime();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(settled_after_check(0, "boot")) << "the start-up check did not settle";
  ASSERT_NO_FATAL_FAILURE(click_primary_button("install"));
  fs::path record = support() / "Quorvel/runtime/runtime.json";
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       !fs::exists(record) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(200ms);
  }
  if (!fs::exists(record)) capture(display_.name(), window_, output_ / "not-installed.png");
  ASSERT_TRUE(fs::exists(record)) << "the runtime was not installed; pictures in " << output_;
  expect_as_a_full_repaint_draws("installed");
}

// "Finish setup" makes Ombrine ready (the runtime's interpreter answers the solver's hello); then
// the plug-in's bundle is removed behind the program's back and "Check for updates" finds it gone:
// nothing green stays beside that card, neither the panel's ready look (held back by the page's
// claims script) nor the line, and the window shows what a full repaint draws.
TEST_F(RealWindow, AReadyPanelThatACheckWithdrawsIsDrawnAsAFullRepaintDrawsIt) {
  answer_no_update();
  testing::publish(backend_, "quorvel-runtime-intel", "r1",
                   testing::runtime_pack("r1", "#!/bin/sh\necho '{\"hello\":true,\"ok\":true}'\n"));
  testing::publish(backend_, "quorvel-ai-models-intel", "m1", testing::models_pack("m1"));
  fs::path bundle = testing::place_plugin_bundle(dir_.paths());
  testing::write_text(bundle / "Contents/Resources/tools/cp_match_helper.py", "# solver\n");
  auto green = [](const fs::path& picture) {
    return areas_of_colour(picture, "srgb(95,208,122)", "8%", 20);
  };
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(settled_after_check(0, "boot")) << "the start-up check did not settle";
  ASSERT_NO_FATAL_FAILURE(click_primary_button("finish"));
  fs::path record = support() / "Quorvel/runtime/runtime.json";
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       !fs::exists(record) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(fs::exists(record)) << "the runtime was not installed; pictures in " << output_;
  // Then the panel's check: the window holds still once its dot has stopped pulsing, and the
  // card's dot and the panel's are green.
  fs::path ready = output_ / "ready.png";
  bool shown_ready = false;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       !shown_ready && std::chrono::steady_clock::now() < deadline;) {
    shown_ready = settled(display_.name(), window_, ready, *program_) && green(ready).size() >= 2;
  }
  ASSERT_TRUE(shown_ready) << "Ombrine was not shown ready; pictures in " << output_;

  fs::remove_all(bundle);
  size_t asked = checks_asked();
  ASSERT_NO_FATAL_FAILURE(click_primary_button("check"));
  ASSERT_TRUE(settled_after_check(asked, "checked")) << "the check did not settle";
  expect_as_a_full_repaint_draws("withdrawn");
  EXPECT_TRUE(green(output_ / "withdrawn-shown.png").empty()) << "pictures in " << output_;
}

// The report dialog, open from the start over the agreement gate of a fresh home, closed with
// Escape: the page behind it, blurred while it was open, is drawn sharp again, the agreement box a
// scroll box again.
TEST_F(RealWindow, TheCardUnderADialogThatClosesIsDrawnAsAFullRepaintDrawsIt) {
  fs::remove(support() / "QuorvelManager/state.json");
  answer_no_update();
  ASSERT_NO_FATAL_FAILURE(start({"--report"}));
  // The dialog's caret blinks: the window never holds still while it is open.
  ASSERT_TRUE(wait_for_check(0)) << "the page did not start";
  std::this_thread::sleep_for(2s);
  capture(display_.name(), window_, output_ / "dialog.png");
  press("Escape");
  expect_as_a_full_repaint_draws("closed");
}

// Two pictures of the window that show the same. Where a focus ring was, the control's corners are
// drawn again and may come out some shades apart (a few pixels more than 20 % apart); the
// smallest ring, the checkbox's, changes more than a hundred pixels by more.
bool shows_the_same(const fs::path& a, const fs::path& b) {
  auto differing = differing_pixels(a, b, fs::path(b).replace_extension(".diff.png"), "20%");
  return differing && *differing <= 40;
}

// Where two pictures of one size differ, one area for each place.
std::vector<Area> changes(const fs::path& a, const fs::path& b) {
  fs::path mask = fs::path(b).replace_extension(".changes.png");
  ProcessSpec spec;
  spec.argv = {"/usr/bin/compare",
               "-metric",
               "AE",
               "-compose",
               "src",
               "-highlight-color",
               "white",
               "-lowlight-color",
               "black",
               a.string(),
               b.string(),
               mask.string()};
  spec.timeout = 20s;
  (void)run_process(spec);
  return areas_of_colour(mask, "white", "0%", 10);
}

// The commonest colour of the page's own scroll bar at the right edge of a picture of the window,
// as "#rrggbb"; none when it cannot be read.
std::optional<std::string> page_scroll_bar_colour(const fs::path& picture, int width, int height) {
  ProcessSpec spec;
  spec.argv = {"/usr/bin/convert",
               picture.string(),
               "-crop",
               "6x" + std::to_string(height) + "+" + std::to_string(width - 10) + "+0",
               "+repage",
               "-format",
               "%c",
               "histogram:info:-"};
  spec.timeout = 20s;
  auto output = run_process(spec);
  if (!output || !output->succeeded()) return std::nullopt;
  // One line per colour: "count: (r,g,b) #RRGGBB name".
  const std::regex line(R"(^\s*(\d+):.*(#[0-9A-Fa-f]{6})\b)");
  std::optional<std::string> commonest;
  long most = 0;
  std::istringstream lines(output->out);
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    if (!std::regex_search(text, match, line) || std::stol(match[1]) <= most) continue;
    most = std::stol(match[1]);
    commonest = match[2];
  }
  return commonest;
}

// Tab and Shift+Tab visit the same controls, each with its own focus ring, in an open dialog and on
// the card with no dialog open: the pictures that Shift+Tab shows round them are those of Tab, in
// turn backwards, and neither ever reaches a stop that shows no ring. WebKitGTK names the key of
// Shift+Tab as no browser does, and the dialog let it take the focus out of the page; past the
// card's last control, WebKit itself handed the focus to the window.
struct TabKeysCase {
  const char* name;
  std::vector<std::string> args;  // the program's: "--report" opens the report dialog
  std::vector<std::string> keys;  // what opens the dialog, if any
  int controls;                   // how many take the focus in turn
  int first;                      // the Tab that reaches the first control from the start
  int click_left;                 // how far left of the first control's ring to click on what
                                  // takes no focus
  const char* repaint_fuzz;       // a card blurred behind a dialog is blurred anew at a resize
};

void PrintTo(const TabKeysCase& c, std::ostream* out) { *out << c.name; }

class TabKeys : public RealWindow, public ::testing::WithParamInterface<TabKeysCase> {};

TEST_P(TabKeys, ShiftTabVisitsTheControlsThatTabVisits) {
  const TabKeysCase& c = GetParam();
  const int n = c.controls;
  // What the Tab before the first control showed: the last control, or nothing at the start.
  const int last = (c.first + n - 2) % n + 1;
  answer_no_update();
  hold_the_caret_still();
  ASSERT_NO_FATAL_FAILURE(start(c.args));
  ASSERT_TRUE(settled_after_check(0, "start")) << "the page did not settle";
  move_pointer_aside();
  for (const auto& key : c.keys) press(key);

  // tab[i]: after the i-th Tab; once round and one more.
  std::vector<fs::path> tab(n + 2);
  auto opened = shoot("opened");
  ASSERT_TRUE(opened) << "the dialog did not settle; pictures in " << output_;
  tab[0] = *opened;
  for (int i = 1; i <= n + 1; ++i) {
    press("Tab");
    auto picture = shoot("tab-" + std::to_string(i));
    ASSERT_TRUE(picture) << "no picture after Tab " << i << "; pictures in " << output_;
    tab[i] = *picture;
  }
  ASSERT_TRUE(shows_the_same(tab[n + 1], tab[1])) << "Tab did not go round; " << output_;
  // The ring that Tab brought round shows as a full repaint draws it.
  ASSERT_NO_FATAL_FAILURE(expect_as_a_full_repaint_draws("round", c.repaint_fuzz));
  for (int i = 1; i <= n; ++i) {
    for (int j = i + 1; j <= n; ++j) {
      EXPECT_FALSE(shows_the_same(tab[i], tab[j])) << "Tabs " << i << " and " << j << " show "
                                                   << "the same; pictures in " << output_;
    }
  }

  // From the control of Tab 1, back round: the k-th Shift+Tab shows what Tab n + 1 - k showed.
  for (int k = 1; k <= n; ++k) {
    press("shift+Tab");
    auto picture = shoot("shift-tab-" + std::to_string(k));
    ASSERT_TRUE(picture) << "no picture after Shift+Tab " << k << "; pictures in " << output_;
    int same = (n - k) % n + 1;
    EXPECT_TRUE(shows_the_same(*picture, tab[same]))
        << "Shift+Tab " << k << " does not show what Tab " << same << " showed; pictures in "
        << output_;
  }

  // A click on what takes no focus, on the row of the first control (found by its ring): no ring
  // shows. Shift+Tab then reaches the last control, Tab the first.
  auto ring = changes(tab[c.first - 1], tab[c.first]);
  ASSERT_FALSE(ring.empty()) << "no focus ring moved; pictures in " << output_;
  auto close = *std::min_element(ring.begin(), ring.end(),
                                 [](const Area& a, const Area& b) { return a.y < b.y; });
  auto [x, y] = close.middle();
  const int aside_x = x - c.click_left;
  click_at(aside_x, y);
  auto clicked = shoot("title-clicked");
  ASSERT_TRUE(clicked);
  for (int i = 1; i <= n; ++i) {
    EXPECT_FALSE(shows_the_same(*clicked, tab[i])) << "a ring after the click; " << output_;
  }
  press("shift+Tab");
  auto back = shoot("title-shift-tab");
  ASSERT_TRUE(back);
  EXPECT_TRUE(shows_the_same(*back, tab[last])) << "pictures in " << output_;
  click_at(aside_x, y);
  press("Tab");
  auto forth = shoot("title-tab");
  ASSERT_TRUE(forth);
  EXPECT_TRUE(shows_the_same(*forth, tab[c.first])) << "pictures in " << output_;
}

INSTANTIATE_TEST_SUITE_P(
    RealWindow, TabKeys,
    ::testing::Values(
        // Opened at start with the focus in the message box: Tab reaches the e-mail field, the
        // box, "What's included", "Send", "×" and the message box again. The click lands on the
        // dialog's title.
        TabKeysCase{"ReportDialog", {"--report"}, {}, 6, 5, 450, "2%"},
        // The privacy policy, opened from its link by the keyboard, with the focus on its text:
        // Tab reaches "Open hosted version" and "×".
        TabKeysCase{"LegalReader", {}, {"shift+Tab", "shift+Tab", "Return"}, 2, 2, 450, "2%"},
        // The card with no dialog open and nothing focused: Tab reaches "Check for updates", the
        // two links below it and the three of the legal row, the last "Report a problem". The
        // click lands on the photograph beside the card.
        TabKeysCase{"CardWithNoDialog", {}, {}, 6, 1, 350, "0%"}),
    [](const ::testing::TestParamInfo<TabKeysCase>& info) { return info.param.name; });

// "What's included" makes the report dialog's text scroll: its scroll bar is drawn dark, in the
// colours of the page's own, where it was a white strip of some 9,000 pixels.
TEST_F(RealWindow, TheReportDialogScrollsWithADarkScrollBarLikeThePage) {
  answer_no_update();
  hold_the_caret_still();
  ASSERT_NO_FATAL_FAILURE(start({"--report"}));
  ASSERT_TRUE(settled_after_check(0, "start")) << "the page did not settle";
  move_pointer_aside();
  // From the message box to "What's included", which opens.
  for (const char* key : {"Tab", "Tab", "Tab", "Return"}) press(key);
  auto open = shoot("list-open");
  ASSERT_TRUE(open) << "pictures in " << output_;
  EXPECT_EQ(areas_of_colour(*open, "srgb(255,255,255)", "20%", 2000).size(), 0u)
      << "a light strip in " << *open;
  // The card behind the dialog is blurred anew at the resize and comes out a shade apart.
  expect_as_a_full_repaint_draws("list-open", "2%");

  // At its smallest the window scrolls the page too, and its scroll bar shows at the window's
  // right edge: the dialog's is drawn in its colour.
  resize(820, 700);
  auto small = shoot("small");
  ASSERT_TRUE(small);
  auto colour = page_scroll_bar_colour(*small, 820, 700);
  ASSERT_TRUE(colour) << "no scroll bar of the page in " << *small;
  fs::path dialog = output_ / "small-dialog.png";
  ProcessSpec crop;
  // Between the sprocket strips, whose black must not count.
  crop.argv = {"/usr/bin/convert", small->string(), "-crop",
               "620x700+100+0",    "+repage",       dialog.string()};
  crop.timeout = 20s;
  ASSERT_TRUE(run_process(crop));
  EXPECT_FALSE(areas_of_colour(dialog, *colour, "1%", 1000).empty())
      << "nothing of the colour " << *colour << " in " << dialog;
}

// The page's process killed as a crash would end it: the window loads the page again, which comes
// back as it was and asks the core again, and one line on standard error says what happened.
TEST_F(RealWindow, APageWhoseProcessDiesComesBackAsItWas) {
  answer_no_update();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(settled_after_check(0, "before")) << "the page did not settle";
  auto first = web_process(program_->pid());
  ASSERT_TRUE(first);
  size_t asked = checks_asked();
  kill(*first, SIGKILL);
  ASSERT_TRUE(settled_after_check(asked, "after"))
      << "the page did not come back; pictures in " << output_;
  auto second = web_process(program_->pid());
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  auto differing =
      differing_pixels(output_ / "before.png", output_ / "after.png", output_ / "diff.png");
  ASSERT_TRUE(differing);
  EXPECT_LE(*differing, kRepaintTolerance) << "pictures in " << output_;
  std::string errors = read_small_file(output_ / "stderr.txt");
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  EXPECT_NE(errors.find("loading the page again"), std::string::npos) << errors;
}

// A page that dies again and again is not loaded for ever: the third death within a minute leaves
// a plain message in the window, and no web process.
TEST_F(RealWindow, APageThatDiesAgainAndAgainLeavesAPlainMessage) {
  answer_no_update();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(settled_after_check(0, "before")) << "the page did not settle";
  // Each page is killed once it has loaded and asked all that a start of the page asks about
  // releases, never while its web process is still starting. The limits only bound a hang: a
  // loaded machine may take long to start a web process.
  const size_t asked_per_load = checks_asked();
  std::optional<pid_t> killed;
  for (size_t death = 1; death <= 3; ++death) {
    ASSERT_TRUE(backend_.wait_for_requests("check-update", asked_per_load * death, 60s))
        << "the page was not loaded again before death " << death;
    auto process = web_process(program_->pid());
    ASSERT_TRUE(process && process != killed) << "no new web process before death " << death;
    kill(*process, SIGKILL);
    killed = process;
  }
  // The window has seen the third death, and put its message up instead of the page.
  ASSERT_TRUE(wait_for_lines(output_ / "stderr.txt", 3, 60s))
      << read_small_file(output_ / "stderr.txt");
  auto message = settled(display_.name(), window_, output_ / "message.png", *program_, 1500ms, 2);
  ASSERT_TRUE(message) << "the window did not settle; pictures in " << output_;
  EXPECT_LT(message->colours, kDrawnPageColours);
  auto process = web_process(program_->pid());
  EXPECT_TRUE(!process || process == killed);
  std::string errors = read_small_file(output_ / "stderr.txt");
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 3) << errors;
  EXPECT_NE(errors.find("not loaded again"), std::string::npos) << errors;
  EXPECT_TRUE(program_->running());
}

// The program picks classic scrollbars for GTK and its web process unless the user's environment
// already names a kind; a value the user set, even an empty one, is left as it is, and only a
// value the program set itself is its own (the programs it opens for the user do not get it).
struct ScrollbarCase {
  const char* name;
  const char* before;  // nullptr: not set
  const char* after;
  bool ours;
};

class ScrollbarChoice : public ::testing::TestWithParam<ScrollbarCase> {};

TEST_P(ScrollbarChoice, TheUsersOwnSettingWins) {
  const ScrollbarCase& c = GetParam();
  if (c.before) {
    setenv("GTK_OVERLAY_SCROLLING", c.before, 1);
  } else {
    unsetenv("GTK_OVERLAY_SCROLLING");
  }
  shell::prefer_classic_scrollbars();
  const char* now = std::getenv("GTK_OVERLAY_SCROLLING");
  ASSERT_NE(now, nullptr);
  EXPECT_STREQ(now, c.after);
  auto own = own_environment_defaults();
  EXPECT_EQ(std::count(own.begin(), own.end(), "GTK_OVERLAY_SCROLLING"), c.ours ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Window, ScrollbarChoice,
                         ::testing::Values(ScrollbarCase{"Unset", nullptr, "0", true},
                                           ScrollbarCase{"UserWantsOverlay", "1", "1", false},
                                           ScrollbarCase{"UserWantsClassic", "0", "0", false},
                                           ScrollbarCase{"UserSetEmpty", "", "", false}),
                         [](const ::testing::TestParamInfo<ScrollbarCase>& info) {
                           return info.param.name;
                         });

// A stock WebKitSettings beside ours, to show what our window changes. WebKit's settings read
// GTK's, which need a display.
class WindowSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display_.name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", display_.name().c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    stock = webkit_settings_new();
    ours = webkit_settings_new();
    shell::apply_web_view_settings(ours);
  }
  void TearDown() override {
    if (stock) g_object_unref(stock);
    if (ours) g_object_unref(ours);
  }

  WebKitSettings* stock = nullptr;
  WebKitSettings* ours = nullptr;

 private:
  VirtualDisplay display_;
};

// A stock WebKitSettings given every public property of `settings`: whatever `settings` differs in
// beyond that was switched as a feature.
WebKitSettings* stock_with_public_properties_of(WebKitSettings* settings) {
  auto* copy = webkit_settings_new();
  guint count = 0;
  GParamSpec** properties = g_object_class_list_properties(G_OBJECT_GET_CLASS(settings), &count);
  for (guint i = 0; i < count; ++i) {
    GParamSpec* property = properties[i];
    if (!(property->flags & G_PARAM_READABLE) || !(property->flags & G_PARAM_WRITABLE) ||
        (property->flags & G_PARAM_CONSTRUCT_ONLY)) {
      continue;
    }
    GValue value = G_VALUE_INIT;
    g_value_init(&value, property->value_type);
    g_object_get_property(G_OBJECT(settings), property->name, &value);
    g_object_set_property(G_OBJECT(copy), property->name, &value);
    g_value_unset(&value);
  }
  g_free(properties);
  return copy;
}

// WebKitGTK ships each feature with a status; those below stable may change, vanish or draw
// wrongly in any release. Drawing only what WebKit marked as changed (a testable feature) left the
// card drawn where it was before it grew. The settings of the public interface (smooth scrolling
// is one) are the library's own promise and may switch what they stand for.
TEST_F(WindowSettings, ChangesNoWebKitFeatureOutsideTheStableSet) {
  WebKitSettings* reference = stock_with_public_properties_of(ours);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  ASSERT_GT(webkit_feature_list_get_length(features), 0u);
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (webkit_settings_get_feature_enabled(ours, feature) ==
        webkit_settings_get_feature_enabled(reference, feature)) {
      continue;
    }
    WebKitFeatureStatus status = webkit_feature_get_status(feature);
    EXPECT_TRUE(status == WEBKIT_FEATURE_STATUS_STABLE || status == WEBKIT_FEATURE_STATUS_MATURE)
        << webkit_feature_get_identifier(feature) << " is switched, its status is " << status;
  }
  webkit_feature_list_unref(features);
  g_object_unref(reference);
}

TEST_F(WindowSettings, NoDeveloperToolsAndNoWindowsOpenedByScript) {
  EXPECT_FALSE(webkit_settings_get_enable_developer_extras(ours));
  EXPECT_FALSE(webkit_settings_get_javascript_can_open_windows_automatically(ours));
}

// Each frame of a glided wheel step draws the agreement box over the card again: a step cost two
// to three times what it costs in one frame.
TEST_F(WindowSettings, AWheelStepScrollsInOneFrame) {
  EXPECT_TRUE(webkit_settings_get_enable_smooth_scrolling(stock));
  EXPECT_FALSE(webkit_settings_get_enable_smooth_scrolling(ours));
}

}  // namespace
}  // namespace quorvel
