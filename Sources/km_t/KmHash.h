// Block hashes: fold a block of bytes into a hash of exactly N bits, for N
// from 1 to 32, so that the result can index a power-of-two range directly.
// The data are read as little-endian 32-bit words.
#pragma once

#include <cstdint>

using KmHashBlockFn = uint32_t (*)(const void* data, int32_t byteLength);

// The general fold of the whole words (trailing 1-3 bytes ignored; lengths
// below 4 give 0): the word stream cut into N-bit chunks, chunk k rotated
// left within N bits by k mod N, all XORed.
template <int N>
uint32_t HashBlockBits(const void* data, int32_t byteLength);

// 16-bit hash: length 1 or 2 gives the value itself; longer blocks fold their
// 16-bit halves and also the trailing bytes (as one zero-padded word).
uint32_t HashBlock16(const void* data, int32_t byteLength);
// 32-bit hash: length 1, 2 or 4 gives the value itself; longer blocks XOR
// word k rotated left by k mod 32 (trailing bytes as one zero-padded word).
uint32_t HashBlock32(const void* data, int32_t byteLength);

// Indexed by the bit count; entry 0 is null.
extern const KmHashBlockFn gHashBlockBitsTable[33];

// The table entry for bits, or null when bits lies outside 1 … 32.
inline KmHashBlockFn HashBlockBitsFn(int bits)
{
  return bits >= 1 && bits <= 32 ? gHashBlockBitsTable[bits] : nullptr;
}
