/*
 * Checks how hardware snapshots are read from JSON and written back. The helper snapshot() builds
 * a full text around a few replaceable members, and the tables vary one part at a time, either
 * through its arguments or by cutting the finished string. reread_record turns each text into the
 * rewritten record or an error, which is compared exactly. The last test starts from a record in
 * memory, to show what happens to a clock value JSON cannot hold.
 */
#include "shared/records/hardware.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "tests/shared/agent/agent_test_util.h"
#include "tests/shared/agent/report_fixtures.h"

namespace jorv::testing {
namespace {

// name labels a failing row; expected starts with ok or error, as reread_record returns it.
struct Case {
  std::string name;
  std::string text;
  std::string expected;
};

// Everything after the header, with one field to be replaced by the cases.
const std::string kCpu = R"("cpu":{"model":"M2","physical_cores":8,"logical_cores":8,"base_ghz":3.5})";
const std::string kMemory = R"("memory":{"total_bytes":16,"available_bytes":8})";
// Holds the key as well as the value, unlike the other arguments of snapshot(), so a caller that
// replaces it has to supply the "bios" key too.
const std::string kBios = R"("bios":{"vendor":null,"version":null,"release_date":null})";

// Arguments are pasted in as raw JSON with no checking, which lets a case pass broken or extra
// content: a battery of null,"battery":null produces the member twice. Members are joined in the
// record's field order, so the result for valid, fully spelled arguments is also the expected
// output.
std::string snapshot(const std::string& disks, const std::string& displays = "[]", const std::string& battery = "null",
                     const std::string& usb = "[]", const std::string& bios = kBios) {
  return "{" + kHeader + "," + kCpu + "," + kMemory + R"(,"disks":)" + disks + R"(,"nics":[],"displays":)" + displays +
         "," + bios + R"(,"battery":)" + battery + R"(,"usb_devices":)" + usb + "}";
}

// How this platform's collector fills the snapshot, in full.
TEST(HardwareRecord, PlatformSnapshotReadsBackUnchanged) {
  // The fixture must already be in written form, with its fields in order and its nulls spelled
  // out, because the output has to equal the input exactly.
  EXPECT_EQ(reread_record<HardwareSnapshot>(kHardwareText), "ok " + kHardwareText);
}

TEST(HardwareRecord, ReadAndWrittenBack) {
  // The written form of the disk given as an array in the table below: seven positions map to the
  // seven members in this order.
  const std::string disk = R"({"device":"d","model":null,"kind":"unknown","total_bytes":1,"available_bytes":0,"file_system":null,"mount_point":"/"})";
  // Absent optional values come back as null here, so a snapshot without a battery equals one with
  // battery null. The count 15 in the first row is the length of ,"battery":null and must change
  // with that text. A percent of 255 is accepted, as the limit is that of a u8 and not 100. The
  // array of 13 is five header values followed by eight members, and its header values must match
  // kHeader.
  const std::vector<Case> cases = {
      {"battery left out", snapshot("[]").replace(snapshot("[]").find(R"(,"battery":null)"), 15, ""),
       "ok " + snapshot("[]")},
      {"battery present", snapshot("[]", "[]", R"({"percent":255,"is_charging":true})"),
       "ok " + snapshot("[]", "[]", R"({"percent":255,"is_charging":true})")},
      {"battery as an array", snapshot("[]", "[]", "[40,false]"),
       "ok " + snapshot("[]", "[]", R"({"percent":40,"is_charging":false})")},
      {"bios as an empty object", snapshot("[]", "[]", "null", "[]", R"("bios":{})"), "ok " + snapshot("[]")},
      {"disk as an array with nulls", snapshot(R"([["d",null,"unknown",1,0,null,"/"]])"), "ok " + snapshot("[" + disk + "]")},
      {"disk kinds", snapshot(R"([{"device":"d","kind":"nvme","total_bytes":1,"available_bytes":0,"mount_point":"/","serial":"x"},)"
                              R"({"device":"e","kind":{"ssd":null},"total_bytes":1,"available_bytes":0,"mount_point":"/"}])"),
       "ok " + snapshot(R"([{"device":"d","model":null,"kind":"nvme","total_bytes":1,"available_bytes":0,"file_system":null,"mount_point":"/"},)"
                        R"({"device":"e","model":null,"kind":"ssd","total_bytes":1,"available_bytes":0,"file_system":null,"mount_point":"/"}])")},
      {"displays and devices", snapshot("[]", R"([{"index":0,"width_px":1,"height_px":2},[1,3,4,60,"B"]])", "null",
                                        R"([{"vendor_id":65535,"product_id":1},[2,3,"k"]])"),
       "ok " + snapshot("[]", R"([{"index":0,"width_px":1,"height_px":2,"refresh_hz":null,"name":null},)"
                              R"({"index":1,"width_px":3,"height_px":4,"refresh_hz":60,"name":"B"}])",
                        "null", R"([{"vendor_id":65535,"product_id":1,"name":null},{"vendor_id":2,"product_id":3,"name":"k"}])")},
      {"array of 13 with null battery",
       "[" + std::string(R"("mac","macos","14.4","0.1.0","2026-03-01T08:00:00Z",)") +
           R"(["M2",8,8,3.5],[16,8],[],[],[],[null,null,null],null,[]])",
       "ok " + snapshot("[]")},
  };
  // The name is streamed because the texts are long and differ in small places.
  for (const auto& c : cases) EXPECT_EQ(reread_record<HardwareSnapshot>(c.text), c.expected) << c.name;
}

TEST(HardwareRecord, Refused) {
  // A complete snapshot, bios included, with an empty disk list. The rows below copy it and then
  // cut or replace one member, so the original stays whole for the next row.
  const std::string no_bios = snapshot("[]");
  // The cuts rely on exact text: kBios.size() + 1 also takes the comma after the member, and 14
  // and 17 are the lengths of "displays":[], and ,"usb_devices":[]. If find() had no match,
  // replace() would throw std::out_of_range. The search for 3.5 takes the first match, so the
  // header ahead of the cpu must not contain it. Each number row sits just past its range, such as
  // 256 for u8 and 65536 for u16.
  const std::vector<Case> cases = {
      {"empty battery", snapshot("[]", "[]", "{}"), "error missing field `percent`"},
      {"battery over 255", snapshot("[]", "[]", R"({"percent":256,"is_charging":true})"),
       "error invalid value: integer `256`, expected u8"},
      {"charging as 1", snapshot("[]", "[]", R"({"percent":2,"is_charging":1})"),
       "error invalid type: integer `1`, expected a boolean"},
      {"battery twice after null", snapshot("[]", "[]", R"(null,"battery":null)"), "error duplicate field `battery`"},
      {"bios missing", std::string(no_bios).replace(no_bios.find(kBios), kBios.size() + 1, ""),
       "error missing field `bios`"},
      {"displays missing", std::string(no_bios).replace(no_bios.find(R"("displays":[],)"), 14, ""),
       "error missing field `displays`"},
      {"displays null", snapshot("[]", "null"), "error invalid type: null, expected a sequence"},
      {"no header and no devices", R"({"displays":[]})", "error missing field `hostname`"},
      {"array of 12", R"(["mac","macos","14.4","0.1.0","2026-03-01T08:00:00Z",["M2",8,8,3.5],[16,8],[],[],[],[null,null,null],null])",
       "error invalid length 12, expected struct HardwareSnapshot with 13 elements"},
      {"array of 14", R"(["mac","macos","14.4","0.1.0","2026-03-01T08:00:00Z",["M2",8,8,3.5],[16,8],[],[],[],[null,null,null],null,[],1])",
       "error invalid length 14, expected 13 elements in sequence"},
      {"kind in capitals", snapshot(R"([{"device":"d","kind":"SSD","total_bytes":1,"available_bytes":0,"mount_point":"/"}])"),
       "error unknown variant `SSD`, expected one of `hdd`, `ssd`, `nvme`, `unknown`"},
      {"kind a number", snapshot(R"([{"device":"d","kind":1,"total_bytes":1,"available_bytes":0,"mount_point":"/"}])"),
       "error invalid type: integer `1`, expected string or map"},
      {"kind an empty object", snapshot(R"([{"device":"d","kind":{},"total_bytes":1,"available_bytes":0,"mount_point":"/"}])"),
       "error invalid value: map, expected map with a single key"},
      {"kind holding data", snapshot(R"([{"device":"d","kind":{"ssd":true},"total_bytes":1,"available_bytes":0,"mount_point":"/"}])"),
       "error invalid type: boolean `true`, expected unit"},
      {"disk array short", snapshot(R"([["d",null,"ssd",1,0,null]])"),
       "error invalid length 6, expected struct DiskInfo with 7 elements"},
      {"remote-desktop display in the inventory", snapshot("[]", R"([{"id":1,"width":2,"height":3}])"),
       "error missing field `index`"},
      {"inventory display array short", snapshot("[]", "[[1,2,3,null]]"),
       "error invalid length 4, expected struct DisplayInfo with 5 elements"},
      {"inventory display a string", snapshot("[]", R"(["x"])"),
       "error invalid type: string \"x\", expected struct DisplayInfo"},
      {"vendor id too large", snapshot("[]", "[]", "null", R"([{"vendor_id":65536,"product_id":1}])"),
       "error invalid value: integer `65536`, expected u16"},
      {"usb devices missing", std::string(no_bios).replace(no_bios.find(R"(,"usb_devices":[])"), 17, ""),
       "error missing field `usb_devices`"},
      {"memory array short", std::string(no_bios).replace(no_bios.find(kMemory), kMemory.size(), R"("memory":[16])"),
       "error invalid length 1, expected struct MemoryInfo with 2 elements"},
      {"cpu clock null", std::string(no_bios).replace(no_bios.find("3.5"), 3, "null"),
       "error invalid type: null, expected f32"},
      {"cpu a list", std::string(no_bios).replace(no_bios.find(kCpu), kCpu.size(), R"("cpu":[])"),
       "error invalid length 0, expected struct CpuInfo with 4 elements"},
  };
  // The error wording is compared in full, including the type name and the element count, so
  // adding a field to a record changes the expected lengths here.
  for (const auto& c : cases) EXPECT_EQ(reread_record<HardwareSnapshot>(c.text), c.expected) << c.name;
}

// Writing and reading are not symmetric for this value: the writer accepts it, but its own output
// is refused on the way back.
TEST(HardwareRecord, NonFiniteClockIsWrittenAsNull) {
  HardwareSnapshot h;
  // Only the clock is set; the remaining members keep their defaults, which must be readable for
  // the last check to reach the clock's error.
  h.cpu.base_ghz = std::numeric_limits<float>::infinity();
  const std::string text = encode_record(h);
  // JSON has no literal for infinity, so null stands in its place. The whole text is streamed
  // because npos alone would say little.
  EXPECT_NE(text.find(R"("base_ghz":null)"), std::string::npos) << text;
  // base_ghz is a plain f32 and not an optional, so null is an error and does not turn into zero.
  EXPECT_EQ(reread_record<HardwareSnapshot>(text), "error invalid type: null, expected f32");
}

}  // namespace
}  // namespace jorv::testing
