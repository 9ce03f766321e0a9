// The runtime folder "{Application Support}/Quorvel/runtime" and the readers that tell which
// runtime and models are installed. Plain file reading, no lock, never fails: any problem reads
// as not installed. The writing side (work names, runtime.json, renames) belongs to the install.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/paths.h"

namespace quorvel {

std::optional<std::filesystem::path> runtime_dir(const Paths& paths);

// The parsed content of runtime.json, any JSON value; none when it cannot be read or parsed.
std::optional<nlohmann::json> read_runtime_json(const Paths& paths);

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
