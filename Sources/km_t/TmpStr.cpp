/*
 * Formats short-lived text into a per-thread ring. A formatter takes a slot from TmpStrAlloc,
 * writes into it and returns its address; integers pass through FormatSigned or FormatUnsigned and
 * then Pad, joined texts through CatN. gTmpStrPos is the only bookkeeping: slots are not freed one
 * by one, and old text is overwritten after the position wraps. Formatters call one another, so a
 * single result can use several slots.
 */
#include "TmpStr.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

thread_local char* gTmpStrBuf = nullptr;
thread_local int32_t gTmpStrPos = 0;

namespace {

// The ring is made by a thread's first request and freed when the thread ends: as a
// thread-local array it would be zeroed, page by page, in every thread the process
// starts (a thread per connection on a server), most of which never format text here.
struct RingOwner
{
  ~RingOwner()
  {
    delete[] gTmpStrBuf;
    gTmpStrBuf = nullptr;
  }
};
thread_local RingOwner tRingOwner;

const char* OrEmpty(const char* text) { return text ? text : ""; }

// Longest text a single slot can hold.
size_t ClampLength(size_t length) { return length < size_t(kTmpStrRingSize) ? length : size_t(kTmpStrRingSize) - 1; }

// Decimal text, optionally cut into groups of three by the separator. The
// most negative value of the type is written whole: its magnitude has no
// signed form to divide.
const char* FormatSigned(int64_t value, int64_t typeMin, int32_t separator, int32_t slot)
{
  char* out = TmpStrAlloc(slot);
  // Negating in unsigned arithmetic also works for INT64_MIN, where signed negation would
  // overflow.
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // typeMin belongs to the caller's type, so TmpStrInt writes INT32_MIN without separators while
  // TmpStrInt64 groups the same number.
  if (separator == 0 || value == typeMin || magnitude < 1000) {
    std::snprintf(out, size_t(slot), "%lld", static_cast<long long>(value));
    return out;
  }
  // The loop leaves power at the largest power of 1000 not above the magnitude and groups at the
  // number of three-digit groups after the head: 1234567 gives 1000000 and 2. It stops at 10^18,
  // because another factor of 1000 would wrap 64 bits.
  uint64_t power = 1000;
  int groups = 1;
  while (groups < 6 && magnitude >= power * 1000) power *= 1000, ++groups;
  // Only the head is divided from the signed value, so it alone carries the sign: -1234567 gives
  // -1, then ,234 and ,567.
  int n = std::snprintf(out, size_t(slot), "%lld", static_cast<long long>(value / static_cast<int64_t>(power)));
  // snprintf returns the length it wanted, so n is checked against the slot before slot - n is
  // used as a size.
  while (groups-- > 0 && n > 0 && n < slot) {
    power /= 1000;
    n += std::snprintf(out + n, size_t(slot - n), "%c%03d", static_cast<char>(separator),
                       static_cast<int>((magnitude / power) % 1000));
  }
  return out;
}

const char* FormatUnsigned(uint64_t value, int32_t separator, int32_t slot)
{
  char* out = TmpStrAlloc(slot);
  if (separator == 0 || value < 1000) {
    std::snprintf(out, size_t(slot), "%llu", static_cast<unsigned long long>(value));
    return out;
  }
  uint64_t power = 1000;
  int groups = 1;
  while (groups < 6 && value >= power * 1000) power *= 1000, ++groups;
  int n = std::snprintf(out, size_t(slot), "%llu", static_cast<unsigned long long>(value / power));
  while (groups-- > 0 && n > 0 && n < slot) {
    power /= 1000;
    n += std::snprintf(out + n, size_t(slot - n), "%c%03d", static_cast<char>(separator),
                       static_cast<int>((value / power) % 1000));
  }
  return out;
}

// Pads the text to the width in a slot of its own; a negative number padded
// with '0' keeps its sign in front (-0012).
const char* Pad(const char* text, bool negative, int32_t width, int32_t fill)
{
  if (width < 1) return text;
  const size_t length = std::strlen(text);
  if (length >= size_t(width)) return text;
  if (width > kTmpStrRingSize - 2) width = kTmpStrRingSize - 2;
  // The digits are short; keep a copy in case a wide padding slot wraps over them.
  char digits[32];
  // The longest text passed in takes 27 bytes with its terminator, a grouped 64-bit number. A
  // caller with text beyond 31 characters would need a larger array.
  std::memcpy(digits, text, length + 1);
  char* out = TmpStrAlloc(width <= 14 ? 16 : width + 2);
  // A negative fill pads with the character of its absolute value and puts the text first: 42 with
  // width 4 and fill -'.' gives 42.. with the dots behind.
  const unsigned fillMagnitude = fill < 0 ? 0u - static_cast<unsigned>(fill) : static_cast<unsigned>(fill);
  std::memset(out, static_cast<unsigned char>(fillMagnitude), size_t(width));
  out[width] = 0;
  // For -12 and width 5 the slot starts as 00000, takes the sign at the front and 12 at offset 3:
  // -0012.
  if (negative && fill == '0') {
    out[0] = '-';
    std::memcpy(out + width - (length - 1), digits + 1, length - 1);
  } else if (fill > 0) {
    std::memcpy(out + width - length, digits, length);
  } else {
    std::memcpy(out, digits, length);
  }
  return out;
}

// Sizes include the terminator: -2147483648 needs 12 bytes and -2,147,483,647 needs 15. The wide
// texts need at most 21 and 27.
int32_t SmallSlot(int32_t separator) { return separator ? 15 : 12; }
int32_t WideSlot(int32_t separator) { return separator ? 28 : 22; }

// Measures the texts, takes one slot for the sum and copies them in order, cutting the end if the
// sum exceeds 65535 characters. count must not exceed 8, the size of the lengths array.
const char* CatN(const char* const* texts, int count)
{
  size_t lengths[8];
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    lengths[i] = std::strlen(OrEmpty(texts[i]));
    total += lengths[i];
  }
  total = ClampLength(total);
  char* out = TmpStrAlloc(static_cast<int32_t>(total + 1));
  size_t at = 0;
  for (int i = 0; i < count && at < total; ++i) {
    const size_t n = lengths[i] < total - at ? lengths[i] : total - at;
    std::memmove(out + at, OrEmpty(texts[i]), n);
    at += n;
  }
  out[at] = 0;
  return out;
}

} // namespace

// Hands out the bytes at gTmpStrPos and moves it on. A slot is not split across the end: if the
// rest of the ring is too short, it is left unused and the slot starts at 0, over the oldest text.
// At 65530 a request for 6 bytes still fits; the next one wraps.
char* TmpStrAlloc(int32_t size)
{
  if (size < 1) size = 1;
  if (size > kTmpStrRingSize) size = kTmpStrRingSize;
  if (!gTmpStrBuf) {
    gTmpStrBuf = new char[kTmpStrRingSize];
    (void)&tRingOwner; // registers the thread's release
  }
  const int32_t start = gTmpStrPos + size <= kTmpStrRingSize ? gTmpStrPos : 0;
  gTmpStrPos = start + size;
  return gTmpStrBuf + start;
}

const char* TmpStrFloat(float value)
{
  char* out = TmpStrAlloc(50);
  std::snprintf(out, 50, "%.6f", static_cast<double>(value));
  return out;
}

const char* TmpStrFloatPrec(float value, int32_t precision, bool scientific)
{
  // Text longer than 49 characters is cut. A negative precision counts as none given to snprintf,
  // which then writes six decimals.
  char* out = TmpStrAlloc(50);
  std::snprintf(out, 50, scientific ? "%.*e" : "%.*f", precision, static_cast<double>(value));
  return out;
}

const char* TmpStrDoublePrec(double value, int32_t precision, bool scientific)
{
  char* out = TmpStrAlloc(100);
  std::snprintf(out, 100, scientific ? "%.*le" : "%.*lf", precision, value);
  return out;
}

// Takes the first unit whose bound lies above the absolute value, so kUnits must stay in ascending
// order; hours are what remains. 90 is not below 60 but is below 3600, giving 1.5 min. The choice
// precedes rounding: 59.999 with no decimals prints as 60 s.
const char* TmpStrScaled(double seconds, int32_t precision, bool scale, bool suffix, bool space)
{
  struct Unit
  {
    double below, factor;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1e-3, 1e6, "us"}, {1.0, 1e3, "ms"}, {60.0, 1.0, "s"}, {3600.0, 1.0 / 60.0, "min"}};
  double value = seconds;
  const char* name = "s";
  if (scale && std::isfinite(seconds)) {
    name = "h";
    double factor = 1.0 / 3600.0;
    for (const Unit& u : kUnits)
      if (std::fabs(seconds) < u.below) {
        factor = u.factor;
        name = u.name;
        break;
      }
    value = seconds * factor;
  }
  const int32_t digits = precision < 0 ? 0 : precision > 20 ? 20 : precision;
  char* out = TmpStrAlloc(112);
  std::snprintf(out, 112, "%.*f%s%s", digits, value, suffix && space ? " " : "", suffix ? name : "");
  return out;
}

const char* TmpStrChar(int8_t value, int32_t width, int32_t fill, int32_t separator)
{
  return Pad(FormatSigned(value, INT8_MIN, 0, SmallSlot(separator)), value < 0, width, fill);
}

const char* TmpStrUInt8(uint8_t value, int32_t width, int32_t fill, int32_t separator)
{
  return Pad(FormatUnsigned(value, 0, SmallSlot(separator)), false, width, fill);
}

const char* TmpStrUInt16(uint16_t value, int32_t width, int32_t fill, int32_t separator)
{
  return Pad(FormatUnsigned(value, separator, SmallSlot(separator)), false, width, fill);
}

const char* TmpStrInt(int32_t value, int32_t width, int32_t fill, int32_t separator)
{
  return Pad(FormatSigned(value, INT32_MIN, separator, SmallSlot(separator)), value < 0, width, fill);
}

const char* TmpStrUInt(uint32_t value, int32_t width, int32_t fill, int32_t separator)
{
  return Pad(FormatUnsigned(value, separator, SmallSlot(separator)), false, width, fill);
}

const char* TmpStrInt64(int64_t value, int32_t width, int32_t fill, int32_t separator)
{
  return Pad(FormatSigned(value, INT64_MIN, separator, WideSlot(separator)), value < 0, width, fill);
}

const char* TmpStrUInt64(uint64_t value, int32_t width, int32_t fill, int32_t separator)
{
  return Pad(FormatUnsigned(value, separator, WideSlot(separator)), false, width, fill);
}

// Cuts the time to whole seconds, formats the fields as separate ring texts and joins them. For
// 3723.25 with two fraction digits, 3723 % 60 gives 03, 62 % 60 gives 02 and 3723 / 3600 gives 1:
// 1:02:03.25.
const char* TmpStrTime(float seconds, int32_t fractionDigits, int32_t hourWidth, int32_t minuteWidth)
{
  // Out-of-range and NaN inputs saturate rather than overflow the integer conversion.
  int32_t whole = 0;
  // The bound is the largest float below 2^31. The low end saturates at -INT32_MAX, so that
  // negating it for magnitude cannot overflow. NaN fails each comparison and leaves 0.
  if (seconds >= 2147483520.0f)
    whole = INT32_MAX;
  else if (seconds <= -2147483520.0f)
    whole = -INT32_MAX;
  else if (seconds == seconds)
    whole = static_cast<int32_t>(seconds);
  const int32_t magnitude = whole < 0 ? -whole : whole;

  const char* fraction = "";
  if (fractionDigits >= 1) {
    const int32_t digits = fractionDigits > 6 ? 6 : fractionDigits;
    static constexpr float kScale[7] = {1.0f, 10.0f, 100.0f, 1000.0f, 10000.0f, 100000.0f, 1000000.0f};
    const float scaled = std::fabs(seconds - static_cast<float>(whole)) * kScale[digits];
    // Infinite or NaN input leaves a fraction that has no integer form; it becomes 0 instead of
    // being converted.
    int32_t f = scaled == scaled && scaled < kScale[digits] ? static_cast<int32_t>(scaled) : 0;
    // A fraction that rounds up to a whole unit in single precision stays below it.
    const int32_t limit = static_cast<int32_t>(kScale[digits]) - 1;
    if (f > limit) f = limit;
    fraction = TmpStrCat2(".", TmpStrInt(f, digits, '0', 0));
  }

  const int32_t secondsSlot = static_cast<int32_t>(3 + std::strlen(fraction) + 1);
  char* secondsText = TmpStrAlloc(secondsSlot);
  std::snprintf(secondsText, size_t(secondsSlot), "%02d%s", magnitude % 60, fraction);

  // An hour field forces two-digit minutes whatever minuteWidth says. With neither field only the
  // seconds modulo 60 remain, so 125 gives 05.
  const int32_t minutes = hourWidth >= 1 ? 2 : minuteWidth;
  const char* minuteText = minutes >= 1 ? TmpStrCat2(TmpStrInt((magnitude / 60) % 60, minutes, '0', 0), ":") : "";
  const char* hourText = hourWidth >= 1 ? TmpStrCat2(TmpStrInt(whole / 3600, hourWidth, '0', 0), ":")
                                        : (seconds < 0 ? "-" : "");
  return TmpStrCat3(hourText, minuteText, secondsText);
}

// Writes from the highest digit down. k is the digit's place from the right: byte k / 2 holds it,
// in the high half when k is odd. For 0x1A2B and three digits, k runs 2, 1, 0 and gives A, 2, B.
// Places beyond the data print as 0.
const char* TmpStrHex(const void* data, int32_t byteCount, int32_t digitCount, bool lowerCase)
{
  if (byteCount < 0 || !data) byteCount = 0;
  int32_t n = digitCount < 0 ? 2 * byteCount : digitCount;
  if (n > kTmpStrRingSize - 1) n = kTmpStrRingSize - 1;
  const char* digits = lowerCase ? "0123456789abcdef" : "0123456789ABCDEF";
  const auto* bytes = static_cast<const uint8_t*>(data);
  char* out = TmpStrAlloc(n + 1);
  for (int32_t i = 0; i < n; ++i) {
    const int32_t k = n - 1 - i;
    const int32_t byte = k / 2;
    int nibble = 0;
    if (byte < byteCount) nibble = (k & 1) ? bytes[byte] >> 4 : bytes[byte] & 15;
    out[i] = digits[nibble];
  }
  out[n] = 0;
  return out;
}

const char* TmpStrBin(const void* data, int32_t byteCount, int32_t groupBits, char separator)
{
  if (byteCount <= 0 || !data) {
    char* out = TmpStrAlloc(1);
    out[0] = 0;
    return out;
  }
  // With groupBits 1 nearly every bit brings a separator, so 16 characters are reserved per byte.
  // That limits the data to its first 4095 bytes.
  if (byteCount > (kTmpStrRingSize - 1) / 16) byteCount = (kTmpStrRingSize - 1) / 16;
  const auto* bytes = static_cast<const uint8_t*>(data);
  char* out = TmpStrAlloc(16 * byteCount + 1);
  char* at = out;
  for (int32_t p = 8 * byteCount - 1; p >= 0; --p) {
    *at++ = (bytes[p / 8] >> (p % 8)) & 1 ? '1' : '0';
    // Groups are counted from bit 0, so a short group comes first: 0xA5 in threes gives 10 100
    // 101.
    if (p != 0 && groupBits >= 1 && p % groupBits == 0) *at++ = separator;
  }
  *at = 0;
  return out;
}

const char* TmpStrRepeat(int32_t character, int32_t count)
{
  if (count < 0) count = 0;
  if (count > kTmpStrRingSize - 1) count = kTmpStrRingSize - 1;
  char* out = TmpStrAlloc(count + 1);
  std::memset(out, static_cast<unsigned char>(character), size_t(count));
  out[count] = 0;
  return out;
}

const char* TmpStrDup(const char* text)
{
  const char* texts[1] = {text};
  return CatN(texts, 1);
}

const char* TmpStrWithBackspaces(const char* text)
{
  text = OrEmpty(text);
  size_t length = std::strlen(text);
  // The text, as many backspaces and the terminator must fit the ring: 2 * 32767 + 1 is 65535.
  if (length > size_t(kTmpStrRingSize - 1) / 2) length = size_t(kTmpStrRingSize - 1) / 2;
  char* out = TmpStrAlloc(static_cast<int32_t>(2 * length + 1));
  std::memmove(out, text, length);
  std::memset(out + length, 8, length);
  out[2 * length] = 0;
  return out;
}

const char* TmpStrCat2(const char* a, const char* b)
{
  const char* texts[] = {a, b};
  return CatN(texts, 2);
}

const char* TmpStrCat3(const char* a, const char* b, const char* c)
{
  const char* texts[] = {a, b, c};
  return CatN(texts, 3);
}

const char* TmpStrCat4(const char* a, const char* b, const char* c, const char* d)
{
  const char* texts[] = {a, b, c, d};
  return CatN(texts, 4);
}

const char* TmpStrCat5(const char* a, const char* b, const char* c, const char* d, const char* e)
{
  const char* texts[] = {a, b, c, d, e};
  return CatN(texts, 5);
}

const char* TmpStrCat6(const char* a, const char* b, const char* c, const char* d, const char* e, const char* f)
{
  const char* texts[] = {a, b, c, d, e, f};
  return CatN(texts, 6);
}

const char* TmpStrCat7(const char* a, const char* b, const char* c, const char* d, const char* e, const char* f,
                       const char* g)
{
  const char* texts[] = {a, b, c, d, e, f, g};
  return CatN(texts, 7);
}

const char* TmpStrCat8(const char* a, const char* b, const char* c, const char* d, const char* e, const char* f,
                       const char* g, const char* h)
{
  const char* texts[] = {a, b, c, d, e, f, g, h};
  return CatN(texts, 8);
}

const char* TmpStrIntPair(const int32_t pair[2], bool newline)
{
  char* out = TmpStrAlloc(32);
  std::snprintf(out, 32, "(%d,%d)%s", pair[0], pair[1], newline ? "\n" : "");
  return out;
}

const char* TmpStrVec3(const float values[3], bool newline, uint32_t precision, bool scientific, bool brackets,
                       const char* separator)
{
  // Built outside the ring so that a long separator cannot make the final
  // slot wrap over the component texts it is copied from.
  std::string text = brackets ? "(" : "";
  for (int i = 0; i < 3; ++i) {
    if (i > 0) text += OrEmpty(separator);
    // Each component is copied out of its slot at once, so later requests may overwrite it.
    text += TmpStrFloatPrec(values[i], static_cast<int32_t>(precision), scientific);
  }
  if (brackets) text += ')';
  if (newline) text += '\n';
  return TmpStrDup(text.c_str());
}
