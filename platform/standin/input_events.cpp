// The stand-in input poster: every event becomes one JSON line in the file JORV_STANDIN_INPUT_LOG
// names (platform/standin/settings.h).

#include "platform/input_events.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "platform/standin/settings.h"
#include "shared/wire/writer.h"

namespace jorv::platform {
namespace {

// llround takes halves away from zero: 2.5 becomes 3 and -2.5 becomes -3.
int64_t point(double v) { return static_cast<int64_t>(std::llround(v)); }

// Joins surrogate pairs into one code point and replaces a lone half with U+FFFD, so the result is
// valid UTF-8 whatever the input.
std::string utf8_from_utf16(const std::u16string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The ++i consumes the second half so
      // the loop does not meet it again.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // The lead byte takes the bits above the low six: U+00E9 becomes C3 A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// One write with O_APPEND, so lines from several threads or processes never interleave.
bool record(const std::string& line) {
  const char* path = std::getenv(std::string(standin::kInputLogEnv).c_str());
  // With no log file named, the event is dropped and still reported as posted.
  if (path == nullptr || *path == '\0') return true;
  // O_NOFOLLOW refuses a symbolic link as the last path component; the mode 0600 matters only when
  // this call creates the file.
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ssize_t n;
  do {
    // Retried only when a signal stopped the call before it wrote anything. A short write is
    // reported as failure, since a second write could land after another writer's line.
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == static_cast<ssize_t>(line.size());
}

}  // namespace

bool post_mouse_event(const MouseEvent& event) {
  std::string line;
  wire::Writer w(line);
  {
    wire::ObjectWriter o(w);
    const bool move = event.type == MouseEventType::Moved;
    o.key("kind").string(move ? "move" : "button");
    o.key("x").i64(point(event.x));
    o.key("y").i64(point(event.y));
    // A move carries no button, state or number, even when the event has a button number set.
    if (!move) {
      const char* button = event.type == MouseEventType::LeftDown || event.type == MouseEventType::LeftUp    ? "left"
                           : event.type == MouseEventType::RightDown || event.type == MouseEventType::RightUp ? "right"
                                                                                                                : "other";
      o.key("button").string(button);
      o.key("down").boolean(event.type == MouseEventType::LeftDown || event.type == MouseEventType::RightDown ||
                            event.type == MouseEventType::OtherDown);
      if (event.button_number) o.key("number").i64(*event.button_number);
    }
  }
  line += '\n';
  return record(line);
}

bool post_scroll_event(const ScrollEvent& event) {
  std::string line;
  wire::Writer w(line);
  {
    wire::ObjectWriter o(w);
    o.key("kind").string("scroll");
    // The second wheel is the horizontal axis and the first the vertical one, so the two swap
    // order here.
    o.key("dx").i64(event.wheel2);
    o.key("dy").i64(event.wheel1);
  }
  line += '\n';
  return record(line);
}

bool post_key_event(const KeyEvent& event) {
  std::string line;
  wire::Writer w(line);
  {
    wire::ObjectWriter o(w);
    o.key("kind").string("key");
    o.key("code").i64(event.code);
    o.key("down").boolean(event.down);
    // An event without flags is logged with shift false.
    o.key("shift").boolean(event.flags && (*event.flags & kShiftFlag) != 0);
    // The key is left out when there is no text, which keeps that case distinct from an empty
    // text.
    if (event.text) o.key("text").string(utf8_from_utf16(*event.text));
  }
  line += '\n';
  return record(line);
}

}  // namespace jorv::platform
