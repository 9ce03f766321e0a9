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

// The one window.
inline constexpr const char* kWindowLabel = "main";
inline constexpr const char* kWindowTitle = kProductName;
inline constexpr int kWindowWidth = 920;
inline constexpr int kWindowHeight = 780;
inline constexpr int kWindowMinWidth = 820;
inline constexpr int kWindowMinHeight = 700;

// The built-in page is served on a scheme of its own, so nothing from the web shares its origin.
// (The program's own "quorvel://" addresses arrive as launch arguments and are a different thing.)
inline constexpr const char* kPageScheme = "quorvel-app";
inline constexpr const char* kPageOrigin = "quorvel-app://localhost";
inline constexpr const char* kPageEntry = "/index.html";

// The global object through which the page reaches the native side; app.js and the development
// server's injected script use the same name.
inline constexpr const char* kBridgeObjectName = "quorvelBridge";

// The icon set, in this order; the window's own icon is the first one, built in as raw pixels.
inline constexpr const char* kIconFiles[] = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
    "icons/icon.icns", "icons/icon.ico",    "icons/icon.png",
};
inline constexpr int kWindowIconSize = 32;

}  // namespace quorvel::config
