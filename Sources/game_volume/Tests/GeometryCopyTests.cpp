/*
 * Drives _CopyLOD, the copy of a single LOD, with hand-built specs, so that each test picks the
 * transform mode and constraint test itself. CopyFixture holds source and destination as two
 * layers of one head; Spec points a _CopySpec at the same LOD of both, and the tests add offsets,
 * boxes or options before the call. Results are read back as raw BT masks, single bytes or voxel
 * bits and compared with the _OpStats counters, where whole-BT copies count in store_bt_c and
 * per-voxel ones in store_sep_vx_c. A BT has 512 bits, so the layer's voxel width fixes how many
 * voxels it holds.
 */
#include "TestSupport.h"
#include "kmVolumeAgentGeometryCopy.h"

using namespace gvtest;
using KEPlotterAgent::_CopyLOD;
using KEPlotterAgent::_CopySpec;
using KEPlotterAgent::_GeometryCopyAgent;

namespace {

struct CopyFixture
{
  Collection c{2};
  _GeometryCopyAgent agent;
  ILayer* src = nullptr;
  ILayer* dst = nullptr;

  explicit CopyFixture(uint32_t dataType)
  {
    // Source and destination share data type and levels, so an LOD index means the same in both
    // and masks can be compared byte for byte.
    src = c.manager->GetLayerSafe(c.head->CreateLayer("src", 0, 2, dataType, 4, 1));
    dst = c.manager->GetLayerSafe(c.head->CreateLayer("dst", 0, 2, dataType, 4, 1));
  }
  // Offsets, boxes, options and the finer pointer keep their defaults; a test that picks a mode or
  // constraint test needing one of them must set it afterwards.
  _CopySpec Spec(uint32_t transf, uint8_t test, uint32_t lod = 0) const
  {
    _CopySpec s;
    s.sourceLayer = src;
    s.transf = transf;
    s.constraintTest = test;
    s.SDP = lod;
    s.srcLodIndex = s.dstLodIndex = lod;
    s.srcLod = src->GetLod(lod);
    s.dstLod = dst->GetLod(lod);
    return s;
  }
};

// For 8-bit layers only, where the element index is also the byte index in the mask. A missing BT
// reads as 0, the same as an empty voxel.
uint8_t Byte8(ILayer* l, int x, int y, int z)
{
  const auto a = ke::database::LocateVoxel(x, y, z, 0, 3, 3);
  Mask m{};
  return ReadMask(l, 0, a.bt, m) ? m[a.element] : uint8_t(0);
}

// Changes one byte and leaves the rest of the BT alone, so several calls can fill the same BT, as
// the voxels at x = 7 and x = 4 do below.
void Put8(ILayer* l, int x, int y, int z, uint8_t v)
{
  const auto a = ke::database::LocateVoxel(x, y, z, 0, 3, 3);
  ke::database::BtHandle& h = ke::database::VoxelWriter::GetCachedBt(*l->GetLod(0), a.bt);
  h.GetMaskForWrite()[a.element] = v;
}

} // namespace

TEST(GeometryCopy, WholeBtPathsAndCounters)
{
  CopyFixture f(15); // 32-bit voxels
  Mask a{}, b{};
  a.fill(0x11);
  b[4] = 7; // mostly empty voxels
  WriteMask(f.src, 0, {3, 4, 5}, a);
  WriteMask(f.src, 0, {0, 0, 0}, b);
  Mask old{};
  old.fill(0xEE);
  WriteMask(f.dst, 0, {0, 0, 0}, old);
  // NONE: every BT whole to its own position, replacing what was there.
  _GeometryCopyAgent::_OpStats s = _CopyLOD(f.agent, f.Spec(_CopySpec::NONE, 0), 0);
  EXPECT_EQ(s.code, 0);
  EXPECT_EQ(s.store_bt_c, 2u);
  EXPECT_EQ(s.store_bt_vx_c, s.load_bt_vx_c);
  // Two BTs of 512 / 32 = 16 voxels each. Empty voxels count too, although b has a single non-zero
  // byte.
  EXPECT_EQ(s.load_bt_vx_c, 32u);
  EXPECT_EQ(s.lod_mask, 1u);
  Mask m{};
  ASSERT_TRUE(ReadMask(f.dst, 0, {0, 0, 0}, m));
  // Equality with b shows that the zeros were copied as well: none of the old 0xEE bytes survive.
  EXPECT_EQ(m, b);
  // LOGPOS: whole BTs moved by the BT offset.
  _CopySpec spec = f.Spec(_CopySpec::LOGPOS, 0);
  // Counted in BTs, not world units: (3, 4, 5) + (1, 0, -2) = (4, 4, 3).
  spec.scaledDPosLog = {1, 0, -2};
  s = _CopyLOD(f.agent, spec, 0);
  ASSERT_TRUE(ReadMask(f.dst, 0, {4, 4, 3}, m));
  EXPECT_EQ(m, a);
  // CUSTOM copies and counts nothing; an empty source LOD neither.
  s = _CopyLOD(f.agent, f.Spec(_CopySpec::CUSTOM, 0), 0);
  EXPECT_EQ(s.load_bt_vx_c + s.store_bt_c + s.store_sep_vx_c, 0u);
  // LOD 1 was never written, so even its bit in lod_mask stays clear.
  s = _CopyLOD(f.agent, f.Spec(_CopySpec::NONE, 0, 1), 0);
  EXPECT_EQ(s.load_bt_vx_c + s.store_bt_c + s.lod_mask, 0u);
  // An invalid mode or constraint test is refused without copying, each with its own line.
  struct Case
  {
    uint32_t mode;
    uint8_t test;
    const char* line;
  } cases[] = {{7, 0, "Error: _DemoAtlasAgent::_CopyLOD: Invalid transform!\n"},
               {_CopySpec::NONE, 6, "Error: _DemoAtlasAgent::_CopyLODTransfTempl: Invalid constraint test!\n"}};
  for (const Case& c : cases) {
    LogCapture log;
    spec = f.Spec(c.mode, 0);
    spec.constraintTest = c.test;
    s = _CopyLOD(f.agent, spec, 0);
    EXPECT_EQ(s.code, -1);
    EXPECT_EQ(s.load_bt_vx_c, 0u);
    // Compares the whole captured text, so a second message or a repeat would fail as well.
    EXPECT_EQ(log.Text(), c.line);
  }
}

TEST(GeometryCopy, PerVoxelOffsetsAndBoxes)
{
  CopyFixture f(13); // 8-bit voxels: 4 x 4 x 4 per BT
  // BT (1, 0, 0) holds x = 4..7; with dPosWc (2, 0, 0) x = 7 lands at 9 (BT 2, index 1).
  Put8(f.src, 7, 0, 0, 42);
  Put8(f.src, 4, 1, 2, 9);
  Put8(f.dst, 8, 0, 0, 5); // beside the landing voxel: kept
  _CopySpec spec = f.Spec(_CopySpec::WCPOS, 0);
  spec.dPosWc = {2, 0, 0};
  _GeometryCopyAgent::_OpStats s = _CopyLOD(f.agent, spec, 0);
  // The source BT holds 64 voxels but only the two non-zero ones are stored. That is why the 5
  // already at x = 8 survives, where a whole-BT copy would have replaced it.
  EXPECT_EQ(s.store_sep_vx_c, 2u);
  EXPECT_EQ(s.store_bt_c, 0u);
  EXPECT_EQ(Byte8(f.dst, 9, 0, 0), 42);
  EXPECT_EQ(Byte8(f.dst, 6, 1, 2), 9);
  EXPECT_EQ(Byte8(f.dst, 8, 0, 0), 5) << "the per-voxel copy overlays";

  // Constraint tests over a box whose max x is 7: C 2 keeps x = 7 out, C 4 copies only it.
  struct Case
  {
    // The box maximum is exclusive, so x = 7 is outside and x = 4 inside. Tests 2 and 4 are
    // complements on this data: each stores one of the two voxels and must leave the other at 0.
    uint8_t test;
    uint64_t stored;
    uint8_t at7, at4;
  } cases[] = {{2, 1, 0, 9}, {4, 1, 42, 0}};
  for (const Case& c : cases) {
    // Without this, the voxels stored by the offset copy or the previous case would hide a voxel
    // that should have been left out.
    f.dst->ClearLod(0);
    spec = f.Spec(_CopySpec::NONE, c.test);
    spec.worldBox = KmBoxIMake(0, 0, 0, 7, 4, 4);
    spec.scaledBox = KmBoxIMake(0, 0, 0, 14, 8, 8);
    s = _CopyLOD(f.agent, spec, 0);
    EXPECT_EQ(s.store_sep_vx_c, c.stored) << int(c.test);
    EXPECT_EQ(Byte8(f.dst, 7, 0, 0), c.at7) << int(c.test);
    EXPECT_EQ(Byte8(f.dst, 4, 1, 2), c.at4) << int(c.test);
  }
}

TEST(GeometryCopy, BtBoxSkipsSourceEraseAndFinerLod)
{
  CopyFixture f(15);
  Mask a{};
  a.fill(3);
  for (BtKey k : {BtKey{1, 1, 1}, BtKey{2, 0, 0}}) WriteMask(f.src, 0, k, a);
  _CopySpec spec = f.Spec(_CopySpec::NONE, 3);
  // Test 3 skips the BTs inside this box. The maximum is exclusive, so (1, 1, 1) is skipped while
  // (2, 0, 0) lies just outside and is copied.
  spec.btBox = KmBoxIMake(0, 0, 0, 2, 2, 2);
  spec.options = 1; // erase fully copied source BTs
  _GeometryCopyAgent::_OpStats s;
  {
    LogCapture log;
    s = _CopyLOD(f.agent, spec, 0);
    EXPECT_EQ(log.Count("src_BT_op"), 0u) << "no note with flags 0";
  }
  EXPECT_EQ(s.store_bt_c, 1u);
  // Only the BT that was copied is erased; erasing a skipped one would lose data that exists
  // nowhere else.
  EXPECT_EQ(s.erase_src_bt_c, 1u);
  Mask m{};
  EXPECT_TRUE(ReadMask(f.dst, 0, {2, 0, 0}, m));
  EXPECT_FALSE(ReadMask(f.dst, 0, {1, 1, 1}, m));
  EXPECT_TRUE(ReadMask(f.src, 0, {1, 1, 1}, m)) << "a skipped source BT is kept";
  EXPECT_FALSE(ReadMask(f.src, 0, {2, 0, 0}, m));
  // A per-voxel copy limited by a box does not erase its source.
  spec = f.Spec(_CopySpec::NONE, 2);
  spec.options = 1;
  // A box of one voxel: the other 15 in the BT are not copied, so erasing the BT would destroy
  // them.
  spec.worldBox = KmBoxIMake(0, 0, 0, 1, 1, 1);
  spec.scaledBox = KmBoxIMake(0, 0, 0, 16, 16, 16);
  WriteMask(f.src, 0, {0, 0, 0}, a);
  s = _CopyLOD(f.agent, spec, 0);
  EXPECT_EQ(s.store_sep_vx_c, 1u);
  EXPECT_TRUE(ReadMask(f.src, 0, {0, 0, 0}, m));
  // A finer-LOD spec stops every copy; its note is written once.
  _CopySpec finer = f.Spec(_CopySpec::NONE, 0);
  spec = f.Spec(_CopySpec::NONE, 0);
  // The source still holds BTs at this point, so a load count of 0 comes from this pointer and not
  // from an empty LOD.
  spec.finer = &finer;
  LogCapture log;
  s = _CopyLOD(f.agent, spec, 0);
  s = _CopyLOD(f.agent, spec, 0);
  EXPECT_EQ(s.load_bt_vx_c, 0u);
  // An upper bound, so the check also holds if the note was already written earlier in the
  // process.
  EXPECT_LE(log.Count("_IsHLODDataPresent"), 1u);
}

TEST(GeometryCopy, SmallAndWholeBlockVoxels)
{
  // 1-bit: x = 0 moved by -1 lands in BT -1 at index 7.
  CopyFixture f(1);
  SetVoxel(f.src, 0, 0, 0, 0);
  _CopySpec spec = f.Spec(_CopySpec::WCPOS, 0);
  spec.dPosWc = {-1, 0, 0};
  _GeometryCopyAgent::_OpStats s = _CopyLOD(f.agent, spec, 0);
  EXPECT_EQ(s.store_sep_vx_c, 1u);
  // -1 must be divided rounding down: BT -1, index 7. Rounding towards zero would give BT 0
  // instead.
  EXPECT_TRUE(ke::database::VoxelReader::IsVoxelSet(*f.dst->GetLod(0), -1, 0, 0));
  Mask m{};
  ASSERT_TRUE(ReadMask(f.dst, 0, {-1, 0, 0}, m));
  // Index 7 along x: Morton index 73, byte 9, bit 1.
  EXPECT_EQ(m[9], 2u);

  // 512-bit voxels per voxel: code -1, each message once however many BTs.
  CopyFixture g(15);
  // 2^9 = 512 bits makes one voxel fill a whole BT, a width the per-voxel path refuses.
  ASSERT_TRUE(g.src->SetAttribBitExponent(9));
  Mask a{};
  a.fill(1);
  for (int i = 0; i < 3; ++i) WriteMask(g.src, 0, {i, 0, 0}, a);
  spec = g.Spec(_CopySpec::WCPOS, 0);
  spec.dPosWc = {1, 0, 0};
  LogCapture log;
  s = _CopyLOD(g.agent, spec, 0);
  EXPECT_EQ(s.code, -1);
  EXPECT_EQ(log.Count("shouldn't get here"), 1u);
  EXPECT_EQ(log.Count("vx_bits=512"), 1u);
  s = _CopyLOD(g.agent, spec, 0);
  // The same capture covers both calls, so the repeated copy added no second message.
  EXPECT_EQ(log.Count("vx_bits=512"), 1u);
}

namespace {

// A layer that reports an element exponent no real layer accepts.
struct BadExponentLayer final : ILayer
{
  std::string name;
  uint32_t GetDataType() const override { return 0; }
  void SetDataType(uint32_t, bool) override {}
  bool IsLodIndexValid(uint32_t) const override { return false; }
  uint32_t GetLodCount() const override { return 0; }
  LayerLod* GetLodUnchecked(uint32_t) const override { return nullptr; }
  LayerLod* GetLod(uint32_t) const override { return nullptr; }
  uint32_t AddLod(uint32_t, uint32_t) override { return 1; }
  uint32_t AddNextLod() override { return 1; }
  bool IsEmpty() const override { return true; }
  void GetBt(ke::database::ReadBtHandle&, uint32_t, const BtKey&) override {}
  void GetBtForWrite(ke::database::BtHandle&, uint32_t, const BtKey&) override {}
  void BtIterator(ke::database::BtIterator&, uint32_t, bool) override {}
  void ReadBtIterator(ke::database::ReadBtIterator&, uint32_t, bool) override {}
  void BtIteratorAabb(ke::database::BtIterator&, uint32_t, const Box3<int>*, bool) override {}
  void ReadBtIteratorAabb(ke::database::ReadBtIterator&, uint32_t, const Box3<int>*, bool) override {}
  uint64_t GetBtCount(uint32_t) const override { return 0; }
  uint64_t GetSharedBtCount(uint32_t) const override { return 0; }
  void ClearAllLods(bool) override {}
  void ClearLod(uint32_t) override {}
  void SetBtSharedMask(ke::database::IWriteBt&, uint32_t, bool, bool&) override {}
  bool IsBtMaskShared(const ke::database::IReadBt&) const override { return false; }
  uint32_t GetBtStateWord(const ke::database::IReadBt&) const override { return 0; }
  void SetStorageFlag(uint8_t) override {}
  const std::string& GetName() const override { return name; }
  void SetName(const std::string& n) override { name = n; }
  // The one value this test relies on: 2^10 = 1024 bits would be wider than a whole BT. The
  // remaining overrides are inert and exist to make the class concrete.
  uint32_t GetAttribBitExponent() const override { return 10; }
  bool SetAttribBitExponent(uint32_t) override { return false; }
  uint32_t GetLodMethodA() const override { return 0; }
  uint32_t GetLodMethodB() const override { return 0; }
  void SetLodMethods(uint32_t, uint32_t) override {}
};

} // namespace

TEST(GeometryCopy, ExponentOutsideTheTableIsRefusedPerBt)
{
  CopyFixture f(15);
  Mask a{};
  a.fill(1);
  WriteMask(f.src, 0, {0, 0, 0}, a);
  WriteMask(f.src, 0, {1, 0, 0}, a);
  BadExponentLayer bad;
  _CopySpec spec = f.Spec(_CopySpec::WCPOS, 0);
  // Only the layer is swapped. srcLod and dstLod still belong to the fixture, so both source BTs
  // are visited while the voxel width comes from the bad layer.
  spec.sourceLayer = &bad;
  spec.dPosWc = {1, 0, 0};
  LogCapture log;
  const _GeometryCopyAgent::_OpStats s = _CopyLOD(f.agent, spec, 0);
  EXPECT_EQ(s.code, -1);
  EXPECT_EQ(s.store_sep_vx_c, 0u);
  EXPECT_EQ(log.Count("Invalid voxel size spec (10)"), 2u) << "once per BT";
  Mask m{};
  // The width is rejected before anything is written, so not even an empty BT appears in the
  // destination.
  EXPECT_FALSE(ReadMask(f.dst, 0, {0, 0, 0}, m));
}

TEST(GeometryCopy, BoxedWholeBtVisits)
{
  // C 1 visits the BTs of the box rounded out; C 5 does so only with its box flag.
  struct Case
  {
    uint8_t test, flag;
    uint64_t copied;
  } cases[] = {{1, 0, 1}, {5, 1, 1}, {5, 0, 2}, {0, 0, 2}};
  // The source has BTs 0 and 3 on x and the box touches only BT 0. One copied BT therefore means
  // the box was applied, and two mean it was ignored, as with test 5 without its flag.
  for (const Case& c : cases) {
    CopyFixture f(15);
    Mask a{};
    a.fill(2);
    WriteMask(f.src, 0, {0, 0, 0}, a);
    WriteMask(f.src, 0, {3, 0, 0}, a);
    _CopySpec spec = f.Spec(_CopySpec::NONE, c.test);
    spec.boxFlag = c.flag;
    spec.scaledBox = KmBoxIMake(1, 1, 1, 7, 7, 7); // inside BT (0, 0, 0), rounded out to it
    const _GeometryCopyAgent::_OpStats s = _CopyLOD(f.agent, spec, 0);
    EXPECT_EQ(s.store_bt_c, c.copied) << int(c.test) << "/" << int(c.flag);
    EXPECT_EQ(s.store_bt_vx_c, 16 * c.copied);
  }
}
