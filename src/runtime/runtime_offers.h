// What the backend offers for the runtime and the AI models: the latest release's version label,
// asked with the installed version (or "0.0.0"). A failed request, a missing version or one that
// is not a safe label all read as no offer.
#pragma once

#include <optional>
#include <string>

#include "platform/services.h"

namespace quorvel {

std::optional<std::string> check_runtime_update(const Services& services);
std::optional<std::string> check_models_update(const Services& services);

// The runtime offer with how the question went: `answered` is false when the backend could not be
// reached or answered with an error, true when it answered, with a release or with none for this
// computer.
struct RuntimeOfferAnswer {
  std::optional<std::string> version;
  bool answered = false;
};
RuntimeOfferAnswer ask_runtime_offer(const Services& services);
RuntimeOfferAnswer ask_models_offer(const Services& services);

}  // namespace quorvel
