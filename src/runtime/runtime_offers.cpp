#include "runtime/runtime_offers.h"

#include "api/releases.h"
#include "platform/labels.h"
#include "runtime/runtime_dir.h"

namespace quorvel {

namespace {

// The backend's own way of saying that a product has no published release.
constexpr const char* kReleaseNotFound = "release_not_found";

RuntimeOfferAnswer offered_version(const Services& services, const char* product,
                                   const std::optional<std::string>& installed) {
  auto info = check_update(services.http, product, kStableChannel,
                           installed.value_or(kNotInstalledVersion));
  if (!info) {
    if (info.error().code == kReleaseNotFound) return {};
    return {std::nullopt, info.error()};
  }
  if (!info->latest_version || !is_safe_label(*info->latest_version)) return {};
  return {info->latest_version, std::nullopt};
}

}  // namespace

RuntimeOfferAnswer ask_runtime_offer(Services& services) {
  auto answer =
      offered_version(services, kRuntimeProduct, installed_runtime_version(services.paths));
  if (!answer.failure) {
    services.runtime_release =
        answer.version ? RuntimeReleaseHeard::Published : RuntimeReleaseHeard::NonePublished;
  }
  // With none published there is nothing for a runtime install to do, so a failure it left (the
  // backend out of reach, a download that broke off) no longer stands: the card and the next
  // "Finish setup" answer from what the backend said.
  if (!answer.failure && !answer.version) store_runtime_message(services, std::nullopt);
  return answer;
}

std::optional<std::string> check_runtime_update(Services& services) {
  return ask_runtime_offer(services).version;
}

std::optional<std::string> check_models_update(const Services& services) {
  return offered_version(services, kModelsProduct, installed_models_version(services.paths))
      .version;
}

}  // namespace quorvel
