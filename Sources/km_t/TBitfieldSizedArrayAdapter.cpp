// The bitfield adapter's self-test: every field of buffers of many sizes is
// written from the stored random table and read back, in the OR form on
// zeroed storage (even passes) and the overwriting form over the previous
// pass's values (odd passes).
#include "TBitfieldSizedArrayAdapter.h"

#include "KmRandTable.h"
#include "TLogStream.h"
#include "TmpStr.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// A cursor of the test's own over the first 4007 table entries.
class RandCursor
{
public:
  // The remainder keeps the start index in 0..4006, whatever the seed.
  explicit RandCursor(int32_t seed) : mIndex(static_cast<uint16_t>(std::abs(seed) % 4007)) {}

  float Next()
  {
    // Past entry 4006 the cursor returns entry 0 and continues at 1, so the sequence repeats every
    // 4007 draws.
    if (mIndex >= 4007) {
      mIndex = 1;
      return _KmRandTable::sFloats[0];
    }
    return _KmRandTable::sFloats[mIndex++];
  }

private:
  uint16_t mIndex;
};

// Scales a draw from [0, 1) to the field's range and truncates: with 3 bits, 0.7 becomes 5.6 and
// then 5. Writer and reader both use it, so equal draws give equal expected values.
template <int ELM_BITS, typename STORAGE_TYPE>
STORAGE_TYPE FieldValue(float r)
{
  // Single precision on purpose: above 24 bits the drawn values keep 24
  // significant bits, as the stored test counts assume.
  const float scaled = r * static_cast<float>(uint64_t(1) << ELM_BITS);
  const int64_t v = static_cast<int64_t>(scaled);
  const int64_t mask = static_cast<int64_t>(TBitfieldSizedArrayAdapter<ELM_BITS, STORAGE_TYPE>::kMask);
  // Keeps the value within the field even for a draw of 1, which would give 8 for a 3-bit field
  // whose mask is 7.
  return static_cast<STORAGE_TYPE>(std::clamp<int64_t>(v, 0, mask));
}

} // namespace

// Tests one field width and storage type over a range of buffer sizes and returns failed and
// successful comparisons. Each pass writes all fields before reading any, so a write that damages
// a neighbouring field shows up as a mismatch.
template <int ELM_BITS, typename STORAGE_TYPE>
std::pair<int64_t, int64_t> _KEDebugTestTBitfieldSizedArrayAdapter(int32_t passCount, int32_t sizeSpan)
{
  // A multiple of 256 bytes divides evenly by each storage size used, so the array length below is
  // exact.
  constexpr int32_t kBytes = 256 * ELM_BITS; // exactly 2048 fields
  STORAGE_TYPE buffer[kBytes / sizeof(STORAGE_TYPE)];
  int64_t failed = 0, succeeded = 0;
  // Zero successes, which the caller in KmSelfTests.cpp would not accept as a pass if nothing else
  // ran.
  if (sizeSpan < 0) return {0, 0};
  // A span wider than the buffer starts at an empty buffer, not below it.
  for (int32_t n = std::max(kBytes - sizeSpan, 0); n <= kBytes; ++n) {
    // The adapter is told only the first n bytes, and it supplies the field count, since n need
    // not be a multiple of the field or storage size. A span of 8 with 1-bit fields tries the nine
    // sizes 248 to 256.
    TBitfieldSizedArrayAdapter<ELM_BITS, STORAGE_TYPE> adapter(buffer, static_cast<size_t>(n));
    const size_t count = adapter.GetElmCount();
    for (int32_t k = 0; k < passCount; ++k) {
      // The OR form can only set bits, so leftovers from the previous pass would corrupt its
      // result. Odd passes skip the clearing on purpose, to prove that old bits are replaced.
      if (k % 2 == 0) std::memset(buffer, 0, static_cast<size_t>(n));
      // The seed moves by 3 per pass, so an odd pass writes a shifted sequence over the old one
      // instead of the same values.
      RandCursor writer(3 * k);
      for (size_t i = 0; i < count; ++i)
        adapter.Set(i, FieldValue<ELM_BITS, STORAGE_TYPE>(writer.Next()), k % 2 == 1);
      // Starting again from the writer's seed replays the same draws, so no copy of the expected
      // values is needed.
      RandCursor reader(3 * k);
      for (size_t i = 0; i < count; ++i) {
        if (adapter.Get(i) == FieldValue<ELM_BITS, STORAGE_TYPE>(reader.Next()))
          ++succeeded;
        else
          ++failed;
      }
    }
  }
  if (failed > 0) {
    gLog.SetAttr(KM_ATTR_RED);
    gLog << "_KEDebugTestTBitfieldSizedArrayAdapter failed in " << TmpStrInt64(failed, 0, '0', ',') << " of "
         << TmpStrInt64(failed + succeeded, 0, '0', ',') << " write/read ops with ELM_BITS=" << int32_t(ELM_BITS)
         << ", STORAGE_TYPE size=" << static_cast<int32_t>(sizeof(STORAGE_TYPE)) << "B\n";
    // Sets the colour back to grey so that later log text does not stay red.
    gLog.SetAttr(KM_ATTR_GREY);
  }
  return {failed, succeeded};
}

namespace {

// Adds up the results of the separate width and storage combinations.
struct Totals
{
  int64_t failed = 0;
  int64_t succeeded = 0;

  template <int ELM_BITS, typename STORAGE_TYPE>
  void Run(int32_t passCount, int32_t sizeSpan)
  {
    const auto r = _KEDebugTestTBitfieldSizedArrayAdapter<ELM_BITS, STORAGE_TYPE>(passCount, sizeSpan);
    failed += r.first;
    succeeded += r.second;
  }
};

} // namespace

// Covers every width from 1 bit to the full unit for 8-, 16- and 32-bit storage, and selected
// widths up to 47 for 64-bit storage. The arguments are pass count and size span; at least four
// passes means both write forms run at least twice.
std::pair<int64_t, int64_t> KmRunBitfieldAdapterSelfTest()
{
  Totals t;
  t.Run<1, uint8_t>(4, 8);
  t.Run<2, uint8_t>(5, 8);
  t.Run<3, uint8_t>(6, 8);
  t.Run<4, uint8_t>(6, 8);
  t.Run<5, uint8_t>(7, 8);
  t.Run<6, uint8_t>(7, 8);
  t.Run<7, uint8_t>(8, 8);
  t.Run<8, uint8_t>(8, 8);

  t.Run<1, uint16_t>(4, 8);
  t.Run<2, uint16_t>(5, 8);
  t.Run<3, uint16_t>(6, 8);
  t.Run<4, uint16_t>(6, 8);
  t.Run<5, uint16_t>(7, 8);
  t.Run<6, uint16_t>(7, 8);
  t.Run<7, uint16_t>(8, 8);
  t.Run<8, uint16_t>(8, 16);
  t.Run<9, uint16_t>(8, 16);
  t.Run<10, uint16_t>(9, 16);
  t.Run<11, uint16_t>(9, 16);
  t.Run<12, uint16_t>(9, 16);
  t.Run<13, uint16_t>(10, 16);
  t.Run<14, uint16_t>(10, 16);
  t.Run<15, uint16_t>(10, 16);
  t.Run<16, uint16_t>(10, 32);

  t.Run<1, uint32_t>(4, 8);
  t.Run<2, uint32_t>(5, 8);
  t.Run<3, uint32_t>(6, 8);
  t.Run<4, uint32_t>(6, 8);
  t.Run<5, uint32_t>(7, 8);
  t.Run<6, uint32_t>(7, 8);
  t.Run<7, uint32_t>(8, 8);
  t.Run<8, uint32_t>(8, 8);
  t.Run<9, uint32_t>(8, 16);
  t.Run<10, uint32_t>(9, 16);
  t.Run<11, uint32_t>(9, 16);
  t.Run<12, uint32_t>(9, 16);
  t.Run<13, uint32_t>(10, 16);
  t.Run<14, uint32_t>(10, 16);
  t.Run<15, uint32_t>(10, 16);
  t.Run<16, uint32_t>(10, 32);
  t.Run<17, uint32_t>(11, 32);
  t.Run<18, uint32_t>(11, 32);
  t.Run<19, uint32_t>(11, 32);
  t.Run<20, uint32_t>(11, 32);
  t.Run<21, uint32_t>(12, 32);
  t.Run<22, uint32_t>(12, 32);
  t.Run<23, uint32_t>(12, 32);
  t.Run<24, uint32_t>(12, 32);
  t.Run<25, uint32_t>(13, 32);
  t.Run<26, uint32_t>(13, 32);
  t.Run<27, uint32_t>(13, 32);
  t.Run<28, uint32_t>(13, 32);
  t.Run<29, uint32_t>(14, 32);
  t.Run<30, uint32_t>(14, 32);
  t.Run<31, uint32_t>(14, 32);
  // The span of 64 covers buffers from 8128 to 8192 bytes.
  t.Run<32, uint32_t>(14, 64);

  t.Run<1, uint64_t>(4, 8);
  t.Run<3, uint64_t>(6, 16);
  t.Run<8, uint64_t>(6, 16);
  t.Run<15, uint64_t>(7, 32);
  t.Run<31, uint64_t>(7, 48);
  t.Run<32, uint64_t>(7, 48);
  t.Run<47, uint64_t>(7, 64);
  return {t.failed, t.succeeded};
}

// The overload without template arguments runs the whole set and reports only to the log; it
// returns nothing.
void _KEDebugTestTBitfieldSizedArrayAdapter()
{
  const auto [failed, succeeded] = KmRunBitfieldAdapterSelfTest();
  gLog << "_KEDebugTestTBitfieldSizedArrayAdapter test run " << TmpStrInt64(failed + succeeded, 0, '0', ',')
       << " write/read ops of which " << failed << " failed and " << succeeded << " succeeded.\n";
}

// Instances the test suite calls one by one.
#define KM_BITFIELD_INSTANCE(E, T)                                                                                    \
  template std::pair<int64_t, int64_t> _KEDebugTestTBitfieldSizedArrayAdapter<E, T>(int32_t, int32_t);
// The template body is in this source file, so a width called from elsewhere needs an explicit
// instance here to link against.
KM_BITFIELD_INSTANCE(1, uint8_t)
KM_BITFIELD_INSTANCE(3, uint8_t)
KM_BITFIELD_INSTANCE(9, uint16_t)
KM_BITFIELD_INSTANCE(32, uint32_t)
KM_BITFIELD_INSTANCE(47, uint64_t)
#undef KM_BITFIELD_INSTANCE
