// A swap replaces what stands at a place (an installed bundle, a runtime, a models pack) and is
// recorded in another file (state.json, runtime.json); no single step does both. So before the
// swap its installer writes a note of what goes in and of what it replaces, flushed to disk, and
// drops the note once the record names what went in. Whoever finds a note (the next start, a
// reader of the record) tells from what stands at the place now whether the swap happened, and so
// what the record must say, whenever a kill or a power loss cut the install short.
//
// What stands at a place is known by its device and inode, which a rename keeps: the new copy is
// made beside the old one, so the two never share an inode.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "platform/result.h"

namespace quorvel {

struct EntryIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const EntryIdentity&) const = default;
};

// What stands at `path` itself (a link is its own entry, not what it leads to); none when nothing.
std::optional<EntryIdentity> entry_identity(const std::filesystem::path& path);

struct SwapNote {
  nlohmann::json record;                  // the record once the swap is done, in the caller's form
  std::optional<EntryIdentity> replaces;  // what stood at the place when the note was written
};

// Writes the note at `note` (whole or not at all, flushed to disk) of a swap of `place` about to
// happen, replacing any older note there. The swap must not begin unless this succeeded: a swap
// that nobody noted is one that a kill could leave unrecorded.
Result<void> write_swap_note(const std::filesystem::path& note,
                             const std::filesystem::path& place, nlohmann::json record);

// How the text of every note begins (its members are written sorted by name): by this a sweep
// knows a note that a kill left half-written at the temporary name of write_file_atomic.
inline constexpr std::string_view kSwapNoteStart = "{\n  \"record\": ";

// The note at `note`; none when there is none, or what is there is not a note this program wrote.
std::optional<SwapNote> read_swap_note(const std::filesystem::path& note);

// Removes the note, flushed to disk; nothing there is fine. For once the record names what went
// in, or once the swap is known never to have happened.
Result<void> remove_swap_note(const std::filesystem::path& note);

enum class SwapOutcome {
  NotDone,    // the place holds what the note replaces (or, as then, nothing): the record stands
  Done,       // something else stands there: the record is the note's
  Unsettled,  // the place is empty where the note replaced something: a swap cut between its two
              // moves, whose old copy a sweep puts back; nothing can be said until it has
};

// What the note says of the place as it is now.
SwapOutcome swap_outcome(const SwapNote& note, const std::filesystem::path& place);

}  // namespace quorvel
