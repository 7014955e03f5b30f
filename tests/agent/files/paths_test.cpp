/*
 * Pins the text rules behind file transfers and folder listings: which remote paths, upload names
 * and transfer ids are accepted, which name is offered for a file, how entries are ordered and how
 * sizes are shown. Most tests run a table through one function and compare complete strings, so a
 * changed error message fails a row just as a changed decision does. The case-mapping test also
 * listens to the log through a sink that it must remove again.
 */
#include "agent/files/paths.h"

#include <gtest/gtest.h>

#include "agent/files/browse.h"
#include "agent/logging/log.h"

namespace jorv::files {
namespace {

// Folds both arms of a Result into one string, so a table row can state either the accepted value
// or the exact error text.
std::string outcome(const Result<std::string>& r) { return r ? "ok " + *r : "error " + r.error().full(); }

// Parent components are matched whole: "/a/..b/c.." passes because neither part is exactly "..".
// An accepted path comes back byte for byte, with "//" and "./" kept. The NUL row gives its
// length, 9, because a plain literal would end at the NUL.
TEST(RemotePath, AbsoluteWithoutParentComponentsPassesUnchanged) {
  struct Case {
    std::string path, expected;
  } cases[] = {
      {"/", "ok /"},
      {"/tmp/x", "ok /tmp/x"},
      {"/tmp//./x/", "ok /tmp//./x/"},
      {"/a/..b/c..", "ok /a/..b/c.."},
      {"", "error path must be absolute: "},
      {"tmp", "error path must be absolute: tmp"},
      {"./x", "error path must be absolute: ./x"},
      {"/tmp/../etc", "error path must not contain '..': /tmp/../etc"},
      {"/..", "error path must not contain '..': /.."},
      {"/a/b/..", "error path must not contain '..': /a/b/.."},
      {std::string("/tmp/x\0/y", 9), "error path must not contain a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcome(validate_remote_path(c.path)), c.expected);
  }
}

// Both functions pick the same component and differ only in their fallback. A trailing slash or
// "." is skipped, so "a/." gives "a", but ".." is not resolved: "x/.." gives the fallback, as does
// a name that is not UTF-8. A backslash is an ordinary character here, unlike in
// validate_upload_name.
TEST(UploadNames, OfferedNameIsTheLastOrdinaryComponent) {
  struct Case {
    std::string name, upload, download;
  } cases[] = {
      {"a/b.txt", "b.txt", "b.txt"},
      {"dir/", "dir", "dir"},
      {"/tmp/report.pdf", "report.pdf", "report.pdf"},
      {"a/.", "a", "a"},
      {".hidden", ".hidden", ".hidden"},
      {"", "upload.bin", "download"},
      {"/", "upload.bin", "download"},
      {".", "upload.bin", "download"},
      {"x/..", "upload.bin", "download"},
      {"x/\xff\xfe", "upload.bin", "download"},
      {"a\\b", "a\\b", "a\\b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upload_file_name(c.name), c.upload);
    EXPECT_EQ(download_name(c.name), c.download);
  }
}

// An accepted name is rewritten: backslashes become slashes, and a leading slash, empty parts and
// "." parts disappear. A colon as the second character of any component is refused, so "x:y" fails
// and "ab:c" passes. Characters are counted, not bytes: the two-byte letter before ":x" is refused
// too. Errors quote the name as it was given.
TEST(UploadNames, RelativeNameBelowADestinationFolder) {
  struct Case {
    std::string name, expected;
  } cases[] = {
      {"a.txt", "ok a.txt"},
      {"sub/dir/a.txt", "ok sub/dir/a.txt"},
      {"/etc/x", "ok etc/x"},
      {"a\\b\\c.txt", "ok a/b/c.txt"},
      {"./a//b/./c", "ok a/b/c"},
      {"x:y", "error upload name must be relative: x:y"},
      {"ab:c", "ok ab:c"},
      {"../x", "error upload name must not contain '..': ../x"},
      {"a/../../x", "error upload name must not contain '..': a/../../x"},
      {"a\\..\\x", "error upload name must not contain '..': a\\..\\x"},
      {"C:\\temp\\a.txt", "error upload name must be relative: C:\\temp\\a.txt"},
      {"sub/d:/a", "error upload name must be relative: sub/d:/a"},
      {"\xc3\xa9:x", "error upload name must be relative: \xc3\xa9:x"},
      {"", "error upload name resolves to nothing: "},
      {"/./", "error upload name resolves to nothing: /./"},
      {std::string("a\0b", 3), "error upload name must not contain a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(validate_upload_name(c.name)), c.expected);
  }
}

// The accepted forms are 32 hex digits, the hyphenated form, that form in braces, and that form
// after "urn:uuid:". Braces around the unhyphenated digits are refused.
TEST(TransferId, AcceptsTheFourUuidTextForms) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"67e5504410b1426f9247bb680e5fe0c8", true},
      {"67E5504410B1426F9247BB680E5FE0C8", true},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", true},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"abc", false},
      {"", false},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", false},
      {"67e55044-10b1-426f-9247_bb680e5fe0c8", false},
      {"67e5504410b1426f9247bb680e5fe0cg", false},
      {"{67e5504410b1426f9247bb680e5fe0c8}", false},
      {"../../../../etc/passwd-0000000000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_uuid_text(c.text), c.valid);
  }
}

TEST(Listing, FoldersFirstThenByFullUnicodeLowerCaseAsBytes) {
  // Takes its entries by value because sort_entries reorders them in place.
  auto names = [](std::vector<RemoteFsEntry> entries) {
    sort_entries(entries);
    std::vector<std::string> out;
    for (auto& e : entries) out.push_back(e.name);
    return out;
  };
  EXPECT_EQ(names({{"b", false}, {"A", false}, {"z", true}, {"C", true}}),
            (std::vector<std::string>{"C", "z", "A", "b"}));
  // Lower-cased, "äb" (C3 A4) sorts after "ãc" (C3 A3).
  EXPECT_EQ(names({{"\xc3\x84" "b", false}, {"\xc3\xa3" "c", false}}),
            (std::vector<std::string>{"\xc3\xa3" "c", "\xc3\x84" "b"}));
  // Equal after lower-casing: the system's order stays; a prefix comes first.
  EXPECT_EQ(names({{"ab", false}, {"B", false}, {"b", false}, {"a", false}}),
            (std::vector<std::string>{"a", "ab", "B", "b"}));
  // A capital sigma at the end of a word becomes CF 82 instead of the usual CF 83, so lowering
  // each character without its context would fail here.
  EXPECT_EQ(unicode_lower("\xce\x91\xce\xa3"), "\xce\xb1\xcf\x82");  // final sigma
  EXPECT_EQ(unicode_lower("\xc3\x84Z"), "\xc3\xa4z");
}

// Without the system's Unicode library the listing still orders names: ASCII letters lowered, the
// rest kept, and one warning naming the cause however many names are lowered.
TEST(Listing, LowersAsciiOnlyAndWarnsOnceWhenUnicodeCaseMappingIsMissing) {
  std::vector<std::string> warnings;
  // The sink refers to the local vector, so it has to be removed before this test returns.
  log::set_test_sink([&](log::Level level, std::string_view, std::string_view line) {
    if (level == log::Level::Warn) warnings.emplace_back(line);
  });
  const Error missing("opening library libicuuc.so.72 (ICU): cannot open shared object file");
  // Passing a failed result in exercises the fallback even on a machine that has the library. Only
  // "Z" changes; the two bytes of the accented letter stay as they are.
  EXPECT_EQ(lowered_or_ascii("\xc3\x84Zb-9", fail(missing)), "\xc3\x84zb-9");
  EXPECT_EQ(lowered_or_ascii("\xce\x91\xce\xa3", fail(missing)), "\xce\x91\xce\xa3");
  // A successful result is returned as it stands, and the original name is not consulted.
  EXPECT_EQ(lowered_or_ascii("QZ", std::string("from the system")), "from the system");
  log::set_test_sink({});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("full Unicode lower-casing is unavailable"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("libicuuc.so.72"), std::string::npos) << warnings[0];
}

// One byte above a whole number of MiB must not show: 134,217,729 is 128 MiB plus one byte and
// still reads "128.0".
TEST(Sizes, MibWithOneDecimal) {
  EXPECT_EQ(mib_text(134'217'729), "128.0");
  EXPECT_EQ(mib_text(52'428'801), "50.0");
  EXPECT_EQ(mib_text(62'914'560), "60.0");
  EXPECT_EQ(mib_text(1'572'864), "1.5");
}

}  // namespace
}  // namespace jorv::files
