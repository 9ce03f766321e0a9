// Who the program is. The one version text is used wherever the program states its version.
#pragma once

namespace quorvel::config {

inline constexpr const char* kProductName = "Quorvel Plugin Manager";
inline constexpr const char* kAppVersion = "0.1.24";
inline constexpr const char* kIdentifier = "com.quorvel.pluginmanager";
inline constexpr const char* kPackageName = "quorvel-plugin-manager";
inline constexpr const char* kAuthors = "Quorvel";
inline constexpr const char* kDescription =
    "Companion application that installs and looks after the Quorvel plug-in for DaVinci Resolve";

// The agreement version this program shows and records.
inline constexpr const char* kEulaVersion = "1.0";

}  // namespace quorvel::config
