// The key-code tables and the pointer mapping of input injection.

#include "agent/media/input/key_codes.h"

#include <gtest/gtest.h>

namespace jorv::media {
namespace {

TEST(KeyCodes, NamedKeysUseTheUsAnsiCodes) {
  const std::pair<KeyName, uint16_t> cases[] = {
      {KeyName::Escape, 53},     {KeyName::F1, 122},         {KeyName::F2, 120},          {KeyName::F3, 99},
      {KeyName::F4, 118},        {KeyName::F5, 96},          {KeyName::F6, 97},           {KeyName::F7, 98},
      {KeyName::F8, 100},        {KeyName::F9, 101},         {KeyName::F10, 109},         {KeyName::F11, 103},
      {KeyName::F12, 111},       {KeyName::Tab, 48},         {KeyName::CapsLock, 57},     {KeyName::ShiftLeft, 56},
      {KeyName::ShiftRight, 60}, {KeyName::ControlLeft, 59}, {KeyName::ControlRight, 62}, {KeyName::AltLeft, 58},
      {KeyName::AltRight, 61},   {KeyName::MetaLeft, 55},    {KeyName::MetaRight, 54},    {KeyName::Enter, 36},
      {KeyName::NumpadEnter, 76}, {KeyName::Backspace, 51},  {KeyName::Delete, 117},      {KeyName::Insert, 114},
      {KeyName::Home, 115},      {KeyName::End, 119},        {KeyName::PageUp, 116},      {KeyName::PageDown, 121},
      {KeyName::ArrowUp, 126},   {KeyName::ArrowDown, 125},  {KeyName::ArrowLeft, 123},   {KeyName::ArrowRight, 124},
      {KeyName::PrintScreen, 105}, {KeyName::ScrollLock, 107}, {KeyName::Pause, 113},     {KeyName::NumLock, 71},
      {KeyName::ContextMenu, 110},
  };
  // Guards the table itself: a row dropped by accident would otherwise just mean one key less
  // tested.
  EXPECT_EQ(std::size(cases), 41U);
  for (const auto& [key, code] : cases) EXPECT_EQ(named_key_code(key), code) << static_cast<int>(key);
  // Printable has no code of its own, because its key depends on the text sent with it.
  EXPECT_EQ(named_key_code(KeyName::Printable), std::nullopt);
}

TEST(KeyCodes, CharactersOfTheUsLayout) {
  const std::string digits = "0123456789";
  // Codes pair with characters by position, so '7' at index 7 has code 26. They follow the
  // keyboard's layout and not the alphabet, so they cannot be computed from the character.
  const uint16_t digit_codes[] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  const uint16_t letter_codes[] = {0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46, 45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7, 16, 6};
  for (std::size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(character_key_code(digits[i]), digit_codes[i]);
  for (std::size_t i = 0; i < letters.size(); ++i) {
    EXPECT_EQ(character_key_code(letters[i]), letter_codes[i]) << letters[i];
    // Both cases share one code, such as 12 for 'q' and 'Q'. Whether Shift is needed has to be
    // decided by the caller.
    EXPECT_EQ(character_key_code(letters[i] - 'a' + 'A'), letter_codes[i]) << letters[i];
  }
  // Absence must be nullopt, since 0 is the valid code of 'a'. The full-width letter is U+FF41,
  // whose low byte equals 'A', so narrowing the character to eight bits would wrongly find a key.
  for (char32_t c : {U' ', U';', U'é', U'@', U'\0', U'ａ'}) EXPECT_EQ(character_key_code(c), std::nullopt);
}

TEST(KeyCodes, MapsTheNormalisedScaleAcrossTheDisplay) {
  const DisplayRect full_hd{0, 0, 1920, 1080};
  const DisplayRect left_of_main{-1440, 0, 1440, 900};
  struct Case {
    const char* name;
    int32_t x, y;
    std::optional<DisplayRect> rect;
    GlobalPoint want;
  };
  // Input is clamped to 0 to 65535 before scaling: -5 becomes 0 and 70000 becomes 65535, hence
  // 1079. A width of 1 scales by zero and leaves the origin, 5. In the huge case the product is
  // about 1.4e14, which overflows 32 bits before the division brings it back.
  const Case cases[] = {
      {"origin", 0, 0, full_hd, {0, 0}},
      {"far corner", 65535, 65535, full_hd, {1919, 1079}},
      {"middle, halves round down", 32767, 32768, full_hd, {959, 540}},
      {"clamped into the scale", -5, 70000, full_hd, {0, 1079}},
      {"extremes of i32 clamp too", INT32_MIN, INT32_MAX, full_hd, {0, 1079}},
      {"display left of the main one", 65535, 0, left_of_main, {-1, 0}},
      {"no rectangle: absolute points", 100, 200, std::nullopt, {100, 200}},
      {"one point wide", 65535, 65535, DisplayRect{5, 6, 1, 1}, {5, 6}},
      {"huge display needs 64 bits", 65535, 65535, DisplayRect{0, 0, INT32_MAX, INT32_MAX},
       {INT32_MAX - 1, INT32_MAX - 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(map_pointer(c.x, c.y, c.rect), c.want) << c.name;
}

}  // namespace
}  // namespace jorv::media
