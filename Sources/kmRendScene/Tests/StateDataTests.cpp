/*
 * Exercises the storage of one state's geometry and tsegm data: inserting, appending, serialising,
 * sorting, sibling encoding, releasing and header validation. Each test that stores data builds
 * its own Fixture, whose stream holds one timeline with one state, and writes the header bytes by
 * hand because the element sizes and the cutting into gchunks depend on them. Data then goes in
 * through the insert or append calls, is changed or copied out by the function under test, and is
 * read back by walking the element list. Return codes are checked alongside the contents, with -1
 * for rejected input.
 */
#include "kmRendScene/kmRendStateData.h"

#include "RendTestSupport.h"

#include "km_t/KmBitmap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace KERendVolume;
using rendtest::LogCapture;
using V = _PtRendVertex;

namespace {

// A stream with one timeline at (5, 2, 3) and one state of 8-byte gelms,
// gchunks of per gelms.
struct Fixture
{
  _StreamRec stream;
  int32_t tl = -1;

  // The header has to be filled in before GMan or TMan is first used, since both pick their
  // element manager from it. The tsegm bytes give 32 x 32 texels of 8 bits, so one tsegm takes
  // 1024 bytes, the size the tests below allocate.
  explicit Fixture(uint32_t per = 4)
  {
    tl = stream.timelines.GetOrAlloc(5, 2, 3, 0, 1);
    _RAtomTimeline& t = stream.timelines.slots[tl];
    // The first insert must land at index 0, because State() always reads states[0]. EXPECT is
    // used since the fatal ASSERT macros return from the function and do not compile in a
    // constructor.
    EXPECT_EQ(t.InsertAndGet(uint64_t(10) << 32), 0);
    uint8_t* g = State().geom.header;
    g[2] = uint8_t(per), g[3] = uint8_t(per >> 8);
    g[6] = 8, g[7] = 32, g[8] = 13, g[9] = 45, g[10] = 13;
    uint8_t* h = State().tsegm.header;
    h[0] = h[1] = 32, h[4] = 8;
  }
  _RAtomStateRec& State() { return stream.timelines.slots[tl].states[0]; }
  TSizedElmMan& GMan() { return *GChunkElmMan(stream, State().geom); }
  TSizedElmMan& TMan() { return *TSegmElmMan(stream, State().tsegm); }
  // Copies whole gchunks in list order and then trims to the header's gelm count, which drops the
  // padding of the last one. With 10 gelms in gchunks of 4, 12 values are read and 10 are kept.
  std::vector<uint64_t> Gelms()
  {
    std::vector<uint64_t> out;
    const uint32_t per = GeomHeader::PerChunk(State().geom.header);
    for (auto* e = static_cast<_GChunkListElm*>(State().geom.data); e; e = e->next) {
      const auto* p = static_cast<const uint64_t*>(GMan().GetElm(e->handle));
      out.insert(out.end(), p, p + per);
    }
    out.resize(GeomHeader::GElmCount(State().geom.header));
    return out;
  }
  uint32_t Chunks()
  {
    uint32_t n = 0;
    for (auto* e = static_cast<_GChunkListElm*>(State().geom.data); e; e = e->next) ++n;
    return n;
  }
};

std::vector<uint64_t> Sequence(uint64_t n, uint64_t from = 1)
{
  std::vector<uint64_t> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = from + i;
  return v;
}

TEST(StateData, InsertCutsInDataOrderAndPadsTheLast)
{
  Fixture f;
  _GeomData& gd = f.State().geom;
  EXPECT_EQ(InsertFromBuffer(gd, f.GMan(), nullptr, 0u, true), 0);
  EXPECT_EQ(gd.data, nullptr);
  const std::vector<uint64_t> src = Sequence(10); // 2.5 gchunks of 4
  ASSERT_EQ(InsertFromBuffer(gd, f.GMan(), src.data(), 80u, true), 0);
  EXPECT_EQ(f.Chunks(), 3u);
  EXPECT_EQ(GeomHeader::ChunkCount(gd.header), 3u);
  EXPECT_EQ(GeomHeader::GElmCount(gd.header), 10u);
  EXPECT_EQ(gd.decodedSize, 80);
  EXPECT_EQ(f.Gelms(), src);
  // The third gchunk holds gelms 9 and 10 in its first two slots, so slots 2 and 3 must be zero.
  auto* last = static_cast<_GChunkListElm*>(gd.data)->next->next;
  const auto* p = static_cast<const uint64_t*>(f.GMan().GetElm(last->handle));
  EXPECT_EQ(p[2], 0u);
  EXPECT_EQ(p[3], 0u);
  EXPECT_TRUE(_GeomData::IsHeaderValid(gd.header, gd.decodedSize));

  _TSegmData& td = f.State().tsegm;
  std::vector<uint8_t> tsegms(2 * 1024);
  // The first tsegm is filled with 1 and the second with 2, so a single byte tells which one heads
  // the list.
  for (size_t i = 0; i < tsegms.size(); ++i) tsegms[i] = uint8_t(i / 1024 + 1);
  ASSERT_EQ(InsertFromBuffer(td, f.TMan(), tsegms.data(), int32_t(tsegms.size()), true), 0);
  EXPECT_EQ(TSegmHeader::Count(td.header), 2u);
  auto* first = static_cast<_TSegmListElm*>(td.data);
  EXPECT_EQ(static_cast<uint8_t*>(f.TMan().GetElm(first->handle))[0], 1) << "the first tsegm heads the list";
  // InsertFromBuffer is given no index for its tsegms, unlike AddTSegm, and u then reads 65535.
  EXPECT_EQ(first->u, 65535);
  EXPECT_TRUE(_TSegmData::IsHeaderValid(td.header));
  // The result is 3 when geometry and tsegms are both released, and 0 on a repeat because nothing
  // is left. An index that does not exist, for the state or the timeline, gives -1.
  EXPECT_EQ(_ReleaseRAtomStateStorableData(f.stream, f.tl, 0, true), 3);
  EXPECT_EQ(gd.data, nullptr);
  EXPECT_EQ(td.data, nullptr);
  EXPECT_EQ(gd.decodedSize, 0);
  EXPECT_EQ(_ReleaseRAtomStateStorableData(f.stream, f.tl, 0, true), 0);
  EXPECT_EQ(_ReleaseRAtomStateStorableData(f.stream, f.tl, 1, true), -1);
  EXPECT_EQ(_ReleaseRAtomStateStorableData(f.stream, -1, 0, true), -1);
}

TEST(StateData, AppendFillsTheLastGChunkFirst)
{
  struct Case
  {
    uint32_t have, add;
    int32_t newChunks;
  };
  // Ten gelms leave two free slots in the third gchunk, so adding 1 or 2 allocates nothing. Adding
  // 7 fills those two and puts the other 5 into 2 new gchunks. With 8 the last gchunk is full, so
  // 5 more also need 2.
  for (const Case c : {Case{10, 1, 0}, Case{10, 2, 0}, Case{10, 7, 2}, Case{8, 5, 2}, Case{0, 4, 1}, Case{4, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << c.have << " + " << c.add);
    Fixture f;
    // The appended values start at 100, which keeps them distinct from the existing 1 to 10 when
    // the order is compared.
    const std::vector<uint64_t> a = Sequence(c.have), b = Sequence(c.add, 100);
    // With nothing to insert, the state keeps a null list, so the append also has to start one
    // from scratch.
    if (c.have) { ASSERT_EQ(InsertFromBuffer(f.State().geom, f.GMan(), a.data(), c.have * 8, true), 0); }
    ASSERT_EQ(AppendGElms(f.State().geom, f.GMan(), b.data(), int32_t(c.add)), c.newChunks);
    std::vector<uint64_t> want = a;
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(f.Gelms(), want);
    EXPECT_TRUE(_GeomData::IsHeaderValid(f.State().geom.header, f.State().geom.decodedSize));
  }
  Fixture f;
  const std::vector<uint64_t> a = Sequence(65535);
  Fixture big(1024);
  // 64 gchunks of 1024 have 65536 slots, so one is still free after this. The next append
  // therefore fails on the gelm count, which the header keeps in 16 bits, and not for lack of
  // room.
  ASSERT_EQ(AppendGElms(big.State().geom, big.GMan(), a.data(), 65535), 64);
  EXPECT_EQ(AppendGElms(big.State().geom, big.GMan(), a.data(), 1), -1) << "past 65535 gelms";
  EXPECT_EQ(GeomHeader::GElmCount(big.State().geom.header), 65535u);
}

TEST(StateData, TSegmSerialisationFillsAndGrowsTheIndexMap)
{
  Fixture f;
  _TSegmData& td = f.State().tsegm;
  std::vector<uint8_t> one(1024, 7);
  // Pushed at the head, so the list runs (96, 0), (0, 160), (32, 0).
  ASSERT_EQ(AddTSegm(td, f.TMan(), one.data(), 1024, 32, true), 0);
  // The index packs u in the low 32 bits and v in the high 32 bits, so this is (0, 160).
  ASSERT_EQ(AddTSegm(td, f.TMan(), one.data(), 1024, uint64_t(160) << 32, true), 0);
  ASSERT_EQ(AddTSegm(td, f.TMan(), one.data(), 1024, 96, true), 0);
  std::vector<uint8_t> out(3 * 1024);
  _KmBitmap map{};
  ASSERT_EQ(SerializeTo(td, f.TMan(), out.data(), &map), 0);
  EXPECT_EQ(out, std::vector<uint8_t>(3 * 1024, 7));
  // Indices are divided by the tsegm side of 32: 96 becomes column 3 and 160 becomes row 5. The
  // map must reach both cells, and it comes out 4 wide and 8 high.
  EXPECT_EQ(map.mWidth, 4);
  EXPECT_EQ(map.mHeight, 8);
  // Each pixel holds the position of its tsegm in the serialised output, which follows the list
  // from its head, and -1 marks a cell without one. mStride counts pixels here, not bytes.
  EXPECT_EQ(int32_t(map.mPixels[3]), 0);
  EXPECT_EQ(int32_t(map.mPixels[5 * map.mStride]), 1);
  EXPECT_EQ(int32_t(map.mPixels[1]), 2);
  EXPECT_EQ(int32_t(map.mPixels[0]), -1);
  // SerializeTo allocated the pixels for the map that was passed in empty, and the caller has to
  // free them.
  std::free(map.mPixels);
}

TEST(StateData, GeometrySerialisationClearsSiblingBits)
{
  LogCapture log;
  Fixture f;
  uint64_t g[5];
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(V::Make(g[i], 1, 2, 3, 0, 0, 4, 4, 70, 33));
    // Sibling bits are set on each gelm so that the comparison with a gelm built without them
    // shows they were cleared.
    V::WriteSibIdx(g[i], 15, 2);
  }
  ASSERT_EQ(InsertFromBuffer(f.State().geom, f.GMan(), g, 40u, true), 0);
  // Five gelms take two gchunks of 4, hence room for 8. The 0xEE fill reveals any write past the
  // fifth.
  std::vector<uint64_t> out(8, 0xEEu);
  EXPECT_EQ(SerializeGeom(f.State().geom, f.GMan(), reinterpret_cast<uint8_t*>(out.data()), 32, 32, nullptr, 2), 0);
  uint64_t plain;
  V::Make(plain, 1, 2, 3, 0, 0, 4, 4, 70, 33);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], plain);
  EXPECT_EQ(out[7], 0xEEu) << "the last gchunk's room is skipped, not written";
  EXPECT_EQ(SerializeGeom(f.State().geom, f.GMan(), reinterpret_cast<uint8_t*>(out.data()), 32, 64, nullptr, 0), 0);
  EXPECT_EQ(log.Count("Cannot serialize goemetry chunks with tsegm_res==(32,64)."), log.Count("(32,64)"));
  _GeomData empty{};
  EXPECT_EQ(_SerializeTo(empty, f.GMan(), nullptr, 32, nullptr, 0), 0);
  EXPECT_EQ(log.Count("not loaded to memory"), 0u);
}

TEST(StateData, SortByOcclusionIsStableByDepthKey)
{
  Fixture f;
  auto gelm = [](uint32_t o, uint32_t depth, uint32_t sign, uint32_t tag) {
    uint64_t g;
    // The depth goes on the axis the face is perpendicular to: z for orientation 0, y for 1 and x
    // for 2. The sort has to pick the same axis to find its key.
    const uint32_t x = o == 2 ? depth : 0, y = o == 1 ? depth : 0, z = o == 0 ? depth : 0;
    // The tag is stored in the U field, which the sort leaves alone, so it identifies each gelm
    // afterwards.
    EXPECT_TRUE(V::Make(g, x, y, z, o, sign, 1, 1, tag, 0));
    return g;
  };
  const std::vector<uint64_t> in = {gelm(0, 9, 0, 1), gelm(2, 3, 0, 2), gelm(1, 9, 0, 3), gelm(0, 3, 0, 4),
                                    gelm(0, 60, 1, 5), gelm(0, 9, 0, 6)};
  ASSERT_EQ(InsertFromBuffer(f.State().geom, f.GMan(), in.data(), uint32_t(in.size() * 8), true), 0);
  // An orientation of 3 from outside data must not become a negative shift.
  std::vector<uint64_t> odd = {in[0] | uint64_t(3) << 24};
  Fixture g;
  ASSERT_EQ(InsertFromBuffer(g.State().geom, g.GMan(), odd.data(), 8u, true), 0);
  EXPECT_EQ(SortGElmsByOcclusion(g.State().geom, g.GMan(), 0), 0);
  // flip 1: sign 0 keeps its depth as key, sign 1 gets 63 - depth.
  ASSERT_EQ(SortGElmsByOcclusion(f.State().geom, f.GMan(), 1), 0);
  std::vector<uint32_t> tags;
  for (uint64_t g : f.Gelms()) tags.push_back(V::U(g));
  // The keys for tags 1 to 6 are 9, 3, 9, 3, 63 - 60 = 3 and 9. Tags 2, 4 and 5 come first and 1,
  // 3 and 6 follow, each group in its input order.
  EXPECT_EQ(tags, (std::vector<uint32_t>{2, 4, 5, 1, 3, 6}));
  f.State().geom.header[6] = 16;
  // Sorting accepts only the 8-byte layout here, so a header claiming 16-byte gelms is refused.
  EXPECT_EQ(SortGElmsByOcclusion(f.State().geom, f.GMan(), 0), -1);
  f.State().geom.header[6] = 8;
}

TEST(StateData, SiblingEncodingOfAState)
{
  Fixture f(2);
  // Timeline (5, 2, 3): mode 2 index (5 & 3) + 4 (2 & 1) + 8 (3 & 1) = 9.
  EXPECT_EQ(RAtomSiblingIdx(5, 2, 3, 0, 2), 9u);
  EXPECT_EQ(RAtomSiblingIdx(5, 2, 3, 0, 1), 5u);
  // Level 2 shifts the coordinates to (-1, 1, 2), whose low bits 1, 1 and 0 give 1 + 2 = 3.
  EXPECT_EQ(RAtomSiblingIdx(-4, 4, 8, 2, 1), 3u) << "arithmetic shift";
  EXPECT_EQ(CountRAtomSiblingIdxGElms(f.stream, f.tl, 0, 2), 0) << "no data";
  uint64_t g[3];
  V::Make(g[0], 0, 0, 0, 0, 1, 32, 32, 0, 0);
  V::Make(g[1], 0, 0, 0, 0, 1, 2, 2, 0, 0);
  V::Make(g[2], 0, 0, 0, 0, 1, 20, 2, 0, 0);
  ASSERT_EQ(InsertFromBuffer(f.State().geom, f.GMan(), g, 24u, true), 0);
  // In mode 2 a side may be at most 16. The 32 x 32 gelm becomes 4 pieces, the 2 x 2 stays whole
  // and the 20 x 2 becomes 2, which makes 7.
  EXPECT_EQ(CountRAtomSiblingIdxGElms(f.stream, f.tl, 0, 2), 7);
  // The return value is the number of gelms added, 7 - 3 = 4. A second call returns 0 and must
  // leave the gelms unchanged.
  EXPECT_EQ(EncodeRAtomSiblingIdx(f.stream, f.tl, 0, 2, EncodingSibIdxMode::ENCODE_AND_ADD_NEW, nullptr), 4);
  const std::vector<uint64_t> all = f.Gelms();
  ASSERT_EQ(all.size(), 7u);
  for (uint64_t x : all) EXPECT_EQ(V::Size0(x, 2) <= 16 && V::Size1(x, 2) <= 16, true);
  EXPECT_EQ(GeomHeader::Form(f.State().geom.header), 4u);
  EXPECT_TRUE(_GeomData::IsHeaderValid(f.State().geom.header, f.State().geom.decodedSize));
  EXPECT_EQ(EncodeRAtomSiblingIdx(f.stream, f.tl, 0, 2, EncodingSibIdxMode::ENCODE_AND_ADD_NEW, nullptr), 0)
    << "already encoded";
  EXPECT_EQ(f.Gelms(), all);
}

TEST(StateData, SplitsOfStoredGelmsStayInsideTheirTSegm)
{
  Fixture f;
  // Serialised: tsegm 3, texel (2, 5) at r = 32; 4 x 20 faces.
  uint64_t g;
  // The code counts texels through all tsegms: 3 * 1024 + 5 * 32 + 2 = 3234. Its low 13 bits go
  // into U and the rest into V.
  const uint32_t code = (3 * 32 + 5) * 32 + 2;
  ASSERT_TRUE(V::Make(g, 1, 1, 1, 0, 1, 4, 20, code & 8191, code >> 13));
  ASSERT_EQ(InsertFromBuffer(f.State().geom, f.GMan(), &g, 8u, true), 0);
  f.State().tsegm.header[2] = 1; // some tsegm data, so the state counts as loaded
  ASSERT_EQ(EncodeRAtomSiblingIdx(f.stream, f.tl, 0, 2, EncodingSibIdxMode::ENCODE_AND_ADD_NEW, nullptr), 1);
  const std::vector<uint64_t> all = f.Gelms();
  ASSERT_EQ(all.size(), 2u);
  auto codeOf = [](uint64_t x) { return V::U(x) | V::V(x) << 13; };
  EXPECT_EQ(codeOf(all[0]), code);
  // The side of 20 is halved, so the second piece starts 10 rows further at 3234 + 320 = 3554,
  // still within tsegm 3, which spans 3072 to 4095. Its Y moves by the same 10, from 1 to 11.
  EXPECT_EQ(codeOf(all[1]), (3u * 32 + 15) * 32 + 2) << "the far half starts 10 texel rows down in tsegm 3";
  EXPECT_EQ(V::Y(all[1]), 11u);
  EXPECT_EQ(V::Size1(all[1], 2), 10u);
}

TEST(StateData, HeaderRules)
{
  auto tsegm = [](uint8_t w, uint8_t h, uint16_t n, uint8_t bits, int32_t decoded) {
    uint8_t b[16] = {w, h, uint8_t(n), uint8_t(n >> 8), bits};
    // The decoded size sits in bytes 12 to 15 of the tsegm header itself, whereas the geometry
    // check takes it as a separate argument.
    std::memcpy(b + 12, &decoded, 4);
    return _TSegmData::IsHeaderValid(b);
  };
  EXPECT_TRUE(tsegm(0, 0, 0, 0, 0));
  EXPECT_TRUE(tsegm(32, 32, 2, 32, 2 * 4096));
  EXPECT_TRUE(tsegm(36, 36, 1, 8, 1296));
  EXPECT_FALSE(tsegm(32, 32, 2, 32, 2 * 4096 - 1));
  // The sizes here and in the next two cases match their dimensions, for example 33 * 33 = 1089,
  // so the rejection comes from the side, the unequal sides or the bit depth.
  EXPECT_FALSE(tsegm(33, 33, 1, 8, 1089));
  EXPECT_FALSE(tsegm(32, 64, 1, 8, 2048));
  EXPECT_FALSE(tsegm(32, 32, 1, 7, 896));
  EXPECT_FALSE(tsegm(32, 32, 0x8000, 8, 0));
  EXPECT_FALSE(tsegm(32, 32, 0, 8, 1024));

  auto geom = [](uint16_t chunks, uint16_t per, uint16_t n, uint8_t size, uint8_t xo, uint8_t xw, int32_t decoded) {
    uint8_t b[16] = {uint8_t(chunks), uint8_t(chunks >> 8), uint8_t(per), uint8_t(per >> 8), uint8_t(n),
                     uint8_t(n >> 8), size, xo, xw, 45, 13};
    return _GeomData::IsHeaderValid(b, decoded);
  };
  EXPECT_TRUE(geom(0, 0, 0, 0, 0, 0, 0));
  EXPECT_TRUE(geom(3, 4, 10, 8, 32, 13, 80));
  EXPECT_TRUE(geom(1, 4, 1, 16, 32, 13, 16));
  // Two gchunks of 4 hold only 8 gelms, too few for 10.
  EXPECT_FALSE(geom(2, 4, 10, 8, 32, 13, 80)) << "gchunk count";
  EXPECT_FALSE(geom(3, 4, 10, 8, 32, 13, 79)) << "decoded size";
  // 120 is the right total for ten 12-byte gelms, so it is the gelm size itself that is refused.
  EXPECT_FALSE(geom(3, 4, 10, 12, 32, 13, 120)) << "gelm size";
  // A 13-bit field at offset 60 would end at bit 73, beyond the 64-bit word.
  EXPECT_FALSE(geom(3, 4, 10, 8, 60, 13, 80)) << "field across the word";
  EXPECT_FALSE(geom(3, 0, 10, 8, 32, 13, 80));
  EXPECT_FALSE(geom(3, 4, 10, 8, 32, 13, -80));
}

} // namespace
