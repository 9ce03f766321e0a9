#include "updater/updater.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/file_download.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/semver.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "updater/package.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

using nlohmann::json;

Error check_error(std::string message) { return Error{"check", std::move(message)}; }
Error install_error(std::string message) { return Error{"install", std::move(message)}; }

std::string percent_encoded(std::string_view text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::optional<std::string> text_member(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The package and signature this machine needs from a release that is newer.
Result<AvailableUpdate> read_platform_entry(const json& document, const std::string& platform,
                                            AvailableUpdate update) {
  auto platforms = document.find("platforms");
  if (platforms == document.end() || !platforms->is_object()) {
    return check_error("the release document lists no platforms");
  }
  auto entry = platforms->find(platform);
  if (entry == platforms->end() || !entry->is_object()) {
    return check_error("the release has no package for " + platform);
  }
  auto url = text_member(*entry, "url");
  auto signature = text_member(*entry, "signature");
  if (!url || url->empty())
    return check_error("the release's package for " + platform + " has no url");
  if (!signature) return check_error("the release's package for " + platform + " has no signature");
  update.url = *url;
  update.signature = *signature;
  return update;
}

Result<std::optional<AvailableUpdate>> read_release(const std::string& body,
                                                    const UpdaterOptions& options) {
  auto document = json::parse(body, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    return check_error("the release document is not a JSON object");
  }
  auto version_text = text_member(document, "version");
  if (!version_text) return check_error("the release document has no version");
  auto offered = parse_release_version(*version_text);
  if (!offered) {
    return check_error("the release version '" + display_name(*version_text) +
                       "' is not a version");
  }
  auto running = parse_release_version(options.current_version);
  if (running && compare_versions(*offered, *running) <= 0) return std::optional<AvailableUpdate>();

  AvailableUpdate update;
  update.version = *version_text;
  update.current_version = options.current_version;
  update.notes = text_member(document, "notes");
  update.pub_date = text_member(document, "pub_date");
  auto complete = read_platform_entry(document, options.target + "-" + options.arch, update);
  if (!complete) return complete.error();
  return std::optional<AvailableUpdate>(*complete);
}

// The swept name of a work folder, and the name it is made under before it is locked.
std::string work_dir_prefix(const fs::path& installed_dir) {
  return "." + installed_dir.filename().string() + ".update-";
}
std::string new_work_dir_prefix(const fs::path& installed_dir) {
  return "." + installed_dir.filename().string() + ".new-update-";
}

constexpr int kWorkDirAttempts = 16;

// A fresh work folder beside the installed one, so every rename stays on one file system. Its
// lock is held for as long as the answered descriptor stays open. The sweep of another process
// takes any folder of the work pattern that nobody holds, so a folder gets that name only once it
// is locked: it is made under the new-folder pattern, locked, and renamed into place. A sweep
// that takes the new folder before the lock only makes this try again. The lock is on the folder
// itself rather than on a mark beside it (as platform/marked_folders.h does for the plug-in):
// every earlier version of this program sweeps this pattern by that lock, and a copy of one still
// running beside this one must leave this one's folder alone.
Result<std::pair<fs::path, UniqueFd>> make_work_dir(const fs::path& installed_dir) {
  const fs::path parent = installed_dir.parent_path();
  const std::string new_prefix = new_work_dir_prefix(installed_dir);
  std::string cause;
  for (int attempt = 0; attempt < kWorkDirAttempts; ++attempt) {
    // Private: nobody else may put anything where the package is checked and unpacked.
    auto made = create_unique_folder(parent, new_prefix, 0700);
    if (!made) {
      cause = made.error().message;
      break;
    }
    UniqueFd lock = lock_own_entry(*made, S_IFDIR);
    if (!lock) {
      cause = system_error_text(errno);
      ::rmdir(made->c_str());  // a sweep holds it or took it already
      continue;
    }
    fs::path work = parent / (work_dir_prefix(installed_dir) +
                              made->filename().string().substr(new_prefix.size()));
    int error_number = rename_no_replace(*made, work);
    if (error_number == 0) return std::pair<fs::path, UniqueFd>(work, std::move(lock));
    cause = system_error_text(error_number);
    ::rmdir(made->c_str());
    if (error_number != EEXIST && error_number != ENOTEMPTY) break;
  }
  return install_error("no work folder could be made beside " + lossy_utf8(installed_dir.string()) +
                       ": " + cause);
}

// The work folders of updates that were killed halfway, each holding a package and perhaps a
// whole unpacked version, and new folders that a kill left before they were locked (always
// empty). Only our own real folders of our patterns that nobody holds are taken, never what a
// link points to.
void remove_stale_work_dirs(const fs::path& installed_dir) {
  std::error_code ec;
  // Without the installed folder, a failed put-back's work folder holds the only old version.
  if (installed_dir.empty() || !fs::is_directory(installed_dir, ec)) return;
  const std::string prefix = work_dir_prefix(installed_dir);
  const std::string new_prefix = new_work_dir_prefix(installed_dir);
  const fs::path parent = installed_dir.parent_path();
  auto names = names_in(parent);
  if (!names) return;
  for (const auto& name : *names) {
    bool work = is_unique_name(name, prefix);
    if (!work && !is_unique_name(name, new_prefix)) continue;
    fs::path folder = parent / name;
    UniqueFd lock = lock_own_entry(folder, S_IFDIR);
    if (!lock) continue;
    if (work) {
      (void)remove_entry(folder);
    } else {
      ::rmdir(folder.c_str());  // nothing is ever put in a new folder
    }
  }
}

}  // namespace

Updater::Updater(HttpSettings http, std::vector<HttpHeader> headers, UpdaterOptions options)
    : http_(std::move(http)), headers_(std::move(headers)), options_(std::move(options)) {
  if (options_.pubkey.empty()) {
    key_problem_ = "no update signing key is built into this program";
    return;
  }
  auto file = decode_base64(options_.pubkey);
  auto key = file ? parse_minisign_public_key(*file) : Result<MinisignKey>(Error{"signature", ""});
  if (!key) {
    key_problem_ = "the built-in update signing key is not a minisign public key";
    return;
  }
  key_ = *key;
}

Result<void> Updater::usable() const {
  if (!key_) return Error{"unavailable", key_problem_};
  if (!options_.location_problem.empty()) return Error{"unavailable", options_.location_problem};
  return success();
}

std::string Updater::release_url() const {
  std::string url = options_.endpoint;
  replace_all(url, "{{target}}", percent_encoded(options_.target));
  replace_all(url, "{{arch}}", percent_encoded(options_.arch));
  replace_all(url, "{{current_version}}", percent_encoded(options_.current_version));
  return url;
}

Result<std::optional<AvailableUpdate>> Updater::check() const {
  // The check runs at every start, so a killed update's leftovers do not wait for the next install.
  if (usable()) remove_stale_work_dirs(options_.installed_dir);
  HttpRequest request;
  request.url = release_url();
  request.headers = headers_;
  request.headers.push_back({"Accept", "application/json"});
  request.total_timeout = http_.function_call_timeout;
  request.same_origin_redirects_only = true;
  auto response = HttpClient(http_).send(request);
  if (!response) {
    return check_error("the release server could not be reached: " + response.error().message);
  }
  if (response->status == 204) return std::optional<AvailableUpdate>();
  if (response->status < 200 || response->status > 299) {
    return check_error("the release server answered with status " +
                       std::to_string(response->status));
  }
  return read_release(response->body, options_);
}

Result<void> Updater::download(const AvailableUpdate& update, const fs::path& to) const {
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!out) return install_error("the package could not be saved: " + system_error_text(errno));
  HttpRequest request;
  request.url = update.url;
  request.headers = headers_;
  request.headers.push_back({"Accept", "application/octet-stream"});
  request.same_origin_redirects_only = true;  // the request carries the key
  request.total_timeout = options_.package_timeout;
  uint64_t received = 0;
  bool too_large = false;
  auto on_head = [&](const HttpResponse& head) {
    if (head.status < 200 || head.status > 299) return false;  // an error page is not read at all
    auto length = announced_length(head);
    too_large = length && *length > options_.max_package_bytes;
    return !too_large;
  };
  auto sink = [&](long, std::string_view chunk) {
    received += chunk.size();
    if (received > options_.max_package_bytes) {
      too_large = true;
      return false;
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    return static_cast<bool>(out);
  };
  auto response = HttpClient(http_).stream(request, on_head, sink);
  if (too_large) {
    return install_error("the package is larger than " +
                         std::to_string(options_.max_package_bytes) + " bytes");
  }
  if (!response) {
    if (response.error().code == http_error::kAborted) {
      return install_error("the package could not be saved: " + system_error_text(errno));
    }
    return install_error("the package could not be downloaded: " + response.error().message);
  }
  if (response->status < 200 || response->status > 299) {
    return install_error("Download request failed with status: " +
                         std::to_string(response->status));
  }
  out.close();
  if (!out) return install_error("the package could not be saved: " + system_error_text(errno));
  return success();
}

Result<void> Updater::install_from(const AvailableUpdate& update, const fs::path& work) const {
  auto signature = decode_base64(update.signature);
  if (!signature) return install_error("the update's signature is not a minisign signature");
  if (auto bound = verify_signed_version(*key_, *signature, update.version); !bound) {
    return install_error(bound.error().message);
  }
  fs::path package = work / "package.tar.gz";
  if (auto fetched = download(update, package); !fetched) return fetched;
  if (auto verified = verify_minisign(*key_, *signature, package); !verified) {
    return install_error(verified.error().message);
  }
  auto unpacked = unpack_package(package, work / "unpacked");
  if (!unpacked) return install_error(unpacked.error().message);
  fs::path relative = options_.program.lexically_relative(options_.installed_dir);
  std::error_code ec;
  if (relative.empty() || !fs::is_regular_file(*unpacked / relative, ec)) {
    return install_error("the package holds no program at " + lossy_utf8(relative.string()));
  }
  auto swapped = swap_folder(options_.installed_dir, *unpacked, work / "previous");
  if (!swapped) return install_error(swapped.error().message);
  return success();
}

Result<void> Updater::download_and_install(const AvailableUpdate& update) const {
  if (auto ready = usable(); !ready) return ready;
  remove_stale_work_dirs(options_.installed_dir);
  auto made = make_work_dir(options_.installed_dir);
  if (!made) return made.error();
  const fs::path& work = made->first;
  auto installed = install_from(update, work);
  std::error_code ec;
  // A failed put-back leaves the old version in the work folder: keep it then.
  if (installed || !fs::exists(work / "previous", ec)) (void)remove_entry(work);
  return installed;
}

Result<void> Updater::restart(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = args;
  if (argv.empty()) argv.push_back(options_.program.string());
  if (options_.restart) return options_.restart(options_.program, argv);
  return exec_program(options_.program, argv);
}

Result<std::shared_ptr<Updater>> make_updater(const HttpSettings& http, UpdaterOptions options) {
  auto headers = key_headers(http);
  for (const auto& header : headers) {
    if (!is_valid_header_value(header.value)) {
      return Error{"startup", "updater header " + header.name};
    }
  }
  return std::make_shared<Updater>(http, std::move(headers), std::move(options));
}

std::string manager_update_endpoint(const std::string& functions_base_url) {
  return functions_base_url +
         "/manager-check-update?platform={{target}}&arch={{arch}}&current_version={{current_"
         "version}}";
}

std::string this_target() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string this_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
  return "unknown";
#endif
}

void locate_this_program(UpdaterOptions& options, const std::string& folder_name) {
  std::error_code ec;
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    options.location_problem = "the running program could not be found: " + ec.message();
    return;
  }
  options.program = program;
  fs::path folder = program.parent_path();
  if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents" &&
      ends_with(folder.parent_path().parent_path().filename().string(), ".app")) {
    options.installed_dir = folder.parent_path().parent_path();
  } else if (folder.filename() == folder_name) {
    options.installed_dir = folder;
  } else {
    // Replacing the folder of a program that shares it with others (such as /usr/bin) would
    // take the others with it.
    options.location_problem =
        "the program is not installed in a folder of its own (" + lossy_utf8(folder.string()) + ")";
  }
}

Result<void> exec_program(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // The new version starts as the user started this one: with what it sets for itself, it would
  // take those for the user's choices and hand them on to what it opens.
  std::vector<std::string> environment = user_environment();
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::fflush(nullptr);  // what this process wrote must not be lost with it
  ::execve(program.c_str(), argv.data(), envp.data());
  return install_error("the new version could not be started: " + system_error_text(errno));
}

}  // namespace quorvel
