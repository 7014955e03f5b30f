#pragma once

// Unicode white space in UTF-8 text, as the command-output parsers need it: trimming and splitting
// at every character Unicode calls white space (ASCII space and \t..\r, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000); and the cutting of texts too long to
// keep. Pure functions, callable anywhere.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace jorv::text {

// Byte length of the white-space character that starts at `s[i]`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t i);

// Removes white space at both ends.
std::string_view trim_white_space(std::string_view text);

// Splits at runs of white space, dropping empty words.
std::vector<std::string_view> split_white_space(std::string_view text);

// True for an ASCII control character (U+0000..U+001F, U+007F).
bool is_control(char c);

// `text` with each ASCII control character written as \xNN, so that quoting a text from outside
// in an error or a log line can neither end that line nor hide part of the text.
std::string escaped_controls(std::string_view text);

// `text` itself when it holds at most `max_bytes` bytes; else at most its first `max_bytes` bytes,
// never ending inside a UTF-8 character, followed by "… (N bytes)" with N the whole length.
std::string bounded_text(std::string_view text, std::size_t max_bytes);

}  // namespace jorv::text
