/*
 * Checks how a set of 65,535 spread-out unit directions is generated, stored and searched. A
 * _DirSetHelper places float samples, balances them between the two halfspaces and interleaves
 * them by the sign of z; HUSetState then encodes sample i into table word i + 1. The sign of z is
 * not stored, since the parity of the table index gives it back, so balancing and interleaving
 * must come before encoding. Init makes a state ready from a file or a generator, and subset maps
 * can be built only after that. Tests of files and maps own their table and pass a fake generator.
 */
#include "tSampleAttr.h"
#include "tSampleAttrImpl.h"

#include "Direction15.h"
#include "KmRandTable.h"
#include "KmTestLog.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fmt/core.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using KE_SAMPLE_ATTR::_DirSetHelper;
using KE_SAMPLE_ATTR::_HUSet;
using KE_SAMPLE_ATTR::HUSetState;
namespace fs = std::filesystem;

// The reference that generated tables are compared with word for word, and the source of
// FakeGenerator's data.
const std::string kCommittedSet = std::string(KE_SOURCE_ROOT) + "/Data/Materials/Data/hu_set64k.dat";

// A file that can't be opened gives an empty vector, and one to three trailing bytes are dropped,
// so callers that index the result check its size first. Words are taken in the host's byte order.
std::vector<uint32_t> ReadWords(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

void WriteBytes(const fs::path& path, const void* data, size_t size)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

class TempDir
{
public:
  TempDir()
  {
    static std::atomic<int> counter{0};
    // The process id separates test processes running at the same time, and the counter separates
    // directories within one process.
    mPath = fs::temp_directory_path() / ("km_huset_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
    fs::create_directories(mPath);
  }
  ~TempDir()
  {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(mPath, ec);
  }
  fs::path operator/(const char* name) const { return mPath / name; }

private:
  fs::path mPath;
};

// A table of one's own for each state.
struct OwnState
{
  explicit OwnState(HUSetState::Generator gen = &KE_SAMPLE_ATTR::GenerateHUSet)
    : table(new uint32_t[_HUSet::kWordCount]()), state(table.get(), gen)
  {
  }
  // Must stay declared before state: members are built in this order, and state is constructed
  // with this table's pointer. The trailing () in the constructor zero-fills the words.
  std::unique_ptr<uint32_t[]> table;
  HUSetState state;
};

// Stands in for the slow generator in the file-handling tests.
std::atomic<int> gFakeGeneratorCalls{0};
void FakeGenerator(uint32_t* table, uint32_t)
{
  // The counter is shared by the whole test program and is not reset, so tests compare it with a
  // value read beforehand.
  ++gFakeGeneratorCalls;
  const std::vector<uint32_t> words = ReadWords(kCommittedSet);
  std::memcpy(table, words.data(), _HUSet::kFileBytes);
}

// Scales the vector to unit length. The input must not be the zero vector, as its length is the
// divisor.
_DirSetHelper::Sample At(float x, float y, float z)
{
  const float l = std::sqrt(x * x + y * y + z * z);
  return {x / l, y / l, z / l, -1};
}

float Dist2(const float a[3], const float b[3])
{
  return (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]);
}

TEST(HUSet, SampleWordsDecodeWithTheIndexParityAsZSign)
{
  float v[3];
  // A half word of 0x7FFF is the middle of the range and decodes to 0, and 0xFFFE decodes to 1.
  // With x = y = 0 the length of z is 1, and the index supplies the sign: even is up, odd is down.
  _HUSet::DecodeSample(0x7FFF7FFFu, 2, v);
  EXPECT_EQ(v[0], 0.0f);
  EXPECT_EQ(v[1], 0.0f);
  EXPECT_EQ(v[2], 1.0f);
  _HUSet::DecodeSample(0x7FFF7FFFu, 3, v);
  EXPECT_EQ(v[2], -1.0f);
  // x^2 + y^2 beyond 1 decodes with z = 0.
  _HUSet::DecodeSample(0xFFFEFFFEu, 4, v);
  EXPECT_FLOAT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[2], 0.0f);

  _DirSetHelper set;
  set._Alloc(2);
  set.samples[0] = At(0, 0, 1);
  set.samples[1] = At(0.6f, -0.8f, 0.0f);
  OwnState own;
  own.state._EncodeSamples(set);
  // Word 0 stands for no direction, so sample 0 goes to word 1 and sample 1 to word 2. Sample 0
  // points up, yet its odd index would decode it as pointing down; just the stored word is checked
  // here.
  EXPECT_EQ(own.table[0], 0u);
  EXPECT_EQ(own.table[1], 0x7FFF7FFFu);
  _HUSet::DecodeSample(own.table[2], 2, v);
  EXPECT_NEAR(v[0], 0.6f, 1e-4f);
  EXPECT_NEAR(v[1], -0.8f, 1e-4f);
}

TEST(HUSet, GridResolutionsPerLevel)
{
  // Indexed by L - 8. The resolution about doubles every two levels, 3, 6, 12, 24, 48, while the
  // sample count grows fourfold, as suits points lying on a surface rather than filling a volume.
  const int32_t expected[] = {3, 4, 6, 8, 12, 17, 24, 34, 48};
  _DirSetHelper set;
  for (int32_t L = 8; L <= 16; ++L) {
    set._Alloc((1 << L) - 1);
    EXPECT_EQ(set.res, static_cast<uint32_t>(expected[L - 8])) << L;
  }
  KE_SAMPLE_ATTR::_SampleLookupHT ht;
  ht.Init(256, 0);
  // At both sizes tested the lookup grid is three times as fine as the set's own grid: 9 against
  // 3, and 144 against 48.
  EXPECT_EQ(ht.res, 9);
  EXPECT_EQ(ht.buckets, 301);
  ht.Init(65536, 0);
  EXPECT_EQ(ht.res, 144);
  EXPECT_EQ(ht.buckets, 97717);
}

// A range of `lower` samples below the equator and `upper` above, in a
// scattered order.
_DirSetHelper MakeSplit(int32_t lower, int32_t upper)
{
  _DirSetHelper set;
  set._Alloc(lower + upper);
  int32_t l = 0, u = 0;
  for (int32_t i = 0; i < lower + upper; ++i) {
    // Takes a lower sample at every third i while some remain, and otherwise an upper one until
    // those run out. With lower = 0 the lower branch is not reached, so its division by lower
    // never sees zero. Both z formulas start 0.05 away from the equator, which leaves no doubt
    // about a sample's half.
    const bool takeLower = (u >= upper) || (l < lower && (i * 7) % 3 == 0);
    const float a = 0.37f * static_cast<float>(i);
    if (takeLower)
      set.samples[i] = At(std::cos(a), std::sin(a), -0.05f - 0.9f * static_cast<float>(l++) / static_cast<float>(lower));
    else
      set.samples[i] = At(std::cos(a), std::sin(a), 0.05f + 0.9f * static_cast<float>(u++) / static_cast<float>(upper));
  }
  return set;
}

TEST(HUSet, BalancingGivesTheLowerHalfTheRoundedUpShare)
{
  struct Case
  {
    int32_t lower, upper;
  };
  // 127/128 is the odd case that halving the difference left one short.
  const Case cases[] = {{127, 128}, {125, 130}, {130, 125}, {128, 127}, {0, 255}, {120, 136}, {136, 120}, {128, 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lower << " lower, " << c.upper << " upper");
    _DirSetHelper set = MakeSplit(c.lower, c.upper);
    const int32_t n = c.lower + c.upper;
    // Ranges are inclusive, hence n - 1. Interleaving puts a lower sample at each even index,
    // which takes (n + 1) / 2 of them: 128 for n = 255 and also 128 for n = 256. Balancing
    // therefore has to come first.
    set._DistributeToHalfspaces({0, n - 1}, 0);
    int32_t lower = 0;
    for (int32_t i = 0; i < n; ++i) {
      lower += set.samples[i].z < 0.0f;
      // A sample moved to the other half must still lie on the unit sphere, because encoding
      // relies on z following from x and y.
      EXPECT_NEAR(set.samples[i].x * set.samples[i].x + set.samples[i].y * set.samples[i].y +
                    set.samples[i].z * set.samples[i].z,
                  1.0f, 1e-5f);
    }
    EXPECT_EQ(lower, (n + 1) / 2);
    set._Interleave({0, n - 1}, true, 0);
    for (int32_t i = 0; i < n; ++i) ASSERT_EQ(set.samples[i].z < 0.0f, i % 2 == 0) << i;
  }
}

TEST(HUSet, InterleaveSwapsEachWantedSampleThroughTheSlot)
{
  // Upper, lower, lower, upper, lower; the x coordinate names the sample.
  _DirSetHelper set;
  set._Alloc(5);
  const float z[] = {0.5f, -0.5f, -0.5f, 0.5f, -0.5f};
  for (int i = 0; i < 5; ++i) set.samples[i] = {static_cast<float>(i), 0.0f, z[i], -1};
  set._Interleave({0, 4}, true, 0);
  // The signs now read lower, upper, lower, upper, lower, but the lower samples come out as 4, 1,
  // 2 rather than in their old order. The exact order matters: a sample's position becomes its
  // table index, and the table is compared with the committed file index by index.
  const float order[] = {4, 0, 1, 3, 2};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(set.samples[i].x, order[i]) << i;
}

TEST(HUSet, VerboseGenerationWritesItsSteps)
{
  kmtest::GLogCapture log;
  _DirSetHelper set;
  // The level range is inclusive at both ends, so {8, 8} is level 8 alone with 2^8 - 1 = 255
  // samples. The 27 cells expected below are 3 cubed, from the level-8 resolution of 3.
  set._PrepareHyperuniformSet({8, 8}, 1);
  const std::string& text = log.Text();
  for (const char* piece :
       {"Prepare hyperuniform set for 255 out of 255 samples\n    Adding random 255 samples.\n",
        "    Calc Hyperuniform Set for 255 out of 255 samples\n        _DirSetHelper::_CalcHyperuniformSubset\n"
        "            Cell res: 3 (total count: 27)\n            Avg sample spacing: 0.222\n"
        "            Max sample influence dist: 0.667\n",
        "_DirSetHelper cell sample counts: SAMPLE_COUNT:CELLS (% of all cells)\n",
        "    Distribute 255 out of 255 samples to halfspaces\n",
        "    Make 255 out of 255 samples interleaved\n"})
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\nin:\n" << text;
  log.Clear();
  _DirSetHelper quiet;
  quiet._PrepareHyperuniformSet({8, 8}, 0);
  EXPECT_EQ(log.Text(), "");
}

TEST(HUSet, CommittedFileHasTheSetSize)
{
  // Init replaces a file of another size, and several tests hand it this very path, so the right
  // size is what keeps them from writing to the source tree.
  EXPECT_EQ(fs::file_size(kCommittedSet), _HUSet::kFileBytes);
}

// Earlier levels never move once placed, so generating levels 8..12 must
// reproduce the committed file's first 4095 directions exactly.
TEST(HUSet, RegeneratedPrefixMatchesCommittedFile)
{
  constexpr int32_t kLastLevel = 12;
  _DirSetHelper set;
  set._PrepareHyperuniformSet({8, kLastLevel}, 0);
  ASSERT_EQ(set.count, (1 << kLastLevel) - 1);
  // Even sample indices become odd table indices, which decode with negative z. A sample out of
  // place here would come back mirrored through the equator.
  for (int32_t i = 0; i < set.count; ++i) ASSERT_EQ(set.samples[i].z < 0.0f, i % 2 == 0) << i;
  OwnState own;
  own.state._EncodeSamples(set);
  const std::vector<uint32_t> committed = ReadWords(kCommittedSet);
  ASSERT_EQ(committed.size(), _HUSet::kWordCount);
  // The bound is <= because count samples fill words 1..count; word 0 is compared too, 4096 words
  // in total.
  for (int32_t i = 0; i <= set.count; ++i) ASSERT_EQ(own.table[i], committed[i]) << "table index " << i;
}

// Every build regenerates all 65,535 directions: the generator is compiled
// optimised even in the sanitised build, which is the one CI runs.
TEST(HUSet, FullRegenerationMatchesCommittedFile)
{
  OwnState own;
  KE_SAMPLE_ATTR::GenerateHUSet(own.table.get(), 0);
  const std::vector<uint32_t> committed = ReadWords(kCommittedSet);
  // Must be an assertion that stops the test, since the loop below indexes the vector up to
  // kWordCount.
  ASSERT_EQ(committed.size(), _HUSet::kWordCount);
  for (uint32_t i = 0; i < _HUSet::kWordCount; ++i) ASSERT_EQ(own.table[i], committed[i]) << "table index " << i;
}

TEST(HUSet, MissingOrMisSizedFileIsGeneratedAndRewritten)
{
  TempDir dir;
  const fs::path path = dir / "hu_set64k.dat";
  struct Case
  {
    const char* name;
    int64_t size; // -1: no file
    const char* message;
  };
  const Case cases[] = {
    {"missing", -1, "The set will be generated.\n"},
    {"one byte short", 262143, "The file data is of a different size (262,143B) than the target set (262,144B). The "
                               "set will be generated.\n"},
    {"one byte long", 262145, "The file data is of a different size (262,145B) than the target set (262,144B). The "
                              "set will be generated.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory serves all the cases, so the file rewritten by the previous one has to go, or
    // this case would find a valid set. The state is new each time as well, because a ready state
    // ignores Init.
    fs::remove(path);
    if (c.size >= 0) {
      std::vector<char> junk(static_cast<size_t>(c.size), 'x');
      WriteBytes(path, junk.data(), junk.size());
    }
    kmtest::GLogCapture log;
    kmtest::ProcessLogCapture plog;
    OwnState own(&FakeGenerator);
    const int before = gFakeGeneratorCalls;
    // Having to generate the set is not a failure: Init returns 0 and reports the event through
    // the logs.
    EXPECT_EQ(own.state.Init(path.c_str(), 0), 0);
    EXPECT_TRUE(own.state.IsReady());
    EXPECT_EQ(gFakeGeneratorCalls, before + 1);
    EXPECT_NE(log.Text().find(c.message), std::string::npos) << log.Text();
    const std::string quoted = fmt::format("\"{}\"", path.string());
    EXPECT_NE(log.Text().find(quoted), std::string::npos);
    EXPECT_TRUE(plog.Contains("The HU normal set must be present - a newly generated one would not match the one our "
                              "VVs and server and/or client(s) require"));
    const auto entries = plog.Entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().file, "Sources/km_t/tSampleAttr");
    EXPECT_EQ(entries.back().func, "KE_SAMPLE_ATTR::_HUSet::Init");
    EXPECT_EQ(fs::file_size(path), _HUSet::kFileBytes);
    EXPECT_EQ(ReadWords(path), ReadWords(kCommittedSet));
  }
}

TEST(HUSet, PresentFileIsUsedUnchangedAndReadOnce)
{
  TempDir dir;
  const fs::path path = dir / "hu_set64k.dat";
  std::vector<uint32_t> words = ReadWords(kCommittedSet);
  // The fake generator would give the committed word here, so the marker shows that the table came
  // from the file.
  words[0] = 0xDEADBEEFu; // entry 0 is taken as the file holds it
  WriteBytes(path, words.data(), _HUSet::kFileBytes);
  const auto stamp = fs::last_write_time(path);

  OwnState own(&FakeGenerator);
  const int before = gFakeGeneratorCalls;
  EXPECT_EQ(own.state.Init(path.c_str(), 0), 0);
  EXPECT_EQ(gFakeGeneratorCalls, before);
  EXPECT_EQ(own.table[0], 0xDEADBEEFu);
  EXPECT_EQ(std::memcmp(own.table.get(), words.data(), _HUSet::kFileBytes), 0);
  // An unchanged time stamp shows that a file of the right size is not written back after loading.
  EXPECT_EQ(fs::last_write_time(path), stamp);

  // Ready stays ready: a second Init neither reads nor writes the file.
  fs::remove(path);
  EXPECT_EQ(own.state.Init(path.c_str(), 0), 0);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(gFakeGeneratorCalls, before);
}

TEST(HUSet, UnwritableSetFileStillLeavesTheSetReady)
{
  TempDir dir;
  // The parent folder is not created, so the set can be neither loaded nor saved; the generated
  // table must still make the state ready.
  const fs::path path = dir / "no-such-folder" / "hu_set64k.dat";
  kmtest::GLogCapture log;
  OwnState own(&FakeGenerator);
  EXPECT_EQ(own.state.Init(path.c_str(), 0), 0);
  EXPECT_TRUE(own.state.IsReady());
  EXPECT_NE(log.Text().find(fmt::format("Error: _HUSet::SaveToFile: Failed to create the HU set file \"{}\".\n",
                                         path.string())),
            std::string::npos);
}

TEST(HUSet, AnEmptyPathGeneratesTheSetAndTriesNoFile)
{
  kmtest::GLogCapture log;
  OwnState own(&FakeGenerator);
  const int before = gFakeGeneratorCalls;
  EXPECT_EQ(own.state.Init("", 0), 0);
  EXPECT_TRUE(own.state.IsReady());
  EXPECT_EQ(gFakeGeneratorCalls, before + 1);
  // A failed save names its function in the log, as the previous test expects, so the name must
  // not turn up here.
  EXPECT_EQ(log.Text().find("_HUSet::SaveToFile"), std::string::npos) << log.Text();
  EXPECT_EQ(log.Text().find("_HUSet::LoadFromFile"), std::string::npos) << log.Text();
}

TEST(HUSet, SubsetMapRefusals)
{
  kmtest::GLogCapture log;
  OwnState own(&FakeGenerator);
  // Without a ready set there are no directions to map to, so even a level within 8..16 is
  // refused.
  EXPECT_EQ(own.state.InitHUSubsetMap(10), -1);
  EXPECT_EQ(log.Text(), "Error: _N16Sample::_NLUT::_InitHUSubsetMap: Can't init _N16Sample to hyperuniform subset "
                        "map while hyperuniform set not ready.\n");
  // The error is printed in red and grey is put back afterwards, which leaves red as the previous
  // attribute.
  EXPECT_EQ(gLog.mAttr, KM_ATTR_GREY);
  EXPECT_EQ(gLog.mPrevAttr, KM_ATTR_RED);

  ASSERT_EQ(own.state.Init(kCommittedSet.c_str(), 0), 0);
  // The nearest levels outside the accepted 8..16. The message prints the level itself after
  // "size=", not the number of samples.
  for (int32_t level : {7, 17}) {
    log.Clear();
    EXPECT_EQ(own.state.InitHUSubsetMap(level), -1);
    EXPECT_EQ(log.Text(), "Error: _N16Sample::_NLUT::_InitHUSubsetMap: Can't init _N16Sample to hyperuniform subset "
                          "map of size=" +
                            std::to_string(level) + ", hyperuniform set size pow range is <8, 16>.\n");
  }
  ASSERT_EQ(own.state.InitHUSubsetMap(8), 0);
  const uint16_t* map = own.state.Lut(8).map.get();
  // A repeated call succeeds and keeps the existing map, so a pointer taken earlier still points
  // at it.
  EXPECT_EQ(own.state.InitHUSubsetMap(8), 0);
  EXPECT_EQ(own.state.Lut(8).map.get(), map);
  EXPECT_EQ(own.state.Lut(8).size, 256u);
  EXPECT_EQ(own.state.Lut(8).level, 8);
}

TEST(HUSet, MapsSendEveryNormalToItsClosestSubsetDirection)
{
  OwnState own(&FakeGenerator);
  ASSERT_EQ(own.state.Init(kCommittedSet.c_str(), 0), 0);
  for (int32_t level : {8, 13, 16}) {
    SCOPED_TRACE(level);
    ASSERT_EQ(own.state.InitHUSubsetMap(level), 0);
    const uint16_t* map = own.state.Lut(level).map.get();
    EXPECT_EQ(map[0], 0);
    int32_t worse = 0;
    // Every 16-bit packed normal has an entry. Index 0 maps to 0, and the others must map to
    // 1..2^level - 1, the words that make up the subset.
    for (uint32_t n = 1; n < _HUSet::kWordCount; ++n) {
      ASSERT_GE(map[n], 1) << n;
      ASSERT_LE(map[n], (1u << level) - 1) << n;
      // The range is checked for every normal, but the brute-force comparison runs on a spread of
      // them: 1074 at stride 61, and 64 at stride 1021 for level 16, whose subset is the largest.
      if (n % (level == 16 ? 1021 : 61) != 0) continue;
      const ke::math::Direction3f d = ke::math::UnpackDirection15(static_cast<uint16_t>(n));
      const float dir[3] = {d.x, d.y, d.z};
      float got[3], best[3];
      // The index is passed along with the word because its parity decides the sign of z.
      _HUSet::DecodeSample(own.table[map[n]], map[n], got);
      const int32_t b = own.state.FindClosestSampleBruteForce(dir, level);
      _HUSet::DecodeSample(own.table[b], static_cast<uint32_t>(b), best);
      // The cell search may miss a sample just outside its cells, never by much.
      if (Dist2(got, dir) > Dist2(best, dir)) ++worse;
      // Roots are taken so that 0.05 bounds a difference of real distances; the squared values
      // above serve only to tell which is closer.
      EXPECT_LT(std::sqrt(Dist2(got, dir)) - std::sqrt(Dist2(best, dir)), 0.05f) << n;
    }
    EXPECT_LE(worse, 10);
  }
}

TEST(HUSet, MapFallsBackToTheWholeSubsetWhenCellsHoldNoSample)
{
  // Every level-8 direction sits at a pole, so the cells around the equator
  // are empty.
  TempDir dir;
  const fs::path path = dir / "poles.dat";
  std::vector<uint32_t> words(_HUSet::kWordCount, 0x7FFF7FFFu);
  words[0] = 0;
  WriteBytes(path, words.data(), _HUSet::kFileBytes);
  OwnState own(&FakeGenerator);
  ASSERT_EQ(own.state.Init(path.c_str(), 0), 0);

  const float equator[3] = {1.0f, 0.0f, 0.0f};
  // A non-zero start value shows that the search writes the count even when it finds nothing.
  uint32_t visited = 12345;
  ASSERT_EQ(own.state.FindClosestSample(equator, 8, &visited), -1);
  EXPECT_EQ(visited, 0u);

  // The cell search alone gives -1 for the equator, yet the finished map may hold no such entry,
  // so every normal must still get an index in 1..255.
  ASSERT_EQ(own.state.InitHUSubsetMap(8), 0);
  const uint16_t* map = own.state.Lut(8).map.get();
  for (uint32_t n = 1; n < _HUSet::kWordCount; ++n) {
    ASSERT_GE(map[n], 1) << n;
    ASSERT_LE(map[n], 255) << n;
  }
}

TEST(HUSet, GlobalSetMapsNeedInitFirst)
{
  // The global state is shared by the whole process and stays ready once initialised, so the
  // refusal can be seen only before that.
  if (_HUSet::IsReady()) GTEST_SKIP() << "another test made the global set ready";
  kmtest::GLogCapture log;
  EXPECT_EQ(_N16Sample::_NLUT::_InitHUSubsetMap(12), -1);
  // A valid level has an entry even before its map is built, with a null map; a level outside the
  // range has no entry at all.
  EXPECT_EQ(_N16Sample::_NLUT::Get(12)->map, nullptr);
  EXPECT_EQ(_N16Sample::_NLUT::Get(7), nullptr);
}

} // namespace
