// The CRC-32 that may protect a stream message's payload: the reflected IEEE 802.3
// polynomial with an initial value and final XOR of all ones, the value zlib's crc32
// gives over the same bytes. The running state starts at 0 and each update inverts it
// before and after, so updates chain.
#pragma once

#include <cstddef>
#include <cstdint>

void KmCrc32Init(uint32_t& state);
void KmCrc32Update(uint32_t& state, const void* bytes, size_t length);
// Writes the four CRC bytes most significant first.
void KmCrc32Final(const uint32_t& state, uint8_t out4[4]);
