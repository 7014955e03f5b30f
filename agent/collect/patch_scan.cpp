// The patch scan: parsers of `softwareupdate --list` and `brew outdated --json=v2`, and the scan
// task.

#include "agent/collect/patch_scan.h"

#include <exception>
#include <optional>
#include <utility>

#include "agent/base/text.h"
#include "agent/collect/homebrew.h"
#include "agent/collect/inventory.h"
#include "agent/process/command_runner.h"
#include "shared/wire/parser.h"
#include "shared/wire/utf8.h"

namespace jorv::patch_scan {

namespace {

// Runs two command-line tools in turn, turns what they print into PendingPatch records, and wraps
// the records or an error text in a snapshot sent as one message. The task at the end calls the
// collector, which fills the header values and calls scan_macos_patches. That hands each command's
// output and its parser to run_source, and both sources append to one patch list and one error
// list. The parsers depend on their input text alone. A failed source loses its own patches, while
// the scan as a whole fails when there is an error and no patch.
constexpr std::string_view kMacosCategory = "macOS Update";
constexpr std::string_view kFormulaCategory = "Homebrew Formula";
constexpr std::string_view kCaskCategory = "Homebrew Cask";
constexpr std::string_view kHomebrewAppKeyPrefix = "homebrew.";
constexpr std::string_view kNativeSource = "native";
constexpr std::string_view kRestartAction = "Action: restart";
constexpr std::string_view kLabelPrefix = "Label:";

// The system's own text of a start failure, without the runner's "spawning {program}: " context.
std::string spawn_cause_text(std::string_view program, const Error& e) {
  const auto& chain = e.chain();
  // Entry 0 of a longer chain is the runner's context, so it is skipped: a chain of A, B, C gives
  // "B: C".
  if (chain.size() > 1) {
    std::string out;
    for (std::size_t i = 1; i < chain.size(); ++i) {
      if (i > 1) out += ": ";
      out += chain[i];
    }
    return out;
  }
  // With a single entry the context may be part of the text itself, so it is cut off by prefix. A
  // text without that prefix is returned unchanged.
  const std::string prefix = "spawning " + std::string(program) + ": ";
  std::string text = e.full();
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

// substr clamps the length, so a string shorter than the prefix compares unequal instead of
// reading past its end.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Holds what both sources have in common. The size stays unset because neither parser reads one.
PendingPatch base_patch() {
  PendingPatch p;
  p.severity = PatchSeverity::Unspecified;
  p.status = PatchStatus::Missing;
  p.size_bytes = std::nullopt;
  p.source = std::string(kNativeSource);
  return p;
}

// The label becomes patch_id because an install is asked for by label, while the title is for
// display. A missing version stays nullopt.
PendingPatch macos_patch(std::string label, std::string title, std::optional<std::string> version, bool restart) {
  PendingPatch p = base_patch();
  p.patch_id = std::move(label);
  p.title = std::move(title);
  p.categories = {std::string(kMacosCategory)};
  p.reboot_required = restart;
  p.patch_type = PatchType::Os;
  p.app_available_version = std::move(version);
  p.uninstall_supported = false;
  return p;
}

PendingPatch homebrew_patch(const std::string& name, std::string_view category, std::optional<std::string> current,
                            std::optional<std::string> available) {
  PendingPatch p = base_patch();
  // For the name "wget" the key is "homebrew.wget", and patch_id is that key behind the
  // third-party prefix.
  const std::string app_key = std::string(kHomebrewAppKeyPrefix) + name;
  p.patch_id = std::string(kThirdPartyPatchPrefix) + app_key;
  p.title = name;
  p.categories = {std::string(category)};
  p.reboot_required = false;
  p.patch_type = PatchType::ThirdParty;
  p.app_name = name;
  p.app_publisher = std::string(inventory::kHomebrewPublisher);
  p.app_current_version = std::move(current);
  p.app_available_version = std::move(available);
  p.app_key = app_key;
  p.uninstall_supported = true;
  return p;
}

// Callers check is_object() first. The first match wins when a key is repeated, and the returned
// pointer points into the object, so it must not outlive it.
const wire::Value* member(const wire::Value& object, std::string_view key) {
  for (const auto& m : object.as_object())
    if (m.key == key) return &m.value;
  return nullptr;
}

// A member of another type is treated like a missing one, so odd JSON yields an unset field rather
// than a failed parse.
std::optional<std::string> string_member(const wire::Value& object, std::string_view key) {
  const wire::Value* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// The first element of a non-empty array member, when it is a string.
std::optional<std::string> first_string_of_array(const wire::Value& object, std::string_view key) {
  const wire::Value* v = member(object, key);
  // The order of these tests matters: front() on an empty array is undefined, so the empty check
  // comes before it.
  if (v == nullptr || !v->is_array() || v->as_array().empty() || !v->as_array().front().is_string())
    return std::nullopt;
  return v->as_array().front().as_string();
}

// Missing, wrongly typed and empty all give nullptr, so callers need one test. The array belongs
// to the object passed in.
const wire::Value::Array* nonempty_array_member(const wire::Value& object, std::string_view key) {
  const wire::Value* v = member(object, key);
  if (v == nullptr || !v->is_array() || v->as_array().empty()) return nullptr;
  return &v->as_array();
}

// How much of each of a failed tool's streams its error quotes: enough to say what went wrong. The
// report travels in one message, and a tool that printed without end must not make it huge.
constexpr std::size_t kQuotedOutputLimit = 2048;

// Cutting comes before decoding, so the lossy decode also repairs a character that the cut may
// have split.
std::string quoted_output(std::string_view text) { return wire::utf8_lossy(cut_output(text, kQuotedOutputLimit)); }

// Runs one source and records its patches or its error text.
template <class Parse>
void run_source(std::string_view tool_name, std::string_view program, std::string_view failed_prefix,
                const Result<CommandOutput>& out,
                Parse&& parse, std::vector<PendingPatch>& patches, std::vector<std::string>& errors) {
  // The tool did not start, so there is no exit status or output to look at.
  if (!out) {
    errors.push_back("Failed to launch " + std::string(tool_name) + ": " + spawn_cause_text(program, out.error()));
    return;
  }
  // Output of a failed run is quoted and not parsed, so a partial list is not reported as patches.
  // The error text comes first, then standard output.
  if (!out->status.success()) {
    errors.push_back(std::string(failed_prefix) + quoted_output(out->stderr_text) + "\n" +
                     quoted_output(out->stdout_text));
    return;
  }
  // A successful run whose output the parser cannot use adds neither patches nor an error.
  for (auto& p : parse(out->stdout_text)) patches.push_back(std::move(p));
}

}  // namespace

// Keeps one open entry while walking the lines. "* Label: A-1" followed by "Title: Foo, Version:
// 2.0, Action: restart," gives patch_id "A-1", title "Foo", version "2.0" and a required reboot.
std::vector<PendingPatch> parse_softwareupdate_list(std::string_view softwareupdate_stdout) {
  const std::string text = wire::utf8_lossy(softwareupdate_stdout);
  std::vector<PendingPatch> out;

  std::optional<std::string> label;
  std::optional<std::string> title;
  std::optional<std::string> version;
  bool restart = false;
  // Closes the open entry. An entry lacking a label or title is dropped. The resets are needed
  // even after the moves, since a moved-from optional still counts as set and would leak into the
  // next entry.
  const auto finish = [&] {
    if (label && title) out.push_back(macos_patch(std::move(*label), std::move(*title), std::move(version), restart));
    label.reset();
    title.reset();
    version.reset();
    restart = false;
  };

  for (std::string_view raw : inventory::split_lines(text)) {
    const std::string_view line = text::trim_white_space(raw);
    if (starts_with(line, "*")) {
      // A star line begins a new entry, so the previous one must be stored before its label is
      // overwritten.
      finish();
      std::string_view rest = line;
      while (starts_with(rest, "*")) rest.remove_prefix(1);
      rest = text::trim_white_space(rest);
      // Current releases of the tool name the label ("* Label: X"); the install command takes X.
      if (starts_with(rest, kLabelPrefix)) rest = text::trim_white_space(rest.substr(kLabelPrefix.size()));
      label = std::string(rest);
      continue;
    }
    if (starts_with(line, "Title:")) {
      const std::string_view after = line.substr(6);
      std::optional<std::string_view> first_piece;
      std::size_t start = 0;
      // Running i up to and including size() lets the end of the line close the last piece, which
      // may have no comma after it.
      for (std::size_t i = 0; i <= after.size(); ++i) {
        if (i != after.size() && after[i] != ',') continue;
        const std::string_view piece = text::trim_white_space(after.substr(start, i - start));
        start = i + 1;
        if (!first_piece) first_piece = piece;
        if (starts_with(piece, "Title:")) title = std::string(text::trim_white_space(piece.substr(6)));
        else if (starts_with(piece, "Version:")) version = std::string(text::trim_white_space(piece.substr(8)));
        // Current releases of the tool print the restart action as one of the Title line's
        // pieces; only that exact piece counts, never the same words inside the title itself.
        else if (piece == kRestartAction) restart = true;
      }
      // The line's own "Title:" was cut off above, so the title is normally the first piece. It is
      // used when no title has been set yet.
      if (!title && first_piece && !first_piece->empty()) title = std::string(*first_piece);
      continue;
    }
    // Lines that are neither label nor title lines may carry the action anywhere in their text, so
    // a substring match is enough here.
    if (line.find(kRestartAction) != std::string_view::npos) restart = true;
  }
  // No star line follows the last entry, so it is stored here.
  finish();
  return out;
}

std::vector<PendingPatch> parse_brew_outdated_json(std::string_view brew_stdout) {
  const std::string text = wire::utf8_lossy(brew_stdout);
  const std::string_view trimmed = text::trim_white_space(text);
  // Blank output means nothing is outdated and is not worth a parse attempt.
  if (trimmed.empty()) return {};
  wire::Value root;
  try {
    wire::Parser parser(trimmed);
    root = parser.parse_value();
    // Rejects text after the first JSON value, so output with anything appended counts as invalid
    // as a whole.
    parser.expect_end();
  } catch (const wire::DecodeFailure&) {
    return {};
  }
  if (!root.is_object()) return {};

  std::vector<PendingPatch> out;
  if (const auto* formulae = nonempty_array_member(root, "formulae")) {
    for (const auto& f : *formulae) {
      if (!f.is_object()) continue;
      const auto name = string_member(f, "name");
      if (!name) continue;
      // Homebrew's "current_version" is the version on offer, not the installed one:
      // installed_versions ["1.20"] with current_version "1.21" gives current 1.20 and available
      // 1.21.
      out.push_back(homebrew_patch(*name, kFormulaCategory, first_string_of_array(f, "installed_versions"),
                                   string_member(f, "current_version")));
    }
  }
  if (const auto* casks = nonempty_array_member(root, "casks")) {
    for (const auto& c : *casks) {
      if (!c.is_object()) continue;
      const auto name = string_member(c, "name");
      if (!name) continue;
      // Homebrew has written a cask's installed version both as a string and as a list of one.
      auto installed = string_member(c, "installed_version");
      if (!installed) installed = first_string_of_array(c, "installed_versions");
      out.push_back(homebrew_patch(*name, kCaskCategory, std::move(installed), string_member(c, "current_version")));
    }
  }
  return out;
}

Expected<std::vector<PendingPatch>, PatchScanError> scan_macos_patches() {
  std::vector<PendingPatch> patches;
  std::vector<std::string> errors;

  const std::vector<std::string> list_args{"--list"};
  run_source(kSoftwareUpdateProgram, kSoftwareUpdateProgram, "softwareupdate failed: ",
             run_output(kSoftwareUpdateProgram, list_args),
             parse_softwareupdate_list, patches, errors);

  const std::vector<std::string> outdated_args{"outdated", "--json=v2"};
  const homebrew::Invocation brew = homebrew::brew_invocation(homebrew::current_brew_identity(), outdated_args);
  // The error names the tool by its usual name, but the prefix to strip must match the program
  // really started, which comes from the invocation.
  run_source(homebrew::kBrewProgram, brew.program, "brew outdated failed: ", run_output(brew.program, brew.args),
             parse_brew_outdated_json, patches, errors);

  // If brew fails while two macOS updates were found, the two patches are returned and brew's
  // error is left out. With no patches, the errors are joined by "; ".
  if (!errors.empty() && patches.empty()) {
    PatchScanError e;
    for (std::size_t i = 0; i < errors.size(); ++i) {
      if (i) e.message += "; ";
      e.message += errors[i];
    }
    return unexpected(std::move(e));
  }
  return patches;
}

PatchScanSnapshot collect_patch_scan() {
  const inventory::HeaderValues h = inventory::read_header_values();
  PatchScanSnapshot s;
  s.hostname = h.hostname;
  s.os = OsFamily::Macos;
  s.os_version = h.os_version;
  s.agent_version = h.agent_version;
  try {
    auto result = scan_macos_patches();
    if (result) s.patches = std::move(*result);
    else s.error = std::move(result).error();
  } catch (...) {
    // Clearing keeps the rule that a snapshot with an error carries no patches.
    s.patches.clear();
    s.error = PatchScanError{std::string(kPanicMessage), std::nullopt, std::nullopt};
  }
  // Taken after the tools have finished, so the time marks the end of the scan and not its start.
  s.captured_at = wire::Timestamp::now();
  return s;
}

void patch_scan_task(std::string device_id, const SendMessage& send, const std::function<PatchScanSnapshot()>& collect) {
  PatchScanSnapshot scan = collect ? collect() : collect_patch_scan();
  // The envelope is made once the scan is done, so a slow scan does not age it.
  agent_msg::PatchScan msg{std::move(device_id), std::move(scan), Envelope::now()};
  (void)send(AgentMessage(std::move(msg)));
}

}  // namespace jorv::patch_scan
