// The development server: the program's commands over loopback HTTP for a browser, and the page's
// files with a bridge script in front of app.js. A thin adapter over the same start-up and the same
// command table as the window; never shipped.
#pragma once

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "event_stream.h"
#include "platform/unique_fd.h"

namespace quorvel::devserver {

struct Options {
  std::filesystem::path page_dir;  // the page's index.html, app.js, styles.css and assets/
  std::string token;               // required of every call and of the event stream
  // From a connection's start to the blank line that ends its head.
  std::chrono::milliseconds head_limit{std::chrono::seconds(10)};
  // From the end of the head to the last byte of the body.
  std::chrono::milliseconds body_limit{std::chrono::seconds(5)};
};

// httplib's server, one request per connection, with the wait for heads taken off its workers.
// One thread gathers the heads of every open connection at once (at most 64 KiB each, within the
// head limit); only a complete head reaches one of the workers, which runs the pre-routing check
// before it reads any body byte and gives the body its own limit (at most 1 MiB, within the body
// limit). So connections that idle, trickle or are refused never hold a worker that a call needs.
// httplib alone would tie a worker to each connection from its accept, keep every header line it
// is sent, and read a whole body before any handler could refuse it.
class BoundedServer : public httplib::Server {
 public:
  BoundedServer(std::chrono::milliseconds head_limit, std::chrono::milliseconds body_limit);
  ~BoundedServer() override;
  BoundedServer(const BoundedServer&) = delete;
  BoundedServer& operator=(const BoundedServer&) = delete;

  // Binds 127.0.0.1:`port` (0 picks a free one) without sharing it with another socket; the port
  // bound, or -1 with errno saying why.
  int bind_loopback(int port);

 private:
  bool process_and_close_socket(socket_t sock) override;
  void gather_heads();
  void serve_request(int sock, std::string received, size_t head_size);

  const std::chrono::milliseconds head_limit_;
  const std::chrono::milliseconds body_limit_;
  UniqueFd wake_;  // tells the gatherer of new connections and of the end
  std::mutex mutex_;
  std::vector<int> arrived_;
  bool stopping_ = false;
  // Long commands hold their request open until they answer, and every event stream holds one.
  httplib::ThreadPool workers_{32};
  std::thread gatherer_;
};

class DevServer {
 public:
  // `core` must send its events to `events`.
  DevServer(Core& core, std::shared_ptr<EventStream> events, Options options);

  // Binds 127.0.0.1:`port` (0 picks a free one); the port bound, or -1 with errno saying why.
  int bind(int port);
  // Serves until `stop`.
  bool serve();
  void stop();

 private:
  void route();
  void invoke(const httplib::Request& request, httplib::Response& response);
  void events(const httplib::Request& request, httplib::Response& response);
  void page_file(const std::string& relative, httplib::Response& response);
  bool authorised(const httplib::Request& request) const;

  Core& core_;
  std::shared_ptr<EventStream> events_;
  Options options_;
  BoundedServer server_;
};

// 16 random bytes as lower-case hex; empty when the random source fails.
std::string random_token();

// The page's markup with the bridge script placed right before app.js (or at the end of the head).
std::string with_bridge_script(const std::string& html);

// The script that defines the window's bridge object, forwarding to this server.
std::string bridge_script();

}  // namespace quorvel::devserver
