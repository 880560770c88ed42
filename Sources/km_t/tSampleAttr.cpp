// The HU set: loading and saving the set file, encoding generated samples,
// the per-level closest-sample lookup and the N16 maps built on it.
#include "tSampleAttr.h"

#include "Direction15.h"
#include "KmLogSink.h"
#include "TLogStream.h"
#include "TmpStr.h"
#include "tSampleAttrImpl.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace KE_SAMPLE_ATTR {

uint32_t _HUSet::sSamples[_HUSet::kWordCount];

namespace {

constexpr float kFourPi = 12.566371f;
constexpr float kInv32767 = 1.0f / 32767.0f;

// Levels 8..16 map to slots 0..8 of mHTs and mLuts. There is no range check: level 7 would give
// slot -1, so callers must pass a valid level.
inline int32_t LevelSlot(int32_t level) { return level - _HUSet::kMinLevel; }

// The set file's whole-file read, plain stdio: the engine library reads
// no other file. Returns 0 when read whole, -1 when it cannot be opened (or is
// not a regular file), -2 when its size is not `size` (fileSize tells), -3 on
// a short read.
int32_t ReadSetFile(const char* path, void* dst, uint64_t size, uint64_t& fileSize)
{
  std::FILE* file = std::fopen(path, "rbe");
  if (!file) return -1;
  struct stat st{};
  int32_t rc = 0;
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
    rc = -1;
  } else {
    fileSize = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // The size is compared before the read, so a file of the wrong size leaves dst as it was. A
    // short read (-3) can leave dst partly overwritten.
    if (fileSize != size) rc = -2;
    else if (std::fread(dst, 1, static_cast<size_t>(size), file) != size) rc = -3;
  }
  std::fclose(file);
  return rc;
}

void WriteError(const char* text)
{
  gLog.SetAttr(12);
  gLog << text;
  gLog.SetAttr(7);
}

} // namespace

// ---------------------------------------------------------------------------
// Decoding and encoding

void _HUSet::DecodeSample(uint32_t word, uint32_t index, float out[3])
{
  const float x = static_cast<float>(static_cast<int32_t>(word & 0xFFFFu) - 32767) * kInv32767;
  const float y = static_cast<float>(static_cast<int32_t>(word >> 16) - 32767) * kInv32767;
  // Rounded x and y near the equator can have x*x + y*y a little above 1; without the max the root
  // would be NaN.
  const float z = std::sqrt(std::max(0.0f, 1.0f - x * x - y * y));
  out[0] = x;
  out[1] = y;
  out[2] = (index & 1u) ? -z : z;
}

// Picks for each sample the word whose decoded direction lies nearest. The table must hold
// set.count + 1 words, and the set must be interleaved first: the sign used here comes from s.z,
// while DecodeSample takes it from the parity of the index.
void HUSetState::_EncodeSamples(const _DirSetHelper& set)
{
  mTable[0] = 0;
  for (int32_t i = 0; i < set.count; ++i) {
    const _DirSetHelper::Sample& s = set.samples[i];
    const float sign = s.z < 0.0f ? -1.0f : 1.0f;
    // The cast truncates toward zero: 0.5 gives 16383 and -0.5 gives -16383, where the exact value
    // is -16383.5. The offsets -1..2 below therefore reach the grid points on both sides for
    // either sign.
    const int32_t qx = std::clamp(static_cast<int32_t>(s.x * 32767.0f), -32767, 32767);
    const int32_t qy = std::clamp(static_cast<int32_t>(s.y * 32767.0f), -32767, 32767);
    uint32_t bestWord = 0;
    float best = 0.0f;
    bool have = false;
    for (int32_t dy = -1; dy <= 2; ++dy)
      for (int32_t dx = -1; dx <= 2; ++dx) {
        // At the grid edge an offset can wrap or carry into the other half: X = 65536 becomes X =
        // 0 with Y one higher. Because the finished word is decoded again, such a candidate lands
        // far from the sample and loses on distance.
        const uint32_t word = (static_cast<uint32_t>(qy + dy + 32767) << 16) + static_cast<uint32_t>(qx + dx + 32767);
        const float x = static_cast<float>(static_cast<int32_t>(word & 0xFFFFu) - 32767) * kInv32767;
        const float y = static_cast<float>(static_cast<int32_t>(word >> 16) - 32767) * kInv32767;
        const float z = sign * std::sqrt(std::max(0.0f, 1.0f - x * x - y * y));
        const float d = (x - s.x) * (x - s.x) + (y - s.y) * (y - s.y) + (z - s.z) * (z - s.z);
        if (!have || d < best) {
          have = true;
          best = d;
          bestWord = word;
        }
      }
    mTable[i + 1] = bestWord;
  }
}

// ---------------------------------------------------------------------------
// Set file

int32_t HUSetState::LoadFromFile(const char* path)
{
  // Fills the table only: the lookup chains and the ready flag come from Init, so words loaded
  // after Init would not match the chains.
  uint64_t fileSize = 0;
  const int32_t rc = ReadSetFile(path, mTable, _HUSet::kFileBytes, fileSize);
  if (rc == -1) {
    gLog << "_HUSet::LoadFromFile: Failed to open the HU set file \"" << path << "\". The set will be generated.\n";
    return -1;
  }
  if (rc == -2) {
    gLog << "_HUSet::LoadFromFile: Failed to load the HU set from file \"" << path
         << "\". The file data is of a different size (" << TmpStrUInt64(fileSize, 0, '0', ',') << "B) than the target set ("
         << TmpStrUInt64(_HUSet::kFileBytes, 0, '0', ',') << "B). The set will be generated.\n";
    return -1;
  }
  if (rc != 0) {
    gLog << "_HUSet::LoadFromFile: Failed to load the HU set from file \"" << path << "\". The set will be generated.\n";
    return -1;
  }
  return 0;
}

int32_t HUSetState::SaveToFile(const char* path) const
{
  std::FILE* f = std::fopen(path, "wb");
  if (!f) {
    gLog << "Error: _HUSet::SaveToFile: Failed to create the HU set file \"" << path << "\".\n";
    return -1;
  }
  // The file is the table as it lies in memory: little-endian words.
  const size_t written = std::fwrite(mTable, 4, _HUSet::kWordCount, f);
  // fwrite may have left data in the stdio buffer, so a full disk can show up first at fclose; its
  // result counts as much as the word count.
  const bool closed = std::fclose(f) == 0;
  if (written < _HUSet::kWordCount || !closed) {
    gLog << "Error: _HUSet::SaveToFile: Failed to save HU set to file \"" << path << "\". Written "
         << TmpStrInt(static_cast<int32_t>(written), 0, '0', 0) << " out of " << TmpStrInt(65536, 0, '0', 0)
         << " elements.\n";
    return -1;
  }
  return 0;
}

int32_t HUSetState::Init(const char* path, uint32_t flags)
{
  // Once ready, later calls return at once and ignore their path and flags. mReady is a plain bool
  // without a lock, so the first call has to finish before other threads use the set.
  if (mReady) return 0;
  if (!path) {
    KmLog(__FILE__, __LINE__, __FUNCTION__, KmLogLevel::Error, "_HUSet::Init: no set file path given");
    return -1;
  }
  // An empty path names no file: the set is generated for this run and written nowhere.
  const bool named = *path != '\0';
  if (!named || LoadFromFile(path) != 0) {
    KmLog("Sources/km_t/tSampleAttr", __LINE__, "KE_SAMPLE_ATTR::_HUSet::Init", KmLogLevel::Error,
          "The HU normal set must be present - a newly generated one would not match the one our VVs and server "
          "and/or client(s) require");
    mGenerator(mTable, flags);
    // A failed save is logged but does not fail Init: this run has its table, and the next one
    // generates again if the file is still unusable.
    if (named) SaveToFile(path);
  }
  // Needs the final words, since the chains are built from decoded directions. mReady follows last
  // because it lets InitHUSubsetMap search these chains.
  _PrepareSampleLookupHTs(flags);
  mReady = true;
  return 0;
}

// ---------------------------------------------------------------------------
// Lookup tables

void _SampleLookupHT::Init(int32_t n, uint32_t flags)
{
  // n points share the sphere's area of 4 pi, which gives their average spacing. Level 8:
  // sqrt(12.566 / 256) = 0.2216, so res = int(9.03) = 9 and cellSize = 0.222, about one spacing.
  const float spacing = std::sqrt(kFourPi / static_cast<float>(std::max(n, 1)));
  res = std::max(1, static_cast<int32_t>(2.0f / spacing));
  cellSize = 2.0f / static_cast<float>(res);
  const int32_t h = std::max(static_cast<int32_t>(static_cast<float>(res) / 2.0f), 1);
  // Samples lie on the sphere's surface, so the bucket count follows its area in cells plus half
  // as much again. Level 8 has h = 4 and 301 buckets; at level 16, h = 72 gives 97716, which | 1
  // makes 97717.
  buckets = static_cast<int32_t>(static_cast<float>(h * h) * kFourPi * 1.5f) | 1;
  if (flags & 1u)
    gLog << "Creating sample lookup HT with size=" << TmpStrInt(buckets, 0, '0', 0)
         << " (virtual cells:" << TmpStrInt(res, 0, '0', 0) << "^3)\n";
  heads.assign(static_cast<size_t>(buckets), -1);
  next.assign(static_cast<size_t>(std::max(n, 0)), -1);
}

void _SampleLookupHT::CellOf(const float v[3], int32_t c[3]) const
{
  const float fres = static_cast<float>(res);
  const float half = fres * 0.5f;
  for (int i = 0; i < 3; ++i) c[i] = static_cast<int32_t>(v[i] * fres * 0.49f + half);
}

// Different cells may share a bucket, so a chain can hold samples from elsewhere on the sphere.
// That costs extra comparisons but does not mislead the search, which ranks by real distance.
int32_t _SampleLookupHT::BucketOf(int32_t cx, int32_t cy, int32_t cz) const
{
  // A neighbour cell at coordinate -1 can make the sum negative: it counts as 0.
  return std::max(cx * mul[0] + cy * mul[1] + cz * mul[2], 0) % buckets;
}

void HUSetState::_PrepareSampleLookupHTs(uint32_t flags)
{
  for (int32_t L = _HUSet::kMinLevel; L <= _HUSet::kMaxLevel; ++L) {
    _SampleLookupHT& ht = mHTs[LevelSlot(L)];
    const int32_t n = 1 << L;
    ht.Init(n, flags);
    // Inserted from the top so that each chain runs in ascending index order.
    for (int32_t s = n - 1; s >= 1; --s) {
      float v[3];
      int32_t c[3];
      _HUSet::DecodeSample(mTable[s], static_cast<uint32_t>(s), v);
      ht.CellOf(v, c);
      const int32_t b = ht.BucketOf(c[0], c[1], c[2]);
      ht.next[s] = ht.heads[b];
      ht.heads[b] = s;
    }
  }
}

int32_t HUSetState::FindClosestSample(const float dir[3], int32_t level, uint32_t* visited) const
{
  const _SampleLookupHT& ht = mHTs[LevelSlot(level)];
  int32_t c[3];
  ht.CellOf(dir, c);
  uint32_t visits = 0;
  // Walks the buckets of the (2 * reach + 1)^3 cells around dir, 27 or 125 of them. Two cells with
  // the same bucket make it walk that chain twice, which raises visits but does not change the
  // result. On equal distance the strict < keeps the sample met first.
  auto search = [&](int32_t reach, float& best) {
    int32_t result = -1;
    best = 1e38f;
    for (int32_t dz = -reach; dz <= reach; ++dz)
      for (int32_t dy = -reach; dy <= reach; ++dy)
        for (int32_t dx = -reach; dx <= reach; ++dx) {
          const int32_t b = ht.BucketOf(c[0] + dx, c[1] + dy, c[2] + dz);
          for (int32_t s = ht.heads[b]; s >= 0; s = ht.next[s]) {
            float v[3];
            _HUSet::DecodeSample(mTable[s], static_cast<uint32_t>(s), v);
            const float d = (v[0] - dir[0]) * (v[0] - dir[0]) + (v[1] - dir[1]) * (v[1] - dir[1]) +
                            (v[2] - dir[2]) * (v[2] - dir[2]);
            ++visits;
            if (d < best) {
              best = d;
              result = s;
            }
          }
        }
    return result;
  };
  float best = 0.0f;
  int32_t result = search(1, best);
  const float reach2 = 2.0f * ht.cellSize;
  // An empty first search leaves best at 1e38 and so gets here too. The wider search starts afresh
  // and covers the inner cells again. At level 8 the limit is (2 * 0.222)^2 = 0.198.
  if (best > reach2 * reach2) result = search(2, best);
  if (visited) *visited = visits;
  return result;
}

// For a unit direction and a level of 1 or more this finds an index, since squared distances stay
// near 4 at most, far below 1e38. It decodes the whole subset: 255 samples at level 8, 65,535 at
// level 16.
int32_t HUSetState::FindClosestSampleBruteForce(const float dir[3], int32_t level) const
{
  const int32_t n = 1 << level;
  int32_t result = -1;
  float best = 1e38f;
  for (int32_t s = 1; s < n; ++s) {
    float v[3];
    _HUSet::DecodeSample(mTable[s], static_cast<uint32_t>(s), v);
    const float d =
      (v[0] - dir[0]) * (v[0] - dir[0]) + (v[1] - dir[1]) * (v[1] - dir[1]) + (v[2] - dir[2]) * (v[2] - dir[2]);
    if (d < best) {
      best = d;
      result = s;
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// N16 maps

int32_t HUSetState::InitHUSubsetMap(int32_t level)
{
  // Before Init has run, the lookup tables have no heads and buckets is 0, so a search would
  // divide by zero in BucketOf.
  if (!mReady) {
    WriteError("Error: _N16Sample::_NLUT::_InitHUSubsetMap: Can't init _N16Sample to hyperuniform subset map while "
               "hyperuniform set not ready.\n");
    return -1;
  }
  if (level < _HUSet::kMinLevel || level > _HUSet::kMaxLevel) {
    gLog.SetAttr(12);
    gLog << "Error: _N16Sample::_NLUT::_InitHUSubsetMap: Can't init _N16Sample to hyperuniform subset map of size="
         << TmpStrInt(level, 0, '0', 0) << ", hyperuniform set size pow range is <"
         << TmpStrInt(_HUSet::kMinLevel, 0, '0', 0) << ", " << TmpStrInt(_HUSet::kMaxLevel, 0, '0', 0) << ">.\n";
    gLog.SetAttr(7);
    return -1;
  }
  _N16Sample::_NLUT& lut = mLuts[LevelSlot(level)];
  if (lut.map) return 0;
  lut = _N16Sample::_NLUT{};
  // Filled on the side and moved into the slot when complete, so a non-null map means a finished
  // one.
  std::unique_ptr<uint16_t[]> map(new uint16_t[_HUSet::kWordCount]);
  map[0] = 0;
  for (uint32_t n = 1; n < _HUSet::kWordCount; ++n) {
    const ke::math::Direction3f d = ke::math::UnpackDirection15(static_cast<uint16_t>(n));
    const float dir[3] = {d.x, d.y, d.z};
    int32_t s = FindClosestSample(dir, level, nullptr);
    // A lookup whose cells hold no sample would store 65535, which is a real
    // index at level 16: search the whole subset instead.
    if (s < 0) s = FindClosestSampleBruteForce(dir, level);
    map[n] = static_cast<uint16_t>(s);
  }
  lut.map = std::move(map);
  lut.size = 1u << level;
  lut.level = level;
  return 0;
}

// ---------------------------------------------------------------------------
// The global set

HUSetState& GlobalHUSet()
{
  static HUSetState state(_HUSet::sSamples);
  return state;
}

int32_t _HUSet::Init(const char* path, uint32_t flags) { return GlobalHUSet().Init(path, flags); }

bool _HUSet::IsReady() { return GlobalHUSet().IsReady(); }

int32_t _HUSet::LoadFromFile(const char* path) { return GlobalHUSet().LoadFromFile(path); }

int32_t _HUSet::FindClosestSample(const float dir[3], int32_t level, uint32_t* visited)
{
  return GlobalHUSet().FindClosestSample(dir, level, visited);
}

int32_t _HUSet::SaveToFile(const char* path) { return GlobalHUSet().SaveToFile(path); }

} // namespace KE_SAMPLE_ATTR

int32_t _N16Sample::_NLUT::_InitHUSubsetMap(int32_t level) { return KE_SAMPLE_ATTR::GlobalHUSet().InitHUSubsetMap(level); }

const _N16Sample::_NLUT* _N16Sample::_NLUT::Get(int32_t level)
{
  // Lut does not check its index, so the range is tested here first. This call builds nothing.
  if (level < KE_SAMPLE_ATTR::_HUSet::kMinLevel || level > KE_SAMPLE_ATTR::_HUSet::kMaxLevel) return nullptr;
  return &KE_SAMPLE_ATTR::GlobalHUSet().Lut(level);
}
