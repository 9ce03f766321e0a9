// What the backend offers for the runtime and the AI models: the latest release's version label,
// asked with the installed version (or "0.0.0"). A failed request, a missing version or one that
// is not a safe label all read as no offer.
#pragma once

#include <optional>
#include <string>

#include "platform/result.h"
#include "platform/services.h"

namespace quorvel {

std::optional<std::string> check_runtime_update(Services& services);
std::optional<std::string> check_models_update(const Services& services);

// The runtime offer with how the question went: `failure` is why the backend gave no answer (it
// could not be reached, or answered with an error); none when it answered, with a release or with
// none for this computer. An answer is noted in `services.runtime_release`; one of none published
// also clears the runtime-message slot.
struct RuntimeOfferAnswer {
  std::optional<std::string> version;
  std::optional<Error> failure;
};
RuntimeOfferAnswer ask_runtime_offer(Services& services);

}  // namespace quorvel
