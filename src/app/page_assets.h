// The built-in page's files and the window icon, compiled into the program by the build
// (tools/embed_assets). The window serves the files from here; nothing is read from disk.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quorvel {

// One page file as the build stored it: zlib-compressed, with its size when served.
struct EmbeddedFile {
  std::string_view path;  // "/index.html"
  std::span<const unsigned char> deflated;
  std::size_t size;
};

struct EmbeddedBundle {
  std::span<const EmbeddedFile> files;
  std::span<const unsigned char> window_icon_rgba;  // row by row, 4 bytes a pixel
  int window_icon_width;
  int window_icon_height;
};

// Defined by the source file that the build generates; the program and its test build each link
// their own.
const EmbeddedBundle& embedded_bundle();

struct ServedAsset {
  std::string mime_type;
  std::string bytes;
};

// The content type the window sends for a path, chosen by its extension.
std::string mime_type_for(std::string_view path);

class PageAssets {
 public:
  explicit PageAssets(const EmbeddedBundle& bundle) : bundle_(&bundle) {}

  // The file under exactly this path, decompressed; error "not_found" for any other path.
  Result<ServedAsset> serve(std::string_view path) const;
  bool contains(std::string_view path) const;

 private:
  const EmbeddedBundle* bundle_;
};

}  // namespace quorvel
