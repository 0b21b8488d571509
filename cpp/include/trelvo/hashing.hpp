// Hashing of 64-bit words for the engine's hash tables.
#pragma once

#include <cstdint>

namespace trelvo {

// A 64-bit finaliser: every input bit affects every output bit.
inline std::uint64_t mix64(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// Folds one more word into the running hash `h`.
inline std::uint64_t hash_combine(std::uint64_t h, std::uint64_t word) {
    return mix64(h ^ (word + 0x9e3779b97f4a7c15ULL + (h << 6)));
}

}  // namespace trelvo
