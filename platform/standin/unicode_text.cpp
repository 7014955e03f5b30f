// Lower-casing through ICU's C API, opened at run time on first use (nothing else of the agent
// needs ICU).

#include "platform/unicode_text.h"

#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include <array>
#include <climits>

#include "platform/runtime_library.h"

// The soname and the function names carry ICU's major version, found by the build.
#define JORV_ICU_TEXT2(x) #x
#define JORV_ICU_TEXT(x) JORV_ICU_TEXT2(x)
#define JORV_ICU_MAJOR_TEXT JORV_ICU_TEXT(JORV_ICU_MAJOR)
static_assert(JORV_ICU_MAJOR == U_ICU_VERSION_MAJOR_NUM, "ICU headers and the library opened differ in version");

namespace jorv::platform {
namespace {

struct Icu {
  decltype(&::u_strFromUTF8) from_utf8 = nullptr;
  decltype(&::u_strToLower) to_lower = nullptr;
  decltype(&::u_strToUTF8) to_utf8 = nullptr;
};
constexpr std::string_view kIcuLabel = "ICU";
constexpr std::string_view kIcuSoname = "libicuuc.so." JORV_ICU_MAJOR_TEXT;
constexpr std::array<runtime::Symbol<Icu>, 3> kIcuSymbols = {
    JORV_RUNTIME_SYMBOL(Icu, from_utf8, "u_strFromUTF8_" JORV_ICU_MAJOR_TEXT),
    JORV_RUNTIME_SYMBOL(Icu, to_lower, "u_strToLower_" JORV_ICU_MAJOR_TEXT),
    JORV_RUNTIME_SYMBOL(Icu, to_utf8, "u_strToUTF8_" JORV_ICU_MAJOR_TEXT),
};

// The root locale: no language's special rules.
constexpr const char* kRootLocale = "";

}  // namespace

Result<std::string> unicode_lower(std::string_view utf8) {
  auto icu = runtime::load_once(kIcuLabel, kIcuSoname, kIcuSymbols);
  if (!icu) return fail(std::move(icu.error()));
  if (utf8.empty()) return std::string();
  // Every measure below stays within int32_t: UTF-16 never needs more units than UTF-8 has bytes,
  // lower-casing at most triples a text and UTF-8 takes at most three bytes per UTF-16 unit.
  if (utf8.size() > INT32_MAX / 9) return fail("text of {} bytes is too long to lower-case", utf8.size());

  UErrorCode status = U_ZERO_ERROR;
  std::u16string text(utf8.size(), u'\0');
  int32_t length = 0;
  (*icu)->from_utf8(text.data(), static_cast<int32_t>(text.size()), &length, utf8.data(),
                    static_cast<int32_t>(utf8.size()), &status);
  if (U_FAILURE(status)) return fail("decoding UTF-8 to lower-case it: ICU error {}", static_cast<int>(status));
  text.resize(static_cast<std::size_t>(length));

  std::u16string lower(text.size() * 3, u'\0');
  length = (*icu)->to_lower(lower.data(), static_cast<int32_t>(lower.size()), text.data(),
                            static_cast<int32_t>(text.size()), kRootLocale, &status);
  if (U_FAILURE(status)) return fail("lower-casing: ICU error {}", static_cast<int>(status));
  lower.resize(static_cast<std::size_t>(length));

  std::string out(lower.size() * 3, '\0');
  (*icu)->to_utf8(out.data(), static_cast<int32_t>(out.size()), &length, lower.data(),
                  static_cast<int32_t>(lower.size()), &status);
  if (U_FAILURE(status)) return fail("encoding lower-cased text as UTF-8: ICU error {}", static_cast<int>(status));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

}  // namespace jorv::platform
