// The temporary-text ring: numbers, clock times, bit patterns and joined
// strings formatted into a 65536-byte ring, for diagnostic lines built from
// many small pieces. Every TmpStr* function returns zero-terminated text that
// stays valid until later requests have wrapped the ring past it; callers use
// it at once and never free it. The log stream (TLogStream.h) writes its
// numbers through it. A null text argument counts as "".
//
// The ring is per thread, so text handed to one thread is never overwritten
// by another.
#pragma once

#include <cstdint>

constexpr int32_t kTmpStrRingSize = 65536;

// The thread's ring of kTmpStrRingSize bytes; null until its first request.
extern thread_local char* gTmpStrBuf;
// First byte not yet handed out since the last wrap.
extern thread_local int32_t gTmpStrPos;

// A slot of size bytes, uninitialised. Sizes are clamped to 1 … kTmpStrRingSize.
char* TmpStrAlloc(int32_t size);

const char* TmpStrFloat(float value);
const char* TmpStrFloatPrec(float value, int32_t precision, bool scientific);
const char* TmpStrDoublePrec(double value, int32_t precision, bool scientific);
// A duration in seconds in the unit that suits it ("us", "ms", "s", "min",
// "h") with precision decimals: scale picks the unit (else seconds), suffix
// appends the unit's name, space puts a blank before it. Non-finite values
// print as they are.
const char* TmpStrScaled(double seconds, int32_t precision, bool scale, bool suffix, bool space);

// width: minimum width (0 none); fill: padding character code ('0' usually);
// separator: thousands separator (0 none).
const char* TmpStrChar(int8_t value, int32_t width, int32_t fill, int32_t separator);
const char* TmpStrUInt8(uint8_t value, int32_t width, int32_t fill, int32_t separator);
const char* TmpStrUInt16(uint16_t value, int32_t width, int32_t fill, int32_t separator);
const char* TmpStrInt(int32_t value, int32_t width, int32_t fill, int32_t separator);
const char* TmpStrUInt(uint32_t value, int32_t width, int32_t fill, int32_t separator);
const char* TmpStrInt64(int64_t value, int32_t width, int32_t fill, int32_t separator);
const char* TmpStrUInt64(uint64_t value, int32_t width, int32_t fill, int32_t separator);

// Clock text such as 1:02:03.25 (fraction truncated, minutes modulo 60).
const char* TmpStrTime(float seconds, int32_t fractionDigits, int32_t hourWidth, int32_t minuteWidth);
// The data as one little-endian number; digitCount < 0 means two per byte.
const char* TmpStrHex(const void* data, int32_t byteCount, int32_t digitCount, bool lowerCase);
// Bits from the highest down, a separator after every groupBits bits.
const char* TmpStrBin(const void* data, int32_t byteCount, int32_t groupBits, char separator);
const char* TmpStrRepeat(int32_t character, int32_t count);
const char* TmpStrDup(const char* text);
// The text, then one backspace per character: console progress text that the
// next write overwrites.
const char* TmpStrWithBackspaces(const char* text);

const char* TmpStrCat2(const char* a, const char* b);
const char* TmpStrCat3(const char* a, const char* b, const char* c);
const char* TmpStrCat4(const char* a, const char* b, const char* c, const char* d);
const char* TmpStrCat5(const char* a, const char* b, const char* c, const char* d, const char* e);
const char* TmpStrCat6(const char* a, const char* b, const char* c, const char* d, const char* e, const char* f);
const char* TmpStrCat7(const char* a, const char* b, const char* c, const char* d, const char* e, const char* f,
                       const char* g);
const char* TmpStrCat8(const char* a, const char* b, const char* c, const char* d, const char* e, const char* f,
                       const char* g, const char* h);

// Debug prints of integer pairs and 3-vectors, used by the voxel renderer, the
// render passes and the voxel streaming code.
// "(first,second)", no blank after the comma, then a line feed with newline.
const char* TmpStrIntPair(const int32_t pair[2], bool newline);
// "(" with brackets, x, separator, y, separator, z, ")" with brackets, then a
// line feed with newline. Each component as TmpStrFloatPrec writes it; a null
// separator counts as "".
const char* TmpStrVec3(const float values[3], bool newline, uint32_t precision, bool scientific, bool brackets,
                       const char* separator);
