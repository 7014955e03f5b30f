#pragma once

// Bytes that must not outlive their use: storage is zeroed before it is released, and the type has
// no formatter or stream operator, so a secret never reaches a log line by accident.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace jorv {

// Zeroes memory in a way the optimiser may not drop.
void secure_wipe(void* data, std::size_t size);

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string text) : text_(std::move(text)) {}
  SecretString(const SecretString& o) : text_(o.text_) {}
  SecretString& operator=(const SecretString& o);
  SecretString(SecretString&& o) noexcept;
  SecretString& operator=(SecretString&& o) noexcept;
  ~SecretString() { wipe(); }

  // Exposes the secret for the one place it is used; never log or keep the view.
  std::string_view expose() const { return text_; }
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }
  void wipe();
  bool operator==(const SecretString& o) const;  // constant time for equal lengths

 private:
  std::string text_;
};

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(const SecretBytes& o) : bytes_(o.bytes_) {}
  SecretBytes& operator=(const SecretBytes& o);
  SecretBytes(SecretBytes&& o) noexcept;
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes() { wipe(); }

  std::span<const uint8_t> expose() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  void wipe();
  bool operator==(const SecretBytes& o) const;

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace jorv
