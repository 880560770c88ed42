/*
 * Reduces a block of bytes to an N-bit number by XORing its pieces together, each rotated
 * according to its position so that the order of the pieces matters. One template serves the
 * widths 1 to 15 and 17 to 31, and two separate functions serve 16 and 32; the table at the end
 * picks among them by bit count. No state is kept between calls, and the block length itself is
 * not mixed into the result.
 */
#include "KmHash.h"

#include <cstring>

namespace {

inline uint32_t LoadWord(const unsigned char* p)
{
  // Byte assembly keeps the little-endian reading on any host; compilers turn
  // it into one load here.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The 1 to 3 bytes after the whole words, zero-padded.
inline uint32_t LoadTail(const unsigned char* p, int32_t n)
{
  uint32_t w = 0;
  for (int32_t i = 0; i < n; ++i) w |= uint32_t(p[i]) << (8 * i);
  return w;
}

// Rotates within the low N bits. x must already fit in N bits and r must not exceed N. For N = 5,
// x = 18, r = 2: 18 << 2 is 72, 18 >> 3 is 2, and 74 & 31 gives 10. The r == 0 case is separate
// because a 32-bit shift by 32 is undefined.
template <int N>
constexpr uint32_t RotateLeft(uint32_t x, uint32_t r)
{
  constexpr uint32_t kMask = N == 32 ? 0xFFFFFFFFu : (1u << N) - 1;
  return r == 0 ? x : ((x << r) | (x >> (N - r))) & kMask;
}

inline uint32_t SmallValue(const unsigned char* p, int32_t byteLength)
{
  return byteLength == 1 ? p[0] : uint32_t(p[0]) | uint32_t(p[1]) << 8;
}

} // namespace

// Worked example for N = 8 and the single word 0x04030201: the chunks 1, 2, 3, 4 are rotated by 0,
// 1, 2, 3 to 1, 4, 12, 32, which XOR to 41.
template <int N>
uint32_t HashBlockBits(const void* data, int32_t byteLength)
{
  static_assert(N >= 1 && N <= 31);
  constexpr uint64_t kMask = (uint64_t(1) << N) - 1;
  if (byteLength < 4 || !data) return 0;
  const auto* p = static_cast<const unsigned char*>(data);
  const int32_t words = byteLength / 4;
  if constexpr (N == 1) {
    // No rotation at one bit: the parity of all the words' bits.
    uint32_t folded = 0;
    for (int32_t i = 0; i < words; ++i) folded ^= LoadWord(p + 4 * i);
    return uint32_t(__builtin_parity(folded));
  }
  uint64_t buffer = 0;
  int bits = 0;
  uint32_t rotation = 0;
  uint32_t hash = 0;
  for (int32_t i = 0; i < words; ++i) {
    // Fewer than N bits are left over from the previous word, at most 30, so with the new 32 the
    // buffer holds at most 62 bits and nothing is shifted out.
    buffer |= uint64_t(LoadWord(p + 4 * i)) << bits;
    bits += 32;
    while (bits >= N) {
      hash ^= RotateLeft<N>(uint32_t(buffer & kMask), rotation);
      buffer >>= N;
      bits -= N;
      rotation = rotation + 1 == N ? 0 : rotation + 1;
    }
  }
  // The word stream rarely divides evenly by N. For N = 3 one word gives ten full chunks and 2
  // remaining bits, which are folded as a last chunk with zero upper bits, rotated by 10 mod 3 =
  // 1.
  if (bits > 0) hash ^= RotateLeft<N>(uint32_t(buffer & kMask), rotation);
  return hash;
}

uint32_t HashBlock16(const void* data, int32_t byteLength)
{
  if (byteLength < 1 || !data) return 0;
  const auto* p = static_cast<const unsigned char*>(data);
  if (byteLength <= 2) return SmallValue(p, byteLength);
  const int32_t words = byteLength / 4;
  uint32_t hash = 0;
  uint32_t rotation = 0;
  // Folds two chunks per word, low half first. rotation stays even and at most 14, so rotation + 1
  // never passes 15. The word 0x00010001 at rotation 0 gives 1 ^ 2 = 3.
  auto fold = [&hash, &rotation](uint32_t w) {
    hash ^= RotateLeft<16>(w & 0xFFFF, rotation);
    hash ^= RotateLeft<16>(w >> 16, rotation + 1);
    rotation = (rotation + 2) & 15;
  };
  for (int32_t i = 0; i < words; ++i) fold(LoadWord(p + 4 * i));
  if (const int32_t tail = byteLength - 4 * words) fold(LoadTail(p + 4 * words, tail));
  return hash & 0xFFFF;
}

// A 3-byte block has no whole word, so its tail is folded at rotation 0 and comes out unchanged.
// Trailing zero bytes in the tail add nothing: 4 bytes and the same 4 followed by a zero hash
// alike.
uint32_t HashBlock32(const void* data, int32_t byteLength)
{
  if (byteLength < 1 || !data) return 0;
  const auto* p = static_cast<const unsigned char*>(data);
  if (byteLength <= 2) return SmallValue(p, byteLength);
  const int32_t words = byteLength / 4;
  uint32_t hash = 0;
  uint32_t rotation = 0;
  for (int32_t i = 0; i < words; ++i) {
    hash ^= RotateLeft<32>(LoadWord(p + 4 * i), rotation);
    rotation = (rotation + 1) & 31;
  }
  if (const int32_t tail = byteLength - 4 * words) hash ^= RotateLeft<32>(LoadTail(p + 4 * words, tail), rotation);
  return hash;
}

#define KM_HASH_BITS(n) &HashBlockBits<n>
// The position in the list is the bit count, so the order must be kept. Entries 16 and 32 differ
// from the others in that they also hash trailing bytes and blocks shorter than 4.
const KmHashBlockFn gHashBlockBitsTable[33] = {
  nullptr,           KM_HASH_BITS(1),   KM_HASH_BITS(2),   KM_HASH_BITS(3),   KM_HASH_BITS(4),
  KM_HASH_BITS(5),   KM_HASH_BITS(6),   KM_HASH_BITS(7),   KM_HASH_BITS(8),   KM_HASH_BITS(9),
  KM_HASH_BITS(10),  KM_HASH_BITS(11),  KM_HASH_BITS(12),  KM_HASH_BITS(13),  KM_HASH_BITS(14),
  KM_HASH_BITS(15),  &HashBlock16,      KM_HASH_BITS(17),  KM_HASH_BITS(18),  KM_HASH_BITS(19),
  KM_HASH_BITS(20),  KM_HASH_BITS(21),  KM_HASH_BITS(22),  KM_HASH_BITS(23),  KM_HASH_BITS(24),
  KM_HASH_BITS(25),  KM_HASH_BITS(26),  KM_HASH_BITS(27),  KM_HASH_BITS(28),  KM_HASH_BITS(29),
  KM_HASH_BITS(30),  KM_HASH_BITS(31),  &HashBlock32,
};
#undef KM_HASH_BITS

// The header only declares the template, so other files link against these instantiations. Width
// 16 is not among them; it is served by HashBlock16.
template uint32_t HashBlockBits<1>(const void*, int32_t);
template uint32_t HashBlockBits<2>(const void*, int32_t);
template uint32_t HashBlockBits<3>(const void*, int32_t);
template uint32_t HashBlockBits<4>(const void*, int32_t);
template uint32_t HashBlockBits<5>(const void*, int32_t);
template uint32_t HashBlockBits<6>(const void*, int32_t);
template uint32_t HashBlockBits<7>(const void*, int32_t);
template uint32_t HashBlockBits<8>(const void*, int32_t);
template uint32_t HashBlockBits<9>(const void*, int32_t);
template uint32_t HashBlockBits<10>(const void*, int32_t);
template uint32_t HashBlockBits<11>(const void*, int32_t);
template uint32_t HashBlockBits<12>(const void*, int32_t);
template uint32_t HashBlockBits<13>(const void*, int32_t);
template uint32_t HashBlockBits<14>(const void*, int32_t);
template uint32_t HashBlockBits<15>(const void*, int32_t);
template uint32_t HashBlockBits<17>(const void*, int32_t);
template uint32_t HashBlockBits<18>(const void*, int32_t);
template uint32_t HashBlockBits<19>(const void*, int32_t);
template uint32_t HashBlockBits<20>(const void*, int32_t);
template uint32_t HashBlockBits<21>(const void*, int32_t);
template uint32_t HashBlockBits<22>(const void*, int32_t);
template uint32_t HashBlockBits<23>(const void*, int32_t);
template uint32_t HashBlockBits<24>(const void*, int32_t);
template uint32_t HashBlockBits<25>(const void*, int32_t);
template uint32_t HashBlockBits<26>(const void*, int32_t);
template uint32_t HashBlockBits<27>(const void*, int32_t);
template uint32_t HashBlockBits<28>(const void*, int32_t);
template uint32_t HashBlockBits<29>(const void*, int32_t);
template uint32_t HashBlockBits<30>(const void*, int32_t);
template uint32_t HashBlockBits<31>(const void*, int32_t);
