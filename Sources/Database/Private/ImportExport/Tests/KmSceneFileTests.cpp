/*
 * Checks the .km exporter and importer against each other and against byte streams built by hand.
 * A generated LayerManager goes through ExportSceneFile into a temporary folder and back through
 * ImportSceneFile into a new manager, where layers, LODs and BTs are compared by name and
 * position. Hand-built streams take a second path: Bytes assembles the records, LodPrefix and
 * LodSuffix wrap them in a valid scene, and ImportBytes writes them to a file and loads it.
 * Refusals are judged by the return value and often by the logged text too, so a log capture has
 * to exist before the call it watches. Cases that change process-wide state for good, or depend on
 * it being fresh, run in a child process.
 */
#include "Core/File/FilePath.h"
#include "Core/Tests/LogCapture.h"
#include "Core/Thread/ThreadPool.h"
#include "Database/Private/BtStorage/BtMaskStore.h"
#include "Database/Private/BtStorage/FileAccess.h"
#include "Database/Private/BtStorage/RecordFile.h"
#include "Database/Private/LayerManager.h"
#include "KmSceneExport.h"
#include "KmSceneFormat.h"
#include "KmSceneImport.h"
#include "km_t/TLogStream.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ke::database;
namespace fs = std::filesystem;

namespace {

// Owns one new directory under /tmp and removes the whole tree when it goes out of scope. A copy
// would remove the same tree a second time, so it is held as a plain local. Nothing may need the
// files after the scope ends.
struct Folder
{
  fs::path path;
  Folder()
  {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/km_scene_XXXXXX";
    path = ::mkdtemp(name);
  }
  ~Folder() { fs::remove_all(path); }
  std::string operator/(const char* file) const { return (path / file).string(); }
};

// A path that cannot be opened gives an empty vector rather than an error, so callers compare
// content or size to notice a missing file.
std::vector<uint8_t> ReadAll(const std::string& path)
{
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Replaces any previous content. The stream closes on return, so the bytes can be read back or
// imported right after the call.
void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes)
{
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Writes one BT, replacing the mask if the position is already filled. Flags are touched only when
// nonzero: passing 0 leaves whatever flags the BT has. The handle is released on return, before
// the next BT is opened.
void SetBt(ILayer& layer, uint32_t lod, BtKey k, const uint8_t* mask, uint8_t flags = 0)
{
  BtHandle h;
  layer.GetBtForWrite(h, lod, k);
  std::memcpy(h.GetMaskForWrite(), mask, 64);
  if (flags) h.SetFlags(flags);
}

// Occupancy with shared and private masks over two LODs, 32-bit colour,
// 2-bit material (y and z exchanged), a header-only layer and one without LODs.
std::unique_ptr<LayerManager> MakeCollection(uint32_t seed, int extent)
{
  auto m = LayerManager::CreateInMemory(13);
  std::mt19937 rng(seed);
  // The argument b decides what should survive the trip, as ExpectSameCollection reads it back
  // through GetLodMethodB: 4 keeps BTs, 3 keeps the LODs without BTs, and 1 keeps no LODs. The
  // layers below cover these three outcomes.
  auto add = [&](const char* name, uint32_t exponent, uint32_t a, uint32_t b, uint32_t type) {
    ILayer* l = m->GetLayer(int32_t(m->AddLayer()));
    l->SetName(name);
    l->SetAttribBitExponent(exponent);
    l->SetLodMethods(a, b);
    l->SetDataType(type, false);
    return l;
  };
  ILayer* occ = add("Occupancy", 0, 1, 4, 10);
  occ->AddLod(3, 0);
  occ->AddLod(3, 1);
  ILayer* col = add("Color32", 5, 0, 4, 23);
  col->AddLod(3, 0);
  ILayer* mat = add("Material", 1, 1, 4, 11);
  mat->AddLod(3, 0);
  ILayer* head = add("HeaderOnly", 3, 0, 3, 13);
  head->AddLod(3, 0);
  add("NoLods", 0, 0, 1, 10);
  uint8_t full[64], half[64], mask[64];
  std::memset(full, 0xFF, 64);
  for (int i = 0; i < 64; ++i) half[i] = i < 32 ? 0xFF : 0;
  // Covers 2 * extent steps in x and z and four in y, so an extent of 6 gives 12 * 12 * 4 = 576
  // BTs in the occupancy layer's LOD 0. Several tests compute their expected counts and boxes from
  // these ranges.
  for (int x = -extent; x < extent; ++x)
    for (int z = -extent; z < extent; ++z)
      for (int y = -2; y < 2; ++y) {
        const BtKey k{x, y, z};
        const uint32_t r = rng();
        // m0 may point at mask before the next line fills it; that works because the bytes are
        // read only in SetBt. Below y = 0 the mask is full; elsewhere three of the four values of
        // r's low two bits pick half, and the fourth picks the random one. Full and half therefore
        // repeat across BTs while random masks stay private.
        const uint8_t* m0 = y < 0 ? full : (r & 3) ? half : mask;
        // The bytes are drawn even when m0 points elsewhere, so the number of draws per BT does
        // not depend on the branch taken and a seed gives the same collection each time.
        for (auto& b : mask) b = uint8_t(rng());
        // The shifts bind before the &, so bit 8 of r decides whether there are flags and bits 16
        // to 23 supply them. About half of the BTs go without, which exercises both the plain and
        // the flagged records.
        SetBt(*occ, 0, k, m0, uint8_t(r >> 8 & 1 ? r >> 16 : 0));
        // The shift rounds towards minus infinity, so -6 and -5 both land on -3 and negative
        // positions group like positive ones. Several y and z reach the same LOD 1 BT; they all
        // write half, so the order does not matter.
        if ((x & 1) == 0) SetBt(*occ, 1, {x >> 1, y >> 1, z >> 1}, half);
        for (auto& b : mask) b = uint8_t(rng());
        SetBt(*col, 0, k, mask);
        // By now mask holds the colour layer's bytes, so a material BT that is not full repeats
        // that colour mask at the exchanged position.
        if (r & 4) SetBt(*mat, 0, {x, z, y}, (r & 8) ? full : mask);
        // This layer gets BTs although they are not meant to travel; without them, the later check
        // that none arrive would pass for an empty layer as well.
        if (r & 16) SetBt(*head, 0, k, mask);
      }
  // Runs after the last SetBt so that the dictionary is built from the final masks. The round trip
  // compares the shared BT counts that result from it.
  m->RebuildBtDictionary();
  return m;
}

// Builds a file's bytes in the machine's own byte order. Each call returns the object, so records
// chain, and the chain may start on a temporary as long as b is copied out within the same
// expression.
struct Bytes
{
  std::vector<uint8_t> b;
  Bytes& u32(uint32_t v) { return raw(&v, 4); }
  Bytes& u64(uint64_t v) { return raw(&v, 8); }
  Bytes& f32(float v) { return raw(&v, 4); }
  // A name of up to four letters takes four bytes and a longer one takes eight, zero-filled: "ENC"
  // becomes E N C 0, while "KMSCENE" becomes its seven letters and one zero. Names beyond eight
  // letters do not fit the buffer.
  Bytes& tag(const char* t)
  {
    uint8_t x[8] = {};
    std::memcpy(x, t, std::strlen(t));
    return raw(x, std::strlen(t) > 4 ? 8 : 4);
  }
  Bytes& raw(const void* p, size_t n)
  {
    b.insert(b.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    return *this;
  }
  Bytes& fill(uint8_t v, size_t n)
  {
    b.insert(b.end(), n, v);
    return *this;
  }
};

using BtMap = std::map<std::tuple<int, int, int>, std::pair<std::vector<uint8_t>, uint8_t>>;
// Takes a copy of one LOD as position to mask and flags, so the result outlives the iterator and
// the manager. The iterator can stop at positions without a BT, which are left out. Because the
// map is ordered by x, y, z, two LODs compare with == however each one stores its BTs.
BtMap Bts(ILayer& layer, uint32_t lod)
{
  BtMap out;
  ReadBtIterator it;
  layer.ReadBtIterator(it, lod, false);
  for (; it.IsValid(); it.Next()) {
    if (!it.Exists()) continue;
    const BtKey k = it.GetBtPosition();
    out[{k.x, k.y, k.z}] = {std::vector<uint8_t>(it.GetMask(), it.GetMask() + 64), it.GetFlags()};
  }
  return out;
}

// Every layer by name: settings, LODs and BTs; header-only layers compare without BTs.
void ExpectSameCollection(LayerManager& a, LayerManager& b)
{
  // Walks a's slots, some of which may hold no layer, and pairs layers by name, since IDs may
  // differ between managers. Layers that exist only in b are not looked at here; where that
  // matters, the caller compares the layer counts.
  for (uint64_t id = 0; id < a.GetLayerSlotCount(); ++id) {
    ILayer* la = a.GetLayerSafe(int32_t(id));
    if (!la || la->GetLodMethodB() == 0) continue;
    SCOPED_TRACE(la->GetName());
    ILayer* lb = b.FindLayer(la->GetName().c_str(), kMatchExact);
    ASSERT_NE(lb, nullptr);
    EXPECT_EQ(la->GetAttribBitExponent(), lb->GetAttribBitExponent());
    EXPECT_EQ(la->GetLodMethodA(), lb->GetLodMethodA());
    EXPECT_EQ(la->GetLodMethodB(), lb->GetLodMethodB());
    EXPECT_EQ(la->GetDataType(), lb->GetDataType());
    const uint32_t method = la->GetLodMethodB();
    // For these methods the LODs themselves stay behind, so b must have none whatever a holds, and
    // the LOD comparison below does not apply.
    if (method == 1 || method == 2) {
      EXPECT_EQ(lb->GetLodCount(), 0u);
      continue;
    }
    // Has to stop here on a mismatch, because the loop indexes b's LODs with a's count. ASSERT
    // leaves only this helper; the calling test carries on.
    ASSERT_EQ(la->GetLodCount(), lb->GetLodCount());
    for (uint32_t i = 0; i < la->GetLodCount(); ++i) {
      EXPECT_EQ(la->GetLod(i)->GetLevel(), lb->GetLod(i)->GetLevel());
      if (method == 4) EXPECT_TRUE(Bts(*la, i) == Bts(*lb, i)) << "LOD " << i;
      else EXPECT_EQ(lb->GetBtCount(i), 0u);
    }
  }
}

// One export setup: format 0 is plain, 2 is LZMA and 3 is zstd. threads sizes the pool that the
// import decodes with and has no part in the export.
struct RoundTrip
{
  uint32_t format;
  int64_t blockSize;
  int threads;
};

class KmSceneRoundTrip : public ::testing::TestWithParam<RoundTrip>
{
};

// Besides comparing the collections, this pins down the parts of the file that look the same in
// every format: a plain 16-byte start and a plain end tag, with any blocks in between.
TEST_P(KmSceneRoundTrip, CollectionComesBackWithIdenticalBts)
{
  const RoundTrip p = GetParam();
  Folder dir;
  auto source = MakeCollection(7, 6);
  KmExportSettings s;
  s.format = p.format;
  s.blockSize = p.blockSize;
  const std::string path = dir / "scene.km";
  float seconds = -1;
  ASSERT_TRUE(ExportSceneFile(*source, path.c_str(), &s, &seconds));
  EXPECT_GE(seconds, 0.f);
  EXPECT_FALSE(fs::exists(path + "~"));

  const std::vector<uint8_t> bytes = ReadAll(path);
  ASSERT_GE(bytes.size(), 24u);
  // The eight-byte scene tag, then record 1 with the version as a float: 00 00 80 3F is 1.0 in
  // little-endian order. LodPrefix writes the same record by hand.
  const uint8_t head[16] = {'K', 'M', 'S', 'C', 'E', 'N', 'E', 0, 1, 0, 0, 0, 0, 0, 0x80, 0x3F};
  EXPECT_EQ(std::memcmp(bytes.data(), head, 16), 0);
  uint32_t next;
  // The word after the header tells the formats apart. A plain file goes straight on with the
  // dictionary's tag, and the others open a block here, so the header is never inside one.
  std::memcpy(&next, bytes.data() + 16, 4);
  if (p.format == 0) EXPECT_EQ(next, kKmVoxelManager.first);
  else EXPECT_NE(KmBlockEncodingOf(next), KmBlockEncoding::None);
  EXPECT_EQ(std::memcmp(bytes.data() + bytes.size() - 4, "FIL<", 4), 0);

  ke::ThreadPool pool(p.threads, "KmTest", true);
  auto target = LayerManager::CreateInMemory(13);
  KmImportOptions o;
  // Layer 0 is the occupancy layer, the first one added. Only the BTs loaded into this layer grow
  // the content box checked below.
  o.targetLayer = 0;
  KmImportResult result;
  ASSERT_TRUE(ImportSceneFile(*target, path.c_str(), &o, &result, &pool));
  ExpectSameCollection(*source, *target);
  // The occupancy layer's LOD 0 spans x, z in -6..5 BTs and y in -2..1.
  EXPECT_EQ(result.contentBox.min.x, -48);
  // The upper bound is exclusive and a BT is 8 voxels wide: BT 5 covers voxels 40 to 47, so the
  // box ends at 48, while BT -6 starts at -48. In y, BTs -2 to 1 give -16 to 16 in the same way.
  EXPECT_EQ(result.contentBox.max.x, 48);
  EXPECT_EQ(result.contentBox.min.y, -16);
  EXPECT_EQ(result.contentBox.max.y, 16);
  // Shared masks stay shared through the file's templates.
  EXPECT_EQ(source->GetLayer(0)->GetSharedBtCount(0), target->GetLayer(0)->GetSharedBtCount(0));
}

// The block sizes of 700 bytes cut the stream so often that packed elements can span two blocks
// and must be read piecewise; the block of 1048576 bytes covers the opposite case. Thread counts
// go from none to more than the work needs.
INSTANTIATE_TEST_SUITE_P(Formats, KmSceneRoundTrip,
                         ::testing::Values(RoundTrip{0, 65536, 2}, RoundTrip{2, 65536, 4}, RoundTrip{3, 1048576, 4},
                                           RoundTrip{2, 700, 3}, RoundTrip{3, 700, 8},
                                           // A pool without threads still decodes (inline, one slot).
                                           RoundTrip{3, 4096, 0}, RoundTrip{2, 4096, 1}));

// Joining a file to itself gives two complete scenes in one stream. The second scene's layers have
// the names of the first's and must land in those layers, not beside them.
TEST(KmSceneFile, TwoScenesAndAnExistingCollection)
{
  Folder dir;
  auto source = MakeCollection(3, 2);
  const std::string one = dir / "one.km";
  ASSERT_TRUE(ExportSceneFile(*source, one.c_str(), nullptr, nullptr));
  std::vector<uint8_t> bytes = ReadAll(one), twice = bytes;
  twice.insert(twice.end(), bytes.begin(), bytes.end());
  const std::string two = dir / "two.km";
  WriteAll(two, twice);
  auto target = LayerManager::CreateInMemory(13);
  // The cast chooses the overload: with two bare null pointers the options form and the two-box
  // form would fit equally well and the call would not compile.
  ASSERT_TRUE(ImportSceneFile(*target, two.c_str(), static_cast<const KmImportOptions*>(nullptr), nullptr));
  ExpectSameCollection(*source, *target);
  // Importing again over the loaded layers replaces their LODs.
  Box3<int> a(true), b(true);
  ASSERT_TRUE(ImportSceneFile(*target, one.c_str(), &a, &b));
  ExpectSameCollection(*source, *target);
  // Three imports have passed over the same names by now. ExpectSameCollection would not notice
  // extra layers in the target, so the count is compared as well.
  EXPECT_EQ(target->GetLayerCount(), source->GetLayerCount());
}

TEST(KmSceneFile, LodRangeAndExportBox)
{
  Folder dir;
  auto source = MakeCollection(5, 4);
  KmExportSettings s = KmExportSettings::ExportDefaults();
  s.firstLod = 1;
  s.lastLod = 1;
  const std::string path = dir / "range.km";
  ASSERT_TRUE(ExportSceneFile(*source, path.c_str(), &s, nullptr));
  auto target = LayerManager::CreateInMemory(13);
  ASSERT_TRUE(ImportSceneFile(*target, path.c_str(), static_cast<const KmImportOptions*>(nullptr), nullptr));
  ILayer* occ = target->FindLayer("Occupancy", kMatchExact);
  ASSERT_NE(occ, nullptr);
  // LOD 0 was outside the exported range, yet it still arrives as an empty LOD. That keeps LOD 1
  // at index 1, where the comparison with the source looks for it.
  ASSERT_EQ(occ->GetLodCount(), 2u);
  EXPECT_EQ(occ->GetBtCount(0), 0u);
  EXPECT_TRUE(Bts(*occ, 1) == Bts(*source->GetLayer(0), 1));

  // Only BTs meeting the box: x in 0..15 voxels is BTs 0 and 1 at LOD 0.
  KmExportSettings boxed;
  boxed.exportBox.min = {0, -100, -100};
  boxed.exportBox.max = {16, 100, 100};
  ASSERT_TRUE(ExportSceneFile(*source, path.c_str(), &boxed, nullptr));
  auto t2 = LayerManager::CreateInMemory(13);
  ASSERT_TRUE(ImportSceneFile(*t2, path.c_str(), static_cast<const KmImportOptions*>(nullptr), nullptr));
  for (const auto& [k, v] : Bts(*t2->FindLayer("Occupancy", kMatchExact), 0))
    EXPECT_TRUE(std::get<0>(k) == 0 || std::get<0>(k) == 1);
  // The two x positions times the full 8 in z and 4 in y: 64 BTs. The box reaches 100 voxels
  // either way in y and z, far past the collection's 32, so only x cuts anything.
  EXPECT_EQ(t2->FindLayer("Occupancy", kMatchExact)->GetBtCount(0), 2u * 8 * 4);
}

TEST(KmSceneFile, ConstraintBoxSkipsAndCounts)
{
  Folder dir;
  auto source = MakeCollection(9, 2);
  const std::string path = dir / "c.km";
  ASSERT_TRUE(ExportSceneFile(*source, path.c_str(), nullptr, nullptr));
  for (uint8_t skipInside : {0, 1}) {
    auto target = LayerManager::CreateInMemory(13);
    KmImportOptions o;
    // The collection spans BTs -2 to 1 in each axis, that is voxels -16 to 15, so in y and z the
    // box contains everything and the sign of x alone decides which side a BT falls on.
    o.constraintBox.min = {0, -64, -64};
    o.constraintBox.max = {64, 64, 64};
    o.skipInside = skipInside;
    ASSERT_TRUE(ImportSceneFile(*target, path.c_str(), &o, nullptr));
    for (const auto& [k, v] : Bts(*target->FindLayer("Occupancy", kMatchExact), 0))
      EXPECT_EQ(std::get<0>(k) >= 0, skipInside == 0);
    // Both runs keep the same number: x positions 0 and 1 when outside BTs are skipped, -2 and -1
    // when inside ones are, each with 4 * 4 BTs in y and z, which makes 32.
    EXPECT_EQ(target->FindLayer("Occupancy", kMatchExact)->GetBtCount(0), 2u * 4 * 4);
  }
}

// BTs the iterator yields one after the other in one 2x2x2 group share one packed element.
TEST(KmSceneFile, NeighbouringBtsShareOnePackedElement)
{
  Folder dir;
  auto m = LayerManager::CreateInMemory(13);
  ILayer* l = m->GetLayer(int32_t(m->AddLayer()));
  l->SetName("g");
  l->SetLodMethods(0, 4);
  l->AddLod(3, 0);
  uint8_t a[64], b[64];
  std::memset(a, 0x12, 64);
  std::memset(b, 0x34, 64);
  SetBt(*l, 0, {2, 0, 0}, a);
  SetBt(*l, 0, {3, 1, 0}, b, 7);
  KmExportSettings s;
  // Plain output, so that the element's bytes stand in the file unchanged and can be searched for.
  s.format = 0;
  const std::string path = dir / "g.km";
  ASSERT_TRUE(ExportSceneFile(*m, path.c_str(), &s, nullptr));
  const std::vector<uint8_t> f = ReadAll(path);
  // Tag 12 (a flag byte is set), group (2, 0, 0), children 0 and 3 with masks.
  Bytes want;
  // The states word is 0x0082, two bits per child from child 0 up, where 2 means a mask follows: 2
  // for child 0 plus 2 << 6 for child 3. Child 3 is one step in x and one in y from the group's
  // corner, hence (3, 1, 0). With this tag each mask is followed by its flag byte, even child 0's
  // zero.
  want.u32(12).u64(KmPackBtPosition(2, 0, 0)).raw("\x82\x00", 2).raw(a, 64).raw("\x00", 1).raw(b, 64).raw("\x07", 1);
  // The LOD's end tag is part of the pattern, which shows that no further BT record comes after
  // the shared element.
  want.tag("VLO<");
  EXPECT_NE(std::search(f.begin(), f.end(), want.b.begin(), want.b.end()), f.end());
}

// The factors multiply to the count: 2 gives 1 * 1 * 2 and doubles only the last axis, 512 gives 8
// * 8 * 8 and turns 4, 6, 8 into 32, 48, 64, and 1 changes nothing.
TEST(KmSceneFile, ScaleExtentByCellCount)
{
  const int32_t in[3] = {4, 6, 8};
  int32_t out[3];
  ScaleExtentByCellCount(out, in, 2);
  EXPECT_EQ(std::vector<int32_t>(out, out + 3), (std::vector<int32_t>{4, 6, 16}));
  ScaleExtentByCellCount(out, in, 512);
  EXPECT_EQ(std::vector<int32_t>(out, out + 3), (std::vector<int32_t>{32, 48, 64}));
  ScaleExtentByCellCount(out, in, 1);
  EXPECT_EQ(std::vector<int32_t>(out, out + 3), (std::vector<int32_t>{4, 6, 8}));
}

// Some settings answer to two names that share storage, so a write through one has to show through
// the other. lodRange overlaps both firstLod and lastLod: setting it to 0 sets the pair to 0.
TEST(KmSceneFile, SettingsAliasesShareBytes)
{
  KmExportSettings s;
  EXPECT_EQ(s.lodRange, -1);
  s.quality = 20;
  EXPECT_EQ(s.zstdQuality, 20);
  s.enc_block_max_size = 1048576;
  EXPECT_EQ(s.blockSize, 1048576);
  s.lodRange = 0;
  EXPECT_EQ(s.firstLod, 0);
  EXPECT_EQ(s.lastLod, 0);
  EXPECT_EQ(&s.region(), &s.exportBox);
}

// Names in a folder other than the given ones: leftover temporary files.
std::vector<std::string> OtherEntries(const fs::path& folder, std::vector<std::string> known)
{
  // Looks at the folder's direct entries only and compares bare names, not paths. The listing
  // order is not defined, so callers expect at most one leftover.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
  }
  return out;
}

// A failed export leaves the previous file as it was, says so and keeps its
// temporary file as far as it was written.
TEST(KmSceneFile, FailedExportKeepsThePreviousFile)
{
  Folder dir;
  auto source = MakeCollection(1, 1);
  const std::string path = dir / "keep.km";
  WriteAll(path, {1, 2, 3});
  // No temporary file can be made in a folder that does not exist.
  EXPECT_FALSE(ExportSceneFile(*source, (dir / "missing/keep.km").c_str(), nullptr, nullptr));

  // A rename that fails (the target is a folder with content) is a failure too.
  const std::string folder = dir / "folder.km";
  // A file cannot be renamed over a folder that has content, so this export gets through all of
  // its writing and fails at the last step.
  fs::create_directories(folder + "/inside");
  ke::test::LogCapture log;
  EXPECT_FALSE(ExportSceneFile(*source, folder.c_str(), nullptr, nullptr));
  EXPECT_TRUE(fs::is_directory(folder + "/inside"));
  bool said = false;
  for (const auto& l : log.Lines()) said |= l.text.find("renaming") != std::string::npos;
  EXPECT_TRUE(said);
  const std::vector<std::string> left = OtherEntries(dir.path, {"keep.km", "folder.km"});
  ASSERT_EQ(left.size(), 1u);
  // Only the start of the temporary name is fixed, the target's name and "~". rfind with position
  // 0 matches at the very beginning and nowhere else.
  EXPECT_EQ(left[0].rfind("folder.km~", 0), 0u) << left[0];
  auto whole = LayerManager::CreateInMemory(13);
  EXPECT_TRUE(ImportSceneFile(*whole, (dir.path / left[0]).c_str(), static_cast<const KmImportOptions*>(nullptr),
                              nullptr))
      << "the whole scene was written";

  // A successful export replaces the old file and leaves the failed one's temporary alone.
  ASSERT_TRUE(ExportSceneFile(*source, path.c_str(), nullptr, nullptr));
  EXPECT_GT(ReadAll(path).size(), 3u);
  // The leftover list is unchanged: the successful export removed nothing of the earlier one and
  // left no temporary file of its own.
  EXPECT_EQ(OtherEntries(dir.path, {"keep.km", "folder.km"}), left);
}

// Writes that fail part-way (a file-size limit, as a full disk would) fail the
// export in every format: the old file stays and so does the cut temporary file.
TEST(KmSceneFile, WritesCutByASizeLimitFailTheExport)
{
  Folder dir;
  const std::string path = dir / "Terrain.km";
  const std::vector<uint8_t> old{7, 7, 7};
  struct Case
  {
    uint32_t format;
    int64_t blockSize;
  };
  // Plain, LZMA and zstd; small blocks so that blocks reach the file before
  // the footer, and one block bigger than the limit.
  for (const Case c : {Case{0, 65536}, Case{2, 4096}, Case{3, 4096}, Case{3, 1 << 20}}) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << " block " << c.blockSize);
    WriteAll(path, old);
    // A lowered hard limit cannot be raised again by an ordinary process, so each case sets it in
    // a child of its own and the test process keeps writing freely.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // By default this signal ends the process at the first write past the limit. Ignored, the
      // write returns an error instead, which is what the exporter has to handle.
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{16384, 16384};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      auto source = MakeCollection(3, 12);
      KmExportSettings s;
      s.format = c.format;
      s.blockSize = c.blockSize;
      // The exit code is 0 when the export reports failure, the outcome wanted here. _Exit leaves
      // at once, without exit handlers or flushing buffers inherited from the parent, which would
      // print pending output twice.
      std::_Exit(ExportSceneFile(*source, path.c_str(), &s, nullptr) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code to read, so a crash is caught here before the
    // status is interpreted.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the export reported success";
    EXPECT_EQ(ReadAll(path), old);
    const std::vector<std::string> left = OtherEntries(dir.path, {"Terrain.km"});
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind("Terrain.km~", 0), 0u) << left[0];
    EXPECT_LE(fs::file_size(dir.path / left[0]), 16384u);
    // Clears the way for the next case, which again expects exactly one leftover in the same
    // folder.
    fs::remove(dir.path / left[0]);
  }
  // Without the limit the same collection exports well beyond it.
  auto source = MakeCollection(3, 12);
  ASSERT_TRUE(ExportSceneFile(*source, path.c_str(), nullptr, nullptr));
  EXPECT_GT(ReadAll(path).size(), 16384u);
}

// Links planted under names an export might use are never written through:
// a link at the old temporary name stays as it was, and a link at the target
// name is replaced by the new file.
TEST(KmSceneFile, PlantedLinksAreNotFollowed)
{
  Folder dir;
  const std::string user = dir / "user.txt", path = dir / "Terrain.km";
  WriteAll(user, {'m', 'i', 'n', 'e'});
  fs::create_symlink(user, path + "~");
  auto source = MakeCollection(1, 2);
  ASSERT_TRUE(ExportSceneFile(*source, path.c_str(), nullptr, nullptr));
  EXPECT_EQ(ReadAll(user), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
  EXPECT_TRUE(fs::is_symlink(path + "~"));
  EXPECT_FALSE(fs::is_symlink(path));
  const std::vector<uint8_t> exported = ReadAll(path);
  EXPECT_GT(exported.size(), 4u);
  // The file takes the user's usual mode, as any file the user writes does.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The mask can only be read by setting it, hence the pair of calls just before. With a mask of
  // 022, for example, the exported file must end up with mode 0644.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0666 & ~mask));

  // Second half: the link now stands at the target name itself. The rename replaces the link as a
  // directory entry, so the file it points to keeps its content.
  fs::remove(path);
  fs::create_symlink(user, path);
  ASSERT_TRUE(ExportSceneFile(*source, path.c_str(), nullptr, nullptr));
  EXPECT_EQ(ReadAll(user), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
  EXPECT_FALSE(fs::is_symlink(path));
  // Also shows that exporting the same collection twice gives the same bytes.
  EXPECT_EQ(ReadAll(path), exported);
  EXPECT_EQ(OtherEntries(dir.path, {"Terrain.km", "Terrain.km~", "user.txt"}), std::vector<std::string>{});
}

TEST(KmSceneFile, BlockSizeZeroWritesPlain)
{
  Folder dir;
  auto source = MakeCollection(2, 1);
  KmExportSettings s;
  s.format = 3;
  // A compressed format with no block size falls back to plain output with a warning. The byte
  // comparison with a format 0 export at the end proves the fallback complete, down to the absence
  // of any block tag.
  s.blockSize = 0;
  const std::string plain = dir / "p.km", zero = dir / "z.km";
  ke::test::LogCapture log;
  ASSERT_TRUE(ExportSceneFile(*source, zero.c_str(), &s, nullptr));
  bool warned = false;
  for (const auto& l : log.Lines()) warned |= l.text.find("enc_block_max_size is <= 0") != std::string::npos;
  EXPECT_TRUE(warned);
  s.format = 0;
  s.blockSize = 65536;
  ASSERT_TRUE(ExportSceneFile(*source, plain.c_str(), &s, nullptr));
  EXPECT_EQ(ReadAll(plain), ReadAll(zero));
}

// A block larger than the importer takes is never written: the size is held at the largest block.
TEST(KmSceneFile, OversizedBlockSizeIsHeldAtTheLargestBlock)
{
  Folder dir;
  auto source = MakeCollection(2, 1);
  KmExportSettings s;
  s.format = 3;
  // Widened before the shift, like the field it sets. 64 << 20 is 67108864, the number the warning
  // below must name.
  s.blockSize = int64_t(64) << 20;
  const std::string big = dir / "big.km", capped = dir / "capped.km";
  ke::test::LogCapture log;
  ASSERT_TRUE(ExportSceneFile(*source, big.c_str(), &s, nullptr));
  bool warned = false;
  for (const auto& l : log.Lines()) warned |= l.text.find("block size 67108864 above the largest written") != std::string::npos;
  EXPECT_TRUE(warned);
  s.blockSize = int64_t(kKmMaxExportBlockSize);
  ASSERT_TRUE(ExportSceneFile(*source, capped.c_str(), &s, nullptr));
  EXPECT_EQ(ReadAll(big), ReadAll(capped));
  auto target = LayerManager::CreateInMemory(13);
  ASSERT_TRUE(ImportSceneFile(*target, big.c_str(), static_cast<const KmImportOptions*>(nullptr), nullptr));
  ExpectSameCollection(*source, *target);
}

// ---- hand-made files -------------------------------------------------------------------


// Scene, empty dictionary, one layer of the given exponent, LOD 0 opened; the caller adds records.
Bytes LodPrefix(uint32_t exponent = 0, float version = 2.0f)
{
  Bytes f;
  // Sets up a dictionary with template 0 empty and template 1 full, which the tests refer to by
  // index. For each one, record 5 gives the index and record 6 the 64-byte mask, in that order: a
  // mask that arrives before an index is refused.
  f.tag("KMSCENE").u32(1).f32(version).tag("KMVMAN").u32(2).u32(3).u32(4).u32(2).u32(5).u32(0).u32(6).fill(0, 64);
  f.u32(5).u32(1).u32(6).fill(0xFF, 64).tag("VMA<");
  // The name record has to come first, since the layer's other records need a layer to apply to.
  // Record 9 carries the element exponent, so an exponent of 2 makes 4-bit cells.
  f.tag("VLMAN").tag("VLAYER").u32(5).u32(4).raw("Test", 4).u32(6).u32(1).u32(7).u32(4).u32(9).u32(exponent);
  // Opens LOD 0: record 1 is the LOD action, 2 the index, 3 the voxel size power, here -13, and 6
  // the action for the BTs that follow. The stream stops where BT records may start.
  f.u32(10).u32(3).tag("KMVLOD").u32(1).u32(2).u32(2).u32(0).u32(3).u32(uint32_t(-13)).u32(6).u32(2);
  return f;
}
// Closes what LodPrefix opened, innermost first: LOD, layer, layer manager, file. It appends to f
// itself and returns it.
Bytes& LodSuffix(Bytes& f) { return f.tag("VLO<").tag("VLA<").tag("VLM<").tag("FIL<"); }

// Runs one import from a file in a folder of its own, which is gone again on return; the manager
// must hold everything it needs by then. Without a target the scene loads into a manager that
// lives only for this call, which is enough when just success or failure matters.
bool ImportBytes(const std::vector<uint8_t>& bytes, LayerManager* into = nullptr, int threads = 2)
{
  Folder dir;
  const std::string path = dir / "in.km";
  WriteAll(path, bytes);
  std::unique_ptr<LayerManager> own;
  // The comma keeps both assignments under the one if, so a caller's manager is left alone.
  if (!into) own = LayerManager::CreateInMemory(13), into = own.get();
  ke::ThreadPool pool(threads, "KmTest", true);
  return ImportSceneFile(*into, path.c_str(), static_cast<const KmImportOptions*>(nullptr), nullptr, &pool);
}

TEST(KmSceneFile, HandMadeRecordsLoad)
{
  // Version 2.0: the records' own actions hold. Single BTs by mask and by template, flags, one packed element.
  Bytes f = LodPrefix();
  // Flags come ahead of the BT they belong to: record 11 carries 5, record 7 the position and
  // record 8 the mask. The BT at (-1, 0, 2) must end up with that 5.
  f.u32(11).raw("\x05", 1).u32(7).u64(KmPackBtPosition(-1, 0, 2)).u32(8).fill(0x3C, 64);
  // Record 9 names a template in place of a mask; index 1 is the prefix's full one.
  f.u32(7).u64(KmPackBtPosition(4, 4, 4)).u32(9).u32(1);
  KmPackedElement e;
  e.x = 2, e.y = 0, e.z = 0;
  // Two bits per child, lowest first: 0x89 reads as 1 for child 0, 2 for child 1, 0 for child 2,
  // which has no BT, and 2 for child 3.
  e.states = 0x0009 | (2u << 6); // child 0 template, child 1 mask, child 3 mask
  e.templateIndex[0] = 0;
  // Masks and flags are indexed by child and not by order of appearance, so slots 0 and 2 stay
  // unused.
  std::memset(e.masks[1], 0x11, 64);
  std::memset(e.masks[3], 0x22, 64);
  e.flags[3] = 9;
  uint8_t el[kKmPackedElementMaxSize];
  // KmWritePackedElement fills el and returns the bytes used. Arguments are complete before raw
  // starts, so raw copies the finished element and not the array's unset tail.
  f.raw(el, KmWritePackedElement(e, true, el));
  LodSuffix(f);
  auto m = LayerManager::CreateInMemory(13);
  ASSERT_TRUE(ImportBytes(f.b, m.get()));
  ILayer* l = m->FindLayer("Test", kMatchExact);
  ASSERT_NE(l, nullptr);
  const BtMap bts = Bts(*l, 0);
  ASSERT_EQ(bts.size(), 5u);
  EXPECT_EQ(bts.at({-1, 0, 2}).first, std::vector<uint8_t>(64, 0x3C));
  EXPECT_EQ(bts.at({-1, 0, 2}).second, 5);
  EXPECT_EQ(bts.at({4, 4, 4}).first, std::vector<uint8_t>(64, 0xFF));
  // Bound to the empty template, this BT still exists, with 64 zero bytes: an empty mask is not
  // the same as no BT.
  EXPECT_EQ(bts.at({2, 0, 0}).first, std::vector<uint8_t>(64, 0));
  EXPECT_EQ(bts.at({3, 0, 0}).first, std::vector<uint8_t>(64, 0x11));
  EXPECT_EQ(bts.at({3, 1, 0}).first, std::vector<uint8_t>(64, 0x22));
  EXPECT_EQ(bts.at({3, 1, 0}).second, 9);
}

TEST(KmSceneFile, VersionOneMergesRepeatedBtsCellByCell)
{
  // 4-bit cells: an incoming 0 keeps the existing cell, an incoming 5 replaces it.
  Bytes f = LodPrefix(2, 1.0f);
  f.u32(7).u64(KmPackBtPosition(0, 0, 0)).u32(8).fill(0x77, 64);
  // The same position again. The prefix states the same BT action as in the version 2.0 test, so
  // the version alone makes this record merge where the action would otherwise hold.
  f.u32(7).u64(KmPackBtPosition(0, 0, 0)).u32(8).fill(0x50, 64);
  LodSuffix(f);
  auto m = LayerManager::CreateInMemory(13);
  ASSERT_TRUE(ImportBytes(f.b, m.get()));
  // Traced for one byte: 0x77 meets 0x50. The high cell brings 5 and replaces the 7, the low cell
  // brings 0 and keeps it, leaving 0x57.
  EXPECT_EQ(Bts(*m->FindLayer("Test", kMatchExact), 0).at({0, 0, 0}).first, std::vector<uint8_t>(64, 0x57));
}

TEST(KmSceneFile, BlockTagsInsideABlockAndAnEmptyBlock)
{
  // A raw block whose content holds block tags at record boundaries (ignored while
  // the block has bytes left), then the scene's end tag in the plain stream.
  Bytes inner;
  inner.u32(2).u32(0).tag("NOEN").u32(3).u32(0).tag("ENC1").u32(2).u32(0);
  Bytes f;
  // An unencoded block is its tag, a 64-bit length and the bytes. The encoded kinds carry two
  // lengths, decoded first and stored second.
  f.tag("KMSCENE").u32(1).f32(1).tag("NOEN").u64(inner.b.size()).raw(inner.b.data(), inner.b.size()).tag("FIL<");
  EXPECT_TRUE(ImportBytes(f.b));
  // An empty raw block is a valid block.
  Bytes g;
  // The first block adds nothing, so the reader must go on to the next tag by itself. The second
  // holds a single record of 8 bytes.
  g.tag("KMSCENE").tag("NOEN").u64(0).tag("NOEN").u64(8).u32(2).u32(0).tag("FIL<");
  EXPECT_TRUE(ImportBytes(g.b));
}

// A file that ends within the 4 bytes after a block is cut short, even when the
// block's content reads as a whole scene: the next block's tag cannot be read.
TEST(KmSceneFile, AFileEndingRightAfterABlockIsCutShort)
{
  Folder dir;
  auto source = MakeCollection(11, 2);
  std::map<uint32_t, std::vector<uint8_t>> good;
  for (uint32_t format : {2u, 3u}) { // LZMA and zstd blocks; plain files have none
    KmExportSettings s;
    s.format = format;
    s.blockSize = 2000;
    const std::string path = dir / "good.km";
    ASSERT_TRUE(ExportSceneFile(*source, path.c_str(), &s, nullptr));
    good[format] = ReadAll(path);
    ASSERT_EQ(std::memcmp(good[format].data() + good[format].size() - 4, "FIL<", 4), 0) << "the end tag stands plain";
  }
  struct Case
  {
    std::string what;
    std::vector<uint8_t> bytes;
  };
  Bytes inner;
  // Everything a scene needs, end tag included, is inside the block, so only the absence of a
  // following tag can make this fail.
  inner.u32(2).u32(0).tag("FIL<");
  std::vector<Case> cases = {
    {"the end tag inside the last block",
     Bytes().tag("KMSCENE").u32(1).f32(1).tag("NOEN").u64(inner.b.size()).raw(inner.b.data(), inner.b.size()).b}};
  // Keeps 0 to 3 bytes of the four-byte end tag. With 3 left the file is one byte short, and that
  // must fail exactly as with none.
  for (auto& [format, bytes] : good)
    for (size_t left = 0; left < 4; ++left)
      cases.push_back({"format " + std::to_string(format) + ", " + std::to_string(left) + " bytes after the block",
                       std::vector<uint8_t>(bytes.begin(), bytes.end() - ptrdiff_t(4 - left))});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kmtest::GLogCapture log;
    EXPECT_FALSE(ImportBytes(c.bytes));
    // The whole line is matched and counted, so a different error, or this one repeated, fails the
    // test.
    EXPECT_EQ(log.Count("Error: _KmEncImporter::ReadDecodeDataBlocksAhead: Failed to load data block, code=-1\n"), 1u)
      << log.Text();
  }
}

// The note on imported BTs is printed once per process, also when the in-memory
// storage takes whole groups of new BTs at once. Its own process shows it; the
// child's exit code is the count.
TEST(KmSceneFile, TheImportedBtsNoteIsPrintedOncePerProcess)
{
  Bytes f = LodPrefix();
  KmPackedElement e;
  e.x = 2, e.y = 0, e.z = 0;
  // No child uses a template, so the element qualifies as a whole group of new BTs with masks.
  e.states = 2u | (2u << 6); // children 0 and 3 with masks: new BTs of an aligned group
  std::memset(e.masks[0], 0x11, 64);
  std::memset(e.masks[3], 0x22, 64);
  uint8_t el[kKmPackedElementMaxSize];
  f.raw(el, KmWritePackedElement(e, true, el));
  LodSuffix(f);
  // In this style the child starts the test program afresh rather than continuing as a copy, so a
  // note printed by an earlier test cannot already count as shown.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Two imports run in the one child, so a count of 1 shows that the second stays quiet. Exit code
  // 100 stands for an import that failed and cannot be confused with the expected count.
  EXPECT_EXIT(
    {
      kmtest::GLogCapture own;
      const bool ok = ImportBytes(f.b) && ImportBytes(f.b);
      std::_Exit(ok ? int(own.Count("NOTE: Imported BTs can be checked for having a tBT in the original scene's vman!\n"))
                    : 100);
    },
    ::testing::ExitedWithCode(1), "");
  auto m = LayerManager::CreateInMemory(13);
  ASSERT_TRUE(ImportBytes(f.b, m.get()));
  const BtMap bts = Bts(*m->FindLayer("Test", kMatchExact), 0);
  EXPECT_EQ(bts.at({2, 0, 0}).first, std::vector<uint8_t>(64, 0x11));
  EXPECT_EQ(bts.at({3, 1, 0}).first, std::vector<uint8_t>(64, 0x22));
}

TEST(KmSceneFile, MalformedFilesAreRefused)
{
  Folder dir;
  auto source = MakeCollection(11, 2);
  std::map<uint32_t, std::vector<uint8_t>> good;
  for (uint32_t format : {0u, 2u, 3u}) {
    KmExportSettings s;
    s.format = format;
    s.blockSize = 2000;
    const std::string path = dir / "good.km";
    ASSERT_TRUE(ExportSceneFile(*source, path.c_str(), &s, nullptr));
    good[format] = ReadAll(path);
  }
  // Places a bad record in an otherwise complete scene, so that the refusal can be traced to that
  // record and not to a missing prefix or end.
  auto lod = [](auto build) {
    Bytes f = LodPrefix();
    build(f);
    return LodSuffix(f).b;
  };
  struct Case
  {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // The cases go to the importer unchanged. In the built ones, the stream is well formed up to the
  // value named in the text, and each stops or continues just far enough for that value to be
  // read.
  std::vector<Case> cases = {
    {"empty file", {}},
    {"wrong magic", Bytes().tag("KMSCENX").u32(1).f32(1).tag("FIL<").b},
    {"magic only", Bytes().tag("KMSCENE").b},
    {"unknown scene tag", Bytes().tag("KMSCENE").u32(99).tag("FIL<").b},
    {"dictionary BT edge 4", Bytes().tag("KMSCENE").tag("KMVMAN").u32(2).u32(4).tag("VMA<").tag("FIL<").b},
    {"layer BT edge 2", Bytes().tag("KMSCENE").tag("VLMAN").u32(5).u32(1).raw("a", 1).u32(10).u32(2).b},
    {"template without its index", Bytes().tag("KMSCENE").tag("KMVMAN").u32(4).u32(2).u32(6).fill(0, 64).b},
    {"template index at the cap",
     Bytes().tag("KMSCENE").tag("KMVMAN").u32(5).u32(KmEncVSceneImporter::kMaxTemplates).u32(6).fill(0, 64).b},
    {"template run past the cap", Bytes().tag("KMSCENE").tag("KMVMAN").u32(7).u32(0xFFFFFF00u).u32(0x1000).b},
    {"template run longer than the file", Bytes().tag("KMSCENE").tag("KMVMAN").u32(7).u32(0).u32(1000).fill(0, 64).b},
    {"template ACTION_MODIFY", Bytes().tag("KMSCENE").tag("KMVMAN").u32(4).u32(3).u32(5).u32(0).u32(6).b},
    {"name longer than the cap", Bytes().tag("KMSCENE").tag("VLMAN").u32(5).u32(1u << 30).fill('a', 16).b},
    {"name longer than the file", Bytes().tag("KMSCENE").tag("VLMAN").u32(5).u32(100).fill('a', 16).b},
    {"layer record without a layer", Bytes().tag("KMSCENE").tag("VLMAN").u32(6).u32(1).b},
    {"element exponent 10", Bytes().tag("KMSCENE").tag("VLMAN").u32(5).u32(1).raw("a", 1).u32(9).u32(10).b},
    {"LOD without a layer", Bytes().tag("KMSCENE").tag("VLMAN").tag("KMVLOD").b},
    {"LOD index 40",
     Bytes().tag("KMSCENE").tag("VLMAN").u32(5).u32(1).raw("a", 1).tag("KMVLOD").u32(2).u32(40).u32(3).u32(0).b},
    {"LOD index not next",
     Bytes().tag("KMSCENE").tag("VLMAN").u32(5).u32(1).raw("a", 1).tag("KMVLOD").u32(2).u32(7).u32(3).u32(0).b},
    {"voxel size power 100",
     Bytes().tag("KMSCENE").tag("VLMAN").u32(5).u32(1).raw("a", 1).tag("KMVLOD").u32(2).u32(0).u32(3).u32(100).b},
    {"LOD ACTION_ADD", Bytes().tag("KMSCENE").tag("VLMAN").u32(5).u32(1).raw("a", 1).tag("KMVLOD").u32(1).u32(1).u32(2)
                         .u32(0).u32(3).u32(0).b},
    {"BT action 7", lod([](Bytes& f) { f.u32(6).u32(7); })},
    {"unmapped template", lod([](Bytes& f) { f.u32(7).u64(0).u32(9).u32(2); })},
    {"template index at the map's size", lod([](Bytes& f) {
       // The states word 0x0001 has child 0 use a template, here index 2. The prefix defines 0 and
       // 1, so this is the first index past the end.
       f.u32(10).u64(0).raw("\x01\x00", 2).u32(2);
     })},
    {"mask cut short", lod([](Bytes& f) { f.u32(7).u64(0).u32(8).fill(1, 10); })},
    {"BT outside the LOD's range", lod([](Bytes& f) {
       // The states word 0x0008 gives child 1 a mask. Child 1 lies one step further in x, so the
       // BT would sit at 1 << 20 although the packed position is one below.
       f.u32(10).u64(KmPackBtPosition((1 << 20) - 1, 0, 0)).raw("\x08\x00", 2).fill(1, 64);
     })},
    {"BT record before the LOD", Bytes().tag("KMSCENE").tag("VLMAN").u32(5).u32(1).raw("a", 1).tag("KMVLOD").u32(8)
                                   .fill(0, 64).b},
    {"raw block longer than the file", Bytes().tag("KMSCENE").tag("NOEN").u64(1u << 20).fill(0, 100).b},
    {"raw block of 2^63 bytes", Bytes().tag("KMSCENE").tag("NOEN").u64(1ull << 63).fill(0, 100).b},
    {"decoded size 0", Bytes().tag("KMSCENE").tag("ENC1").u64(0).u64(4).fill(0, 4).tag("FIL<").b},
    {"decoded size above the cap", Bytes().tag("KMSCENE").tag("ENC").u64(1ull << 40).u64(8).fill(0, 8).tag("FIL<").b},
    {"LZMA payload without properties", Bytes().tag("KMSCENE").tag("ENC").u64(10).u64(3).fill(0, 3).tag("FIL<").b},
    {"zstd payload that is not a frame", Bytes().tag("KMSCENE").tag("ENC1").u64(10).u64(8).fill(7, 8).tag("FIL<").b},
    {"file ends after a block", Bytes().tag("KMSCENE").tag("NOEN").u64(4).u32(2).b},
  };
  // A zstd frame whose stated size is not the block's.
  {
    uint8_t src[100] = {}, dst[256];
    // The frame itself records 100 bytes of content, and the block header written around it states
    // 50. The two must agree.
    const size_t n = ZSTD_compress(dst, sizeof dst, src, sizeof src, 3);
    cases.push_back({"zstd frame states another size", Bytes().tag("KMSCENE").tag("ENC1").u64(50).u64(n).raw(dst, n)
                                                         .tag("FIL<").b});
  }
  // An LZMA block that decodes to fewer bytes than its header says.
  {
    std::vector<uint8_t> lz = good[2];
    for (size_t i = 16; i + 4 <= lz.size(); ++i)
      if (std::memcmp(lz.data() + i, "ENC\0", 4) == 0) {
        // The decoded size follows the tag directly, at no particular alignment, so it is copied
        // out and back. Stating 1000 bytes more leaves the LZMA data intact but too short for its
        // header.
        uint64_t d;
        std::memcpy(&d, lz.data() + i + 4, 8);
        d += 1000;
        std::memcpy(lz.data() + i + 4, &d, 8);
        break;
      }
    cases.push_back({"LZMA block shorter than stated", lz});
  }
  for (auto& [format, bytes] : good) {
    // The cuts fall inside the scene tag, inside the word after the 16-byte header, early in the
    // content, in the middle, and just before the end tag with one more byte lost.
    for (size_t cut : {size_t(3), size_t(17), size_t(40), bytes.size() / 2, bytes.size() - 5})
      cases.push_back({"truncated", std::vector<uint8_t>(bytes.begin(), bytes.begin() + ptrdiff_t(cut))});
    std::vector<uint8_t> flipped = bytes;
    // Starts past the header and spares the final four bytes, so the damage falls on content. A
    // changed mask byte is still a valid mask, which is why either outcome is accepted.
    for (size_t i = 24; i < flipped.size() - 4; i += 97) flipped[i] ^= 0x5A;
    cases.push_back({"bytes flipped (may load)", flipped});
  }
  // KE_WRITE_KM_SEEDS=<folder> keeps the hand-made cases as fuzz seeds.
  if (const char* seeds = std::getenv("KE_WRITE_KM_SEEDS"))
    for (size_t i = 0; i < cases.size(); ++i)
      if (cases[i].bytes.size() < 4096 && std::string(cases[i].what) != "truncated")
        WriteAll(std::string(seeds) + "/hostile_" + std::to_string(i) + ".km", cases[i].bytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One capture per case, so that the message of an earlier refusal cannot satisfy a later
    // check.
    ke::test::LogCapture log;
    const bool ok = ImportBytes(c.bytes);
    // The import has already run by now; for these bytes returning at all is the requirement, and
    // the result is not judged.
    if (std::string(c.what).find("may load") != std::string::npos) continue;
    EXPECT_FALSE(ok);
    bool said = false;
    for (const auto& l : log.Lines()) said |= l.text.find("ImportSceneFile: importing") != std::string::npos;
    EXPECT_TRUE(said);
  }
  // Control: the undamaged files load, so the refusals above come from the damage and not from the
  // files themselves.
  for (auto& [format, bytes] : good) EXPECT_TRUE(ImportBytes(bytes)) << format;
}

// A file whose dictionary does not start with the empty and full masks: a
// one-voxel template first, then full, then empty. Bound BTs keep their masks,
// and the paged collection saved from the import loads again.
TEST(KmSceneFile, ImportedDictionaryKeepsEmptyAndFullFirst)
{
  uint8_t one[64] = {1};
  Bytes f;
  f.tag("KMSCENE").u32(1).f32(1.0f).tag("KMVMAN").u32(2).u32(3).u32(4).u32(2);
  f.u32(5).u32(0).u32(6).raw(one, 64).u32(5).u32(1).u32(6).fill(0xFF, 64).u32(5).u32(2).u32(6).fill(0, 64);
  f.tag("VMA<").tag("VLMAN").tag("VLAYER").u32(5).u32(4).raw("Test", 4).u32(6).u32(1).u32(7).u32(4).u32(9).u32(0);
  f.u32(10).u32(3).tag("KMVLOD").u32(1).u32(2).u32(2).u32(0).u32(3).u32(uint32_t(-13));
  // BT t stands at x = t and is bound to file template t: one voxel, full, empty, in that order.
  for (uint32_t t = 0; t < 3; ++t) f.u32(7).u64(KmPackBtPosition(int32_t(t), 0, 0)).u32(9).u32(t);
  LodSuffix(f);

  const std::string path = FileAccess::Get().MakeTempPath("");
  FileAccess::Get().Remove(path);
  struct Want
  {
    BtKey key;
    std::vector<uint8_t> mask;
    bool full, empty;
  };
  // Expected by position and in the file's order. The manager keeps empty at 0 and full at 1, so
  // file index 2 has to become 0 while 1 stays: binding by the file's own numbers would give BTs
  // the wrong masks.
  const Want wants[] = {{{0, 0, 0}, std::vector<uint8_t>(one, one + 64), false, false},
                        {{1, 0, 0}, std::vector<uint8_t>(64, 0xFF), true, false},
                        {{2, 0, 0}, std::vector<uint8_t>(64, 0), false, true}};
  // Used twice, on the manager that imported and on the one loaded from disk, so both must hold
  // the same dictionary order and bindings.
  auto check = [&](LayerManager& m) {
    BtMaskStore& d = m.GetBtDictionary();
    ASSERT_GE(d.GetDictionaryCount(), 3u);
    EXPECT_EQ(std::vector<uint8_t>(d.GetMask(0), d.GetMask(0) + 64), std::vector<uint8_t>(64, 0));
    EXPECT_EQ(std::vector<uint8_t>(d.GetMask(1), d.GetMask(1) + 64), std::vector<uint8_t>(64, 0xFF));
    ILayer* l = m.FindLayer("Test", kMatchExact);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->GetSharedBtCount(0), 3u);
    for (const Want& w : wants) {
      SCOPED_TRACE(w.key.x);
      ReadBtHandle h;
      l->GetBt(h, 0, w.key);
      ASSERT_TRUE(h.Exists());
      EXPECT_EQ(std::vector<uint8_t>(h.GetMask(), h.GetMask() + 64), w.mask);
      EXPECT_EQ(h.IsFull(), w.full);
      EXPECT_EQ(h.HasNoMaskData(), w.empty);
    }
  };
  {
    // The scope matters: there is no separate save call, and the manager has to be destroyed
    // before the same path is opened for loading.
    auto file = RecordFile::Create(path, false, FileAccess::Get());
    ASSERT_TRUE(file);
    auto m = LayerManager::CreateOnRecordStorage(std::move(*file), ~0ull, true);
    ASSERT_TRUE(ImportBytes(f.b, m.get()));
    check(*m);
  }
  auto loaded = LayerManager::LoadFromFile(ke::FilePath(path), ~0ull);
  ASSERT_NE(loaded, nullptr);
  check(*loaded);
  // Lets go of the file before it is deleted.
  loaded.reset();
  fs::remove(path);
}

TEST(KmSceneFile, LayerNameEndsAtItsFirstNul)
{
  Bytes f;
  // The stated length of 7 counts the zeros too. raw is given that length because measuring the
  // literal as a string would stop after "ab". The layer has no LODs, which is valid.
  f.tag("KMSCENE").tag("VLMAN").u32(5).u32(7).raw("ab\0cd\0\0", 7).tag("VLM<").tag("FIL<");
  auto m = LayerManager::CreateInMemory(13);
  ASSERT_TRUE(ImportBytes(f.b, m.get()));
  ASSERT_EQ(m->GetLayerCount(), 1u);
  EXPECT_EQ(m->GetLayer(0)->GetName(), "ab");
}

// A zstd frame of size copies of one byte in RLE blocks: 4 bytes per 128 KiB.
std::vector<uint8_t> RleZstdFrame(uint64_t size, uint8_t byte)
{
  Bytes f;
  f.u32(0xFD2FB528u).raw("\xE0", 1).u64(size); // one segment, 8-byte content size
  for (uint64_t left = size; left;) {
    const uint32_t n = uint32_t(std::min<uint64_t>(left, 128 * 1024));
    left -= n;
    // A block header is 3 bytes: bit 0 marks the last block, the next two bits hold the type, 1
    // for RLE, and the size starts at bit 3. A full block of 131072 gives 0x100002, or 0x100003
    // when it is the last.
    const uint32_t header = (left == 0 ? 1u : 0u) | 1u << 1 | n << 3;
    f.raw(&header, 3).raw(&byte, 1);
  }
  return f.b;
}

// Blocks are capped at a few of the exporter's largest: three blocks that
// state 256 MiB each in a 25 KB file are refused before anything is sized by
// them; a block at the cap still loads.
TEST(KmSceneFile, DecodedBlockSizeIsCapped)
{
  Bytes bomb;
  bomb.tag("KMSCENE");
  // 256 MiB is 2048 full blocks of 4 bytes each, and with 13 bytes of frame header the frame is
  // 8205 bytes long.
  const std::vector<uint8_t> frame = RleZstdFrame(uint64_t(256) << 20, 2);
  for (int i = 0; i < 3; ++i) bomb.tag("ENC1").u64(uint64_t(256) << 20).u64(frame.size()).raw(frame.data(), frame.size());
  bomb.tag("FIL<");
  {
    ke::test::LogCapture log;
    EXPECT_FALSE(ImportBytes(bomb.b, nullptr, 2));
    // The frames are valid zstd, and the message must name the cap: a refusal for another reason
    // would not show that the size was checked.
    bool said = false;
    for (const auto& l : log.Lines()) said |= l.text.find("above the cap") != std::string::npos;
    EXPECT_TRUE(said);
  }

  // Records 2 (a u32 value, dropped) fill a block to the cap exactly.
  std::vector<uint32_t> records(kKmMaxDecodedBlockSize / 4);
  // Each record is two words: the even entries hold the tag 2, and the odd ones keep the zero the
  // vector was filled with, as its value.
  for (size_t i = 0; i < records.size(); i += 2) records[i] = 2;
  std::vector<uint8_t> packed(ZSTD_compressBound(kKmMaxDecodedBlockSize));
  const size_t n = ZSTD_compress(packed.data(), packed.size(), records.data(), kKmMaxDecodedBlockSize, 1);
  ASSERT_FALSE(ZSTD_isError(n));
  Bytes atCap;
  atCap.tag("KMSCENE").tag("ENC1").u64(kKmMaxDecodedBlockSize).u64(n).raw(packed.data(), n).tag("FIL<");
  EXPECT_TRUE(ImportBytes(atCap.b, nullptr, 2));
}

TEST(KmSceneFile, LzmaShortBlockNamesBothSizes)
{
  std::string printed;
  const TLogConsoleWriter old = gLog.mConsoleWriter;
  static std::string* sink;
  // The writer lambda captures nothing, so it reaches the local string through this static
  // pointer. The old writer is restored before printed goes out of scope, since the pointer would
  // dangle after that.
  sink = &printed;
  gLog.mConsoleWriter = [](const char* t) { *sink += t; };
  Folder dir;
  auto source = MakeCollection(4, 1);
  KmExportSettings s;
  s.format = 2;
  const std::string path = dir / "l.km";
  ASSERT_TRUE(ExportSceneFile(*source, path.c_str(), &s, nullptr));
  std::vector<uint8_t> lz = ReadAll(path);
  uint64_t d = 0;
  for (size_t i = 16; i + 4 <= lz.size(); ++i)
    if (std::memcmp(lz.data() + i, "ENC\0", 4) == 0) {
      std::memcpy(&d, lz.data() + i + 4, 8);
      // One byte more than the block decodes to, the smallest difference the importer has to
      // notice.
      const uint64_t more = d + 1;
      std::memcpy(lz.data() + i + 4, &more, 8);
      break;
    }
  // Shows that a block was found and changed; otherwise the import would run on the exporter's
  // intact file.
  ASSERT_NE(d, 0u);
  EXPECT_FALSE(ImportBytes(lz, nullptr, 1));
  gLog.mConsoleWriter = old;
  EXPECT_NE(printed.find("Error: _KmEncImporter::DecodeDataBlock: Decoded data size is "), std::string::npos);
}

} // namespace

namespace {

// The sample plexa's volume loads with its four layers.
TEST(KmSceneFile, SamplePlexaVolumeLoads)
{
  const std::string path = std::string(KE_SOURCE_ROOT) + "/Data/Sdk/Plexa/Voxels/Terrain.km";
  auto m = LayerManager::CreateInMemory(13);
  KmImportOptions o;
  // The content box is taken from layer 0 alone, so the bounds below describe that layer's BTs and
  // not the union of all four.
  o.targetLayer = 0;
  KmImportResult r;
  ASSERT_TRUE(ImportSceneFile(*m, path.c_str(), &o, &r));
  const char* names[] = {"volume", "rend/color32", "rend/n16", "matratio"};
  for (const char* n : names) {
    ILayer* l = m->FindLayer(n, kMatchExact);
    ASSERT_NE(l, nullptr) << n;
    EXPECT_GT(l->GetBtCount(0), 0u) << n;
  }
  EXPECT_EQ(r.contentBox.min.x, 0);
  // 96 voxels are 12 BTs of 8. The upper y is only bounded from below: more than 8 means that the
  // content reaches past the first BT.
  EXPECT_EQ(r.contentBox.max.x, 96);
  EXPECT_EQ(r.contentBox.min.y, 0);
  EXPECT_GT(r.contentBox.max.y, 8);
}

} // namespace
