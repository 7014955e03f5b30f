/*
 * Checks how patch scan snapshots are read from JSON and written back, with the defaults for
 * fields left out. scan() wraps a patch list in the common header, and shared patch texts give the
 * bare input, its written form and its array form. The tables pass these through reread_record and
 * compare the rewritten record or the error exactly. A final test decodes a single patch and looks
 * at the fields directly.
 */
#include "shared/records/patching.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/shared/agent/agent_test_util.h"
#include "tests/shared/agent/report_fixtures.h"

namespace jorv::testing {
namespace {

// expected carries the ok or error word that reread_record puts first, so a row states the outcome
// along with the text.
struct Case {
  std::string name;
  std::string text;
  std::string expected;
};

// The header values by position, without brackets so that rows can append to them. They must equal
// those in kHeader, because the array rows expect the same output as scan().
const std::string kHeaderArray = R"("mac","macos","14.4","0.1.0","2026-03-01T08:00:00Z")";

// A patch with only its required fields, and how it is written back with every default filled.
const std::string kBarePatch =
    R"({"patch_id":"p","title":"t","severity":"unspecified","status":"missing","kb_article_ids":[],"categories":[],)"
    R"("reboot_required":false})";
// Optional members are treated in two ways: size_bytes is written as null, while the app fields
// are left out. uninstall_supported has to stay last and false, since a row below cuts its value
// off by length.
const std::string kBarePatchWritten =
    R"({"patch_id":"p","title":"t","severity":"unspecified","status":"missing","kb_article_ids":[],"categories":[],)"
    R"("size_bytes":null,"reboot_required":false,"patch_type":"os","source":"native","uninstall_supported":false})";
// The first eleven array positions of the same patch (through `patch_type`).
const std::string kBareArray11 = R"("p","t","unspecified","missing",[],[],null,false,null,null,"os")";

// rest is pasted in after the patch list and has to start with its own comma when it is not empty.
std::string scan(const std::string& patches, const std::string& rest = "") {
  return "{" + kHeader + R"(,"patches":)" + patches + rest + "}";
}

TEST(PatchScanRecord, ReadAndWrittenBack) {
  // Already in written form with its app fields filled, so it must come back unchanged; size_bytes
  // is spelled out as null for the same reason.
  const std::string formula =
      R"({"patch_id":"3pp:homebrew.wget","title":"wget","severity":"unspecified","status":"missing","kb_article_ids":[],)"
      R"("categories":["Homebrew Formula"],"size_bytes":null,"reboot_required":false,"patch_type":"third_party",)"
      R"("app_name":"wget","app_publisher":"Homebrew","app_current_version":"1.24","app_available_version":"1.25",)"
      R"("source":"native","app_key":"homebrew.wget","uninstall_supported":true})";
  // Has app_available_version but no other app field, which shows that each is left out on its own
  // and not as a group.
  const std::string os_update =
      R"({"patch_id":"macOS 14.5-23F79","title":"macOS Sonoma 14.5","severity":"unspecified","status":"missing",)"
      R"("kb_article_ids":[],"categories":["macOS Update"],"size_bytes":null,"reboot_required":true,"patch_type":"os",)"
      R"("app_available_version":"14.5","source":"native","uninstall_supported":false})";
  // A null error is dropped like an absent one, and stdout and stderr are written only when given.
  // In the row of 18, substr drops the last six characters, false}, and true}] closes the patch
  // with the other flag and then the list. The row of 17 ends before that flag, which falls back
  // to false. Six snapshot positions suffice because the seventh, error, may be absent.
  const std::vector<Case> cases = {
      {"nothing found", scan("[]"), "ok " + scan("[]")},
      {"error left out or null", scan("[]", R"(,"error":null)"), "ok " + scan("[]")},
      {"failed scan", scan("[]", R"(,"error":{"message":"softwareupdate failed"})"),
       "ok " + scan("[]", R"(,"error":{"message":"softwareupdate failed"})")},
      {"error with output", scan("[]", R"(,"error":{"stderr":"e","message":"m","stdout":"o"})"),
       "ok " + scan("[]", R"(,"error":{"message":"m","stdout":"o","stderr":"e"})")},
      {"error as an array of one", scan("[]", R"(,"error":["m"])"), "ok " + scan("[]", R"(,"error":{"message":"m"})")},
      {"defaults of a bare patch", scan("[" + kBarePatch + "]"), "ok " + scan("[" + kBarePatchWritten + "]")},
      {"patches with an error too", scan("[" + kBarePatch + "]", R"(,"error":{"message":"m"})"),
       "ok " + scan("[" + kBarePatchWritten + "]", R"(,"error":{"message":"m"})")},
      {"a Homebrew formula", scan("[" + formula + "]"), "ok " + scan("[" + formula + "]")},
      {"a macOS update", scan("[" + os_update + "]"), "ok " + scan("[" + os_update + "]")},
      {"severity in object form", scan(R"([{"patch_id":"p","title":"t","severity":{"high":null},"status":"failed",)"
                                       R"("kb_article_ids":["KB1"],"categories":[],"size_bytes":7,"reboot_required":false}])"),
       "ok " + scan(R"([{"patch_id":"p","title":"t","severity":"high","status":"failed","kb_article_ids":["KB1"],)"
                    R"("categories":[],"size_bytes":7,"reboot_required":false,"patch_type":"os","source":"native","uninstall_supported":false}])")},
      {"patch array of 18", scan("[[" + kBareArray11 + R"(,null,null,null,null,"native",null,true]])"),
       "ok " + scan("[" + kBarePatchWritten.substr(0, kBarePatchWritten.size() - 6) + "true}]")},
      {"patch array of 17", scan("[[" + kBareArray11 + R"(,null,null,null,null,"native",null]])"),
       "ok " + scan("[" + kBarePatchWritten + "]")},
      {"snapshot array of six", "[" + kHeaderArray + ",[]]", "ok " + scan("[]")},
      {"snapshot array of seven with null", "[" + kHeaderArray + ",[],null]", "ok " + scan("[]")},
  };
  // Expected texts are built with scan() too, so a change to the header fixture moves both sides
  // together.
  for (const auto& c : cases) EXPECT_EQ(reread_record<PatchScanSnapshot>(c.text), c.expected) << c.name;
}

TEST(PatchScanRecord, Refused) {
  // Cuts at the comma before reboot_required and closes the object again. This works because that
  // member is the last one in kBarePatch; anything after it would be lost as well.
  const std::string bare_without_reboot = kBarePatch.substr(0, kBarePatch.find(R"(,"reboot_required")")) + "}";
  // The length in an error is the position where reading stopped, not always the array's size.
  // With 10 elements patch_type takes its default as the 11th field, then app_name is missing, so
  // the text says 11. With 15, source is defaulted as the 16th and app_key is missing, which gives
  // 16, the same as for an array of 16. Defaults cover absent values only, so null for patch_type,
  // source or uninstall_supported is refused. The short severity and status rows show that a bad
  // value is reported before missing fields.
  const std::vector<Case> cases = {
      {"patch without reboot flag", scan("[" + bare_without_reboot + "]"), "error missing field `reboot_required`"},
      {"patch type null", scan("[" + bare_without_reboot.substr(0, bare_without_reboot.size() - 1) +
                               R"(,"reboot_required":false,"patch_type":null}])"),
       "error invalid type: null, expected string or map"},
      {"source null", scan(R"([{"patch_id":"p","title":"t","severity":"low","status":"missing","kb_article_ids":[],"categories":[],"reboot_required":false,"source":null}])"),
       "error invalid type: null, expected a string"},
      {"uninstall flag null", scan(R"([{"patch_id":"p","title":"t","severity":"low","status":"missing","kb_article_ids":[],"categories":[],"reboot_required":false,"uninstall_supported":null}])"),
       "error invalid type: null, expected a boolean"},
      {"severity capitalised", scan(R"([{"patch_id":"p","title":"t","severity":"High"}])"),
       "error unknown variant `High`, expected one of `critical`, `high`, `medium`, `low`, `unspecified`"},
      {"unknown status", scan(R"([{"patch_id":"p","title":"t","severity":"high","status":"pending"}])"),
       "error unknown variant `pending`, expected one of `missing`, `installed`, `failed`"},
      {"unknown patch type", scan(R"([{"patch_id":"p","title":"t","severity":"high","status":"missing","kb_article_ids":[],"categories":[],"reboot_required":false,"patch_type":"app"}])"),
       "error unknown variant `app`, expected `os` or `third_party`"},
      {"patch array of 10", scan("[[" + kBareArray11.substr(0, kBareArray11.rfind(',')) + "]]"),
       "error invalid length 11, expected struct PendingPatch with 18 elements"},
      {"patch array of 7", scan(R"([["p","t","low","missing",[],[],null]])"),
       "error invalid length 7, expected struct PendingPatch with 18 elements"},
      {"patch array of 16", scan("[[" + kBareArray11 + R"(,null,null,null,null,"native"]])"),
       "error invalid length 16, expected struct PendingPatch with 18 elements"},
      {"patch array of 15", scan("[[" + kBareArray11 + R"(,null,null,null,null]])"),
       "error invalid length 16, expected struct PendingPatch with 18 elements"},
      {"patch array of 19", scan("[[" + kBareArray11 + R"(,null,null,null,null,"native",null,true,1]])"),
       "error invalid length 19, expected 18 elements in sequence"},
      {"patch a string", scan(R"(["p"])"), "error invalid type: string \"p\", expected struct PendingPatch"},
      {"patches not a list", scan("{}"), "error invalid type: map, expected a sequence"},
      {"no patches", "{" + kHeader + "}", "error missing field `patches`"},
      {"error twice after null", scan("[]", R"(,"error":null,"error":null)"), "error duplicate field `error`"},
      {"error a number", scan("[]", R"(,"error":1)"), "error invalid type: integer `1`, expected struct PatchScanError"},
      {"error without message", scan("[]", R"(,"error":{"stdout":"o"})"), "error missing field `message`"},
      {"error an empty array", scan("[]", R"(,"error":[])"),
       "error invalid length 0, expected struct PatchScanError with 3 elements"},
      {"error array of four", scan("[]", R"(,"error":["m",null,null,1])"),
       "error invalid length 4, expected 3 elements in sequence"},
      {"snapshot array of five", "[" + kHeaderArray + "]",
       "error invalid length 5, expected struct PatchScanSnapshot with 7 elements"},
      {"snapshot array of eight", "[" + kHeaderArray + ",[],null,1]",
       "error invalid length 8, expected 7 elements in sequence"},
      {"scan a list of nothing", "3", "error invalid type: integer `3`, expected struct PatchScanSnapshot"},
  };
  // PatchScanSnapshot is the outer type even for errors deep inside a patch; the message names the
  // inner type without a path to it.
  for (const auto& c : cases) EXPECT_EQ(reread_record<PatchScanSnapshot>(c.text), c.expected) << c.name;
}

// The default can arise in three ways, from the function, from a new record and from decoding a
// text without the member, and they have to agree.
TEST(PatchScanRecord, SourceDefaultsToNativeForEveryNewRecord) {
  EXPECT_EQ(default_source(), "native");
  EXPECT_EQ(PendingPatch{}.source, "native");
  // Decodes a lone patch without the snapshot around it, so the fields can be checked before any
  // writing takes place.
  auto p = decode_record<PendingPatch>(kBarePatch);
  // Must be an assertion, as the lines below dereference the result.
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->source, "native");
  EXPECT_EQ(p->patch_type, PatchType::Os);
  EXPECT_FALSE(p->uninstall_supported);
  // Absent must stay distinct from 0: the size is unknown, and it is written as null.
  EXPECT_FALSE(p->size_bytes.has_value());
}

}  // namespace
}  // namespace jorv::testing
