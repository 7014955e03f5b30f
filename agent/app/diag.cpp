// `jorv-agent diag`: gathers the facts, the configuration with its secrets redacted and the log
// tail into one JSON document.

#include "agent/app/diag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "agent/base/version.h"
#include "agent/process/child.h"
#include "platform/system_facts.h"
#include "shared/wire/utf8.h"
#include "shared/wire/value.h"
#include "shared/wire/writer.h"

namespace jorv {
namespace {

using wire::Member;
using wire::Value;

constexpr std::string_view kServiceInstallPath = "C:\\Program Files\\Jorv\\jorv-agent.exe";
constexpr std::string_view kServiceNote = "service status is only tracked on Windows";
constexpr std::string_view kRedacted = "<redacted>";
constexpr std::string_view kUnknown = "unknown";

// Writes one value and recurses into arrays and objects, two spaces per level. `depth` is the
// level of the value itself: the caller has already written the indentation before it and adds the
// comma and newline after it. At depth 0, members get two spaces and the closing bracket none.
void append_pretty(std::string& out, const Value& v, int depth) {
  const std::string indent(static_cast<std::size_t>(depth + 1) * 2, ' ');
  const std::string closing(static_cast<std::size_t>(depth) * 2, ' ');
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::U64: out += std::to_string(v.as_u64()); break;
    case Value::Kind::I64: out += std::to_string(v.as_i64()); break;
    case Value::Kind::F64: wire::append_f64(out, v.as_f64()); break;
    case Value::Kind::String: wire::append_json_string(out, v.as_string()); break;
    case Value::Kind::Array: {
      const auto& items = v.as_array();
      if (items.empty()) {
        out += "[]";
        break;
      }
      out += "[\n";
      for (std::size_t i = 0; i < items.size(); ++i) {
        out += indent;
        append_pretty(out, items[i], depth + 1);
        out += i + 1 < items.size() ? ",\n" : "\n";
      }
      out += closing;
      out += ']';
      break;
    }
    case Value::Kind::Object: {
      std::vector<const Member*> members;
      for (const Member& m : v.as_object()) members.push_back(&m);
      // Members come out ordered by key, whatever order they were added in, so output for the same
      // facts stays comparable. Sorting pointers avoids copying values, and equal keys keep their
      // original order.
      std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key < b->key; });
      if (members.empty()) {
        out += "{}";
        break;
      }
      out += "{\n";
      for (std::size_t i = 0; i < members.size(); ++i) {
        out += indent;
        wire::append_json_string(out, members[i]->key);
        out += ": ";
        append_pretty(out, members[i]->value, depth + 1);
        out += i + 1 < members.size() ? ",\n" : "\n";
      }
      out += closing;
      out += '}';
      break;
    }
  }
}

Value str(std::string_view s) { return Value::string(std::string(s)); }

}  // namespace

std::vector<std::string> read_log_tail(const std::string& path, std::size_t max_lines, std::size_t max_bytes) {
  // The file sits in the shared temporary folder, where anyone may put a link to a file only root
  // can read: such text must not end up in a document made to be pasted into a support request.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  // O_NOFOLLOW makes the open fail on a link as the last path component, and O_NONBLOCK keeps it
  // from hanging on a FIFO with no writer.
  if (!fd.valid()) return {};
  struct stat st {};
  // Asked of the open descriptor and not of the path, so the file checked is the very file read
  // below, even if the path is replaced in between.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return {};
  if (::geteuid() == 0 && st.st_uid != 0) return {};
  const auto size = static_cast<std::size_t>(st.st_size);
  // A file of 1,500,000 bytes with the default limit of 1,048,576 is read from offset 451,424.
  const std::size_t start = size > max_bytes ? size - max_bytes : 0;
  std::string text;
  text.resize(std::min(size, max_bytes));
  std::size_t got = 0;
  while (got < text.size()) {
    // One read may return less than asked, hence the loop. The target is the size seen earlier:
    // lines appended since are ignored, and if the file has shrunk, the zero return ends the loop
    // and the text is cut to what arrived.
    const ssize_t n = ::pread(fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(start + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  std::string_view view = text;
  if (start > 0) {
    // The cut fell inside a line: drop its rest.
    const auto nl = view.find('\n');
    // With no newline in the window nothing is kept. This has to come before the UTF-8 check,
    // since the cut may also have split a multi-byte character and would then discard the whole
    // tail.
    view = nl == std::string_view::npos ? std::string_view() : view.substr(nl + 1);
  }
  if (!wire::is_valid_utf8(view)) return {};
  std::vector<std::string> lines;
  while (!view.empty()) {
    const auto nl = view.find('\n');
    std::string_view line = view.substr(0, nl);
    // A '\r' is removed only as part of "\r\n"; an unfinished last line keeps its own.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    view = nl == std::string_view::npos ? std::string_view() : view.substr(nl + 1);
  }
  if (lines.size() > max_lines) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(max_lines));
  return lines;
}

DiagInputs current_diag_inputs() {
  DiagInputs in;
  in.host_name = platform::host_name_bytes();
  in.os_version = platform::sysctl_string("kern.osproductversion");
  // getenv() returns null for an unset variable, and a string must not be built from null; the
  // field then stays empty.
  if (const char* user = std::getenv("USER")) in.user = std::string(user);
  return in;
}

std::string render_diag(const DiagInputs& in) {
  Value::Object doc;
  auto add = [&](std::string_view key, Value v) { doc.push_back(Member{std::string(key), std::move(v)}); };

  // Bad bytes are replaced in the host name, whereas an os_version with bad bytes becomes
  // "unknown" as a whole.
  add("hostname", str(in.host_name ? wire::utf8_lossy(*in.host_name) : std::string(kUnknown)));
  auto config = in.load_config(in.config_path);
  if (config) {
    // Members are picked one by one and the token's place is filled with a constant, so the loaded
    // token never enters the document. A field added to the configuration does not appear until it
    // is listed here.
    add("config", Value::object({{"agent_version", str(config->agent_version)},
                                 {"device_id", str(config->device_id)},
                                 {"device_token", str(kRedacted)},
                                 {"server_url", str(config->server_url)}}));
    add("config_present", Value::boolean(true));
  } else {
    add("config", Value::object({{"error", str(config.error().full())}}));
    struct stat st {};
    // Together with the error this separates a file that exists but did not load (true) from one
    // that stat() cannot find or reach (false).
    add("config_present", Value::boolean(::stat(in.config_path.c_str(), &st) == 0));
  }
  add("config_path", str(in.config_path));
  add("agent_version", str(kAgentVersion));
  add("build_id", str(kBuildId));
  // This entry, the service note and the empty process list are constants; nothing is queried for
  // them.
  add("service_install_path", str(kServiceInstallPath));
  add("service", Value::object({{"note", str(kServiceNote)}}));
  add("jorv_agent_pids", Value::array());
  add("os_version", str(in.os_version && wire::is_valid_utf8(*in.os_version) ? *in.os_version : std::string(kUnknown)));
  add("is_elevated", Value::boolean(in.user && *in.user == "root"));
  Value::Array tail;
  // An unreadable or refused log gives no lines, which prints as "[]".
  for (std::string& line : read_log_tail(in.log_tail_path)) tail.push_back(Value::string(std::move(line)));
  add("agent_log_tail", Value::array(std::move(tail)));

  std::string out;
  append_pretty(out, Value::object(std::move(doc)), 0);
  out += '\n';
  return out;
}

Result<Unit> print_diag() {
  const std::string doc = render_diag(current_diag_inputs());
  // fwrite() may only fill the stream's buffer, so an error such as a full disk can first show up
  // in the flush.
  if (std::fwrite(doc.data(), 1, doc.size(), stdout) != doc.size() || std::fflush(stdout) != 0) {
    return fail("writing the diagnostic snapshot to standard output");
  }
  return Unit{};
}

}  // namespace jorv
