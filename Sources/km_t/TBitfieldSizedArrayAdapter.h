// TBitfieldSizedArrayAdapter: a dense array of ELM_BITS-wide unsigned fields
// laid over a caller's array of STORAGE_TYPE words, read and written in place.
// Fields follow each other with no gap from bit 0 of word 0 upward, so a field
// may straddle two words; on a little-endian machine the result is one
// LSB-first bit stream whatever the word width. The adapter owns nothing,
// checks nothing and locks nothing: the caller keeps indices below
// GetElmCount, values within ELM_BITS bits, and serialises writes to fields
// that share a word.
//
// _KEDebugTestTBitfieldSizedArrayAdapter() runs the adapter's self-test over
// 63 width/word pairs and writes one summary line to gLog.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

template <int ELM_BITS, typename STORAGE_TYPE>
class TBitfieldSizedArrayAdapter
{
  static_assert(std::is_unsigned_v<STORAGE_TYPE> && std::is_integral_v<STORAGE_TYPE>);
  static_assert(sizeof(STORAGE_TYPE) == 1 || sizeof(STORAGE_TYPE) == 2 || sizeof(STORAGE_TYPE) == 4 ||
                sizeof(STORAGE_TYPE) == 8);

public:
  static constexpr int kWordBits = static_cast<int>(8 * sizeof(STORAGE_TYPE));
  static_assert(ELM_BITS >= 1 && ELM_BITS <= kWordBits);

  // Word-wide arithmetic: types narrower than int would be promoted (and
  // sign-extended on shifts), so compute in at least 32 unsigned bits and cut.
  using Wide = std::conditional_t<(sizeof(STORAGE_TYPE) < 4), uint32_t, STORAGE_TYPE>;
  static constexpr Wide kMask = ELM_BITS == kWordBits ? static_cast<Wide>(static_cast<STORAGE_TYPE>(~STORAGE_TYPE(0)))
                                                      : static_cast<Wide>((Wide(1) << ELM_BITS) - 1);

  TBitfieldSizedArrayAdapter(STORAGE_TYPE* words, size_t sizeBytes)
    : mWords(words), mWordCount(sizeBytes / sizeof(STORAGE_TYPE))
  {
  }

  size_t GetElmCount() const { return mWordCount * kWordBits / ELM_BITS; }

  STORAGE_TYPE Get(size_t index) const
  {
    const uint64_t p = static_cast<uint64_t>(index) * ELM_BITS;
    const size_t w0 = static_cast<size_t>(p / kWordBits);
    const int b = static_cast<int>(p % kWordBits);
    Wide v = static_cast<Wide>(mWords[w0]) >> b;
    if (b > kWordBits - ELM_BITS) v |= static_cast<Wide>(mWords[w0 + 1]) << (kWordBits - b);
    return static_cast<STORAGE_TYPE>(v & kMask);
  }

  void Set(size_t index, STORAGE_TYPE value, bool overwrite)
  {
    const uint64_t p = static_cast<uint64_t>(index) * ELM_BITS;
    const size_t w0 = static_cast<size_t>(p / kWordBits);
    const int b = static_cast<int>(p % kWordBits);
    const Wide v = static_cast<Wide>(value) & kMask;
    const bool straddles = b > kWordBits - ELM_BITS;
    if (overwrite) {
      mWords[w0] = static_cast<STORAGE_TYPE>((static_cast<Wide>(mWords[w0]) & ~(kMask << b)) | (v << b));
      if (straddles)
        mWords[w0 + 1] = static_cast<STORAGE_TYPE>((static_cast<Wide>(mWords[w0 + 1]) & ~(kMask >> (kWordBits - b))) |
                                                   (v >> (kWordBits - b)));
    } else {
      mWords[w0] = static_cast<STORAGE_TYPE>(mWords[w0] | (v << b));
      if (straddles) mWords[w0 + 1] = static_cast<STORAGE_TYPE>(mWords[w0 + 1] | (v >> (kWordBits - b)));
    }
  }

private:
  STORAGE_TYPE* mWords;
  size_t mWordCount;
};

// Self-test of one instance: (failed, succeeded) field comparisons. passCount
// write/read passes at each storage size from (256 * ELM_BITS - sizeSpan)
// bytes up to the full buffer.
template <int ELM_BITS, typename STORAGE_TYPE>
std::pair<int64_t, int64_t> _KEDebugTestTBitfieldSizedArrayAdapter(int32_t passCount, int32_t sizeSpan);

// Runs all 63 instances and writes the summary line to gLog.
void _KEDebugTestTBitfieldSizedArrayAdapter();

// The runner's totals, for callers that check them (the test suite).
std::pair<int64_t, int64_t> KmRunBitfieldAdapterSelfTest();
