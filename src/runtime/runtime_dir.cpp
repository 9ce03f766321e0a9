#include "runtime/runtime_dir.h"

#include "platform/files.h"
#include "platform/labels.h"
#include "platform/text.h"

namespace quorvel {

namespace {

bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);  // follows links
}

bool needs_install(const std::optional<std::string>& offered,
                   const std::optional<std::string>& installed) {
  if (!offered) return false;
  if (!installed) return true;
  return *offered != *installed;
}

}  // namespace

std::optional<std::string> text_member(const std::optional<nlohmann::json>& record,
                                       const char* key) {
  if (!record || !record->is_object()) return std::nullopt;
  auto member = record->find(key);
  if (member == record->end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::optional<std::string> label_member(const std::optional<nlohmann::json>& record,
                                        const char* key) {
  auto label = text_member(record, key);
  if (!label || !is_safe_label(*label)) return std::nullopt;
  return label;
}

std::optional<std::filesystem::path> runtime_dir(const Paths& paths) {
  auto support = paths.app_support();
  if (!support) return std::nullopt;
  return *support / "Quorvel" / "runtime";
}

std::filesystem::path runtime_swap_place(const std::filesystem::path& base, RuntimeSwap::Of of,
                                         const std::string& version) {
  std::filesystem::path runtime = base / version;
  return of == RuntimeSwap::Of::Models ? runtime / "models" : runtime;
}

namespace {

// A path below B as a note holds it: relative, every piece a name.
std::optional<std::filesystem::path> below_base(const std::string& text) {
  std::filesystem::path relative(text);
  if (text.empty() || relative.is_absolute()) return std::nullopt;
  for (const auto& piece : relative) {
    if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
  }
  return relative;
}

}  // namespace

std::optional<RuntimeSwap> read_runtime_swap(const std::filesystem::path& base) {
  std::filesystem::path path = base / kRuntimeSwapNoteName;
  auto note = read_swap_note(path);
  if (!note || !note->record.is_object()) return std::nullopt;
  const nlohmann::json& body = note->record;
  auto of = text_member(body, "swap");
  auto record = body.find("runtime_json");
  if (!of || (*of != "runtime" && *of != "models") || record == body.end()) return std::nullopt;
  auto version = label_member(*record, "version");
  if (!version) return std::nullopt;
  RuntimeSwap swap;
  swap.of = *of == "models" ? RuntimeSwap::Of::Models : RuntimeSwap::Of::Runtime;
  swap.record = *record;
  // The interpreter's path is the one place a record points outside itself, and the plug-in runs
  // what it names: it is always the one in the runtime the record names, whatever the note says.
  swap.record["python"] = lossy_utf8((base / *version / "bin" / "python3").native());
  swap.version = *version;
  swap.place = runtime_swap_place(base, swap.of, *version);
  swap.note = path;
  swap.replaces = note->replaces;
  if (auto incoming = text_member(body, "incoming")) {
    if (auto relative = below_base(*incoming)) swap.incoming = base / *relative;
  }
  return swap;
}

SwapOutcome runtime_swap_outcome(const RuntimeSwap& swap) {
  return swap_outcome(SwapNote{swap.record, swap.replaces}, swap.place);
}

std::optional<nlohmann::json> read_runtime_json(const Paths& paths) {
  auto dir = runtime_dir(paths);
  if (!dir) return std::nullopt;
  // The note's record speaks for the swap it made, until runtime.json says the same: one rule here
  // rather than a guard at every reader.
  auto swap = read_runtime_swap(*dir);
  if (swap && runtime_swap_outcome(*swap) == SwapOutcome::Done) return swap->record;
  return read_runtime_json_file(paths);
}

std::optional<nlohmann::json> read_runtime_json_file(const Paths& paths) {
  auto dir = runtime_dir(paths);
  if (!dir) return std::nullopt;
  auto bytes = read_small_file(*dir / "runtime.json");
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  // The JSON reader would skip a byte-order mark, which is no JSON.
  if (starts_with(*bytes, "\xEF\xBB\xBF")) return std::nullopt;
  auto parsed = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

namespace {

// Both readers judge one reading of runtime.json, so a rename in between cannot mix two records.
std::optional<std::string> runtime_version_in(const std::filesystem::path& dir,
                                              const std::optional<nlohmann::json>& record) {
  auto version = label_member(record, "version");
  if (!version || !is_file(dir / *version / "bin" / "python3")) return std::nullopt;
  return version;
}

}  // namespace

std::optional<std::string> installed_runtime_version(const Paths& paths) {
  auto dir = runtime_dir(paths);
  if (!dir) return std::nullopt;
  return runtime_version_in(*dir, read_runtime_json(paths));
}

std::optional<std::string> installed_models_version(const Paths& paths) {
  auto dir = runtime_dir(paths);
  if (!dir) return std::nullopt;
  auto record = read_runtime_json(paths);
  auto runtime = runtime_version_in(*dir, record);
  if (!runtime) return std::nullopt;
  auto models = label_member(record, "models_version");
  if (!models || !is_file(*dir / *runtime / "models" / "manifest.json")) return std::nullopt;
  return models;
}

bool runtime_needs_install(const Paths& paths, const std::optional<std::string>& offered) {
  return needs_install(offered, offered ? installed_runtime_version(paths) : std::nullopt);
}

bool models_need_install(const Paths& paths, const std::optional<std::string>& offered) {
  return needs_install(offered, offered ? installed_models_version(paths) : std::nullopt);
}

}  // namespace quorvel
