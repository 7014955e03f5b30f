#include "agent/collect/os_version.h"

#include <gtest/gtest.h>

#include "agent/app/enrollment.h"
#include "platform/standin/settings.h"

namespace jorv {
namespace {

TEST(ProductVersion, ParsesWhatTheToolPrints) {
  const std::vector<std::pair<std::string, std::optional<ProductVersion>>> cases = {
      {"14.4.1", ProductVersion{14, 4, 1}},
      {"15", ProductVersion{15, 0, 0}},
      {"13.6", ProductVersion{13, 6, 0}},
      {"  14.5\n", ProductVersion{14, 5, 0}},
      {"14.beta.2", ProductVersion{14, 0, 2}},
      {"+12.3.0.9", ProductVersion{12, 3, 0}},
      {"x.1", std::nullopt},
      {"", std::nullopt},
      {"99999999999.1", std::nullopt},
  };
  for (const auto& [output, expected] : cases) EXPECT_EQ(parse_product_version(output), expected) << output;
}

TEST(ProductVersion, MinimumIsTwelveThree) {
  EXPECT_TRUE(at_least({12, 3, 0}, kMinimumMacosVersion));
  EXPECT_TRUE(at_least({13, 0, 0}, kMinimumMacosVersion));
  // The minor part decides here: 2 is below 3, whatever the patch part says.
  EXPECT_FALSE(at_least({12, 2, 1}, kMinimumMacosVersion));
  EXPECT_FALSE(at_least({11, 9, 9}, kMinimumMacosVersion));
}

class StandinVersion : public ::testing::Test {
 protected:
  void TearDown() override { platform::standin::set_macos_version(std::nullopt); }
};

TEST_F(StandinVersion, EnrolmentVersionCheckRunsBothWays) {
  platform::standin::set_macos_version("14.5");
  EXPECT_EQ(macos_product_version(), (ProductVersion{14, 5, 0}));
  EXPECT_EQ(os_product_version_text(), "14.5");
  EXPECT_TRUE(check_enrollment_os_version());

  platform::standin::set_macos_version("12.2");
  auto refused = check_enrollment_os_version();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(),
            "macOS 12.3 or later is required (this Mac is running 12.2.0). Remote desktop needs ScreenCaptureKit, "
            "which macOS 12.3 introduced. Enrollment refused.");

  // Text that does not parse is refused too, and the message says "unknown" instead of quoting it.
  platform::standin::set_macos_version("unreleased");
  refused = check_enrollment_os_version();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().full().find("(this Mac is running unknown)"), std::string::npos);
}

TEST(HostName, IsTheSystemsNameWhenValid) {
  const std::string name = host_name(InvalidHostName::Unknown);
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name, host_name(InvalidHostName::Replace));
}

}  // namespace
}  // namespace jorv
