// Secret strings and buffers: the wipe the optimiser cannot drop, and copies and moves that wipe
// what they leave.

#include "agent/base/secret.h"

#include <cstring>

namespace jorv {

void secure_wipe(void* data, std::size_t size) {
  if (!data || size == 0) return;
  std::memset(data, 0, size);
  // The barrier tells the optimiser the zeroed bytes are observed, so the memset stays.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

namespace {
// Wipes the whole allocation, not only the live bytes: earlier, longer contents may remain in it.
void wipe_string(std::string& s) {
  s.resize(s.capacity());
  secure_wipe(s.data(), s.size());
  s.clear();
  s.shrink_to_fit();
}
void wipe_vector(std::vector<uint8_t>& v) {
  v.resize(v.capacity());
  secure_wipe(v.data(), v.size());
  v.clear();
  v.shrink_to_fit();
}
template <class Container>
bool equal_constant_time(const Container& a, const Container& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}
}  // namespace

SecretString& SecretString::operator=(const SecretString& o) {
  if (this != &o) {
    wipe();
    text_ = o.text_;
  }
  return *this;
}
// A moved short string leaves its bytes in the source's inline buffer, so the source is wiped.
SecretString::SecretString(SecretString&& o) noexcept : text_(std::move(o.text_)) { o.wipe(); }
SecretString& SecretString::operator=(SecretString&& o) noexcept {
  if (this != &o) {
    wipe();
    text_ = std::move(o.text_);
    o.wipe();
  }
  return *this;
}
void SecretString::wipe() { wipe_string(text_); }
bool SecretString::operator==(const SecretString& o) const { return equal_constant_time(text_, o.text_); }

SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
  if (this != &o) {
    wipe();
    bytes_ = o.bytes_;
  }
  return *this;
}
SecretBytes::SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    wipe();
    bytes_ = std::move(o.bytes_);
    o.bytes_.clear();
  }
  return *this;
}
void SecretBytes::wipe() { wipe_vector(bytes_); }
bool SecretBytes::operator==(const SecretBytes& o) const { return equal_constant_time(bytes_, o.bytes_); }

}  // namespace jorv
