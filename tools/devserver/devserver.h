// The development server: the program's commands over loopback HTTP for a browser, and the page's
// files with a bridge script in front of app.js. A thin adapter over the same start-up and the same
// command table as the window; never shipped.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/startup.h"
#include "event_stream.h"

namespace quorvel::devserver {

struct Options {
  std::filesystem::path page_dir;  // the page's index.html, app.js, styles.css and assets/
  std::string token;               // required of every call and of the event stream
};

// httplib's server, but one request per connection and a bound on what it may send: a head of at
// most 64 KiB within 10 seconds of its first byte and a body of at most 1 MiB. httplib itself keeps
// every header line it is sent and reads a whole body before any handler could refuse it.
class BoundedServer : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override;
};

class DevServer {
 public:
  // `core` must send its events to `events`.
  DevServer(Core& core, std::shared_ptr<EventStream> events, Options options);

  // Binds 127.0.0.1:`port` (0 picks a free one); the port bound, or -1.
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
