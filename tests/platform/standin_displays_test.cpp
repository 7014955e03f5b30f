// The stand-in's displays: the capability probe counts the displays the screen shows, wherever
// they were described.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/permissions.h"
#include "platform/screen_capture.h"
#include "platform/standin/fixture.h"
#include "tests/agent/support/fake_tools.h"

namespace jorv::platform {
namespace {

using testing::ScopedEnv;

// Two routes to one number are held together here: the length of the list from
// fetch_shareable_content and the figure from shareable_content_display_count. A row passes only
// if both give its expected number, so the sizes "640x360,800x600" need a list of two entries and
// a count of 2.
TEST(StandinDisplays, TheProbeCountsTheDisplaysTheScreenShows) {
  struct Case {
    const char* name;
    std::optional<std::string> listed;        // JORV_STANDIN_DISPLAYS
    std::optional<std::string> console_user;  // JORV_STANDIN_CONSOLE_USER
    std::optional<uint32_t> fixture_displays;
    uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"listed by size", "640x360,800x600", std::nullopt, std::nullopt, 2},
      {"one full-HD display for the console user", std::nullopt, "nobody", std::nullopt, 1},
      {"nobody at the console, none listed", std::nullopt, std::nullopt, std::nullopt, 0},
      {"counted by the fixture", std::nullopt, "nobody", 3, 3},
      {"none in the fixture", std::nullopt, "nobody", 0, 0},
      {"the listed sizes over the fixture's count", "640x360", std::nullopt, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv listed("JORV_STANDIN_DISPLAYS", c.listed);
    ScopedEnv console("JORV_STANDIN_CONSOLE_USER", c.console_user);
    standin::Fixture fixture{.screen_recording = true};
    // The condition asks whether a count is present, not whether it is non-zero: a row with 0
    // writes 0 and expects no display, while nullopt leaves the fixture's own default.
    if (c.fixture_displays) fixture.displays = *c.fixture_displays;
    standin::set_fixture(fixture);
    auto shown = fetch_shareable_content();
    auto counted = shareable_content_display_count();
    ASSERT_TRUE(shown) << shown.error().full();
    ASSERT_TRUE(counted) << counted.error().full();
    EXPECT_EQ(shown->size(), c.expected);
    EXPECT_EQ(*counted, c.expected);
  }
  // set_fixture leaves its state behind after the loop, so it is put back for later tests.
  standin::reset_fixture();
}

}  // namespace
}  // namespace jorv::platform
