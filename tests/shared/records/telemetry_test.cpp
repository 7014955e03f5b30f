/*
 * Reads telemetry records from JSON objects and arrays and compares the rewritten text or the
 * error message. The inputs are built from a few shared pieces: the required leading fields, the
 * capture time, and the complete written form, with single values cut out or replaced by searching
 * the text. Two fields between the leading ones and the capture time may be left out and are then
 * filled with defaults. The last test covers floats that can be held in memory but don't survive
 * being written and read.
 */
#include "shared/records/telemetry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/shared/agent/agent_test_util.h"

namespace jorv::testing {
namespace {

// Holds std::string and not a view, because most of the texts are joined at run time from the
// pieces below.
struct Case {
  std::string name;
  std::string text;
  std::string expected;
};

// The 14 leading fields, then the three that may be cut off an array.
const std::string kLead =
    R"("os":"macos","os_version":"14.4","agent_version":"0.1.0","hostname":"mac","uptime_secs":10,"cpu_cores":8,)"
    R"("cpu_pct":12.5,"mem_total_bytes":100,"mem_used_bytes":50,"disk_total_bytes":1000,"disk_used_bytes":10,)"
    R"("mem_pct":50.0,"disk_pct":1.0,"net_iface_count":0)";
// The same 14 values as kLead by position. Cases append to it or cut its end, so a change in kLead
// has to be repeated here.
const std::string kLeadArray = R"("macos","14.4","0.1.0","mac",10,8,12.5,100,50,1000,10,50.0,1.0,0)";
// Kept apart because the capture time is required and comes last: cases can leave it out, or put
// the optional fields in front of it.
const std::string kAt = R"("captured_at":"2026-03-01T08:00:00Z")";
// The full written form of a record without interfaces. Input that leaves out primary_mac and
// network_interfaces also comes back like this, with null and an empty list spelled out.
const std::string kNoInterfaces = "{" + kLead + R"(,"primary_mac":null,"network_interfaces":[],)" + kAt + "}";

TEST(TelemetryRecord, ReadAndWrittenBack) {
  // The substr calls swap the first "12.5", which is the cpu_pct value, for another number; the 4
  // is the length of that text. A whole 12 comes back as 12.0. Interfaces may mix objects and
  // arrays within one list. net_iface_count isn't checked against the list: it stays 0 beside
  // three interfaces.
  const std::vector<Case> cases = {
      {"no interfaces", kNoInterfaces, "ok " + kNoInterfaces},
      {"primary mac and interfaces left out", "{" + kLead + "," + kAt + "}", "ok " + kNoInterfaces},
      {"a whole number in a float field", "{" + kLead.substr(0, kLead.find("12.5")) + "12" +
                                              kLead.substr(kLead.find("12.5") + 4) + "," + kAt + "}",
       "ok " + kNoInterfaces.substr(0, kNoInterfaces.find("12.5")) + "12.0" +
           kNoInterfaces.substr(kNoInterfaces.find("12.5") + 4)},
      {"an unknown key", "{\"load\":[1]," + kLead + "," + kAt + "}", "ok " + kNoInterfaces},
      {"array of 17", "[" + kLeadArray + R"(,null,[],"2026-03-01T08:00:00Z"])", "ok " + kNoInterfaces},
      {"interfaces as objects and arrays",
       "{" + kLead + R"(,"primary_mac":"aa","network_interfaces":[{"name":"en0","ip_addresses":["10.0.0.1","fe80::1"],"is_up":true},)"
                     R"(["lo0",null,[],false],["en1","aa",[],true]],)" + kAt + "}",
       "ok {" + kLead + R"(,"primary_mac":"aa","network_interfaces":[{"name":"en0","mac_address":null,"ip_addresses":["10.0.0.1","fe80::1"],"is_up":true},)"
                        R"({"name":"lo0","mac_address":null,"ip_addresses":[],"is_up":false},{"name":"en1","mac_address":"aa","ip_addresses":[],"is_up":true}],)" +
           kAt + "}"},
  };
  for (const auto& c : cases) EXPECT_EQ(reread_record<Telemetry>(c.text), c.expected) << c.name;
}

TEST(TelemetryRecord, Refused) {
  // Cuts everything up to the first comma, which removes os. This relies on os being the first
  // field of kLead.
  const std::string without_os = kLead.substr(kLead.find(',') + 1);
  // The array of 14 reports length 16: the two optional elements take their defaults, so the
  // reader only fails at the capture time, after 16 positions. The array of 13 stops earlier, at
  // the required interface count. A wrong value is reported before missing fields, so the object
  // holding only uptime_secs fails on -1. 4294967296 is one more than a u32 can hold.
  const std::vector<Case> cases = {
      {"no os and no time", "{" + without_os + "}", "error missing field `os`"},
      {"no time", "{" + kLead + "}", "error missing field `captured_at`"},
      {"interfaces null", "{" + kLead + R"(,"network_interfaces":null,)" + kAt + "}",
       "error invalid type: null, expected a sequence"},
      {"float null", "{" + kLead.substr(0, kLead.find("12.5")) + "null" + kLead.substr(kLead.find("12.5") + 4) + "," +
                         kAt + "}",
       "error invalid type: null, expected f32"},
      {"cpu twice", "{" + kLead + R"(,"cpu_pct":1,)" + kAt + "}", "error duplicate field `cpu_pct`"},
      {"negative uptime", R"({"uptime_secs":-1})", "error invalid value: integer `-1`, expected u64"},
      {"interface count too large", R"({"net_iface_count":4294967296})",
       "error invalid value: integer `4294967296`, expected u32"},
      {"array of 13", "[" + kLeadArray.substr(0, kLeadArray.rfind(',')) + "]",
       "error invalid length 13, expected struct Telemetry with 17 elements"},
      {"array of 14", "[" + kLeadArray + "]", "error invalid length 16, expected struct Telemetry with 17 elements"},
      {"array of 16", "[" + kLeadArray + ",null,[]]", "error invalid length 16, expected struct Telemetry with 17 elements"},
      {"array of 18", "[" + kLeadArray + R"(,null,[],"2026-03-01T08:00:00Z",1])",
       "error invalid length 18, expected 17 elements in sequence"},
      {"interface flag as 1", "{" + kLead + R"(,"network_interfaces":[{"name":"a","ip_addresses":[],"is_up":1}],)" + kAt + "}",
       "error invalid type: integer `1`, expected a boolean"},
      {"interface flag as text", "{" + kLead + R"(,"network_interfaces":[{"name":"a","ip_addresses":[],"is_up":"true"}],)" + kAt + "}",
       "error invalid type: string \"true\", expected a boolean"},
      {"interface without addresses and flag", "{" + kLead + R"(,"network_interfaces":[{"name":"a"}],)" + kAt + "}",
       "error missing field `ip_addresses`"},
      {"interface array of three", "{" + kLead + R"(,"network_interfaces":[["a",null,[]]],)" + kAt + "}",
       "error invalid length 3, expected struct NicInfo with 4 elements"},
      {"interface array of five", "{" + kLead + R"(,"network_interfaces":[["a",null,[],true,1]],)" + kAt + "}",
       "error invalid length 5, expected 4 elements in sequence"},
      {"interface a number", "{" + kLead + R"(,"network_interfaces":[1],)" + kAt + "}",
       "error invalid type: integer `1`, expected struct NicInfo"},
  };
  for (const auto& c : cases) EXPECT_EQ(reread_record<Telemetry>(c.text), c.expected) << c.name;
}

// A float that is not finite goes out as null, and our own reader refuses that null: collectors
// must never produce one.
TEST(TelemetryRecord, NonFiniteFloatIsWrittenAsNullWhichDoesNotReadBack) {
  // Covers all three kinds of non-finite value, since JSON has no number for any of them.
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    Telemetry t;
    t.mem_pct = bad;
    const std::string text = encode_record(t);
    EXPECT_NE(text.find(R"("mem_pct":null)"), std::string::npos) << text;
    // A float field isn't optional, so the null just written is refused on reading.
    EXPECT_EQ(reread_record<Telemetry>(text), "error invalid type: null, expected f32");
  }
  // Beyond the 32-bit range a number reads as infinite, and so is written as null.
  auto big = decode_record<Telemetry>("{" + kLead.substr(0, kLead.find("12.5")) + "1e39" +
                                      kLead.substr(kLead.find("12.5") + 4) + "," + kAt + "}");
  // The read itself must succeed: 1e39 is a valid JSON number, but the largest 32-bit float is
  // about 3.4e38, so it turns into infinity without an error.
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_TRUE(std::isinf(big->cpu_pct));
  // The trouble only shows on the next writing, where the infinite value becomes a null that could
  // not be read again.
  EXPECT_NE(encode_record(*big).find(R"("cpu_pct":null)"), std::string::npos);
}

}  // namespace
}  // namespace jorv::testing
