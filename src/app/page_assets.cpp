/*
 * Serves the page's files from the compiled-in bundle. A path is looked up exactly, its stored
 * zlib bytes are inflated into a buffer of the recorded size, and the content type comes from the
 * path's ending. Nothing is cached, so each serve inflates again.
 */
#include "app/page_assets.h"

#include <zlib.h>

#include "platform/text.h"

namespace quorvel {

namespace {

// A linear scan with exact, case-sensitive comparison; if two entries share a path, the first one
// wins.
const EmbeddedFile* find_file(const EmbeddedBundle& bundle, std::string_view path) {
  for (const auto& file : bundle.files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

Result<std::string> inflate_file(const EmbeddedFile& file) {
  std::string bytes(file.size, '\0');
  uLongf length = bytes.size();
  int status = uncompress(reinterpret_cast<Bytef*>(bytes.data()), &length, file.deflated.data(),
                          file.deflated.size());
  // A larger output overflows the buffer and uncompress fails, and a shorter one fails the length
  // check, so either way the file is reported damaged.
  if (status != Z_OK || length != file.size) {
    return Error{"local", "the built-in file " + std::string(file.path) + " is damaged"};
  }
  return bytes;
}

}  // namespace

std::string mime_type_for(std::string_view path) {
  struct Kind {
    std::string_view extension;
    const char* mime;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html"},    {".js", "text/javascript"},    {".css", "text/css"},
      {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"},       {".png", "image/png"},
      {".svg", "image/svg+xml"}, {".json", "application/json"},
  };
  for (const auto& kind : kinds) {
    // The first suffix that matches wins, and case counts, so "/app.JS" is served as
    // application/octet-stream.
    if (ends_with(path, kind.extension)) return kind.mime;
  }
  return "application/octet-stream";
}

bool PageAssets::contains(std::string_view path) const {
  return find_file(*bundle_, path) != nullptr;
}

Result<ServedAsset> PageAssets::serve(std::string_view path) const {
  const EmbeddedFile* file = find_file(*bundle_, path);
  if (!file) return Error{"not_found", "no built-in file at " + std::string(path)};
  auto bytes = inflate_file(*file);
  if (!bytes) return bytes.error();
  return ServedAsset{mime_type_for(path), std::move(*bytes)};
}

}  // namespace quorvel
