#pragma once

// Key material built into the library from the build's settings. It only keeps stored files from a casual look: it is
// in every copy of the library and protects no secret. Never log or show it.

#include <array>
#include <cstdint>

namespace vendrill {

/// The base key from which every resource's key is derived, and the vector of every resource cipher run.
extern const std::array<unsigned char, 32> defaultResourceKey;
extern const std::array<unsigned char, 16> defaultResourceIv;
/// The base key of animation resources.
extern const std::array<unsigned char, 32> animationResourceKey;

/// The default current key and vector of enciphered output files.
extern const std::array<unsigned char, 32> defaultSslKey;
extern const std::array<unsigned char, 16> defaultSslIv;

/// Positions in the first 256 bytes of a secret file of each byte of the key and of the vector.
extern const std::array<unsigned char, 32> keyMask;
extern const std::array<unsigned char, 16> ivMask;

/// The starting value of the 64-bit hash inside stored names.
extern const std::uint64_t storedNameHashStart;

} // namespace vendrill
