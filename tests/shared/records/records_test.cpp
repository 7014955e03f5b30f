// What every record of the reports shares: a full round trip with every field set, one table row
// per member, and the operating-system family's reading rules.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/records/file_entries.h"
#include "shared/records/hardware.h"
#include "shared/records/patching.h"
#include "shared/records/services.h"
#include "shared/records/software.h"
#include "shared/records/telemetry.h"
#include "tests/shared/agent/agent_test_util.h"
#include "tests/shared/wire/fill_all_fields.h"

namespace jorv::testing {
namespace {

using wire::testing::fill_all_fields;
using wire::testing::table_covers_members;

// The fixture holds nothing; it only carries the type parameter. Each typed test below is compiled
// once per record type and reaches that type as TypeParam.
template <class R>
class EveryRecord : public ::testing::Test {};

using Records = ::testing::Types<NicInfo, Telemetry, CpuInfo, MemoryInfo, DiskInfo, InventoryDisplayInfo, BiosInfo,
                                 BatteryInfo, UsbDevice, HardwareSnapshot, InstalledApp, SoftwareSnapshot, ServiceInfo,
                                 ServiceSnapshot, ScheduledTaskInfo, ScheduledTaskSnapshot, PendingPatch,
                                 PatchScanError, PatchScanSnapshot, RemoteFsEntry, OsUser>;
// Listing a type in Records is enough to give it both typed tests. The type then needs a
// wire_name, equality, a field table and a default constructor, because the tests use all of
// these.
TYPED_TEST_SUITE(EveryRecord, Records);

// Fills a record, writes it, reads the text back and compares both the value and a second writing.
// A field that is written but not read, or read into the wrong member, shows up as an unequal
// record.
TYPED_TEST(EveryRecord, WithEveryFieldSetReadsBackEqual) {
  static_assert(table_covers_members<TypeParam>(), "every member has a table row");
  const TypeParam filled = fill_all_fields<TypeParam>();
  // Guards the test itself: if the filler left the record at its defaults, a field lost on the way
  // would still compare equal and the round trip would prove nothing.
  ASSERT_NE(filled, TypeParam{});
  const std::string text = encode_record(filled);
  auto back = decode_record<TypeParam>(text);
  // Has to be an ASSERT, since the next lines dereference the result.
  ASSERT_TRUE(back) << back.error().text() << "\n" << text;
  EXPECT_EQ(*back, filled) << text;
  EXPECT_EQ(encode_record(*back), text);
}

// Null, a string and a boolean stand for the shapes a record can't be read from; objects and
// arrays are both accepted forms. The message quotes each kind differently: null bare, a string in
// double quotes, a boolean in backticks.
TYPED_TEST(EveryRecord, RefusesAValueThatIsNoRecordNamingItself) {
  const std::string expecting = "struct " + std::string(TypeParam::wire_name);
  EXPECT_EQ(reread_record<TypeParam>("null"), "error invalid type: null, expected " + expecting);
  EXPECT_EQ(reread_record<TypeParam>("\"x\""), "error invalid type: string \"x\", expected " + expecting);
  EXPECT_EQ(reread_record<TypeParam>("true"), "error invalid type: boolean `true`, expected " + expecting);
}

TEST(RecordDiagnosticForm, ShowsVariantNamesAndOptionalValues) {
  // The member stdout_text is printed below as stdout, so the diagnostic form takes its names from
  // the field table and not from the C++ members. The quotes inside message come out escaped.
  PatchScanSnapshot scan{.hostname = "mac", .os = OsFamily::Macos, .os_version = "14.4", .agent_version = "0.1.0",
                         .captured_at = wire::Timestamp::from_civil(2026, 3, 1, 8, 15, 0), .patches = {},
                         .error = PatchScanError{.message = "brew \"failed\"", .stdout_text = {}, .stderr_text = "e"}};
  // Mixes set and unset optional fields on purpose: app_name prints as Some("wget") and
  // app_publisher as None, while a plain string such as source prints without a wrapper and an
  // empty list prints as [].
  scan.patches.push_back(PendingPatch{.patch_id = "3pp:homebrew.wget", .title = "wget",
                                      .severity = PatchSeverity::Unspecified, .status = PatchStatus::Missing,
                                      .kb_article_ids = {}, .categories = {"Homebrew Formula"}, .size_bytes = {},
                                      .reboot_required = false, .native_update_id = {}, .target_release = {},
                                      .patch_type = PatchType::ThirdParty, .app_name = "wget", .app_publisher = {},
                                      .app_current_version = {}, .app_available_version = "1.25", .source = "native",
                                      .app_key = "homebrew.wget", .uninstall_supported = true});
  EXPECT_EQ(wire::to_debug_string(scan),
            "PatchScanSnapshot { hostname: \"mac\", os: Macos, os_version: \"14.4\", agent_version: \"0.1.0\", "
            "captured_at: 2026-03-01T08:15:00Z, patches: [PendingPatch { patch_id: \"3pp:homebrew.wget\", "
            "title: \"wget\", severity: Unspecified, status: Missing, kb_article_ids: [], "
            "categories: [\"Homebrew Formula\"], size_bytes: None, reboot_required: false, native_update_id: None, "
            "target_release: None, patch_type: ThirdParty, app_name: Some(\"wget\"), app_publisher: None, "
            "app_current_version: None, app_available_version: Some(\"1.25\"), source: \"native\", "
            "app_key: Some(\"homebrew.wget\"), uninstall_supported: true }], error: Some(PatchScanError { "
            "message: \"brew \\\"failed\\\"\", stdout: None, stderr: Some(\"e\") }) }");
  // A zero is still a value: available_bytes prints as 0, and only the unset model prints as None.
  DiskInfo disk{.device = "disk1s1", .model = {}, .kind = DiskKind::Nvme, .total_bytes = 1, .available_bytes = 0,
                .file_system = "apfs", .mount_point = "/"};
  EXPECT_EQ(wire::to_debug_string(disk),
            "DiskInfo { device: \"disk1s1\", model: None, kind: Nvme, total_bytes: 1, available_bytes: 0, "
            "file_system: Some(\"apfs\"), mount_point: \"/\" }");
}

struct OsFamilyCase {
  std::string text;
  std::string expected;
};

// A variant may be given as its name, or as an object with exactly one key whose value is null or
// {}. So {"macos":{}} reads as Macos, {"macos":1} fails on the value, and zero or two keys fail
// with the same message. Names are case-sensitive, which is why MacOS is refused.
TEST(OsFamily, ReadsByTheUnitEnumerationRule) {
  const std::vector<OsFamilyCase> cases = {
      {R"("macos")", "ok Macos"},
      {R"("windows")", "ok Windows"},
      {R"("linux")", "ok Linux"},
      {R"("other")", "ok Other"},
      {R"({"macos":null})", "ok Macos"},
      {R"({"macos":{}})", "ok Macos"},
      {R"({"macos":1})", "error invalid type: integer `1`, expected unit"},
      {R"({})", "error invalid value: map, expected map with a single key"},
      {R"({"macos":null,"linux":null})", "error invalid value: map, expected map with a single key"},
      {R"("MacOS")", "error unknown variant `MacOS`, expected one of `windows`, `linux`, `macos`, `other`"},
      {"2", "error invalid type: integer `2`, expected string or map"},
      {"null", "error invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) {
    auto r = decode_record<OsFamily>(c.text);
    // Success shows the variant name and failure the error text, so one string comparison covers
    // both outcomes.
    EXPECT_EQ(r ? "ok " + wire::to_debug_string(*r) : "error " + r.error().text(), c.expected) << c.text;
  }
  // Writing uses just the plain string, so a value read from the object form doesn't return in
  // that form.
  EXPECT_EQ(encode_record(OsFamily::Macos), R"("macos")");
}

}  // namespace
}  // namespace jorv::testing
