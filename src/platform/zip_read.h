// Reading ZIP archives with libzip: the owners of an open archive and of an open entry, and the
// library's text for an error code. Both the runtime's and the plug-in's unpacking use them.
#pragma once

#include <zip.h>

#include <memory>
#include <string>

namespace quorvel {

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using ZipArchivePtr = std::unique_ptr<zip_t, ZipCloser>;
using ZipEntryPtr = std::unique_ptr<zip_file_t, ZipCloser>;

// libzip's description of one of its error codes.
std::string zip_error_text(int code);

}  // namespace quorvel
