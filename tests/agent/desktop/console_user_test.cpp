/*
 * Checks how the output of macOS account tools becomes the console user and the list of local
 * accounts. The parsing tests pass strings straight to the parsers. The others put fakes in place
 * of `stat`, `id` and `dscl`, set what they print and read back the commands that were run. There
 * are two ways to the console user: one takes the name from the environment, the other asks `stat`
 * for the owner of the console device and then `id` for the uid. The account listing combines
 * `dscl` with the environment's user, who gets the mark.
 */
#include "agent/desktop/console_user.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include "tests/agent/support/desktop_helper_support.h"

namespace jorv {
namespace {

using testing::deskhelper::FakeMacTools;
using testing::deskhelper::ScopedConsoleUser;

TEST(ConsoleUserParsing, StatOutputIsOneTrimmedName) {
  // Trimming covers Unicode blanks such as U+00A0 and U+2003 as well as ASCII ones. What is left
  // has to be one name, so output that is blank or runs over several words and lines gives none.
  const struct {
    std::string_view output;
    std::optional<std::string> name;
  } cases[] = {
      {"alice\n", "alice"},
      {"  bob \r\n", "bob"},
      {"\u00A0carol\u2003\n", "carol"},
      {"", std::nullopt},
      {" \n", std::nullopt},
      // GNU stat reads -f as "file system" and prints a block about /dev/console: never a name.
      {"  File: \"/dev/console\"\n    ID: 0        Namelen: 255     Type: tmpfs\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_console_user_name(c.output), c.name) << c.output;
}

TEST(ConsoleUserParsing, IdOutputIsAnUnsigned32BitUid) {
  // Surrounding blanks and one plus sign are accepted, but otherwise the whole text has to be the
  // number. 4294967295 is the largest 32-bit value; one more is rejected instead of wrapping round
  // to 0, which would be root.
  const struct {
    std::string_view output;
    std::optional<uint32_t> uid;
  } cases[] = {
      {"501\n", 501},  {"+502", 502},         {" 0 ", 0},       {"4294967295", 4294967295u},
      {"", {}},        {"4294967296", {}},    {"-1", {}},       {"++5", {}},
      {"50 1", {}},    {"501abc", {}},        {"uid=501", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_id_uid(c.output), c.uid) << c.output;
}

TEST(ConsoleUserParsing, SystemAccountsAndTheLoginWindowAreNoConsoleUser) {
  // The limit is 500, inclusive: 500 is a person and 499 is a system account. The name is judged
  // separately, so root, a name with a leading underscore and an empty name are refused even with
  // uid 501.
  const struct {
    std::string name;
    uint32_t uid;
    bool interactive;
  } cases[] = {
      {"alice", 501, true}, {"bob", 500, true},   {"root", 0, false},          {"svc", 499, false},
      {"_mbsetupuser", 501, false}, {"", 501, false}, {"root", 501, true},
  };
  for (const auto& c : cases) {
    auto user = interactive_console_user(c.name, c.uid);
    EXPECT_EQ(user.has_value(), c.interactive) << c.name << " " << c.uid;
    if (user) {
      EXPECT_EQ(*user, (ConsoleUser{c.name, c.uid}));
    }
  }
}

TEST(ConsoleUserParsing, DsclLines) {
  // The first field is the name and the second the uid; anything after that is ignored. The mark
  // needs the name to equal the console user's, so alice is marked for "alice" and not for "bob".
  // The uid limit and the underscore rule drop system accounts, and a uid that is negative,
  // malformed or too large drops the line instead of failing the listing.
  const struct {
    std::string_view line;
    std::optional<std::string_view> console;
    std::optional<OsUser> user;
  } cases[] = {
      {"alice                   501", std::nullopt, OsUser{"alice", false}},
      {"alice 501 extra fields", "alice", OsUser{"alice", true}},
      {"alice\t+502", "bob", OsUser{"alice", false}},
      {"root 501", "root", OsUser{"root", false}},  // a console owned by root marks nobody
      {"alice", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"nobody -2", std::nullopt, std::nullopt},
      {"daemon 1", std::nullopt, std::nullopt},
      {"_amavisd 83", std::nullopt, std::nullopt},
      {"_weird 600", std::nullopt, std::nullopt},
      {"alice 5o1", std::nullopt, std::nullopt},
      {"alice +-501", std::nullopt, std::nullopt},
      {"alice 99999999999999999999", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dscl_uid_line(c.line, c.console), c.user) << c.line;
}

TEST(ConsoleUserParsing, DsclListingIsSortedByNameWithDuplicatesDropped) {
  const std::string listing =
      "_amavisd                 83\n"
      "zoe                      503\n"
      "daemon                   1\n"
      "alice                    501\n"
      "Bob                      502\r\n"
      "alice                    504\n"
      "nobody                   -2\n"
      "carl                     505";
  // The order is by character code, which puts "Bob" before "alice". The two alice lines, 501 and
  // 504, become one entry, the carriage return after Bob's uid does no harm, and carl is read
  // although his line has no newline.
  EXPECT_EQ(parse_dscl_listing(listing, std::string_view("zoe")),
            (std::vector<OsUser>{{"Bob", false}, {"alice", false}, {"carl", false}, {"zoe", true}}));
}

TEST(ConsoleUser, OnTheStandInIsTheAccountTheEnvironmentNames) {
  FakeMacTools tools;
  tools.console_device_owner("alice", "501\n");  // the macOS tools are never asked here
  // The uid of this account differs between systems, so it is looked up instead of written into
  // the table.
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // The name and the user are separate answers. For root and daemon the name is still reported
  // while the user is absent, as neither is an interactive account. An unset variable, an empty
  // one and an unknown account give neither.
  const struct {
    std::optional<std::string> env;
    std::optional<std::string> name;
    std::optional<ConsoleUser> user;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"no-such-account-here", std::nullopt, std::nullopt},
      {"root", "root", std::nullopt},      // the login window
      {"daemon", "daemon", std::nullopt},  // a system account (uid 1)
      {"nobody", "nobody", ConsoleUser{"nobody", static_cast<uint32_t>(nobody->pw_uid)}},
  };
  for (const auto& c : cases) {
    ScopedConsoleUser console(c.env);
    EXPECT_EQ(console_user_name(), c.name) << c.env.value_or("<unset>");
    EXPECT_EQ(console_user_uid(), c.user) << c.env.value_or("<unset>");
  }
  EXPECT_TRUE(tools.calls().empty()) << "GNU stat's -f is file-system status: never asked for the console user";
}

TEST(ConsoleUser, OnMacosComesFromStatThenId) {
  FakeMacTools tools;
  tools.console_device_owner("alice", "501\n");
  EXPECT_EQ(console_device_owner_name(), "alice");
  EXPECT_EQ(console_device_owner(), (ConsoleUser{"alice", 501}));
  // Asking for the name costs one `stat`. Asking for the owner runs `stat` again and then `id`
  // with the name it got, so nothing is kept between the two calls.
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{"stat -f %Su /dev/console", "stat -f %Su /dev/console",
                                                     "id -u alice"}));
}

TEST(ConsoleUser, OnMacosIsAbsentWhenTheToolsSayNoOrFail) {
  FakeMacTools tools;
  EXPECT_EQ(console_device_owner_name(), std::nullopt) << "stat fails";
  EXPECT_EQ(console_device_owner(), std::nullopt);

  tools.console_device_owner("root", "0\n");
  // The name comes back unfiltered; refusing root is left to the call that builds the user.
  EXPECT_EQ(console_device_owner_name(), "root");
  EXPECT_EQ(console_device_owner(), std::nullopt) << "login window";

  tools.console_device_owner("_mbsetupuser", "248\n");
  EXPECT_EQ(console_device_owner(), std::nullopt);

  tools.console_device_owner("ghost", std::nullopt);
  EXPECT_EQ(console_device_owner(), std::nullopt) << "id fails";

  tools.console_device_owner("quiet", "");
  EXPECT_EQ(console_device_owner(), std::nullopt) << "id prints nothing";
}

TEST(LocalUsers, ListsInteractiveAccountsAndMarksTheConsoleUser) {
  FakeMacTools tools;
  // Held in an optional so that the console user can be replaced halfway through the test.
  std::optional<ScopedConsoleUser> console(std::in_place, "nobody");
  tools.set("dscl_users",
            "_amavisd                 83\n"
            "_appleevents             55\n"
            "bob                      502\n"
            "daemon                   1\n"
            "alice                    501\n"
            "nobody                   65534\n"
            "root                     0\n");
  // Accounts below uid 500 are gone and the rest is sorted. Here nobody has the positive uid 65534
  // and is listed, unlike a line that gives it -2.
  EXPECT_EQ(list_local_user_uids(), (std::vector<OsUser>{{"alice", false}, {"bob", false}, {"nobody", true}}));
  EXPECT_EQ(tools.calls("dscl"), std::vector<std::string>{"dscl -list /Users UniqueID"});

  console.emplace("root");
  // The accounts are the same as before; what changes is the mark, which root at the console gives
  // to no one.
  EXPECT_EQ(list_local_user_uids(), (std::vector<OsUser>{{"alice", false}, {"bob", false}, {"nobody", false}}));
}

TEST(LocalUsers, FailingDsclGivesAnEmptyListAndAWarning) {
  FakeMacTools tools;
  testing::deskhelper::LogCapture logs;
  // `dscl` has a usable line to print before it fails, so the empty list shows that the output of
  // a failed command is dropped rather than used.
  tools.set("dscl_users", "alice 501\n");
  tools.set("dscl_fail", "");
  EXPECT_TRUE(list_local_user_uids().empty());
  EXPECT_EQ(logs.count("listing local users failed; reporting none"), 1u);
  EXPECT_EQ(logs.count("exit status: 70"), 1u);
}

}  // namespace
}  // namespace jorv
