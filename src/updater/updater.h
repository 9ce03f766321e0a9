// The program's self-update. Asks the release endpoint (a GET with the two key headers) whether a
// newer version exists, downloads its package, verifies the package's minisign signature against
// the built-in public key before anything is unpacked, unpacks it beside the installed
// application folder, swaps it in by rename (the old folder is kept until the swap succeeded and
// put back when it fails) and restarts by executing the new program with the same arguments.
//
// Release document (answered by the endpoint; 204 means no update):
//   {"version": "0.1.25", "notes": "...", "pub_date": "2026-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 of .minisig>"}}}
// The package's signature must name the offered version in its trusted comment
// ("version:0.1.25", signed with `minisign -S -t`), so an older signed package cannot be offered
// as a newer one.
// Owns nothing on disk but a work folder ".{name}.update-XXXXXX" beside the installed folder,
// removed when an install ends; one left by an update that was killed halfway is removed by the
// next update check or install, in this process or another. An install holds a lock on its
// folder from before the folder has that name (it is made as ".{name}.new-update-XXXXXX", locked,
// then renamed) until it ends, so a check beside it leaves that folder alone. Every call may run
// on any thread.
// The package download carries the key headers, so it follows redirects only on its own origin,
// reads no error page, stops at max_package_bytes and at package_timeout, and ends under the HTTP
// client's stall limit and speed floor like every other transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.h"
#include "platform/result.h"
#include "platform/services.h"
#include "updater/minisign.h"

namespace quorvel {

// Starts `program` with `args` (argv[0] first) in place of this process; returns only when that
// failed (a test's hook returns success instead).
using RestartHook = std::function<Result<void>(const std::filesystem::path& program,
                                               const std::vector<std::string>& args)>;

struct UpdaterOptions {
  std::string endpoint;                 // with {{target}}, {{arch}} and {{current_version}} to fill
  std::string pubkey;                   // base64 of the minisign public-key file; empty: no updates
  std::string current_version;          // the running version
  std::string target;                   // the operating system: "darwin", "linux"
  std::string arch;                     // the processor: "x86_64", "aarch64", ...
  std::filesystem::path installed_dir;  // the application folder a package replaces
  std::filesystem::path program;        // the program inside it, started after the swap
  std::string location_problem;         // why this copy cannot be replaced, when it cannot
  RestartHook restart;                  // none: execute the program in place of this process
  // Far above any real package: a download past this is stopped and refused.
  uint64_t max_package_bytes = 512ull * 1024 * 1024;
  // The whole package download ends after this long. A package of about 100 MB takes some 15
  // minutes on a 1 Mbit/s line, so half an hour leaves room for slow links while ending a server
  // that trickles just above the speed floor, which alone would let it run for days.
  std::chrono::milliseconds package_timeout = std::chrono::minutes(30);
};

struct AvailableUpdate {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // the text of the .minisig file
};

class Updater {
 public:
  Updater(HttpSettings http, std::vector<HttpHeader> headers, UpdaterOptions options);

  // Why this component cannot update anything (no key, a bad key, no application folder).
  Result<void> usable() const;
  // None when no newer version exists.
  Result<std::optional<AvailableUpdate>> check() const;
  // Nothing is changed unless every step up to the swap succeeds.
  Result<void> download_and_install(const AvailableUpdate& update) const;
  Result<void> restart(const std::vector<std::string>& args) const;

  const UpdaterOptions& options() const { return options_; }
  // The endpoint with its placeholders filled.
  std::string release_url() const;

 private:
  Result<void> download(const AvailableUpdate& update, const std::filesystem::path& to) const;
  Result<void> install_from(const AvailableUpdate& update, const std::filesystem::path& work) const;

  HttpSettings http_;
  std::vector<HttpHeader> headers_;
  UpdaterOptions options_;
  std::optional<MinisignKey> key_;
  std::string key_problem_;
};

// The component with its two key headers; fails with "updater header apikey" or
// "updater header Authorization" when a header value cannot be built from the key.
Result<std::shared_ptr<Updater>> make_updater(const HttpSettings& http, UpdaterOptions options);

// "{base}/manager-check-update?platform={{target}}&arch={{arch}}&current_version={{current_version}}"
std::string manager_update_endpoint(const std::string& functions_base_url);

// This operating system's and processor's names in release documents.
std::string this_target();
std::string this_arch();

// Where the running program is installed: a macOS bundle "X.app" around Contents/MacOS, or the
// program's own folder when that folder is named `folder_name`; otherwise `location_problem` says
// why the program will not replace that folder.
void locate_this_program(UpdaterOptions& options, const std::string& folder_name);

// Replaces this process by `program` with `args`, in the environment the user started this one
// with (user_environment).
Result<void> exec_program(const std::filesystem::path& program,
                          const std::vector<std::string>& args);

}  // namespace quorvel
