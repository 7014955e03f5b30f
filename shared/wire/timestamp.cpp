/*
 * Converts between timestamp text and a UTC instant kept as seconds and nanoseconds. Parsing first
 * tries the fixed layout that append_timestamp writes for four-digit years and hands anything else
 * to a cursor-based scanner, which accepts looser forms and chooses the error text. Both paths end
 * in Timestamp::from_civil, which does no checking, so each validates its parts before calling it.
 * Writing runs the same calendar arithmetic backwards.
 */
#include "shared/wire/timestamp.h"

#include <time.h>

#include <limits>
#include <optional>

namespace jorv::wire {
namespace {

// The scan functions return these through .data(), and fail() measures the pointer up to its
// terminating zero, so each must view a whole string literal.
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr int64_t kMaxYear = 262143;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from 1 March, which puts the leap day last; January and February belong to
  // the year before.
  y -= m <= 2;
  // Rounds down for negative years too: y = -1 gives era -1, hence year 399 of that era, where
  // plain division would give era 0 and a negative remainder.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The month becomes 0 for March up to 11 for February, and (153 * month + 2) / 5 is the number
  // of days before it: April is 1, giving 155 / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01. For
  // 1970-01-01 itself: era 4, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, using the same March-based years and 400-year eras.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: doe 146096 gives 145999 / 365 = 399, where without it the result would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Requires m in 1..12, since it indexes the table; callers check the month first.
unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Length of the white-space character at s[i] (ASCII or Unicode White_Space), or 0.
std::size_t white_space_length(std::string_view s, std::size_t i) {
  // Reads past the end yield 0, so a multi-byte character cut short matches nothing.
  const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// One pass over the text with the cursor i_, which is not reset, so an object serves one run().
// Each scan function returns nullptr on success or an error text, and run() stops at the first
// error.
class TimestampScanner {
 public:
  explicit TimestampScanner(std::string_view s) : s_(s) {}

  Expected<Timestamp, std::string> run() {
    int64_t year = 0;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
    uint32_t nanos = 0;
    if (auto e = scan_year(year)) return fail(e);
    if (auto e = expect_sep('-')) return fail(e);
    if (auto e = scan_number(month, 1, 12)) return fail(e);
    if (auto e = expect_sep('-')) return fail(e);
    // Up to 31 for any month here; the month's real length is tested after the whole text is read,
    // so 2026-02-30 followed by junk reports the trailing input.
    if (auto e = scan_number(day, 1, 31)) return fail(e);
    if (at_end()) return fail(kTooShort);
    // No blanks are skipped before this separator, because a space is itself one. Further blanks
    // are skipped by scan_number.
    if (s_[i_] == 'T' || s_[i_] == 't' || s_[i_] == ' ') ++i_;
    else return fail(kInvalid);
    if (auto e = scan_number(hour, 0, 23)) return fail(e);
    if (auto e = expect_sep(':')) return fail(e);
    if (auto e = scan_number(minute, 0, 59)) return fail(e);
    if (auto e = expect_sep(':')) return fail(e);
    // 60 admits a leap second; from_civil simply adds it, so 23:59:60 becomes 00:00:00 of the next
    // day.
    if (auto e = scan_number(second, 0, 60)) return fail(e);
    if (!at_end() && s_[i_] == '.') {
      ++i_;
      std::size_t digits = 0;
      while (!at_end() && is_digit(s_[i_])) {
        // Digits after the ninth are consumed but dropped, which truncates and keeps nanos within
        // 32 bits.
        if (digits < 9) nanos = nanos * 10 + static_cast<uint32_t>(s_[i_] - '0');
        ++digits;
        ++i_;
      }
      if (digits == 0) return fail(at_end() ? kTooShort : kInvalid);
      // Scales a short fraction to nanoseconds: ".12" reads as 12 and is multiplied by ten seven
      // times, giving 120000000.
      for (std::size_t k = digits; k < 9; ++k) nanos *= 10;
    }
    int64_t offset_secs = 0;
    if (auto e = scan_offset(offset_secs)) return fail(e);
    skip_ws();
    if (!at_end()) return fail(kTooLong);
    // The parts are checked as a whole only once the text has been read to its end.
    if (year < -kMaxYear || year > kMaxYear || day > days_in_month(year, month)) return fail(kOutOfRange);
    Timestamp t = Timestamp::from_civil(year, month, day, hour, minute, second, nanos);
    // The text holds local time, so the offset is subtracted: 08:15+02:00 is 06:15 UTC. This can
    // push a date in an outermost year past the limits, hence the test that follows.
    t.secs -= offset_secs;
    if (t < kMin || t > kMax) return fail(kImpossible);
    return t;
  }

 private:
  static constexpr std::string_view kImpossible = "no possible date and time matching input";
  static inline const Timestamp kMin = Timestamp::from_civil(-kMaxYear, 1, 1, 0, 0, 0);
  static inline const Timestamp kMax = Timestamp::from_civil(kMaxYear, 12, 31, 23, 59, 59, 999'999'999);

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  bool at_end() const { return i_ >= s_.size(); }
  std::size_t remaining() const { return s_.size() - i_; }
  void skip_ws() {
    while (!at_end()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c > ' ' && c < 0x80) return;
      const std::size_t n = white_space_length(s_, i_);
      if (n == 0) return;
      i_ += n;
    }
  }
  static Unexpected<std::string> fail(std::string_view e) { return unexpected(std::string(e)); }

  // Four digits at most without a sign; any number of digits after one.
  const char* scan_year(int64_t& year) {
    skip_ws();
    if (at_end()) return kTooShort.data();
    bool negative = false, signed_year = false;
    if (s_[i_] == '+' || s_[i_] == '-') {
      negative = s_[i_] == '-';
      signed_year = true;
      ++i_;
    }
    std::size_t digits = 0;
    int64_t v = 0;
    bool too_large = false;
    // Without a sign a fifth digit stays unread and then fails as a wrong separator. Fewer than
    // four digits are accepted.
    while (!at_end() && is_digit(s_[i_]) && (signed_year || digits < 4)) {
      // Guards v * 10 + 9 against overflow. Once set, v stays put while the remaining digits are
      // still consumed.
      if (v > (std::numeric_limits<int64_t>::max() - 9) / 10) too_large = true;
      else v = v * 10 + (s_[i_] - '0');
      ++digits;
      ++i_;
    }
    if (digits == 0) return at_end() ? kTooShort.data() : kInvalid.data();
    // A year that does not even fit 32 bits is refused at once; the calendar range is checked
    // with the other parts at the end.
    if (too_large || v > int64_t{std::numeric_limits<int32_t>::max()} + (negative ? 1 : 0)) return kOutOfRange.data();
    year = negative ? -v : v;
    return nullptr;
  }

  // One or two digits.
  const char* scan_number(unsigned& out, unsigned lo, unsigned hi) {
    skip_ws();
    if (at_end()) return kTooShort.data();
    unsigned v = 0;
    std::size_t digits = 0;
    // A third digit is left for whatever is scanned next, so "123" as a month fails at the
    // separator.
    while (!at_end() && is_digit(s_[i_]) && digits < 2) {
      v = v * 10 + static_cast<unsigned>(s_[i_] - '0');
      ++digits;
      ++i_;
    }
    if (digits == 0) return kInvalid.data();
    if (v < lo || v > hi) return kOutOfRange.data();
    out = v;
    return nullptr;
  }

  const char* expect_sep(char c) {
    skip_ws();
    if (at_end()) return kTooShort.data();
    if (s_[i_] != c) return kInvalid.data();
    ++i_;
    return nullptr;
  }

  const char* scan_offset(int64_t& offset) {
    skip_ws();
    // Setting bit 0x20 folds ASCII case, so "UTC" matches in any mix of cases. The offset keeps
    // the caller's zero.
    if (remaining() >= 3 && (s_[i_] | 0x20) == 'u' && (s_[i_ + 1] | 0x20) == 't' && (s_[i_ + 2] | 0x20) == 'c') {
      i_ += 3;
      return nullptr;
    }
    if (at_end()) return kTooShort.data();
    if (s_[i_] == 'Z' || s_[i_] == 'z') {
      ++i_;
      return nullptr;
    }
    int sign = 1;
    // Besides '+' and '-', the three bytes of U+2212, the minus sign, count as a minus.
    if (s_[i_] == '+') ++i_;
    else if (s_[i_] == '-') { sign = -1; ++i_; }
    else if (s_.substr(i_).starts_with("\xE2\x88\x92")) { sign = -1; i_ += 3; }
    else return kInvalid.data();
    // Hours: two digits (fewer than two characters left is a premature end, whatever they are).
    if (remaining() < 2) return kTooShort.data();
    if (!is_digit(s_[i_]) || !is_digit(s_[i_ + 1])) return kInvalid.data();
    const unsigned hours = static_cast<unsigned>((s_[i_] - '0') * 10 + (s_[i_ + 1] - '0'));
    i_ += 2;
    // Colons and blanks between hours and minutes are optional and may repeat: +0200, +02:00 and
    // "+02 : 00" are equal.
    while (!at_end()) {
      if (s_[i_] == ':') ++i_;
      else if (const std::size_t n = white_space_length(s_, i_)) i_ += n;
      else break;
    }
    if (remaining() < 2) return kTooShort.data();
    const char m1 = s_[i_], m2 = s_[i_ + 1];
    if (!is_digit(m1) || !is_digit(m2)) return kInvalid.data();
    if (m1 > '5') return kOutOfRange.data();
    const unsigned minutes = static_cast<unsigned>((m1 - '0') * 10 + (m2 - '0'));
    i_ += 2;
    // Tested only after the minutes, so "+24:0x" reports invalid characters, not a range error.
    if (hours >= 24) return kOutOfRange.data();
    offset = sign * static_cast<int64_t>(hours * 3600 + minutes * 60);
    return nullptr;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

Timestamp Timestamp::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Timestamp{static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

// Checks nothing: month must be 1..12 and nanos below 10^9. A second of 60 carries into the next
// minute.
Timestamp Timestamp::from_civil(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                unsigned second, uint32_t nanos) {
  const int64_t days = days_from_civil(year, month, day);
  return Timestamp{days * 86400 + hour * 3600 + minute * 60 + second, nanos};
}

namespace {

// Writes v with exactly `width` digits (v < 10^width) at `at`; returns the end.
char* put_digits(char* at, uint64_t v, int width) {
  // Fills from the right, which yields leading zeros.
  for (int k = width - 1; k >= 0; --k) {
    at[k] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return at + width;
}

}  // namespace

// Written by hand into one buffer appended at once: messages carry many timestamps and this is
// on the writer's hot path.
void append_timestamp(std::string& out, Timestamp t) {
  int64_t days = t.secs / 86400;
  int64_t rem = t.secs % 86400;
  // Division truncates toward zero, so instants before 1970 need the remainder moved into the
  // previous day: -1 becomes day -1, second 86399, that is 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  char buf[64];
  char* p = buf;
  // Other years get a sign, without which scan_year would stop after four digits.
  if (year >= 0 && year <= 9999) {
    p = put_digits(p, static_cast<uint64_t>(year), 4);
  } else {
    *p++ = year < 0 ? '-' : '+';
    // Negating in unsigned arithmetic avoids signed overflow.
    const uint64_t magnitude = year < 0 ? 0 - static_cast<uint64_t>(year) : static_cast<uint64_t>(year);
    int width = 4;
    for (uint64_t m = magnitude / 10000; m > 0; m /= 10) ++width;
    p = put_digits(p, magnitude, width);
  }
  *p++ = '-';
  p = put_digits(p, month, 2);
  *p++ = '-';
  p = put_digits(p, day, 2);
  *p++ = 'T';
  p = put_digits(p, static_cast<uint64_t>(rem / 3600), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<uint64_t>(rem / 60 % 60), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<uint64_t>(rem % 60), 2);
  // Picks the shortest of 0, 3, 6 or 9 digits that loses nothing: 120000000 gives ".120",
  // 120500000 gives ".120500".
  if (t.nanos == 0) {
  } else if (t.nanos % 1'000'000 == 0) {
    *p++ = '.';
    p = put_digits(p, t.nanos / 1'000'000, 3);
  } else if (t.nanos % 1'000 == 0) {
    *p++ = '.';
    p = put_digits(p, t.nanos / 1'000, 6);
  } else {
    *p++ = '.';
    p = put_digits(p, t.nanos, 9);
  }
  *p++ = 'Z';
  out.append(buf, p);
}

std::string format_timestamp(Timestamp t) {
  std::string out;
  append_timestamp(out, t);
  return out;
}

namespace {

// The form every writer produces, 2026-03-01T08:15:00.120Z (a four-digit year, 'T', up to nine
// fraction digits, 'Z'), read without the general scanner: the same instant it would give, or
// nullopt for the scanner to decide.
std::optional<Timestamp> read_written_form(std::string_view s) {
  constexpr std::size_t kWhole = 20;  // 2026-03-01T08:15:00Z
  // The length test also makes the fixed indexes below valid. The extra ten are '.' and nine
  // digits.
  if (s.size() < kWhole || s.size() > kWhole + 10 || s.back() != 'Z') return std::nullopt;
  const char* c = s.data();
  auto digits = [&](std::size_t at, std::size_t n, unsigned& out) {
    out = 0;
    for (std::size_t k = at; k < at + n; ++k) {
      if (c[k] < '0' || c[k] > '9') return false;
      out = out * 10 + static_cast<unsigned>(c[k] - '0');
    }
    return true;
  };
  unsigned year, month, day, hour, minute, second;
  if (!digits(0, 4, year) || c[4] != '-' || !digits(5, 2, month) || c[7] != '-' || !digits(8, 2, day) ||
      c[10] != 'T' || !digits(11, 2, hour) || c[13] != ':' || !digits(14, 2, minute) || c[16] != ':' ||
      !digits(17, 2, second))
    return std::nullopt;
  uint32_t nanos = 0;
  if (s.size() > kWhole) {
    // What remains without the 20 fixed characters and the '.': a 24-character text has 3 digits.
    const std::size_t fraction = s.size() - kWhole - 1;
    unsigned value;
    if (c[19] != '.' || fraction == 0 || !digits(20, fraction, value)) return std::nullopt;
    nanos = value;
    for (std::size_t k = fraction; k < 9; ++k) nanos *= 10;
  } else if (c[19] != 'Z') {
    return std::nullopt;
  }
  // Bad values return nullopt too, leaving the scanner to choose the error. The month is tested
  // before days_in_month uses it.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60)
    return std::nullopt;
  return Timestamp::from_civil(year, month, day, hour, minute, second, nanos);
}

}  // namespace

Expected<Timestamp, std::string> parse_timestamp(std::string_view s) {
  if (auto t = read_written_form(s)) return *t;
  return TimestampScanner(s).run();
}

}  // namespace jorv::wire
