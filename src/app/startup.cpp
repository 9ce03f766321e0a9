/*
 * Fills the backend settings from build constants; the user agent is "QuorvelManager/" followed by
 * the app version.
 */
#include "app/startup.h"

#include "app/config.h"
#include "build_settings.h"

namespace quorvel {

HttpSettings built_in_http_settings() {
  HttpSettings http;
  http.functions_base_url = build::kFunctionsBaseUrl;
  http.api_key = build::kBackendApiKey;
  http.user_agent = std::string("QuorvelManager/") + config::kAppVersion;
  return http;
}

}  // namespace quorvel
