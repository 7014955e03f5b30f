#pragma once

// The public root certificates built into the agent (the Mozilla list), kept as their DER bytes
// in read-only memory and indexed by the hash OpenSSL gives their subject names, so the trust
// store parses a root only when a chain being verified names it. Generated at build time.
// Constant data: callable from any thread.

#include <cstddef>
#include <cstdint>
#include <span>

namespace jorv {

struct BuiltinRoot {
  uint32_t subject_hash;  // X509_NAME_hash_ex of the subject
  std::size_t offset;     // into the DER bytes
  std::size_t length;
};

// Sorted by subject hash.
std::span<const BuiltinRoot> builtin_roots();
std::span<const unsigned char> builtin_root_der(const BuiltinRoot& root);

}  // namespace jorv
