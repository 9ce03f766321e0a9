/*
 * Runs each HTTP transfer on a fresh curl easy handle: perform checks the request's headers,
 * points every curl callback at one Transfer record on its own stack, runs curl_easy_perform and
 * turns the outcome into a response or a coded error. on_header follows each head in turn,
 * redirect and 1xx heads included, keeps only the latest head's headers, refuses redirects that
 * leave the origin and calls on_head when the final head ends. on_body either gathers the body
 * under a cap or passes it to the sink. on_progress enforces the stall limit and the speed floor,
 * and transfer_error reads the flags the callbacks leave to pick the error code.
 */
#include "platform/http.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "platform/text.h"

namespace quorvel {

namespace {

// call_once keeps the process-wide init to a single run even when handles are made on several
// threads at once.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using SteadyClock = std::chrono::steady_clock;

// What the callbacks of one transfer share.
struct Transfer {
  const BodySink* sink = nullptr;
  const HeadHandler* on_head = nullptr;
  bool head_stopped = false;  // on_head declined the body
  HttpResponse* response = nullptr;
  // Status of the latest head seen, a redirect's or a 1xx's included; 0 when its status line could
  // not be read.
  long head_status = 0;
  bool location = false;
  bool head_done = false;  // the final answer's head is complete; its body follows
  bool sink_stopped = false;
  bool stalled = false;
  bool too_large = false;
  bool foreign_redirect = false;
  size_t size_cap = 0;  // for the head, and for a body read whole
  // Summed over every head of the transfer and never reset, so the cap bounds all redirect heads
  // together, not each one.
  size_t head_bytes = 0;
  const std::string* origin = nullptr;  // set when redirects must stay on the request's origin
  CURL* handle = nullptr;
  std::chrono::milliseconds stall_limit{0};
  bool request_ready = false;  // connected; the connect limit has done its part
  // Only read once request_ready is set, when on_request_ready has already moved it forward.
  SteadyClock::time_point last_move = SteadyClock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  // The speed floor: at least `floor_bytes` of the answer in every window of `speed_window`.
  uint64_t floor_bytes = 0;
  std::chrono::milliseconds speed_window{0};
  bool too_slow = false;
  uint64_t answer_bytes = 0;  // head lines and body, redirects included
  SteadyClock::time_point window_start;
  uint64_t bytes_at_window_start = 0;
};

// Counts bytes of the answer for the speed floor; its first window opens with its first byte.
void note_answer_bytes(Transfer& transfer, size_t count) {
  auto now = SteadyClock::now();
  transfer.last_move = now;
  // The first window opens with the first byte, so the wait for the head is judged by the stall
  // limit alone.
  if (transfer.answer_bytes == 0) transfer.window_start = now;
  transfer.answer_bytes += count;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Trailing CR and LF are stripped as well, since curl hands each header line over with its line
  // ending.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Reads up to three digits after the first space: "HTTP/1.1 404 Not Found" gives 404 and "HTTP/2
// 200" gives 200; a non-digit gives 0, which on_header treats as a head that is not final.
long status_of(std::string_view status_line) {
  auto space = status_line.find(' ');
  if (space == std::string_view::npos) return 0;
  long status = 0;
  for (char c : status_line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

// "scheme://host:port" of `url`, resolved against `base` when relative; empty when unparsable.
std::string origin_of(const char* base, const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) return {};
  std::string origin;
  bool ok = (!base || curl_url_set(parsed, CURLUPART_URL, base, 0) == CURLUE_OK) &&
            curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* parts[3] = {nullptr, nullptr, nullptr};
  ok = ok && curl_url_get(parsed, CURLUPART_SCHEME, &parts[0], 0) == CURLUE_OK &&
       curl_url_get(parsed, CURLUPART_HOST, &parts[1], 0) == CURLUE_OK &&
       curl_url_get(parsed, CURLUPART_PORT, &parts[2], CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (ok) origin = ascii_lowercase(std::string(parts[0]) + "://" + parts[1] + ":" + parts[2]);
  for (char* part : parts) curl_free(part);
  curl_url_cleanup(parsed);
  return origin;
}

// False when the redirect at `location` leaves the request's origin.
bool redirect_allowed(const Transfer& transfer, std::string_view location) {
  if (!transfer.origin) return true;
  char* current = nullptr;
  // A relative Location is resolved against the URL whose head is being read, the current hop of
  // the redirect chain.
  curl_easy_getinfo(transfer.handle, CURLINFO_EFFECTIVE_URL, &current);
  std::string target = origin_of(current, std::string(location));
  // An unparsable target is refused; and when the request's own URL gave an empty origin, no
  // target can match it, so every redirect is refused.
  return !target.empty() && target == *transfer.origin;
}

// Any answer other than size * count makes curl abort the transfer; the flag set beforehand tells
// transfer_error the reason.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  note_answer_bytes(transfer, line.size());
  transfer.head_bytes += line.size();
  if (transfer.size_cap > 0 && transfer.head_bytes > transfer.size_cap) {
    transfer.too_large = true;
    return 0;
  }
  if (starts_with(line, "HTTP/")) {
    // A status line opens a new head, so the headers of a redirect or a 1xx answer are dropped and
    // the response ends with the final answer's.
    transfer.response->headers.clear();
    transfer.head_status = status_of(line);
    transfer.location = false;
    transfer.head_done = false;
  } else if (trim(line).empty()) {
    // The head of a redirect that curl follows is not the final answer's.
    bool redirect = transfer.head_status >= 300 && transfer.head_status < 400 && transfer.location;
    // A 302 with Location is followed and is not final; a 304 without Location is final, as is any
    // 2xx; 1xx heads such as 100 Continue stay below 200.
    transfer.head_done = transfer.head_status >= 200 && !redirect;
    if (transfer.head_done && transfer.on_head) {
      // Set here because perform reads the status from curl only after a successful transfer, and
      // a declined head does not give one.
      transfer.response->status = transfer.head_status;
      if (!(*transfer.on_head)(*transfer.response)) {
        transfer.head_stopped = true;
        return 0;
      }
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(trim(line.substr(0, colon)));
    if (ascii_iequals(name, "location")) {
      transfer.location = true;
      bool redirect = transfer.head_status >= 300 && transfer.head_status < 400;
      if (redirect && !redirect_allowed(transfer, trim(line.substr(colon + 1)))) {
        transfer.foreign_redirect = true;
        return 0;
      }
    }
    transfer.response->headers.push_back({name, std::string(trim(line.substr(colon + 1)))});
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::string_view chunk(data, size * count);
  note_answer_bytes(transfer, chunk.size());
  // Without a sink the body is capped: with cap 10, 8 bytes held and a chunk of 3 give 11, so the
  // chunk is refused, not appended; cap 0 means no cap.
  if (!transfer.sink) {
    if (transfer.size_cap > 0 &&
        transfer.response->body.size() + chunk.size() > transfer.size_cap) {
      transfer.too_large = true;
      return 0;
    }
    transfer.response->body.append(chunk);
    return chunk.size();
  }
  // The sink gets the status of the head being read, and has no cap of its own here.
  if (!(*transfer.sink)(transfer.head_status, chunk)) {
    transfer.sink_stopped = true;
    return 0;
  }
  return chunk.size();
}

// Called once the connection stands (again after each redirect), right before the request goes
// out: from here on the stall limit watches.
int on_request_ready(void* user, char*, char*, int, int) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.request_ready = true;
  // Resets the clock so time spent resolving and connecting, which the connect limit covers, does
  // not count as a stall.
  transfer.last_move = SteadyClock::now();
  return CURL_PREREQFUNC_OK;
}

// True when the last full window of the answer brought fewer bytes than the floor; opens the next.
bool below_speed_floor(Transfer& transfer, SteadyClock::time_point now) {
  // Example: 2048 bytes per second over a 5000 ms window gives a floor of 10240 bytes, which must
  // arrive before each window ends.
  if (transfer.floor_bytes == 0 || transfer.speed_window.count() <= 0) return false;
  if (transfer.answer_bytes == 0 || now - transfer.window_start < transfer.speed_window) {
    return false;
  }
  if (transfer.answer_bytes - transfer.bytes_at_window_start < transfer.floor_bytes) return true;
  // Windows are checked only when curl calls on_progress, so one may run a little past
  // speed_window before it is judged.
  transfer.window_start = now;
  transfer.bytes_at_window_start = transfer.answer_bytes;
  return false;
}

// curl calls this at least about once a second, also while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto& transfer = *static_cast<Transfer*>(user);
  auto now = SteadyClock::now();
  // Checked before movement, so a trickle that keeps moving still fails the floor.
  if (below_speed_floor(transfer, now)) {
    transfer.too_slow = true;
    return 1;
  }
  // Upload progress counts as movement too, so a POST body going out keeps the stall limit at bay.
  if (down != transfer.last_down || up != transfer.last_up) {
    transfer.last_down = down;
    transfer.last_up = up;
    transfer.last_move = now;
    return 0;
  }
  // Before the request is ready, only the connect limit watches.
  if (transfer.request_ready && transfer.stall_limit.count() > 0 &&
      now - transfer.last_move >= transfer.stall_limit) {
    transfer.stalled = true;
    return 1;
  }
  return 0;
}

bool is_connect_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    // TLS handshake and certificate failures count as failing to connect.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return true;
    default:
      return false;
  }
}

// The connection was made, then reset or closed before the head of an answer came.
bool is_dropped_before_answer(CURLcode rc) {
  return rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR;
}

// The callback flags come first: when a callback ended the transfer, curl's own code only says it
// was aborted, not why. head_done is checked before the dropped codes, so a reset after the head
// counts as a broken body.
Error transfer_error(CURLcode rc, const Transfer& transfer, const char* error_buffer) {
  // The error buffer's detail, when curl wrote any, is preferred to the generic text for the code.
  std::string description = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
  if (transfer.stalled) {
    return {http_error::kTimeout, "Operation timed out: no data for " +
                                      std::to_string(transfer.stall_limit.count()) +
                                      " milliseconds"};
  }
  if (transfer.too_slow) {
    return {http_error::kTimeout,
            "Operation too slow: fewer than " + std::to_string(transfer.floor_bytes) +
                " bytes in " + std::to_string(transfer.speed_window.count()) + " milliseconds"};
  }
  if (transfer.too_large) {
    return {http_error::kTooLarge,
            "the answer is larger than " + std::to_string(transfer.size_cap) + " bytes"};
  }
  if (transfer.foreign_redirect) {
    return {http_error::kRedirect, "the server redirected the request to another host"};
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) return {http_error::kTimeout, description};
  if (transfer.sink_stopped) return {http_error::kAborted, description};
  if (is_connect_failure(rc)) return {http_error::kConnect, description};
  if (transfer.head_done) return {http_error::kBody, description};
  if (is_dropped_before_answer(rc)) return {http_error::kDropped, description};
  return {http_error::kTransfer, description};
}

Result<CurlHeaders> header_list(const HttpRequest& request) {
  CurlHeaders list;
  for (const auto& header : request.headers) {
    // The name is checked as well, since a line break in either would start another header line.
    if (!is_valid_header_value(header.value) || !is_valid_header_value(header.name)) {
      return Error{http_error::kTransfer, "invalid value for header " + header.name};
    }
    if (!list.append(header.name + ": " + header.value)) {
      return Error{http_error::kTransfer, "out of memory"};
    }
  }
  // A large POST must not wait for a "100 Continue" that some servers never send.
  if (request.body && !list.append("Expect:")) return Error{http_error::kTransfer, "out of memory"};
  return list;
}

// False when curl would not take the protocol limit: a transfer without it must not start.
bool set_common_options(CURL* handle, const HttpSettings& settings, bool connect_limit,
                        Transfer& transfer, char* error_buffer) {
  std::string protocols = allowed_protocols(settings);
  // The same protocol list binds redirects, so a followed redirect cannot step down to plain http
  // under an https base.
  if (curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols.c_str()) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols.c_str()) != CURLE_OK) {
    return false;
  }
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
  // Keeps curl from using signals for its timeouts, as several threads may run transfers.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  // An eleventh redirect fails the transfer and reaches transfer_error as kTransfer.
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  if (!settings.user_agent.empty()) {
    curl_easy_setopt(handle, CURLOPT_USERAGENT, settings.user_agent.c_str());
  }
  // connect_limit is off for a total_timeout_only request, which the total timeout alone bounds.
  if (connect_limit && settings.connect_timeout.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings.connect_timeout.count()));
  }
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, on_request_ready);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, &transfer);
  return true;
}

Result<HttpResponse> perform(const HttpSettings& settings, const HttpRequest& request,
                             const BodySink* sink, const HeadHandler* on_head = nullptr) {
  CurlEasy easy;
  if (!easy) return Error{http_error::kTransfer, "the HTTP client could not be created"};
  auto headers = header_list(request);
  if (!headers) return headers.error();

  HttpResponse response;
  Transfer transfer;
  transfer.sink = sink;
  transfer.on_head = on_head;
  transfer.response = &response;
  // Only a request with total_timeout_only and a positive total_timeout turns the connect limit,
  // stall limit and speed floor off; otherwise all three follow the settings.
  bool watch_progress = !(request.total_timeout_only && request.total_timeout.count() > 0);
  if (watch_progress) {
    transfer.stall_limit = settings.stall_timeout;
    transfer.speed_window = settings.speed_window;
    // The product is taken in 128 bits so that a large rate times a long window cannot overflow
    // before the division; a negative window counts as 0, giving floor 0, which switches the floor
    // off.
    transfer.floor_bytes = static_cast<uint64_t>(
        static_cast<unsigned __int128>(settings.min_bytes_per_second) *
        static_cast<uint64_t>(std::max<int64_t>(settings.speed_window.count(), 0)) / 1000);
  }
  transfer.size_cap = settings.max_whole_body_bytes;
  transfer.handle = easy.get();
  // Declared in perform so it outlives the transfer that points at it.
  std::string origin;
  if (request.same_origin_redirects_only) {
    origin = origin_of(nullptr, request.url);
    transfer.origin = &origin;
  }
  // Zeroed so transfer_error can tell when curl wrote nothing into it.
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* handle = easy.get();
  if (!set_common_options(handle, settings, watch_progress, transfer, error_buffer)) {
    return Error{http_error::kTransfer, "the HTTP client cannot limit its protocols"};
  }
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers->get());
  if (request.total_timeout.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  }
  // Any method other than "POST" is sent as GET.
  if (request.method == "POST") {
    const std::string& body = request.body ? *request.body : std::string();
    // The size is set before the copy, so curl copies exactly body.size() bytes of the body.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  }
  // Large pieces keep the per-piece work (write, hash, progress) small beside a fast link.
  if (on_head) curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 512L * 1024);
  CURLcode rc = curl_easy_perform(handle);
  // on_header has already filled in the status and headers of the declined head, so the abort it
  // caused is answered as success, with an empty body.
  if (rc != CURLE_OK && transfer.head_stopped) return response;
  if (rc != CURLE_OK) return transfer_error(rc, transfer, error_buffer);
  // On success the status comes from curl, which is the only place it is set when no on_head was
  // given.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace

CurlEasy::CurlEasy() {
  global_init_once();
  handle_ = curl_easy_init();
}

CurlEasy::~CurlEasy() {
  if (handle_) curl_easy_cleanup(handle_);
}

// The source is left null, so its destructor frees nothing.
CurlEasy::CurlEasy(CurlEasy&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

CurlEasy& CurlEasy::operator=(CurlEasy&& other) noexcept {
  if (this != &other) {
    // The handle this one holds is freed before the other's is taken.
    if (handle_) curl_easy_cleanup(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

CurlHeaders::~CurlHeaders() { curl_slist_free_all(list_); }

CurlHeaders::CurlHeaders(CurlHeaders&& other) noexcept
    : list_(std::exchange(other.list_, nullptr)) {}

CurlHeaders& CurlHeaders::operator=(CurlHeaders&& other) noexcept {
  if (this != &other) {
    curl_slist_free_all(list_);
    list_ = std::exchange(other.list_, nullptr);
  }
  return *this;
}

bool CurlHeaders::append(const std::string& line) {
  // list_ is replaced only when the append succeeds, so a failed append keeps the lines already
  // added.
  curl_slist* grown = curl_slist_append(list_, line.c_str());
  if (!grown) return false;
  list_ = grown;
  return true;
}

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    // CR, LF, every other byte below 0x20 but tab, and DEL are refused; bytes at 0x80 and above
    // pass.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::vector<HttpHeader> key_headers(const HttpSettings& settings) {
  return {{"apikey", settings.api_key}, {"Authorization", "Bearer " + settings.api_key}};
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& header : headers) {
    if (ascii_iequals(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::string allowed_protocols(const HttpSettings& settings) {
  bool plain = ascii_lowercase(settings.functions_base_url.substr(0, 7)) == "http://";
  return plain ? "http,https" : "https";
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  // No sink: the body is read whole into the response, under the whole-body cap.
  return perform(settings_, request, nullptr);
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, const BodySink& sink) const {
  return perform(settings_, request, &sink);
}

Result<HttpResponse> HttpClient::stream(const HttpRequest& request, const HeadHandler& on_head,
                                        const BodySink& sink) const {
  // Passing on_head also makes perform ask curl for large body pieces.
  return perform(settings_, request, &sink, &on_head);
}

}  // namespace quorvel
