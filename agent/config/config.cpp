// `agent.toml`: the TOML form, loading with its validation, and the secure save with the token kept
// in the keychain.

#include "agent/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <span>
#include <sstream>
#include <vector>

#include <toml++/toml.h>

#include "agent/base/io.h"
#include "agent/base/random.h"
#include "agent/config/protected_token.h"
#include "platform/storage.h"
#include "shared/wire/decode_error.h"
#include "shared/wire/utf8.h"

namespace jorv {

namespace {

// ---------------------------------------------------------------------------------------------
// Decoding: our own layer over the parsed document, giving the configuration's error texts.

struct DecodeFault {
  // The bare reason. fault_text adds the key and the position later, so the text here should hold
  // neither.
  std::string message;
  std::string path;  // dotted key path where it arose; empty at the root
  toml::source_position position{};
};

// Leaves the nested readers by exception, which decode_table turns into a Result. A null node
// gives a fault without a position. Being noreturn, it lets the readers end in a call to it
// without a return value.
[[noreturn]] void fault(std::string message, const std::string& path, const toml::node* at) {
  throw DecodeFault{std::move(message), path, at ? at->source().begin : toml::source_position{}};
}

// "linux" and "shm_capture" give "linux.shm_capture"; at the root, where the parent is empty, the
// key stands alone.
std::string join_path(const std::string& parent, std::string_view key) {
  return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

// Gives an empty string for a node that is none of the three date and time kinds, so callers test
// the kind first or rule out the others.
std::string date_time_text(const toml::node& n) {
  std::ostringstream os;
  if (auto* dt = n.as_date_time()) os << dt->get();
  else if (auto* d = n.as_date()) os << d->get();
  else if (auto* t = n.as_time()) os << t->get();
  return os.str();
}

bool is_date_time(const toml::node& n) { return n.is_date_time() || n.is_date() || n.is_time(); }

// Names a value of the wrong type in error texts. The order matters at the end: what is left after
// the other kinds is taken to be a date or time.
std::string describe(const toml::node& n) {
  if (auto* s = n.as_string()) return wire::describe_string(s->get());
  if (auto* i = n.as_integer()) return wire::describe_integer(static_cast<int64_t>(i->get()));
  if (auto* f = n.as_floating_point()) return wire::describe_float(f->get());
  if (auto* b = n.as_boolean()) return b->get() ? "boolean `true`" : "boolean `false`";
  if (n.is_array()) return "sequence";
  if (n.is_table()) return "map";
  return "datetime `" + date_time_text(n) + "`";
}

std::string read_string(const toml::node& n, const std::string& path) {
  if (auto* s = n.as_string()) return s->get();
  // TOML has date and time literals, so an unquoted value such as 07:30:00 is not a string node.
  // It is accepted and read as the text "07:30:00".
  if (is_date_time(n)) return date_time_text(n);
  fault(wire::err::invalid_type(describe(n), "a string"), path, &n);
}

bool read_bool(const toml::node& n, const std::string& path) {
  if (auto* b = n.as_boolean()) return b->get();
  fault(wire::err::invalid_type(describe(n), "a boolean"), path, &n);
}

// Accepts a name, or a table with that name as its one key and an empty value: "persistent" and {
// persistent = {} } mean the same. The position of the name in the array becomes the enumerator's
// value.
template <class E, std::size_t N>
E read_enum(const toml::node& n, const std::string& path, const std::array<std::string_view, N>& names) {
  auto by_name = [&](std::string_view name, const toml::node* at) {
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == name) return static_cast<E>(i);
    fault("unknown variant `" + std::string(name) + "`, expected " + wire::err::expected_names(names), path, at);
  };
  if (auto* s = n.as_string()) return by_name(s->get(), &n);
  if (auto* t = n.as_table()) {
    // Exactly one key is needed, since the key is the choice. None and several are told apart in
    // the message.
    if (t->empty()) fault("wanted exactly 1 element, found 0 elements", path, &n);
    if (t->size() > 1) fault("wanted exactly 1 element, more than 1 element", path, &n);
    // The iterator owns the pair it hands out, so it must outlive the references taken from it.
    const auto entry = t->begin();
    const toml::key& key = entry->first;
    const toml::node& value = entry->second;
    // The name is checked before the value, so an unknown name is reported even when its value is
    // wrong too.
    const E e = by_name(key.str(), &value);
    // The choices carry no data, so a table or array given as the value must be empty, and any
    // other kind of value is refused.
    if (auto* inner = value.as_table()) {
      if (!inner->empty()) fault("expected empty table", path, &value);
    } else if (auto* arr = value.as_array()) {
      if (!arr->empty()) fault("expected empty array", path, &value);
    } else {
      fault(wire::err::invalid_type(describe(value), "unit"), path, &value);
    }
    return e;
  }
  fault(wire::err::invalid_type("unit variant", "string only"), path, &n);
}

// One field of a record: its key, whether it must be present, and how its value is read.
struct FieldReader {
  std::string_view key;
  bool required;
  // Gets the value and its full dotted path, and stores what it reads through references its
  // lambda captured, so it must not outlive the record being filled.
  std::function<void(const toml::node&, const std::string& path)> read;
};

// A record from a table (keys in the table's order, unknown keys ignored, then the missing
// required fields in declaration order) or from an array of its values in declaration order.
void read_record(const toml::node& n, std::string_view record, const std::string& path,
                 std::span<const FieldReader> fields) {
  const std::string expecting = "struct " + std::string(record);
  if (auto* t = n.as_table()) {
    // Marks which fields the table held, so that missing ones can be looked for after all present
    // values have been read. A bad value is therefore reported before a missing field.
    std::vector<bool> seen(fields.size());
    for (const auto& [key, value] : *t) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != key.str()) continue;
        seen[i] = true;
        fields[i].read(value, join_path(path, fields[i].key));
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && fields[i].required) fault(wire::err::missing_field(fields[i].key), path, path.empty() ? nullptr : &n);
    return;
  }
  if (auto* a = n.as_array()) {
    // In the array form the position picks the field, so reordering the declarations changes the
    // meaning: shm_capture = [true] sets its first field, enabled. Optional fields at the end may
    // be left out.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < a->size()) fields[i].read((*a)[i], join_path(path, fields[i].key));
      else if (fields[i].required)
        fault(wire::err::invalid_length(i, wire::err::struct_with_elements(expecting, fields.size())), path, &n);
    }
    // Surplus elements are an error here, although unknown keys in a table are ignored, because an
    // extra position cannot be matched to any field.
    if (a->size() > fields.size()) fault(wire::err::invalid_length(a->size(), "fewer elements in array"), path, &n);
    return;
  }
  fault(wire::err::invalid_type(describe(n), expecting), path, &n);
}

// Both name lists must follow the order of their enumerators, since read_enum casts an index to
// the enum and the encoder casts the enum back to an index.
constexpr std::array<std::string_view, 2> kSupportModeNames = {"persistent", "ad_hoc"};
constexpr std::array<std::string_view, 2> kRemoteInputPolicyNames = {"auto", "portal-only"};

LinuxConfig read_linux(const toml::node& n, const std::string& path) {
  LinuxConfig c;
  // The inner field lists stand outside the outer list because its lambdas refer to them while
  // read_record runs. Here enabled is required: a shm_capture table without it is a fault, while
  // leaving out shm_capture keeps the default.
  const FieldReader shm[] = {{"enabled", true, [&](auto& v, auto& p) { c.shm_capture.enabled = read_bool(v, p); }}};
  const FieldReader xtest[] = {{"enabled", true, [&](auto& v, auto& p) { c.xtest_input.enabled = read_bool(v, p); }}};
  const FieldReader remote[] = {{"policy", false, [&](auto& v, auto& p) {
                                   c.remote_input.policy = read_enum<RemoteInputPolicy>(v, p, kRemoteInputPolicyNames);
                                 }}};
  const FieldReader fields[] = {
      {"display_backend", false, [&](auto& v, auto& p) { c.display_backend = read_string(v, p); }},
      {"shm_capture", false, [&](auto& v, auto& p) { read_record(v, "ShmCaptureConfig", p, shm); }},
      {"xtest_input", false, [&](auto& v, auto& p) { read_record(v, "XTestInputConfig", p, xtest); }},
      {"remote_input", false, [&](auto& v, auto& p) { read_record(v, "RemoteInputConfig", p, remote); }},
  };
  read_record(n, "LinuxConfig", path, fields);
  return c;
}

// `token`, when given, stands for a `device_token` that the document itself does not hold.
AgentConfig read_agent_config(const toml::node& root, std::optional<SecretString> token) {
  AgentConfig c;
  // Noted before the token is moved from, and used twice: it makes device_token optional, and it
  // makes the given token replace whatever was read.
  const bool token_given = token.has_value();
  const FieldReader fields[] = {
      {"server_url", true, [&](auto& v, auto& p) { c.server_url = read_string(v, p); }},
      {"device_id", true, [&](auto& v, auto& p) { c.device_id = read_string(v, p); }},
      {"device_token", !token_given,
       [&](auto& v, auto& p) {
         std::string text = read_string(v, p);
         // The secret gets a copy, so the plain local text still holds its bytes and can be wiped
         // on the next line. Moving it would leave nothing certain to wipe.
         c.device_token = SecretString(std::string(text));
         secure_wipe(text.data(), text.size());
       }},
      {"agent_version", true, [&](auto& v, auto& p) { c.agent_version = read_string(v, p); }},
      {"linux", false, [&](auto& v, auto& p) { c.linux = read_linux(v, p); }},
      {"log_filter", false, [&](auto& v, auto& p) { c.log_filter = read_string(v, p); }},
      {"support_mode", false, [&](auto& v, auto& p) { c.support_mode = read_enum<SupportMode>(v, p, kSupportModeNames); }},
  };
  read_record(root, "AgentConfig", "", fields);
  if (token_given) c.device_token = std::move(*token);
  return c;
}

std::string fault_text(const DecodeFault& f) {
  std::string out = f.message;
  if (!f.path.empty()) out += " for key `" + f.path + "`";
  if (f.position.line > 0) out += fmt::format(" at line {} column {}", f.position.line, f.position.column);
  return out;
}

// The boundary where DecodeFault ends; callers see a Result and need no try block for it.
Result<AgentConfig> decode_table(const toml::table& root, std::optional<SecretString> token) {
  try {
    return read_agent_config(root, std::move(token));
  } catch (const DecodeFault& f) {
    return fail(Error(fault_text(f)));
  }
}

Result<toml::table> parse_document(std::string_view text) {
  try {
    // The name given here is a label for the library's source information; no file is opened.
    return toml::parse(text, std::string_view("agent.toml"));
  } catch (const toml::parse_error& e) {
    return fail(Error::format("{} at line {} column {}", e.description(), e.source().begin.line, e.source().begin.column)
                    .context("parsing agent config"));
  }
}

// Overwrites the text inside the parsed tree. Does nothing when the key is missing or its value is
// not a string.
void wipe_string_node(toml::table& root, std::string_view key) {
  if (auto* s = root.get_as<std::string>(key)) secure_wipe(s->get().data(), s->get().size());
}

// ---------------------------------------------------------------------------------------------
// Files

constexpr mode_t kConfigDirMode = 0700;
// Used when the temporary file is created and again whenever a configuration file is checked, so
// the two cannot drift apart.
constexpr mode_t kConfigFileMode = 0600;
// A directory with this name is treated as the agent's own and has its mode corrected; any other
// directory is checked but left as it is.
constexpr std::string_view kDedicatedDirName = "jorv";

Error system_error(int err) { return Error(os_error_text(err)); }

// A C string ends at the first NUL, so a path holding one would silently name another file. It is
// refused instead.
Result<std::string> c_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail("file name contained an unexpected NUL byte");
  return std::string(path);
}

// Adds O_CLOEXEC to every open so that descriptors do not leak into started programs, and retries
// when a signal interrupts the call. The mode matters only with O_CREAT.
Result<Fd> open_path(std::string_view path, int flags, mode_t mode = 0) {
  auto p = c_path(path);
  if (!p) return fail(std::move(p).error());
  for (;;) {
    const int fd = ::open(p->c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return fail(system_error(errno));
  }
}

Result<Unit> retry_fchmod(int fd, mode_t mode) {
  while (::fchmod(fd, mode) != 0) {
    if (errno != EINTR) return fail(system_error(errno));
  }
  return Unit{};
}

Result<struct stat> fstat_fd(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(system_error(errno));
  return st;
}

bool running_as_root() { return ::geteuid() == 0; }

// Keeps a lone slash, so that the root stays a path: "a//" becomes "a", and "//" becomes "/".
std::string_view strip_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The last component when it is a name (not ".", "..", or the root).
std::optional<std::string_view> last_name(std::string_view path) {
  // "/etc/jorv/" gives "jorv" and "/etc/.." gives nothing, because the latter does not say what
  // the directory is called.
  path = strip_trailing_slashes(path);
  if (path.empty() || path == "/") return std::nullopt;
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// Folds A to Z and leaves other bytes alone, independent of the locale. On a volume that ignores
// case, "Jorv" and "jorv" are the same directory.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Judges by the last component of the text alone. A path of "." is not dedicated, even when the
// current directory happens to have that name.
bool is_dedicated_dir(std::string_view dir) {
  const auto name = last_name(dir);
  return name && ascii_iequals(*name, kDedicatedDirName);
}

// Opens the configuration file for reading and writing without following a final link and
// without blocking, and refuses anything but a regular file before touching it.
Result<Fd> open_config_file(std::string_view path) {
  auto fd = open_path(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return fail(std::move(fd).error().context(fmt::format("opening agent config at {}", path)));
  auto st = fstat_fd(fd->get());
  if (!st) return fail(std::move(st).error().context(fmt::format("opening agent config at {}", path)));
  // Checked on the open descriptor, so the answer concerns the very file that is used afterwards,
  // whatever happens to the path.
  if (!S_ISREG(st->st_mode))
    return fail(Error("agent config is not a regular file").context(fmt::format("opening agent config at {}", path)));
  // Non-blocking mode was wanted just for the open, which could otherwise hang on a pipe. It is
  // switched off again for the reads that follow.
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
  return std::move(*fd);
}

Result<Unit> create_dir_all(const std::string& dir) {
  auto p = c_path(dir);
  if (!p) return fail(std::move(p).error());
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Unit{};
  // Creates one level at a time: for "/a/b" it makes "/a" at i = 2 and "/a/b" at i = 4. Starting
  // at 1 skips the leading slash. EEXIST is accepted, so another process may create a level at the
  // same moment.
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    const std::string prefix = dir.substr(0, i);
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return fail(system_error(errno));
  }
  // EEXIST is also reported when a plain file has the name, so the result is examined once more.
  if (::stat(dir.c_str(), &st) != 0) return fail(system_error(errno));
  if (!S_ISDIR(st.st_mode)) return fail(system_error(ENOTDIR));
  return Unit{};
}

std::mutex g_nonce_mutex;
// Replaces the random nonce when set; guarded by g_nonce_mutex. It is called with that mutex held,
// so it must not call set_config_temp_nonce_source.
std::function<uint64_t()> g_nonce_source;

uint64_t temp_nonce() {
  {
    std::lock_guard lock(g_nonce_mutex);
    if (g_nonce_source) return g_nonce_source();
  }
  uint64_t n = 0;
  os_random_fill(std::span(reinterpret_cast<uint8_t*>(&n), sizeof n));
  return n;
}

// Puts the temporary file beside the destination, because rename is atomic only within one file
// system. "/etc/jorv/agent.toml" with nonce 0x2a gives
// "/etc/jorv/.agent.toml.000000000000002a.tmp".
std::string temp_path_for(std::string_view path) {
  const auto name = last_name(path);
  const std::string file = name ? wire::utf8_lossy(*name) : std::string("agent.toml");
  const std::string dir = config_parent_dir(path).value_or(".");
  const std::string base = fmt::format(".{}.{:016x}.tmp", file, temp_nonce());
  // The root already ends in a slash, so it gets no second one.
  return dir == "/" ? "/" + base : dir + "/" + base;
}

// Also false when the path cannot be examined, for instance when it holds a NUL byte.
bool path_exists(std::string_view path) {
  auto p = c_path(path);
  struct stat st{};
  return p && ::stat(p->c_str(), &st) == 0;
}

// The file half of a save: steps from the temporary file to the checked destination.
Result<Unit> write_config_file(std::string_view path, std::string_view document, bool& renamed) {
  // The document goes to a new file which then replaces the old one, so a reader sees either the
  // old or the new configuration and no half-written one.
  const std::string temp = temp_path_for(path);
  // O_EXCL makes the open fail if the name is taken, so an existing file is not reused, and the
  // mode keeps other users out from the first moment.
  auto fd = open_path(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kConfigFileMode);
  if (!fd)
    return fail(std::move(fd).error().context(fmt::format("creating secure temp config at {}", temp))
                    .context(fmt::format("securely writing agent config to {}", path)));

  auto written = [&]() -> Result<Unit> {
    // The umask can take bits away from the mode given at creation, so it is set again explicitly.
    if (auto r = retry_fchmod(fd->get(), kConfigFileMode); !r) return r;
    if (auto r = write_all(fd->get(), document); !r) return r;
    // The contents must reach the disk before the rename; otherwise a crash could leave the final
    // name pointing at an empty or partial file.
    if (const int err = platform::full_sync(fd->get()); err != 0) return fail(system_error(err));
    // Closed by hand because close can report a late write error. release() gives up ownership
    // first, so the descriptor is not closed twice.
    if (::close(fd->release()) != 0) return fail(system_error(errno));
    if (auto r = verify_config_file(temp); !r) return r;
    // The old file has to pass the same checks before it is replaced. On a first save there is
    // none, and this is skipped.
    if (path_exists(path)) {
      if (auto r = verify_config_file(path); !r) return r;
    }
    if (::rename(temp.c_str(), std::string(path).c_str()) != 0)
      return fail(system_error(errno).context(fmt::format("atomically replacing agent config at {} from {}", path, temp)));
    // Tells the caller that the new file is in place even if the check below fails. From here on,
    // undoing the keychain change would be wrong.
    renamed = true;
    sync_parent_dir(path);
    return verify_config_file(path);
  }();
  if (!written) {
    ::unlink(temp.c_str());
    return fail(std::move(written).error().context(fmt::format("securely writing agent config to {}", path)));
  }
  return Unit{};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string_view support_mode_name(SupportMode mode) { return kSupportModeNames[static_cast<std::size_t>(mode)]; }

// Reads the plain form, where device_token is in the document itself, and does not touch the
// keychain. Loading a file with a protected token goes through load_agent_config.
Result<AgentConfig> decode_agent_config_toml(std::string_view document) {
  auto root = parse_document(document);
  if (!root) return fail(std::move(root).error());
  auto decoded = decode_table(*root, std::nullopt);
  // Done before the result is looked at, so the token is wiped from the tree whether or not
  // decoding worked.
  wipe_string_node(*root, "device_token");
  return decoded;
}

// Writes the marker under device_token_protected and leaves the token itself out. Unset optional
// values are left out too, so reading the text back gives them their defaults again.
std::string encode_protected_agent_config(const AgentConfig& config, std::string_view marker) {
  toml::table linux;
  if (config.linux.display_backend) linux.insert("display_backend", *config.linux.display_backend);
  linux.insert("remote_input",
               toml::table{{"policy", kRemoteInputPolicyNames[static_cast<std::size_t>(config.linux.remote_input.policy)]}});
  linux.insert("shm_capture", toml::table{{"enabled", config.linux.shm_capture.enabled}});
  linux.insert("xtest_input", toml::table{{"enabled", config.linux.xtest_input.enabled}});

  toml::table root;
  root.insert("agent_version", config.agent_version);
  root.insert("device_id", config.device_id);
  root.insert("device_token_protected", marker);
  root.insert("linux", std::move(linux));
  if (config.log_filter) root.insert("log_filter", *config.log_filter);
  root.insert("server_url", config.server_url);
  root.insert("support_mode", support_mode_name(config.support_mode));

  std::ostringstream out;
  // Allows non-ASCII text to stand as it is instead of being escaped.
  out << toml::toml_formatter{root, toml::format_flags::allow_unicode_strings} << '\n';
  return out.str();
}

// "/etc/jorv/agent.toml" gives "/etc/jorv", "/agent.toml" gives "/", and "agent.toml" gives ".".
// An empty path and the root have no parent.
std::optional<std::string> config_parent_dir(std::string_view path) {
  path = strip_trailing_slashes(path);
  if (path.empty() || path == "/") return std::nullopt;
  const auto slash = path.rfind('/');
  // A bare name lives in the current directory, for loading and saving alike.
  if (slash == std::string_view::npos) return std::string(".");
  // Several slashes may stand before the name: "a//b" is cut to "a/" and then to "a".
  std::string_view parent = strip_trailing_slashes(path.substr(0, slash));
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

// Corrects the directory first and checks it afterwards, all on one descriptor, so the path cannot
// come to mean another directory between the steps. O_NOFOLLOW refuses a link as the last
// component.
Result<Unit> open_dedicated_config_dir(std::string_view dir) {
  auto fd = open_path(dir, O_RDONLY | O_NOFOLLOW | O_DIRECTORY);
  if (!fd) return fail(std::move(fd).error().context(fmt::format("opening dedicated config directory {}", dir)));
  if (auto r = retry_fchmod(fd->get(), kConfigDirMode); !r) return r;
  // Only root may give a directory away, so other users rely on the ownership check below.
  if (running_as_root() && ::fchown(fd->get(), 0, 0) != 0) return fail(system_error(errno));
  auto st = fstat_fd(fd->get());
  if (!st) return fail(std::move(st).error());
  if (S_ISLNK(st->st_mode)) return fail("config parent directory is a symlink");
  // The state is read back because a file system may accept a mode change without applying it.
  if ((st->st_mode & 0777) != kConfigDirMode) return fail("config parent directory permissions must be {:o}", kConfigDirMode);
  if (running_as_root() && st->st_uid != 0) return fail("config parent directory is not owned by root");
  if (!running_as_root() && st->st_uid != ::geteuid()) return fail("config parent directory is not owned by the effective user");
  return Unit{};
}

Result<Unit> validate_config_parent_dir(std::string_view dir) {
  if (is_dedicated_dir(dir)) return open_dedicated_config_dir(dir);
  auto fd = open_path(dir, O_RDONLY | O_NOFOLLOW | O_DIRECTORY);
  if (!fd) return fail(std::move(fd).error().context(fmt::format("opening config parent directory {}", dir)));
  auto st = fstat_fd(fd->get());
  if (!st) return fail(std::move(st).error());
  if (S_ISLNK(st->st_mode)) return fail("config parent directory is a symlink");
  // Others may read a custom directory but not write to it: 0755 passes, while 0775 leaves 0020
  // under the mask and is refused. Write permission on a directory would let them replace the
  // file.
  if ((st->st_mode & 0022) != 0) return fail("custom config parent directory is group or world writable");
  if (running_as_root() && st->st_uid != 0) return fail("custom config parent directory is not owned by root");
  if (!running_as_root() && st->st_uid != ::geteuid())
    return fail("custom config parent directory is not owned by the effective user");
  return Unit{};
}

// Foretells whether a save could use this location, without creating or changing anything. A
// success is no promise, as the directories may change before the save.
Result<Unit> check_config_save_location(std::string_view path) {
  const auto parent = config_parent_dir(path);
  if (!parent) return Unit{};
  auto p = c_path(*parent);
  if (!p) return fail(std::move(p).error().context(fmt::format("creating config dir {}", *parent)));
  struct stat st{};
  // lstat looks at the name itself, so a link whose target is gone counts as present and goes on
  // to the checks below instead of being treated as missing.
  if (::lstat(p->c_str(), &st) != 0) {
    // Copied at once, because later calls may overwrite errno.
    const int err = errno;
    if (err != ENOENT && err != ENOTDIR)
      return fail(system_error(err).context(fmt::format("securing config dir {}", *parent)));
    // Missing: the save creates it (and its missing ancestors) under the nearest existing one.
    std::string ancestor = *p;
    // Climbs to the nearest ancestor that exists: if "/opt/x/y" and "/opt/x" are missing, it stops
    // at "/opt". The root and "." end the climb in any case.
    do {
      ancestor = config_parent_dir(ancestor).value_or("/");
    } while (ancestor != "/" && ancestor != "." && ::stat(ancestor.c_str(), &st) != 0);
    if (::stat(ancestor.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return fail(system_error(ENOTDIR).context(fmt::format("creating config dir {}", *parent)));
    // Creating an entry in a directory takes both write and search permission.
    if (::access(ancestor.c_str(), W_OK | X_OK) != 0)
      return fail(system_error(errno).context(fmt::format("creating config dir {}", *parent)));
    return Unit{};
  }
  if (!is_dedicated_dir(*parent)) {
    if (auto r = validate_config_parent_dir(*parent); !r)
      return fail(std::move(r).error().context(fmt::format("securing config dir {}", *parent)));
    return Unit{};
  }
  // The dedicated directory is made 0700 (and root's, as root) by the save; only its owner can.
  auto fd = open_path(*parent, O_RDONLY | O_NOFOLLOW | O_DIRECTORY);
  if (!fd)
    return fail(std::move(fd).error().context(fmt::format("opening dedicated config directory {}", *parent))
                    .context(fmt::format("securing config dir {}", *parent)));
  auto held = fstat_fd(fd->get());
  if (!held) return fail(std::move(held).error().context(fmt::format("securing config dir {}", *parent)));
  // Root is exempt, since the save can change the owner when it runs as root.
  if (!running_as_root() && held->st_uid != ::geteuid())
    return fail(Error("config parent directory is not owned by the effective user")
                    .context(fmt::format("securing config dir {}", *parent)));
  return Unit{};
}

// Does more than check: it sets the mode to 0600 and, as root, takes ownership before reading the
// state back. A file with mode 0644 is therefore corrected and not refused.
Result<Unit> check_config_file_ownership(int fd) {
  if (auto r = retry_fchmod(fd, kConfigFileMode); !r) return r;
  if (running_as_root() && ::fchown(fd, 0, 0) != 0) return fail(system_error(errno));
  auto st = fstat_fd(fd);
  if (!st) return fail(std::move(st).error());
  if (S_ISLNK(st->st_mode)) return fail("agent config is a symlink");
  // The mask 07777 includes the set-user, set-group and sticky bits, so those must be clear as
  // well.
  if ((st->st_mode & 07777) != kConfigFileMode) return fail("agent config permissions must be 0600");
  if (running_as_root() && st->st_uid != 0) return fail("agent config is not owned by root");
  if (!running_as_root() && st->st_uid != ::geteuid()) return fail("agent config is not owned by the effective user");
  return Unit{};
}

// Applies the same corrections as loading does, so it may change the mode or owner of the file and
// of a dedicated parent directory.
Result<Unit> verify_config_file(std::string_view path) {
  if (auto parent = config_parent_dir(path); parent && is_dedicated_dir(*parent)) {
    if (auto r = open_dedicated_config_dir(*parent); !r) return r;
  }
  auto fd = open_config_file(path);
  if (!fd) return fail(std::move(fd).error());
  return check_config_file_ownership(fd->get());
}

// A rename is recorded in the directory, which needs its own flush to survive a crash. Failures
// are ignored because the new file is already in place by then.
void sync_parent_dir(std::string_view path) {
  const auto parent = config_parent_dir(path);
  if (!parent) return;
  auto fd = open_path(*parent, O_RDONLY);
  if (fd) (void)platform::full_sync(fd->get());
}

// Checks the directory and file, reads the text, fetches the token from the keychain if the file
// has a marker, and then decodes. A file with a plain token is saved again in protected form, so
// loading can write to disk.
Result<AgentConfig> load_agent_config(std::string_view path) {
  if (auto parent = config_parent_dir(path)) {
    if (auto r = validate_config_parent_dir(*parent); !r)
      return fail(std::move(r).error().context(fmt::format("validating agent config parent directory {}", *parent)));
  }
  const std::string reading = fmt::format("reading agent config from {}", path);
  std::string text;
  {
    auto fd = open_config_file(path);
    if (!fd) return fail(std::move(fd).error());
    if (auto r = check_config_file_ownership(fd->get()); !r) return fail(std::move(r).error().context(reading));
    auto read = read_all(fd->get());
    if (!read) return fail(std::move(read).error().context(reading));
    text = std::move(*read);
  }
  // Wipes the file's text on every way out from here, since it may hold a plain token. It is
  // declared after text, so it runs before the string is destroyed.
  struct WipeText {
    std::string& s;
    ~WipeText() { secure_wipe(s.data(), s.size()); }
  } wipe_text{text};
  if (!wire::is_valid_utf8(text)) return fail(Error("stream did not contain valid UTF-8").context(reading));

  auto parsed = parse_document(text);
  if (!parsed) return fail(std::move(parsed).error());
  toml::table& root = *parsed;
  // Does the same for the parsed tree, which has its own copy of the token.
  struct WipeToken {
    toml::table& t;
    ~WipeToken() { wipe_string_node(t, "device_token"); }
  } wipe_token{root};

  const auto* device_id = root.get_as<std::string>("device_id");
  if (!device_id) return fail("agent config is missing device_id");
  // The keychain entry is looked up by device id, so this one value is needed before the record as
  // a whole is decoded.
  const std::string account = device_id->get();

  std::optional<SecretString> unprotected;
  const bool was_protected = root.contains("device_token_protected");
  if (was_protected) {
    const auto* marker_node = root.get_as<std::string>("device_token_protected");
    // Copies the marker out of the tree, because the erase below destroys the node that
    // marker_node points to.
    const std::optional<std::string> marker = marker_node ? std::optional(marker_node->get()) : std::nullopt;
    root.erase("device_token_protected");
    // With both present it would be unclear which token counts, so the file is refused instead of
    // picking one.
    if (root.contains("device_token")) return fail("agent config contains both plaintext and protected device tokens");
    if (!marker) return fail("protected device token must be a string");
    auto token = read_device_token(account, *marker);
    if (!token) return fail(std::move(token).error().context("unprotecting device token"));
    unprotected = std::move(*token);
  }

  // With no marker the optional is empty, and decoding then requires device_token in the file.
  auto config = decode_table(root, std::move(unprotected));
  if (!config) return fail(std::move(config).error().context("decoding agent config"));

  if (!was_protected) {
    // A failed migration fails the whole load, so the agent does not carry on while the plain
    // token remains in the file unnoticed.
    if (auto saved = save_agent_config(*config, path); !saved)
      return fail(std::move(saved).error().context("migrating plaintext device token to protected storage"));
  }
  return config;
}

// The directory comes first, then the keychain, then the file. The file needs the marker that
// storing the token returns, and a bad directory is found before the keychain is touched.
Result<Unit> save_agent_config(const AgentConfig& config, std::string_view path) {
  if (auto parent = config_parent_dir(path)) {
    if (auto r = create_dir_all(*parent); !r)
      return fail(std::move(r).error().context(fmt::format("creating config dir {}", *parent)));
    if (auto r = validate_config_parent_dir(*parent); !r)
      return fail(std::move(r).error().context(fmt::format("securing config dir {}", *parent)));
  }
  auto stored = store_device_token(config.device_id, config.device_token);
  if (!stored) return fail(std::move(stored).error().context("protecting device token"));

  const std::string document = encode_protected_agent_config(config, stored->marker);
  bool renamed = false;
  auto written = write_config_file(path, document, renamed);
  if (written || renamed) {
    // Once the new file is in place it names the keychain item, so the item keeps the new token
    // even when the final check fails: file and keychain must agree.
    stored->guard.commit();
    return written;
  }
  // The old file is still in place, so the keychain is put back to match it. If that fails too,
  // both errors are reported, with the write error as the cause.
  if (auto rolled_back = stored->guard.rollback(); !rolled_back)
    return fail(std::move(written).error().context(
        fmt::format("rollback after failed protected config save also failed: {}", rolled_back.error().full())));
  return written;
}

// Passing an empty function brings back the random nonce. A fixed source makes the temporary names
// predictable, and a repeated value fails if that file still exists.
void set_config_temp_nonce_source(std::function<uint64_t()> source) {
  std::lock_guard lock(g_nonce_mutex);
  g_nonce_source = std::move(source);
}

}  // namespace jorv
