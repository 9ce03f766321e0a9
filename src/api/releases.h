// The two release questions asked of the backend: is there a newer release of a product
// (check-update), and where and in how many parts can a release be downloaded (get-download).
// The backend alone decides what is newer; the download plan is checked by the downloader.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"

namespace quorvel {

inline constexpr const char* kPlatformMac = "mac";
inline constexpr const char* kStableChannel = "stable";
inline constexpr const char* kNotInstalledVersion = "0.0.0";
inline constexpr const char* kPluginProduct = "quorvel";
inline constexpr const char* kProProduct = "quorvel-pro";
inline constexpr const char* kRuntimeProduct = "quorvel-runtime-intel";
inline constexpr const char* kModelsProduct = "quorvel-ai-models-intel";

struct UpdateInfo {
  bool update_available = false;
  std::optional<std::string> latest_version;
  std::optional<std::string> release_notes;
  bool operator==(const UpdateInfo&) const = default;
};

struct DownloadPart {
  uint32_t index = 0;
  std::string name;
  std::string url;
  uint64_t size = 0;
  std::string sha256;
  bool operator==(const DownloadPart&) const = default;
};

struct DownloadInfo {
  std::string download_url;  // empty when the package comes in parts only
  std::string version;
  std::string sha256;
  std::optional<uint64_t> file_size;
  std::vector<DownloadPart> parts;
  bool operator==(const DownloadInfo&) const = default;
};

Result<UpdateInfo> check_update(const HttpSettings& settings, const std::string& product,
                                const std::string& channel, const std::string& current_version);

// Without a version the backend answers for its current release.
Result<DownloadInfo> get_download(const HttpSettings& settings, const std::string& product,
                                  const std::optional<std::string>& version = std::nullopt);

// The answer of check-update read strictly: members of another type count as absent.
UpdateInfo parse_update_info(const nlohmann::json& answer);
Result<DownloadInfo> parse_download_info(const nlohmann::json& answer);

}  // namespace quorvel
