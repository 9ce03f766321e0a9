// The runtime folder "{Application Support}/Quorvel/runtime" and the readers that tell which
// runtime and models are installed. Plain file reading, no lock, never fails: any problem reads
// as not installed. The writing side (work names, runtime.json, renames) belongs to the install.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/paths.h"
#include "platform/swap_note.h"

namespace quorvel {

std::optional<std::filesystem::path> runtime_dir(const Paths& paths);

// The note that an install writes in B before it swaps a runtime or a models pack into place, and
// drops once its run is over (platform/swap_note.h): what runtime.json is to say once the swap is
// done, and which place the swap replaces.
inline constexpr const char* kRuntimeSwapNoteName = ".runtime-swap.json";

struct RuntimeSwap {
  enum class Of { Runtime, Models };
  Of of = Of::Runtime;
  nlohmann::json record;        // runtime.json once the swap is done
  std::string version;          // the record's runtime version, a safe label
  std::filesystem::path place;  // {B}/{V}, or {B}/{V}/models for the models
  std::filesystem::path note;   // where the note is
  std::optional<EntryIdentity> replaces;
  // The run's incoming folder (below B), which nothing needs once the swap is settled.
  std::optional<std::filesystem::path> incoming;
};

// {base}/{V} or {base}/{V}/models.
std::filesystem::path runtime_swap_place(const std::filesystem::path& base, RuntimeSwap::Of of,
                                         const std::string& version);
// The note in `base` (B); none when there is none, or what is there is no note of an install.
std::optional<RuntimeSwap> read_runtime_swap(const std::filesystem::path& base);
// What the note says of its place now.
SwapOutcome runtime_swap_outcome(const RuntimeSwap& swap);

// The parsed content of runtime.json as it is on disk, any JSON value; none when it cannot be read
// or parsed. For whoever writes the record or compares it with a note.
std::optional<nlohmann::json> read_runtime_json_file(const Paths& paths);

// The record of what is in place: runtime.json, or, while a note says that its swap is done and
// the record not yet written (a run between the two, one whose record could not be written, a
// start that has not settled it yet), the record that the note holds. Every reader below reads it.
std::optional<nlohmann::json> read_runtime_json(const Paths& paths);

// The member `key` of a record when the record is an object and the member is a text; none
// otherwise.
std::optional<std::string> text_member(const std::optional<nlohmann::json>& record,
                                       const char* key);

// The member `key` of a record (runtime.json, a manifest) when the record is an object and the
// member is a text and a safe label; none otherwise.
std::optional<std::string> label_member(const std::optional<nlohmann::json>& record,
                                        const char* key);

// The version named by runtime.json when it is a safe label and {V}/bin/python3 is a file.
std::optional<std::string> installed_runtime_version(const Paths& paths);
// The models version named by runtime.json, when the runtime counts as installed and
// {V}/models/manifest.json is a file.
std::optional<std::string> installed_models_version(const Paths& paths);

// Whether an offered release must be installed: never without an offer; always when nothing is
// installed; otherwise when the offered text differs byte for byte (no version order).
bool runtime_needs_install(const Paths& paths, const std::optional<std::string>& offered);
bool models_need_install(const Paths& paths, const std::optional<std::string>& offered);

}  // namespace quorvel
