/*
 * Checks that shared libraries are loaded at run time with errors that name what is missing, and
 * that lower-casing follows full Unicode rules. A table of symbols ties function names to the
 * pointer fields of a struct, and the loader returns that struct filled in or an error. The later
 * tests go through the ready-made wrappers for libzip and for text.
 */
#include "platform/runtime_library.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/unicode_text.h"
#include "platform/zip_library.h"

namespace jorv::platform {
namespace {

// One field names a real libzip function and the other one that does not exist, so the same struct
// serves the loads that succeed and the one that fails.
struct MissingApi {
  void (*zip_stat_init)(zip_stat_t*) = nullptr;
  int (*no_such_function)(void) = nullptr;
};

TEST(RuntimeLibrary, NamesTheMissingLibraryOrFunction) {
  // This table is used again for the successful load below, so the first failure can come only
  // from the library name.
  const std::array<runtime::Symbol<MissingApi>, 1> present = {
      JORV_RUNTIME_SYMBOL(MissingApi, zip_stat_init, "zip_stat_init")};
  auto missing_library = runtime::load_library("Nothing", "libjorv-no-such-library.so.7", present);
  ASSERT_FALSE(missing_library);
  EXPECT_TRUE(missing_library.error().message().starts_with(
      "opening library libjorv-no-such-library.so.7 (Nothing): libjorv-no-such-library.so.7: cannot open shared "
      "object file"))
      << missing_library.error().full();

  // The real function comes first, so the error has to name the entry that failed and not just the
  // first in the table.
  const std::array<runtime::Symbol<MissingApi>, 2> with_missing = {
      JORV_RUNTIME_SYMBOL(MissingApi, zip_stat_init, "zip_stat_init"),
      JORV_RUNTIME_SYMBOL(MissingApi, no_such_function, "no_such_function")};
  auto missing_function = runtime::load_library("libzip", "libzip.so.4", with_missing);
  ASSERT_FALSE(missing_function);
  // Only the start is compared, as the rest of the message is the system loader's own text.
  EXPECT_TRUE(missing_function.error().message().starts_with(
      "library libzip.so.4 (libzip) has no function no_such_function: "))
      << missing_function.error().full();

  auto loaded = runtime::load_library("libzip", "libzip.so.4", present);
  ASSERT_TRUE(loaded) << loaded.error().full();
  EXPECT_NE(loaded->zip_stat_init, nullptr);
}

TEST(RuntimeLibrary, LibzipResolvesEveryFunctionOnceForTheProcess) {
  auto first = libzip();
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_NE((*first)->zip_file_set_external_attributes, nullptr);
  auto second = libzip();
  ASSERT_TRUE(second);
  // Compares the pointers themselves: both calls must return the same table, not two equal ones.
  EXPECT_EQ(*first, *second);
}

TEST(UnicodeText, LowerCasesWithFullRootLocaleRules) {
  struct Case {
    const char* text;
    const char* lower;
  };
  const Case cases[] = {
      {"", ""},
      {"Report-2024.PDF", "report-2024.pdf"},
      {"\xc3\x84Z", "\xc3\xa4z"},                      // Ä
      {"\xce\x91\xce\xa3", "\xce\xb1\xcf\x82"},        // a word-final sigma
      {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},        // a sigma elsewhere
      {"\xc4\xb0", "i\xcc\x87"},                       // dotted I grows to two code points
      {"\xe1\xba\x9e", "\xc3\x9f"},                    // capital sharp s
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},        // outside the basic plane (Deseret)
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},  // no case
  };
  for (const Case& c : cases) {
    auto lower = unicode_lower(c.text);
    ASSERT_TRUE(lower) << c.text << ": " << lower.error().full();
    EXPECT_EQ(*lower, c.lower) << c.text;
  }
}

TEST(UnicodeText, RefusesInvalidUtf8) {
  // The byte 0xff never occurs in valid UTF-8. The valid letter before it shows that one bad byte
  // fails the whole text, with no partial result.
  auto lower = unicode_lower("A\xff");
  ASSERT_FALSE(lower);
  EXPECT_TRUE(lower.error().message().starts_with("decoding UTF-8 to lower-case it: ICU error ")) << lower.error().full();
}

}  // namespace
}  // namespace jorv::platform
