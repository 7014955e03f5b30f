#include "agent/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/config/protected_token.h"
#include "platform/standin/settings.h"
#include "tests/agent/support/keychain_fake.h"
#include "tests/agent/support/temp_dir.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using testing::FakeKeychain;
using testing::TempDir;

constexpr std::string_view kRequired =
    "server_url = \"https://rmm.example/\"\ndevice_id = \"dev-1\"\ndevice_token = \"tok-1\"\nagent_version = \"0.1.0\"\n";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, std::string_view text, mode_t mode = 0600) {
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the mode is changed. The separate chmod is needed because the umask, or the
  // mode of an existing file, would otherwise decide the result.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

mode_t mode_of(const std::string& path) {
  struct stat st{};
  // lstat examines a symbolic link itself and not its target. The mask keeps the set-id and sticky
  // bits, so an unexpected one makes a comparison with 0600 or 0700 fail.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Finds temporary files left behind by a save, which end in ".tmp". Called after both successful
// and failed saves, it should return an empty list.
std::vector<std::string> temp_files_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path().filename().string());
  return out;
}

// Holds the same values as kRequired, so a test can start from the text or from the struct and
// expect the same result.
AgentConfig sample_config() {
  AgentConfig c;
  c.server_url = "https://rmm.example/";
  c.device_id = "dev-1";
  c.device_token = SecretString("tok-1");
  c.agent_version = "0.1.0";
  return c;
}

// ---------------------------------------------------------------------------------------------
// Decoding

TEST(ConfigDecode, MinimalDocumentTakesEveryDefault) {
  auto c = decode_agent_config_toml(kRequired);
  ASSERT_TRUE(c) << c.error().full();
  EXPECT_EQ(c->server_url, "https://rmm.example/");
  EXPECT_EQ(c->device_id, "dev-1");
  EXPECT_EQ(c->device_token.expose(), "tok-1");
  EXPECT_EQ(c->agent_version, "0.1.0");
  // Leaving out the whole linux table must equal a default LinuxConfig. The lines after this spell
  // out what those defaults are, so a changed default is noticed.
  EXPECT_EQ(c->linux, LinuxConfig{});
  EXPECT_FALSE(c->linux.display_backend);
  EXPECT_TRUE(c->linux.shm_capture.enabled);
  EXPECT_TRUE(c->linux.xtest_input.enabled);
  EXPECT_EQ(c->linux.remote_input.policy, RemoteInputPolicy::Auto);
  EXPECT_FALSE(c->log_filter);
  EXPECT_EQ(c->support_mode, SupportMode::Persistent);
}

// One document and its outcome. An empty error means the document must decode and check is then
// called, so such a row needs a callable check. Rows with an error pass nullptr.
struct DecodeCase {
  const char* name;
  std::string extra;  // appended to the four required keys
  std::function<void(const AgentConfig&)> check;  // for documents that decode
  std::string error;                              // for documents that fail
};

TEST(ConfigDecode, DocumentsDecodeToValuesOrExactErrors) {
  const std::vector<DecodeCase> cases = {
      {"empty remote_input table means auto", "[linux.remote_input]\n",
       [](auto& c) { EXPECT_EQ(c.linux.remote_input.policy, RemoteInputPolicy::Auto); }, ""},
      {"empty shm_capture table lacks enabled", "[linux.shm_capture]\n", nullptr,
       "missing field `enabled` for key `linux.shm_capture` at line 5 column 1"},
      {"enabled must be a boolean", "[linux.xtest_input]\nenabled = \"yes\"\n", nullptr,
       "invalid type: string \"yes\", expected a boolean for key `linux.xtest_input.enabled` at line 6 column 11"},
      {"linux given as a number", "linux = 3\n", nullptr,
       "invalid type: integer `3`, expected struct LinuxConfig for key `linux` at line 5 column 9"},
      {"record given as an array", "[linux]\nshm_capture = [false]\nremote_input = [\"portal-only\"]\n",
       [](auto& c) {
         // A record given as an array is filled by position, so the single element false becomes
         // enabled.
         EXPECT_FALSE(c.linux.shm_capture.enabled);
         EXPECT_EQ(c.linux.remote_input.policy, RemoteInputPolicy::PortalOnly);
       },
       ""},
      {"array too short for a required field", "[linux]\nshm_capture = []\n", nullptr,
       "invalid length 0, expected struct ShmCaptureConfig with 1 element for key `linux.shm_capture` at line 6 column "
       "15"},
      {"array with too many values", "[linux]\nxtest_input = [true, 1]\n", nullptr,
       "invalid length 2, expected fewer elements in array for key `linux.xtest_input` at line 6 column 15"},
      {"policy names are exact", "[linux.remote_input]\npolicy = \"portal_only\"\n", nullptr,
       "unknown variant `portal_only`, expected `auto` or `portal-only` for key `linux.remote_input.policy` at line 6 "
       "column 10"},
      {"support mode names are case-sensitive", "support_mode = \"AD_HOC\"\n", nullptr,
       "unknown variant `AD_HOC`, expected `persistent` or `ad_hoc` for key `support_mode` at line 5 column 16"},
      {"support mode as a table of one empty entry", "support_mode = { ad_hoc = {} }\n",
       [](auto& c) { EXPECT_EQ(c.support_mode, SupportMode::AdHoc); }, ""},
      {"support mode as a table of one empty array", "support_mode = { persistent = [] }\n",
       [](auto& c) { EXPECT_EQ(c.support_mode, SupportMode::Persistent); }, ""},
      {"support mode as an empty table", "support_mode = {}\n", nullptr,
       "wanted exactly 1 element, found 0 elements for key `support_mode` at line 5 column 16"},
      {"support mode as a table of two", "support_mode = { ad_hoc = {}, persistent = {} }\n", nullptr,
       "wanted exactly 1 element, more than 1 element for key `support_mode` at line 5 column 16"},
      {"support mode entry not empty (table)", "support_mode = { ad_hoc = { x = 1 } }\n", nullptr,
       "expected empty table for key `support_mode` at line 5 column 27"},
      {"support mode entry not empty (array)", "support_mode = { ad_hoc = [1] }\n", nullptr,
       "expected empty array for key `support_mode` at line 5 column 27"},
      {"support mode as a number", "support_mode = 1\n", nullptr,
       "invalid type: unit variant, expected string only for key `support_mode` at line 5 column 16"},
      {"log filter may be empty", "log_filter = \"\"\n", [](auto& c) { EXPECT_EQ(c.log_filter, std::string()); }, ""},
      {"display back-end", "[linux]\ndisplay_backend = \"x11\"\n",
       [](auto& c) { EXPECT_EQ(c.linux.display_backend, std::string("x11")); }, ""},
      {"unknown keys of any type are ignored", "extra = 1\nother = [1, \"a\"]\n[nested.deep]\nk = true\n",
       [](auto& c) { EXPECT_EQ(c.device_id, "dev-1"); }, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The required keys must come first. Some rows open a table, and keys placed after a table
    // header would belong to that table.
    auto c = decode_agent_config_toml(std::string(kRequired) + tc.extra);
    if (tc.error.empty()) {
      ASSERT_TRUE(c) << c.error().full();
      tc.check(*c);
    } else {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().full(), tc.error);
    }
  }
}

TEST(ConfigDecode, RequiredKeysAndTypes) {
  // A missing top-level field is reported without a position. A repeated key is already rejected
  // by the TOML parser, before any field is looked at, which is why that message has the parsing
  // prefix. Its column 13 is the start of the second value, after the twelve characters of
  // "device_id = ".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"server_url = \"u\"\ndevice_id = \"d\"\nagent_version = \"v\"\n", "missing field `device_token`"},
      {"server_url = \"u\"\ndevice_token = \"t\"\nagent_version = \"v\"\n", "missing field `device_id`"},
      {"server_url = 5\ndevice_id = \"d\"\ndevice_token = \"t\"\nagent_version = \"v\"\n",
       "invalid type: integer `5`, expected a string for key `server_url` at line 1 column 14"},
      {"server_url = \"u\"\ndevice_id = \"d\"\ndevice_id = \"e\"\ndevice_token = \"t\"\nagent_version = \"v\"\n",
       "parsing agent config: Error while parsing key-value pair: cannot redefine existing string 'device_id' at line 3 "
       "column 13"},
  };
  for (const auto& [doc, error] : cases) {
    SCOPED_TRACE(doc);
    auto c = decode_agent_config_toml(doc);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().full(), error);
  }
}

TEST(ConfigDecode, DateTimeInAStringFieldIsKeptAsText) {
  // An unquoted date-time is accepted where a string is expected and keeps its spelling, unlike
  // the integer given for server_url above, which is refused.
  auto c = decode_agent_config_toml(std::string(kRequired) + "log_filter = 1979-05-27T07:32:00Z\n");
  ASSERT_TRUE(c) << c.error().full();
  EXPECT_EQ(c->log_filter, std::string("1979-05-27T07:32:00Z"));
}

// ---------------------------------------------------------------------------------------------
// Encoding

TEST(ConfigEncode, WritesSortedKeysWithTheMarkerInsteadOfTheToken) {
  AgentConfig c = sample_config();
  c.support_mode = SupportMode::AdHoc;
  // Plain keys have to come before the tables, since in TOML a key after a header belongs to that
  // table. There is no bare [linux] header because display_backend is unset and the remaining
  // settings have tables of their own.
  EXPECT_EQ(encode_protected_agent_config(c, kTokenProtectionMarker),
            "agent_version = \"0.1.0\"\n"
            "device_id = \"dev-1\"\n"
            "device_token_protected = \"macos-system-keychain-v1\"\n"
            "server_url = \"https://rmm.example/\"\n"
            "support_mode = \"ad_hoc\"\n"
            "\n"
            "[linux.remote_input]\n"
            "policy = \"auto\"\n"
            "\n"
            "[linux.shm_capture]\n"
            "enabled = true\n"
            "\n"
            "[linux.xtest_input]\n"
            "enabled = true\n");
}

TEST(ConfigEncode, OptionalKeysAppearOnlyWhenSet) {
  AgentConfig c = sample_config();
  EXPECT_EQ(encode_protected_agent_config(c, "m").find("log_filter"), std::string::npos);
  // An empty string counts as set, so the key is written with an empty value. Dropping it would
  // turn it into "unset" on the next load.
  c.log_filter = "";
  c.linux.display_backend = "wayland";
  c.linux.remote_input.policy = RemoteInputPolicy::PortalOnly;
  const std::string doc = encode_protected_agent_config(c, "m");
  EXPECT_NE(doc.find("log_filter = \"\"\n"), std::string::npos) << doc;
  // The bare [linux] header appears once display_backend has a value to put under it.
  EXPECT_NE(doc.find("[linux]\ndisplay_backend = \"wayland\"\n"), std::string::npos) << doc;
  EXPECT_NE(doc.find("policy = \"portal-only\""), std::string::npos) << doc;
  // The plaintext token must stay out of the document whatever marker is passed in.
  EXPECT_EQ(doc.find("tok-1"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Paths

TEST(ConfigPaths, ParentDirectory) {
  // Repeated and trailing slashes are ignored, so "dir//agent.toml/" gives "dir". A bare name
  // gives "." so that callers have a directory they can open, while the root and the empty path
  // have no parent at all.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/Library/Application Support/jorv/agent.toml", "/Library/Application Support/jorv"},
      {"/agent.toml", "/"},
      {"dir/agent.toml", "dir"},
      {"dir//agent.toml/", "dir"},
      {"agent.toml", "."},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, parent] : cases) EXPECT_EQ(config_parent_dir(path), parent) << path;
}

// ---------------------------------------------------------------------------------------------
// Saving and loading, on real files and the keychain stand-in

class ConfigFiles : public ::testing::Test {
 protected:
  // Gives each test an empty keychain of its own, so that tokens stored by one test cannot satisfy
  // another.
  void SetUp() override { platform::standin::set_keychain_store_dir(keychain_dir.path()); }
  void TearDown() override {
    platform::standin::set_keychain_store_dir(std::nullopt);
    set_config_temp_nonce_source({});
  }
  TempDir root;
  TempDir keychain_dir;
};

TEST_F(ConfigFiles, SaveCreatesADedicatedDirectoryAndAProtectedFile) {
  // Neither directory exists yet, so the save has to create both. The last one is named jorv,
  // which makes it a dedicated directory that the agent may restrict to its owner.
  const std::string dir = root.file("Support/jorv");
  const std::string path = dir + "/agent.toml";
  ASSERT_TRUE(save_agent_config(sample_config(), path));

  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  const std::string text = read_file(path);
  EXPECT_NE(text.find("device_token_protected = \"macos-system-keychain-v1\""), std::string::npos);
  // The space before the equals sign matters: this text matches a plaintext token key but not
  // device_token_protected.
  EXPECT_EQ(text.find("device_token ="), std::string::npos);
  EXPECT_EQ(text.find("tok-1"), std::string::npos);
  EXPECT_TRUE(temp_files_in(dir).empty());

  // Reads the token back from the keychain by device id and marker. The file holds the marker
  // alone, so without this item the saved configuration could not be loaded.
  auto token = read_device_token("dev-1", kTokenProtectionMarker);
  ASSERT_TRUE(token) << token.error().full();
  EXPECT_EQ(token->expose(), "tok-1");
}

TEST_F(ConfigFiles, SaveThenLoadRoundTripsAndRepeatedSavesAreIdentical) {
  const std::string path = root.file("agent.toml");
  AgentConfig c = sample_config();
  c.log_filter = "debug";
  c.linux.display_backend = "x11";
  c.linux.xtest_input.enabled = false;
  c.support_mode = SupportMode::AdHoc;
  ASSERT_TRUE(save_agent_config(c, path));
  const std::string first = read_file(path);
  ASSERT_TRUE(save_agent_config(c, path));
  // Saving the same values twice must give the same bytes, so the output may not contain anything
  // that varies from one save to the next.
  EXPECT_EQ(read_file(path), first);

  auto loaded = load_agent_config(path);
  ASSERT_TRUE(loaded) << loaded.error().full();
  // The file does not contain the token, so equality here also proves that the load fetched it
  // from the keychain.
  EXPECT_EQ(*loaded, c);
  // Loading a file that is already protected leaves its contents as they were.
  EXPECT_EQ(read_file(path), first);
}

TEST_F(ConfigFiles, LoadMovesAPlaintextTokenIntoTheKeychain) {
  const std::string path = root.file("agent.toml");
  // An older style of file: plaintext token, a key the agent does not know, and a mode that lets
  // others read it.
  write_file(path, std::string(kRequired) + "unknown_key = 42\n", 0644);
  auto loaded = load_agent_config(path);
  ASSERT_TRUE(loaded) << loaded.error().full();
  EXPECT_EQ(loaded->device_token.expose(), "tok-1");

  const std::string text = read_file(path);
  EXPECT_NE(text.find("device_token_protected = \"macos-system-keychain-v1\""), std::string::npos) << text;
  EXPECT_EQ(text.find("tok-1"), std::string::npos) << text;
  // The file is written again from the decoded configuration, so keys the decoder ignored are lost
  // in the move.
  EXPECT_EQ(text.find("unknown_key"), std::string::npos) << text;
  EXPECT_EQ(mode_of(path), 0600u);
  auto token = read_device_token("dev-1", kTokenProtectionMarker);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->expose(), "tok-1");
}

TEST_F(ConfigFiles, LoadResecuresADedicatedDirectoryAndItsFile) {
  // The upper-case name is recognised as a dedicated directory too. A custom directory would keep
  // the mode it was given.
  const std::string dir = root.file("JORV");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ::chmod(dir.c_str(), 0755);
  const std::string path = dir + "/agent.toml";
  ASSERT_TRUE(save_agent_config(sample_config(), path));
  ::chmod(dir.c_str(), 0755);
  ::chmod(path.c_str(), 0644);

  // The save had already tightened both modes and they were loosened again afterwards, so 0700 and
  // 0600 below can come only from this load.
  auto loaded = load_agent_config(path);
  ASSERT_TRUE(loaded) << loaded.error().full();
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
}

// One way for a load to fail. The error is a function of the path because most messages quote it,
// and the directory differs for each row.
struct LoadFailure {
  const char* name;
  std::function<std::string(const std::string& root)> arrange;  // returns the path to load
  std::function<std::string(const std::string& path)> error;
};

TEST_F(ConfigFiles, LoadFailuresNameTheirCause) {
  const std::string marker = "device_token_protected = \"macos-system-keychain-v1\"\n";
  // Leaves out device_id and both token forms, so that a row can add a wrong one or none at all.
  const std::string head = "server_url = \"u\"\nagent_version = \"v\"\n";
  const std::vector<LoadFailure> cases = {
      {"both token forms",
       [&](const std::string& r) {
         // The file is refused even though either form could be read alone, so the load does not
         // have to choose between two tokens that may differ.
         write_file(r + "/agent.toml", std::string(kRequired) + marker);
         return r + "/agent.toml";
       },
       [](auto&) { return "agent config contains both plaintext and protected device tokens"; }},
      {"protected token not a string",
       [&](const std::string& r) {
         write_file(r + "/agent.toml", head + "device_id = \"d\"\ndevice_token_protected = 7\n");
         return r + "/agent.toml";
       },
       [](auto&) { return "protected device token must be a string"; }},
      {"device id of another type",
       [&](const std::string& r) {
         // The id is needed to find the keychain item, so it is looked up before the document is
         // decoded. That is why a number is reported as missing here and not as an invalid type.
         write_file(r + "/agent.toml", head + "device_id = 7\n" + marker);
         return r + "/agent.toml";
       },
       [](auto&) { return "agent config is missing device_id"; }},
      {"no device id",
       [&](const std::string& r) {
         write_file(r + "/agent.toml", head + marker);
         return r + "/agent.toml";
       },
       [](auto&) { return "agent config is missing device_id"; }},
      {"another protection scheme",
       [&](const std::string& r) {
         write_file(r + "/agent.toml", head + "device_id = \"d\"\ndevice_token_protected = \"macos-system-keychain-v2\"\n");
         return r + "/agent.toml";
       },
       [](auto&) { return "unprotecting device token: unsupported macOS token protection format"; }},
      {"marker without a keychain item",
       [&](const std::string& r) {
         // The fixture's keychain is empty, so a correct marker still leads nowhere. The error
         // names the lookup and does not fall back to an empty token.
         write_file(r + "/agent.toml", head + "device_id = \"nobody\"\n" + marker);
         return r + "/agent.toml";
       },
       [](auto&) {
         return "unprotecting device token: reading device token from System keychain: The specified item could not "
                "be found in the keychain.";
       }},
      {"neither token form",
       [&](const std::string& r) {
         // With no token to fetch, the document goes straight to the decoder, whose missing-field
         // error is passed on with a prefix.
         write_file(r + "/agent.toml", head + "device_id = \"d\"\n");
         return r + "/agent.toml";
       },
       [](auto&) { return "decoding agent config: missing field `device_token`"; }},
      {"not UTF-8",
       [&](const std::string& r) {
         // The byte 0xff cannot occur in valid UTF-8, so reading fails before the text reaches the
         // TOML parser.
         write_file(r + "/agent.toml", "server_url = \"\xff\"\n");
         return r + "/agent.toml";
       },
       [](auto& p) { return "reading agent config from " + p + ": stream did not contain valid UTF-8"; }},
      {"a symbolic link",
       [&](const std::string& r) {
         // The target is a valid configuration, so the failure can come only from the link. Error
         // 40 is Linux's number for too many symbolic links; macOS uses another, so these texts
         // depend on the system running the tests.
         write_file(r + "/target.toml", kRequired);
         ::symlink((r + "/target.toml").c_str(), (r + "/agent.toml").c_str());
         return r + "/agent.toml";
       },
       [](auto& p) { return "opening agent config at " + p + ": Too many levels of symbolic links (os error 40)"; }},
      {"a FIFO",
       [&](const std::string& r) {
         ::mkfifo((r + "/agent.toml").c_str(), 0600);
         // Opening a FIFO for reading normally waits for a writer. None exists here, so a load
         // that opened it in the ordinary blocking way would hang instead of returning this error.
         return r + "/agent.toml";
       },
       [](auto& p) { return "opening agent config at " + p + ": agent config is not a regular file"; }},
      {"a directory",
       [&](const std::string& r) {
         ::mkdir((r + "/agent.toml").c_str(), 0700);
         return r + "/agent.toml";
       },
       [](auto& p) { return "opening agent config at " + p + ": Is a directory (os error 21)"; }},
      {"a missing file",
       [&](const std::string& r) { return r + "/agent.toml"; },
       [](auto& p) { return "opening agent config at " + p + ": No such file or directory (os error 2)"; }},
      {"a world-writable custom directory",
       [&](const std::string& r) {
         ::mkdir((r + "/open").c_str(), 0777);
         ::chmod((r + "/open").c_str(), 0777);
         // The file has the right contents and mode 0600, which leaves the open directory as the
         // sole reason for the refusal.
         write_file(r + "/open/agent.toml", kRequired);
         return r + "/open/agent.toml";
       },
       [](auto& p) {
         return "validating agent config parent directory " + p.substr(0, p.rfind('/')) +
                ": custom config parent directory is group or world writable";
       }},
      {"a missing dedicated directory",
       [&](const std::string& r) { return r + "/jorv/agent.toml"; },
       [](auto& p) {
         // Loading does not create a missing dedicated directory, although saving does.
         const std::string dir = p.substr(0, p.rfind('/'));
         return "validating agent config parent directory " + dir + ": opening dedicated config directory " + dir +
                ": No such file or directory (os error 2)";
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each row gets a new directory, since nearly all of them use the same file name and would
    // otherwise find the previous row's file.
    TempDir dir;
    const std::string path = tc.arrange(dir.path());
    // Zeroed so that rows whose path does not exist compare 0 with 0. lstat fails for them and its
    // result is not checked.
    struct stat before{};
    ::lstat(path.c_str(), &before);
    auto loaded = load_agent_config(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().full(), tc.error(path));
    struct stat after{};
    ::lstat(path.c_str(), &after);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec) << "the file must not be rewritten";
  }
  EXPECT_EQ(mode_of(root.path()), 0700u);
}

TEST_F(ConfigFiles, CustomDirectoryIsExaminedNotChanged) {
  const std::string dir = root.file("open");
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  ::chmod(dir.c_str(), 0777);
  auto loaded = load_agent_config(dir + "/agent.toml");
  ASSERT_FALSE(loaded);
  // A custom directory may be shared with other programs, so it is refused when too open and not
  // repaired. Compare the dedicated directory above, which is reset to 0700.
  EXPECT_EQ(mode_of(dir), 0777u);
}

TEST_F(ConfigFiles, BareNameMeansTheCurrentDirectoryForSaveAndLoad) {
  const fs::path previous = fs::current_path();
  fs::current_path(root.path());
  auto saved = save_agent_config(sample_config(), "agent.toml");
  auto loaded = load_agent_config("agent.toml");
  // The current directory belongs to the whole process. It is restored before the first assertion
  // because a failing ASSERT returns at once and would leave later tests in a directory that is
  // about to be removed.
  fs::current_path(previous);
  ASSERT_TRUE(saved) << saved.error().full();
  ASSERT_TRUE(loaded) << loaded.error().full();
  EXPECT_EQ(loaded->device_id, "dev-1");
  EXPECT_EQ(mode_of(root.file("agent.toml")), 0600u);
}

// ---------------------------------------------------------------------------------------------
// The save's failure paths, with a keychain that fails on demand

class ConfigSaveFailures : public ::testing::Test {
 protected:
  // Removes a fixed nonce set by a test, so that later saves do not all choose the same temporary
  // name.
  void TearDown() override { set_config_temp_nonce_source({}); }
  TempDir root;
  FakeKeychain keychain;
  // Initialised from root, so it must stay declared after it: members are initialised in the order
  // of declaration.
  std::string path = root.file("agent.toml");
};

TEST_F(ConfigSaveFailures, StoreFailureWritesNothing) {
  // No item exists for the device yet, so the token is stored through Add. Replacing an existing
  // item goes through Modify, as the failed rollback test below relies on.
  keychain.fail(FakeKeychain::Add);
  auto saved = save_agent_config(sample_config(), path);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().full(), "protecting device token: storing device token in System keychain: I/O error.");
  // The token is stored before the file is written, so a keychain failure must leave neither a
  // file nor a temporary one.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(temp_files_in(root.path()).empty());
  EXPECT_TRUE(keychain.items().empty());
}

TEST_F(ConfigSaveFailures, GroupWritableCustomDirectoryLeavesTheKeychainAlone) {
  const std::string dir = root.file("shared");
  ASSERT_EQ(::mkdir(dir.c_str(), 0770), 0);
  ::chmod(dir.c_str(), 0770);
  auto saved = save_agent_config(sample_config(), dir + "/agent.toml");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().full(), "securing config dir " + dir + ": custom config parent directory is group or world writable");
  // Not even opening the keychain shows that the directory is checked first, which means there is
  // nothing to roll back in this case.
  EXPECT_EQ(keychain.state().calls[FakeKeychain::Open], 0);
}

TEST_F(ConfigSaveFailures, ExistingTemporaryNameRollsTheKeychainBack) {
  // Rolling back means two different things: an earlier token is put back, while a token that had
  // no predecessor is removed.
  for (const bool had_previous : {true, false}) {
    SCOPED_TRACE(had_previous ? "previous token" : "no previous token");
    // Both passes share one fixture, so items from the first must be cleared before the second.
    keychain.items().clear();
    if (had_previous) keychain.put("dev-1", "token-A");
    // A fixed nonce makes the temporary name predictable. 0xabc is padded to sixteen hexadecimal
    // digits, which gives the 0000000000000abc in the name below.
    set_config_temp_nonce_source([] { return uint64_t{0xabc}; });
    const std::string temp = root.file(".agent.toml.0000000000000abc.tmp");
    write_file(temp, "occupied");

    auto saved = save_agent_config(sample_config(), path);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().full(), "securely writing agent config to " + path + ": creating secure temp config at " +
                                        temp + ": File exists (os error 17)");
    EXPECT_EQ(keychain.token("dev-1"), had_previous ? std::optional<std::string>("token-A") : std::nullopt);
    // The save may neither overwrite a file that already has the temporary name nor delete it
    // while cleaning up, because it did not create that file.
    EXPECT_EQ(read_file(temp), "occupied");
    fs::remove(temp);
  }
}

TEST_F(ConfigSaveFailures, SymlinkDestinationFailsAndLeavesNoTrace) {
  keychain.put("dev-1", "token-A");
  const std::string target = root.file("real.toml");
  write_file(target, "original");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);

  auto saved = save_agent_config(sample_config(), path);
  ASSERT_FALSE(saved);
  // The save opens the existing destination without following links, so the link is refused and
  // not replaced.
  EXPECT_EQ(saved.error().full(), "securely writing agent config to " + path + ": opening agent config at " + path +
                                      ": Too many levels of symbolic links (os error 40)");
  EXPECT_TRUE(temp_files_in(root.path()).empty());
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(read_file(target), "original");
  // The new token had been stored by the time the write failed, so finding token-A again shows
  // that the rollback ran.
  EXPECT_EQ(keychain.token("dev-1"), "token-A");
}

TEST_F(ConfigSaveFailures, FailedRollbackIsReportedAboveTheSaveFailure) {
  keychain.put("dev-1", "token-A");
  ::mkdir(path.c_str(), 0700);  // a directory where the file should go: the final rename fails
  keychain.fail(FakeKeychain::Modify, 1);  // the store succeeds, the restore fails

  auto saved = save_agent_config(sample_config(), path);
  ASSERT_FALSE(saved);
  // The rollback failure comes first and the save failure that caused it follows, so neither is
  // lost. The full stop before the colon ends the keychain's own message.
  EXPECT_EQ(saved.error().full(),
            "rollback after failed protected config save also failed: restoring previous device token in System "
            "keychain: I/O error.: securely writing agent config to " +
                path + ": opening agent config at " + path + ": Is a directory (os error 21)");
  EXPECT_TRUE(temp_files_in(root.path()).empty());
  // The first Modify changed token-A to tok-1 and the second, meant to change it back, failed. The
  // keychain is left with the new token although no configuration was saved.
  EXPECT_EQ(keychain.token("dev-1"), "tok-1");
}

TEST_F(ConfigSaveFailures, SuccessfulSaveCommitsTheNewToken) {
  keychain.put("dev-1", "token-A");
  ASSERT_TRUE(save_agent_config(sample_config(), path));
  // After a successful save the old token must not come back, so the rollback may run on failure
  // alone.
  EXPECT_EQ(keychain.token("dev-1"), "tok-1");
}

}  // namespace
}  // namespace jorv
