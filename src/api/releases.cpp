/*
 * Builds the bodies of check-update and get-download, sends them through call_function and reads
 * the answers strictly. The member helpers give nothing for an absent key or a member of the wrong
 * type, and parse_part fills such gaps with zero or an empty string. A transfer or service failure
 * is passed on as it came. Beyond that, only parse_download_info can fail, when an answer has
 * neither a download URL nor any part.
 */
#include "api/releases.h"

namespace quorvel {

namespace {

using nlohmann::json;

// Null for a non-object or a missing key; each caller then checks the type it needs.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> text_member(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A non-negative integer written without fraction or exponent.
std::optional<uint64_t> count_member(const json& object, const char* key) {
  const json* value = member(object, key);
  // A negative or fractional value such as -1 or 2.5 counts as absent here, so parse_part would
  // store a size of 0.
  if (!value || !value->is_number_unsigned()) return std::nullopt;
  return value->get<uint64_t>();
}

// Never fails: a malformed element still yields a part, e.g. one with an empty url or index 0.
DownloadPart parse_part(const json& element) {
  DownloadPart part;
  part.index = static_cast<uint32_t>(count_member(element, "index").value_or(0));
  part.name = text_member(element, "name").value_or("");
  part.url = text_member(element, "url").value_or("");
  part.size = count_member(element, "size").value_or(0);
  part.sha256 = text_member(element, "sha256").value_or("");
  return part;
}

}  // namespace

UpdateInfo parse_update_info(const json& answer) {
  UpdateInfo info;
  if (!answer.is_object()) return info;
  const json* available = member(answer, "update_available");
  // Only a boolean true counts; "true" as a string or the number 1 reads as no update.
  info.update_available = available && available->is_boolean() && available->get<bool>();
  info.latest_version = text_member(answer, "latest_version");
  info.release_notes = text_member(answer, "release_notes");
  return info;
}

Result<UpdateInfo> check_update(const HttpSettings& settings, const std::string& product,
                                const std::string& channel, const std::string& current_version) {
  json body = {{"platform", kPlatformMac},
               {"current_version", current_version},
               {"channel", channel},
               {"product", product}};
  auto answer = call_function(settings, "check-update", body);
  if (!answer) return answer.error();
  return parse_update_info(*answer);
}

Result<DownloadInfo> get_download(const HttpSettings& settings, const std::string& product,
                                  const std::optional<std::string>& version) {
  json body = {{"platform", kPlatformMac}, {"product", product}};
  // Omitted rather than sent empty, so the backend answers for its current release.
  if (version) body["version"] = *version;
  auto answer = call_function(settings, "get-download", body);
  if (!answer) return answer.error();
  return parse_download_info(*answer);
}

Result<DownloadInfo> parse_download_info(const json& answer) {
  DownloadInfo info;
  const json* parts = member(answer, "parts");
  // A "parts" member that is not an array is treated like no parts at all.
  if (parts && parts->is_array()) {
    for (const auto& element : *parts) info.parts.push_back(parse_part(element));
  }
  // The URL is required only without parts: an answer with parts but no URL is accepted with
  // download_url empty, while one with neither fails.
  if (auto url = text_member(answer, "download_url")) {
    info.download_url = *url;
  } else if (info.parts.empty()) {
    return api_error("bad_response", "Missing download URL.");
  }
  info.version = text_member(answer, "version").value_or("");
  info.sha256 = text_member(answer, "sha256").value_or("");
  // Kept optional, unlike part sizes, so a missing size stays distinct from 0.
  info.file_size = count_member(answer, "file_size");
  return info;
}

}  // namespace quorvel
