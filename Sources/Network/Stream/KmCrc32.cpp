/*
 * Computes the checksum with tables built at compile time, taking sixteen bytes per step, then
 * eight, then single bytes. Call Init, then Update for each piece in order, then Final; how the
 * input is split does not change the result.
 */
#include "KmCrc32.h"

#include <array>

namespace {

// Slicing-by-16 tables: the payloads run to many megabytes, so sixteen bytes per step pay.
struct Crc32Tables
{
  std::array<std::array<uint32_t, 256>, 16> t{};
  constexpr Crc32Tables()
  {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    // t[s][i] is the effect of byte i followed by s zero bytes, derived from the table before it.
    for (uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 16; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};

constexpr Crc32Tables kTables;

// Built from single bytes, so neither alignment nor the machine's byte order matters.
uint32_t Load32(const uint8_t* p)
{
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

void KmCrc32Init(uint32_t& state)
{
  state = 0;
}

void KmCrc32Update(uint32_t& state, const void* bytes, size_t length)
{
  const auto& t = kTables.t;
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint32_t c = ~state;
  while (length >= 16) {
    const uint32_t a = c ^ Load32(p);
    const uint32_t b = Load32(p + 4);
    const uint32_t d = Load32(p + 8);
    const uint32_t e = Load32(p + 12);
    // The first byte has fifteen more behind it and uses t[15], the last uses t[0].
    c = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^ t[11][b & 0xFF] ^
        t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^ t[7][d & 0xFF] ^ t[6][(d >> 8) & 0xFF] ^
        t[5][(d >> 16) & 0xFF] ^ t[4][d >> 24] ^ t[3][e & 0xFF] ^ t[2][(e >> 8) & 0xFF] ^ t[1][(e >> 16) & 0xFF] ^
        t[0][e >> 24];
    p += 16;
    length -= 16;
  }
  while (length >= 8) {
    const uint32_t lo = c ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    const uint32_t hi = uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
        t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    length -= 8;
  }
  while (length--) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  state = ~c;
}

void KmCrc32Final(const uint32_t& state, uint8_t out4[4])
{
  // For the text "123456789" the state is 0xCBF43926, written as CB F4 39 26.
  out4[0] = uint8_t(state >> 24);
  out4[1] = uint8_t(state >> 16);
  out4[2] = uint8_t(state >> 8);
  out4[3] = uint8_t(state);
}
