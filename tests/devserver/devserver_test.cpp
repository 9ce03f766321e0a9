/*
 * Tests the development server in two ways. Most tests launch the real program as a child process
 * with HOME pointed into a temporary folder. They read its first output line to learn the port and
 * token, then call it through httplib or raw sockets. The other tests build DevServer in this
 * process over start_core and a shared EventStream, calling bind, then serve on a thread, then
 * stop and join. The fixture must set HOME in SetUp before any child is spawned, because each
 * spawn hands the current environ to the child.
 */
#include "devserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "app/config.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "runtime/runtime_dir.h"
#include "support/file_call_stop.h"
#include "support/runtime_packs.h"
#include "support/temp_dir.h"

// Passed to posix_spawn so that each child inherits the HOME that DevServerProgram::SetUp just
// set.
extern char** environ;

namespace quorvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TempDir;

// The exact status that cmd_status returns for a home with nothing installed. It is compared byte
// for byte, so key order and escaping are part of what is checked.
const std::string kEmptyStatus =
    R"({"state":"installed","message":"Quorvel isn't installed yet. Click \"Check for updates\" to get it.",)"
    R"("plugin_version":null,"latest_version":null,"pro_version":null,"pro_latest_version":null,)"
    R"("app_version":"0.1.24","eula_accepted":false,"eula_version":"1.0","runtime_version":null,)"
    R"("runtime_needed":false,"runtime_message":null})";

// The real quorvel-devserver, started with HOME in a temporary folder and killed at the end.
class RunningDevServer {
 public:
  // Uses --port 0 so the system picks a free port, and routes the child's stdout into a pipe to
  // read its first line. If the spawn fails or the line does not match, port_ stays 0 and token_
  // stays empty, so tests stop at ASSERT_GT(port, 0) and print first_line_.
  explicit RunningDevServer(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {QUORVEL_BINARY_DIR "/tools/devserver/quorvel-devserver",
                                     "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int fds[2];
    // O_CLOEXEC keeps both raw pipe ends out of the child. Only the dup2 copy on fd 1 survives the
    // exec.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end. Otherwise read_line would never see end of file if the
    // child exits before printing a newline.
    close(fds[1]);
    if (rc == 0) first_line_ = read_line(fds[0]);
    close(fds[0]);
    std::smatch found;
    // Accepts only a loopback address, a decimal port and exactly 32 lowercase hex digits of
    // token, matching the whole line.
    static const std::regex form(
        R"(^listening on http://127\.0\.0\.1:(\d+) token ([0-9a-f]{32})$)");
    if (std::regex_match(first_line_, found, form)) {
      port_ = std::stoi(found[1]);
      token_ = found[2];
    }
  }
  // SIGKILL followed by waitpid ends and reaps the child, so no zombie outlives the test.
  ~RunningDevServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  const std::string& first_line() const { return first_line_; }
  pid_t pid() const { return pid_; }
  const std::string& token() const { return token_; }
  int port() const { return port_; }
  // Each call builds a fresh client, so no connection is reused between calls. The 20 s read limit
  // bounds every request made through it.
  httplib::Client client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(20, 0);
    return client;
  }
  // With nullopt no token header is sent at all, while an empty string sends the header with an
  // empty value. The tests treat these as two distinct cases.
  httplib::Result invoke(const std::string& command, const std::string& body,
                         std::optional<std::string> token) const {
    httplib::Headers headers;
    if (token) headers.emplace("X-Bridge-Token", *token);
    return client().Post(("/invoke/" + command).c_str(), headers, body, "application/json");
  }
  httplib::Result invoke(const std::string& command, const std::string& body = "") const {
    return invoke(command, body, token_);
  }

 private:
  // Reads one byte at a time so nothing past the newline is consumed. It stops on newline, end of
  // file, a read error, or 10 s without data, and in those cases returns whatever partial line it
  // has.
  static std::string read_line(int fd) {
    std::string line;
    char c;
    pollfd poll_fd{fd, POLLIN, 0};
    while (poll(&poll_fd, 1, 10'000) > 0 && read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

  pid_t pid_ = -1;
  std::string first_line_, token_;
  int port_ = 0;
};

// The HOME under dir_ is overwritten for the whole test process. support() names the folder under
// that HOME where the server's files are checked.
class DevServerProgram : public ::testing::Test {
 protected:
  void SetUp() override { setenv("HOME", (dir_ / "home").c_str(), 1); }
  std::filesystem::path support() { return dir_ / "home/Library/Application Support"; }
  TempDir dir_;
};

// A successful call wraps the status as {"ok":true,"value":...}, and an argument that cmd_status
// does not know leaves the answer unchanged.
TEST_F(DevServerProgram, PrintsItsAddressAndAnswersTheStatusOfAnEmptyState) {
  RunningDevServer server;
  ASSERT_GT(server.port(), 0) << server.first_line();
  auto response = server.invoke("cmd_status");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"ok":true,"value":)" + kEmptyStatus + "}");
  EXPECT_EQ(server.invoke("cmd_status", R"({"url":"ignored"})")->body, response->body);
  // The same start-up as the program: the marker is written, no state file is made.
  EXPECT_TRUE(std::filesystem::exists(support() / "Quorvel/manager.json"));
  EXPECT_FALSE(std::filesystem::exists(support() / "QuorvelManager/state.json"));
}

TEST_F(DevServerProgram, EachStartHasItsOwnToken) {
  RunningDevServer first, second;
  ASSERT_GT(first.port(), 0);
  ASSERT_GT(second.port(), 0);
  EXPECT_NE(first.token(), second.token());
  // A token from another start is refused, so the token is chosen per process and not fixed.
  EXPECT_EQ(first.invoke("cmd_status", "", second.token())->status, 403);
}

TEST_F(DevServerProgram, ACallWithoutTheRightTokenIsRefusedAndRunsNothing) {
  RunningDevServer server;
  ASSERT_GT(server.port(), 0);
  auto wrong = server.token();
  // Changes exactly one character and keeps the length, e.g. "a3..." becomes "b3..." and "b3..."
  // becomes "a3...".
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  // Covers no header, an empty header, one changed character, one missing character and one extra
  // character. Each must get 403 with no "ok" key, which shows the command was never dispatched.
  for (const auto& token : std::vector<std::optional<std::string>>{
           std::nullopt, std::string(), wrong, server.token().substr(1), server.token() + "0"}) {
    auto response = server.invoke("cmd_accept_eula", "", token);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 403) << token.value_or("(none)");
    EXPECT_EQ(response->body.find("\"ok\""), std::string::npos);
  }
  // The token is accepted only as a header for commands; the same token in the query string is
  // still refused.
  EXPECT_EQ(
      server.client()
          .Post(("/invoke/cmd_accept_eula?token=" + server.token()).c_str(), "", "application/json")
          ->status,
      403);
  // cmd_accept_eula would create this folder, so its absence shows that none of the refused calls
  // ran.
  EXPECT_FALSE(std::filesystem::exists(support() / "QuorvelManager"));
  // The event stream also needs a token: a missing one and a wrong one in the query are both
  // refused.
  EXPECT_EQ(server.client().Get("/events")->status, 403);
  EXPECT_EQ(server.client().Get(("/events?token=" + wrong).c_str())->status, 403);
}

// A shell that starts the devserver in the background, both in a process group of the shell's own,
// which goes whatever the test's outcome.
class Starter {
 public:
  // sh -c takes the binary path as $0, starts it in the background, prints its pid with echo $!,
  // then waits. POSIX_SPAWN_SETPGROUP with group 0 makes the shell lead a new group whose id is
  // its pid, so kill(-pid_) reaches the devserver too.
  Starter() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<std::string> args = {"/bin/sh", "-c", "\"$0\" --port 0 & echo $!; wait",
                                     QUORVEL_BINARY_DIR "/tools/devserver/quorvel-devserver"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // A failed spawn leaves pid_ at -1, so the destructor does nothing.
    if (posix_spawn(&pid_, "/bin/sh", &actions, &attributes, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // Closing the parent's write end lets read_lines see end of file once both the shell and the
    // devserver have closed stdout.
    close(out[1]);
    out_ = UniqueFd(out[0]);
  }
  // After kill_alone the shell has already been reaped, so the group is not signalled again here.
  ~Starter() {
    if (pid_ <= 0 || reaped_) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Starter(const Starter&) = delete;
  Starter& operator=(const Starter&) = delete;

  pid_t pid() const { return pid_; }
  // What the shell and the devserver printed, up to `lines` lines or 10 s of quiet.
  std::string read_lines(int lines) {
    std::string text;
    char c;
    pollfd waiting{out_.get(), POLLIN, 0};
    while (std::count(text.begin(), text.end(), '\n') < lines && poll(&waiting, 1, 10'000) > 0 &&
           read(out_.get(), &c, 1) == 1) {
      text.push_back(c);
    }
    return text;
  }
  // Kills the shell alone, as a test runner is killed: nobody stops the devserver.
  void kill_alone() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  UniqueFd out_;
};

// The browser tests start it in a session of its own, out of reach of what ends a test run; it must
// not serve on once whoever started it has been killed without stopping it.
TEST_F(DevServerProgram, EndsWithTheProcessThatStartedIt) {
  Starter starter;
  ASSERT_GT(starter.pid(), 0);
  // The shell names the devserver; the devserver's first line says it is serving.
  std::string text = starter.read_lines(2);
  std::smatch found;
  // Takes a line made only of digits, either at the start of the text or after a newline, so
  // digits inside the listening line are not picked up.
  ASSERT_TRUE(std::regex_search(text, found, std::regex(R"((?:^|\n)(\d+)\n)"))) << text;
  ASSERT_NE(text.find("listening on"), std::string::npos) << text;
  // A pidfd becomes readable when its process exits. If the devserver has already exited,
  // pidfd_open fails with -1 and the UniqueFd tests false.
  UniqueFd server(static_cast<int>(syscall(SYS_pidfd_open, std::stoi(found[1]), 0)));
  ASSERT_TRUE(server) << "the devserver is already gone";

  starter.kill_alone();
  pollfd ended{server.get(), POLLIN, 0};
  // Gives the devserver 20 s to notice that the shell died. If it is still alive, it is killed
  // through the pidfd so it does not outlive the test, and the test then fails.
  bool gone = poll(&ended, 1, 20'000) == 1;
  if (!gone) syscall(SYS_pidfd_send_signal, server.get(), SIGKILL, nullptr, 0);
  EXPECT_TRUE(gone) << "the devserver outlived the process that started it";
}

// httplib alone shares the port (SO_REUSEPORT): the second server would bind as well and answer
// half of the first one's calls with 403.
TEST_F(DevServerProgram, ASecondStartOnAPortInUseFailsAtOnceAndTheFirstKeepsItsCalls) {
  RunningDevServer first;
  ASSERT_GT(first.port(), 0) << first.first_line();
  const std::string port = std::to_string(first.port());
  // The second start uses the port the first one already holds. The 10 s timeout only trips if
  // that start binds anyway and keeps serving.
  ProcessSpec second;
  second.argv = {QUORVEL_BINARY_DIR "/tools/devserver/quorvel-devserver", "--port", port};
  second.timeout = 10s;
  auto ran = run_process(second);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_FALSE(ran->timed_out) << "the second server took the port too";
  EXPECT_NE(ran->exit_code, 0);
  EXPECT_EQ(ran->out, "");
  // The failure must go to stderr alone, with this exact message and a nonzero exit code.
  EXPECT_EQ(ran->err, "quorvel-devserver: cannot listen on 127.0.0.1:" + port +
                          ": the port is in use by another program\n");
  // If the port were shared, some of these 20 connections would reach the second server, whose
  // token differs, and they would get 403.
  for (int call = 0; call < 20; ++call) {
    auto response = first.invoke("cmd_status");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200) << call;
  }
}

// A loopback connection that sends what a test hands it, byte for byte.
class RawClient {
 public:
  // The socket is created in the member initializer, and a failed connect is recorded rather than
  // thrown. The 10 s send and receive limits mean that once the server stops reading, send fails
  // instead of blocking forever.
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // False once the server stopped taking bytes.
  bool send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. A partial send also counts as refused.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // True when the server sent something, or closed, within `limit`.
  bool readable(std::chrono::milliseconds limit) {
    pollfd waiting{fd_, POLLIN, 0};
    // poll also counts a hang-up or an error as ready, which is why a close by the server counts
    // as an answer.
    return ::poll(&waiting, 1, static_cast<int>(limit.count())) > 0;
  }
  // Stops at '\r' because HTTP status lines end in CRLF; the '\n' is left unread. End of file or
  // the 10 s receive limit returns what was read, which is an empty string if the server closed
  // without answering.
  std::string first_line() {
    std::string line;
    char c;
    while (::recv(fd_, &c, 1, 0) == 1 && c != '\r') line.push_back(c);
    return line;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Reads VmRSS in kB from /proc. stoul skips the leading spaces and stops at " kB", so "VmRSS:
// 12345 kB" gives 12345. It returns 0 if the file or the line is missing.
size_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// Three inputs that never end: a declared 2 GiB body, endless chunks, and endless header lines.
// Each is pushed until the server stops taking bytes, and the server must then still use under 100
// MiB and keep answering.
TEST_F(DevServerProgram, OversizedRequestsAreCutOffBeforeTheyAreKept) {
  RunningDevServer server;
  ASSERT_GT(server.port(), 0);
  const std::string filler(64 * 1024, 'x');
  struct Case {
    std::string name, head, filler;
  };
  const std::vector<Case> cases = {
      {"huge body without a token",
       "POST /invoke/cmd_status HTTP/1.1\r\nContent-Length: 2147483648\r\n\r\n", filler},
      {"endless chunked body",
       "POST /invoke/cmd_status HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "10000\r\n" + filler + "\r\n"},
      {"endless header lines", "GET / HTTP/1.1\r\n",
       "X-Padding: " + filler.substr(0, 4000) + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    bool taken = client.send(c.head);
    size_t sent = c.head.size();
    // Caps each case at 256 MiB, which is at most 4096 sends of the 64 KiB filler. A server that
    // accepted everything would therefore end the loop with taken still true.
    while (taken && sent < 256u * 1024 * 1024) {
      taken = client.send(c.filler);
      sent += c.filler.size();
    }
    EXPECT_FALSE(taken) << "the server took " << sent << " bytes";
  }
  EXPECT_LT(resident_kib(server.pid()), 100u * 1024);
  EXPECT_EQ(server.invoke("cmd_status")->status, 200);
}

TEST_F(DevServerProgram, TheStatusAnswersWhileStreamsAndAbandonedCommandsWait) {
  // A backend that takes connections into its backlog and never answers: every check hangs.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size);
  ASSERT_EQ(::listen(silent, 128), 0);
  std::string backend = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  RunningDevServer server({"--backend", backend + "/functions/v1"});
  ASSERT_GT(server.port(), 0);

  std::vector<std::unique_ptr<RawClient>> streams;
  int refused = 0;
  // Forty event streams stay open because the vector keeps them alive. first_line blocks until
  // each status line arrives, and at least 28 must be turned away with 503, so at most 12 streams
  // are kept.
  for (int i = 0; i < 40; ++i) {
    streams.push_back(std::make_unique<RawClient>(server.port()));
    streams.back()->send("GET /events?token=" + server.token() + " HTTP/1.1\r\n\r\n");
    if (streams.back()->first_line() == "HTTP/1.1 503 Service Unavailable") ++refused;
  }
  EXPECT_GE(refused, 28);
  // Each of these connections is closed at the end of its iteration without reading. The command
  // it started waits on the silent backend.
  for (int i = 0; i < 40; ++i) {
    RawClient abandoned(server.port());
    abandoned.send("POST /invoke/cmd_check_update HTTP/1.1\r\nX-Bridge-Token: " + server.token() +
                   "\r\nContent-Length: 0\r\n\r\n");
  }
  std::this_thread::sleep_for(1s);  // the workers notice their callers left
  // Held behind the waiting workers, the call would not be answered before the client's read
  // limit of 20 s: four times this bound.
  auto start = std::chrono::steady_clock::now();
  auto status = server.invoke("cmd_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  // The existing comment explains this bound: 5 s is a quarter of the client's 20 s read limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::close(silent);
}

// Milliseconds that a call of cmd_status with the right token takes to be answered.
long long status_answer_ms(const RunningDevServer& server) {
  auto client = server.client();
  client.set_read_timeout(60, 0);
  auto start = std::chrono::steady_clock::now();
  httplib::Headers headers{{"X-Bridge-Token", server.token()}};
  auto response = client.Post("/invoke/cmd_status", headers, "", "application/json");
  EXPECT_TRUE(response);
  if (response) {
    EXPECT_EQ(response->status, 200);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

TEST_F(DevServerProgram, SlowBodiesWithAWrongTokenAreRefusedAtTheirHead) {
  RunningDevServer server;
  ASSERT_GT(server.port(), 0);
  // More connections than there are workers, each announcing a body it then sends byte by byte.
  std::vector<std::unique_ptr<RawClient>> attackers;
  // Sixty connections, more than there are workers, each with a wrong token and a declared
  // 1000-byte body.
  for (int i = 0; i < 60; ++i) {
    attackers.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(attackers.back()->connected());
    attackers.back()->send(
        "POST /invoke/cmd_accept_eula HTTP/1.1\r\nX-Bridge-Token: wrong\r\n"
        "Content-Length: 1000\r\n\r\n");
  }
  std::atomic<bool> done{false};
  // Sends at most 30 rounds, one byte per connection every 200 ms, so about 6 s and 30 bytes, and
  // no body ever completes. Setting done stops it after at most one more round once the status
  // call returns.
  std::thread trickle([&] {
    for (int round = 0; round < 30 && !done; ++round) {
      for (auto& attacker : attackers) attacker->send("x");
      std::this_thread::sleep_for(200ms);
    }
  });
  auto waited = status_answer_ms(server);
  done = true;
  trickle.join();
  // Workers that waited for the bodies would be held for the 6 s of the trickle and the 5 s of
  // their read limit after it, with more connections queued behind them.
  EXPECT_LT(waited, 4000) << "a valid call waited " << waited << " ms";
  // The refusal came from the head alone: no body byte was needed for it.
  for (auto& attacker : attackers) EXPECT_EQ(attacker->first_line(), "HTTP/1.1 403 Forbidden");
  EXPECT_FALSE(std::filesystem::exists(support() / "QuorvelManager"));
}

TEST_F(DevServerProgram, IdleConnectionsDoNotHoldTheWorkers) {
  RunningDevServer server;
  ASSERT_GT(server.port(), 0);
  std::vector<std::unique_ptr<RawClient>> idle;
  // Three hundred connections that never send a byte; their heads never arrive.
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  // One more that sends its head a byte at a time stays out of the way too.
  RawClient slow_head(server.port());
  slow_head.send("GET /");
  // Workers that waited for the idle connections' heads, 5 s each, would answer after ten rounds
  // of them.
  auto waited = status_answer_ms(server);
  EXPECT_LT(waited, 5000) << "a valid call waited " << waited << " ms";
}

TEST_F(DevServerProgram, RejectionsArriveAsThePageWouldGetThem) {
  RunningDevServer server;
  ASSERT_GT(server.port(), 0);
  struct Case {
    const char* command;
    const char* body;
    std::string answer;
  };
  // Unknown commands, including a name in the wrong case, a missing key and a value of the wrong
  // type all come back as status 200 with ok false and the exact error text shown.
  const Case cases[] = {
      {"cmd_nothing", "", R"({"ok":false,"error":"Command cmd_nothing not found"})"},
      {"CMD_STATUS", "{}", R"({"ok":false,"error":"Command CMD_STATUS not found"})"},
      {"cmd_open_external", "{}",
       R"({"ok":false,"error":"invalid args `url` for command `cmd_open_external`: command )"
       R"(cmd_open_external missing required key url"})"},
      {"cmd_report_preview", R"({"includeDiagnostics":"true"})",
       R"({"ok":false,"error":"invalid args `includeDiagnostics` for command `cmd_report_preview`: )"
       R"(invalid type: string \"true\", expected a boolean"})"},
  };
  for (const auto& c : cases) {
    auto response = server.invoke(c.command, c.body);
    ASSERT_TRUE(response) << c.command;
    EXPECT_EQ(response->status, 200) << c.command;
    EXPECT_EQ(response->body, c.answer) << c.command;
  }
  // Arguments that are valid JSON but not an object are the one case here answered with status
  // 400.
  auto malformed = server.invoke("cmd_status", "[1,2]");
  EXPECT_EQ(malformed->status, 400);
  EXPECT_EQ(malformed->body, R"({"ok":false,"error":"The arguments must be a JSON object."})");
}

TEST_F(DevServerProgram, ServesThePageWithTheBridgeBeforeAppJs) {
  auto page = dir_ / "page";
  testing::write_text(page / "index.html",
                      "<html><head></head><body><script src=\"app.js\"></script></body></html>");
  testing::write_text(page / "app.js", "console.log('app');");
  testing::write_text(page / "claims.js", "console.log('claims');");
  testing::write_text(page / "assets/installer_bg_35mm_chart.jpg", "\xFF\xD8jpeg");
  // secret.txt lies beside the page folder, so any path that escapes the page would expose it.
  testing::write_text(dir_ / "secret.txt", "secret");
  RunningDevServer server({"--page", page.string()});
  ASSERT_GT(server.port(), 0);
  auto client = server.client();

  auto index = client.Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  // The bridge script tag is inserted right before the app.js script, and / and /index.html serve
  // the same rewritten page.
  EXPECT_EQ(index->body,
            "<html><head></head><body><script src=\"/devserver-bridge.js\"></script>\n"
            "<script src=\"app.js\"></script></body></html>");
  EXPECT_EQ(client.Get("/index.html")->body, index->body);
  EXPECT_EQ(client.Get("/app.js")->body, "console.log('app');");
  EXPECT_EQ(client.Get("/claims.js")->body, "console.log('claims');");
  auto image = client.Get("/assets/installer_bg_35mm_chart.jpg");
  EXPECT_EQ(image->body, "\xFF\xD8jpeg");
  // The content type comes from the .jpg extension.
  EXPECT_EQ(image->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_NE(client.Get("/devserver-bridge.js")
                ->body.find(std::string("window.") + config::kBridgeObjectName + " = {"),
            std::string::npos);
  // Missing files and paths that escape the page, whether encoded or plain, get 404 and no trace
  // of the secret.
  for (const char* missing : {"/styles.css", "/assets/none.png", "/assets/..%2Fsecret.txt",
                              "/assets/../../secret.txt", "/../secret.txt", "/secret.txt"}) {
    auto response = client.Get(missing);
    ASSERT_TRUE(response) << missing;
    EXPECT_EQ(response->status, 404) << missing;
    EXPECT_EQ(response->body.find("secret"), std::string::npos) << missing;
  }
}

TEST(BridgeScriptPlace, RightBeforeAppJsElseAtTheEndOfTheHead) {
  const std::string tag = "<script src=\"/devserver-bridge.js\"></script>\n";
  struct Case {
    std::string html, expected;
  };
  const Case cases[] = {
      {"<head></head><script src=\"app.js\"></script>",
       "<head></head>" + tag + "<script src=\"app.js\"></script>"},
      {"<SCRIPT defer src='./app.js'></SCRIPT>", tag + "<SCRIPT defer src='./app.js'></SCRIPT>"},
      {"<head><title>x</title></HEAD><body>", "<head><title>x</title>" + tag + "</HEAD><body>"},
      {"<p>bare</p>", tag + "<p>bare</p>"},
  };
  // The tag goes before a script whose src is app.js or ./app.js, whatever the tag's case, quotes
  // or other attributes. Otherwise it goes before a closing head in any case, and otherwise at the
  // very start.
  for (const auto& c : cases) EXPECT_EQ(devserver::with_bridge_script(c.html), c.expected);
}

// The event stream in-process, since no command of this build emits yet.
TEST(DevServerEvents, AnEmittedStepReachesAConnectedClient) {
  TempDir dir;
  auto events = std::make_shared<devserver::EventStream>();
  auto core = start_core([&](Services& services) {
    services.paths = dir.paths();
    services.events = events;
  });
  // Options here are the page folder and the token that requests must present.
  devserver::DevServer server(*core, events, {dir / "page", "secret-token"});
  int port = server.bind(0);
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.serve(); });

  std::string received;
  std::thread reader([&] {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10, 0);
    // The callback keeps reading until a data event has ended with a blank line. With ":
    // connected\n\ndata: {...}", "\n\ndata: " is at 11 and the last "\n\n" is also at 11, which is
    // at most 12, so reading goes on. The event's closing "\n\n" moves rfind past 12, the callback
    // returns false, and the request ends.
    client.Get("/events?token=secret-token", [&](const char* data, size_t size) {
      received.append(data, size);
      return received.find("\n\ndata: ") == std::string::npos ||
             received.rfind("\n\n") <= received.find("\n\ndata: ") + 1;
    });
  });
  // Waits up to 5 s (500 × 10 ms) for the subscription, since a step emitted before it would never
  // reach this client.
  for (int i = 0; i < 500 && events->client_count() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(events->client_count(), 1u);
  {
    auto state = core->manager.lock(core->services.paths);  // steps are sent while it is held
    // The quotes in the message must reach the client escaped inside the JSON payload.
    core->services.emit_step("runtime", "running", "Downloading \"part\" 1");
  }
  // The reader ends the stream itself before the server is stopped, so stop does not cut the data
  // short.
  reader.join();
  server.stop();
  serving.join();
  EXPECT_EQ(received,
            ": connected\n\ndata: {\"event\":\"step\",\"payload\":{\"name\":\"runtime\","
            "\"status\":\"running\",\"message\":\"Downloading \\\"part\\\" 1\"}}\n\n");
  // After the client leaves, the server has 3 s to drop its subscription.
  for (int i = 0; i < 300 && events->client_count() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(events->client_count(), 0u);
}

// Start-up finishes a removal that a killed install left beside the page: the development server
// answers the page at once while that removal is held at a file call, and its status already
// names the runtime that a swap killed midway had left set aside.
TEST(DevServerStart, AnswersWhileStartUpFinishesALeftRemoval) {
  TempDir dir;
  Paths paths = dir.paths();
  fs::path base = *runtime_dir(paths);
  testing::leave_killed_installs(base);
  // Holds the first removal call on a name starting with "left-" until let_go, so start-up's
  // leftover removal stays in progress while the status call is made.
  auto removal_held = testing::pause_at_file_call(testing::FileCall::Removal, "left-");

  auto events = std::make_shared<devserver::EventStream>();
  auto core = start_core([&](Services& services) {
    services.paths = paths;
    services.events = events;
  });
  devserver::DevServer server(*core, events, {dir / "page", "secret-token"});
  int port = server.bind(0);
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.serve(); });
  EXPECT_TRUE(removal_held->wait_until_held(30s));
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(20, 0);
  auto status = client.Post("/invoke/cmd_status", {{"X-Bridge-Token", "secret-token"}}, "",
                            "application/json");
  bool answered_meanwhile = removal_held->let_go();
  server.stop();
  serving.join();
  // The core is destroyed before the files are checked, after the held removal has been released.
  core.reset();

  ASSERT_TRUE(status);
  EXPECT_NE(status->body.find(R"("runtime_version":"1.3.0")"), std::string::npos) << status->body;
  EXPECT_TRUE(answered_meanwhile) << "start-up waited for the removal";
  EXPECT_FALSE(fs::exists(base / ".quorvel-removing-Ab12Cd"));
  EXPECT_EQ(installed_runtime_version(paths), "1.3.0");
}

// A development server in this process, with limits a test chooses.
class InProcessDevServer {
 public:
  // The members are constructed in declaration order: dir_ and events_ exist before the start_core
  // lambda reads them, and server_ is built after core_. The serving thread starts only when bind
  // returned a port.
  explicit InProcessDevServer(devserver::Options options)
      : events_(std::make_shared<devserver::EventStream>()),
        core_(start_core([&](Services& services) {
          services.paths = dir_.paths();
          services.events = events_;
        })),
        server_(*core_, events_, std::move(options)) {
    port_ = server_.bind(0);
    if (port_ > 0) serving_ = std::thread([this] { server_.serve(); });
  }
  // Stops and joins before the members are destroyed in reverse order, so serve never runs against
  // a destroyed server_ or core_.
  ~InProcessDevServer() {
    if (serving_.joinable()) {
      server_.stop();
      serving_.join();
    }
  }
  int port() const { return port_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::shared_ptr<devserver::EventStream> events_;
  std::unique_ptr<Core> core_;
  devserver::DevServer server_;
  int port_ = -1;
  std::thread serving_;
};

TEST(DevServerLimits, AHeadOrABodyThatTricklesIsCutOffAtItsLimit) {
  struct Case {
    const char* name;
    std::string start, trickle, first_line;
  };
  // The trickled spaces would make an empty argument object: a body sent to its end would run
  // the command and accept the agreement.
  const Case cases[] = {
      {"head", "POST /invoke/cmd_accept_eula HTTP/1.1\r\n", "X", ""},
      {"body with the right token",
       "POST /invoke/cmd_accept_eula HTTP/1.1\r\nX-Bridge-Token: secret-token\r\n"
       "Content-Length: 100\r\n\r\n",
       " ", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty page folder, fixed token; both limits are shortened to 300 ms so a trickle is cut off
    // quickly.
    devserver::Options options{{}, "secret-token"};
    options.head_limit = 300ms;
    options.body_limit = 300ms;
    InProcessDevServer server(options);
    ASSERT_GT(server.port(), 0);
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    client.send(c.start);
    auto start = std::chrono::steady_clock::now();
    bool answered = false;
    // Sends one byte, then waits up to 50 ms for an answer, at most 100 times, which is about 5 s.
    // The 3 s bound below therefore fails a server that only gives up on its own later.
    for (int sent = 0; sent < 100 && !answered; ++sent) {
      client.send(c.trickle);
      answered = client.readable(50ms);
    }
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
    ASSERT_TRUE(answered) << "still read after " << waited << " ms";
    // For the head case the server closes without a status line, so first_line reads end of file
    // and returns an empty string.
    EXPECT_EQ(client.first_line(), c.first_line);
    EXPECT_LT(waited, 3000);
    // Finding no state file shows that cmd_accept_eula never ran, even in the case with the right
    // token.
    EXPECT_FALSE(std::filesystem::exists(
        server.dir() / "home/Library/Application Support/QuorvelManager/state.json"));
  }
}

TEST(DevServerEvents, AClientThatDoesNotReadNeverHoldsUpTheEmitter) {
  devserver::EventStream events;
  auto idle = events.subscribe();
  // Twenty thousand steps go to a subscriber that never reads. The emitter must return from each
  // one without waiting on that subscriber.
  for (int i = 0; i < 20'000; ++i) emit_step(events, "runtime", "running", std::to_string(i));
  // A 0 ms wait returns what is already queued. The first kept step is number 10000, so steps 0 to
  // 9999 were dropped.
  auto first = idle->next(0ms);
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("\"message\":\"10000\""), std::string::npos);  // the oldest were dropped
  events.unsubscribe(idle);
  EXPECT_EQ(events.client_count(), 0u);
  // With no subscriber left, emitting must neither block nor fail.
  emit_step(events, "done", "ok", "");  // nobody listening: dropped
}

}  // namespace
}  // namespace quorvel
