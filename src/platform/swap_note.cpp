/*
 * Writes, reads and removes swap notes as JSON holding a schema number, the device and inode of
 * what stood at the place, and the caller's record. swap_outcome compares that identity with what
 * lstat finds at the place now. A note whose shape differs in any way reads as none rather than
 * failing.
 */
#include "platform/swap_note.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace quorvel {

namespace {

using nlohmann::json;

constexpr int kNoteSchema = 1;

json identity_json(const std::optional<EntryIdentity>& identity) {
  if (!identity) return nullptr;
  return {{"device", identity->device}, {"inode", identity->inode}};
}

// A member that is absent or of another type reads as a note that is not ours.
std::optional<std::optional<EntryIdentity>> parse_identity(const json& value) {
  // A null "replaces" means nothing stood at the place: the outer optional then holds an empty
  // identity, which differs from the outer none that marks a malformed member.
  if (value.is_null()) return std::optional<EntryIdentity>();
  if (!value.is_object()) return std::nullopt;
  auto device = value.find("device");
  auto inode = value.find("inode");
  if (device == value.end() || inode == value.end() || !device->is_number_unsigned() ||
      !inode->is_number_unsigned()) {
    return std::nullopt;
  }
  return std::optional<EntryIdentity>(EntryIdentity{device->get<uint64_t>(), inode->get<uint64_t>()});
}

}  // namespace

std::optional<EntryIdentity> entry_identity(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return EntryIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

Result<void> write_swap_note(const std::filesystem::path& note,
                             const std::filesystem::path& place, json record) {
  json body = {{"schema", kNoteSchema},
               {"replaces", identity_json(entry_identity(place))},
               {"record", std::move(record)}};
  // The replace handler keeps invalid UTF-8 in the record from throwing during dump. The indent of
  // 2, with members in name order, gives the text that kSwapNoteStart matches.
  return write_file_atomic(note, body.dump(2, ' ', false, json::error_handler_t::replace));
}

std::optional<SwapNote> read_swap_note(const std::filesystem::path& note) {
  auto bytes = read_small_file(note);
  if (!bytes) return std::nullopt;
  auto body = json::parse(*bytes, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  auto schema = body.find("schema");
  auto replaces = body.find("replaces");
  auto record = body.find("record");
  if (schema == body.end() || *schema != kNoteSchema || replaces == body.end() ||
      record == body.end()) {
    return std::nullopt;
  }
  auto identity = parse_identity(*replaces);
  if (!identity) return std::nullopt;
  return SwapNote{*record, *identity};
}

Result<void> remove_swap_note(const std::filesystem::path& note) {
  if (::unlink(note.c_str()) != 0 && errno != ENOENT) {
    return Error{"io", system_error_text(errno)};
  }
  sync_folder(note.has_parent_path() ? note.parent_path() : std::filesystem::path("."));
  return success();
}

SwapOutcome swap_outcome(const SwapNote& note, const std::filesystem::path& place) {
  auto now = entry_identity(place);
  // This comparison runs before the empty check, so a note that replaced nothing and still finds
  // nothing reads NotDone rather than Unsettled.
  if (now == note.replaces) return SwapOutcome::NotDone;
  if (!now) return SwapOutcome::Unsettled;
  return SwapOutcome::Done;
}

}  // namespace quorvel
