#pragma once

// The relay's test for an unchanged screen: 64-bit FNV-1a over every 64th byte of a picture's RGBA
// data, from the first. Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <span>

namespace jorv::media {

inline constexpr std::size_t kSparseHashStride = 64;

struct SparseHash {
  uint64_t value = 0xcbf29ce484222325ULL;
  void add(uint8_t byte) {
    value ^= byte;
    value *= 0x100000001b3ULL;
  }
};

inline uint64_t sparse_picture_hash(std::span<const uint8_t> rgba) {
  SparseHash hash;
  for (std::size_t i = 0; i < rgba.size(); i += kSparseHashStride) hash.add(rgba[i]);
  return hash.value;
}

}  // namespace jorv::media
