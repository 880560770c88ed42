/*
 * Checks the life of render entities, from creation over a source through change marking to
 * delayed removal and the release of a whole world. Each fixture test gets a fresh renderer with
 * one bound source, and most drive it through CreateEntity and then read the entity record
 * directly. Setters report a change by filling pending masks or clearing mRootPrepared, so tests
 * reset those fields by hand before each call. Removal has two stages: the id stops resolving at
 * once, but its slot stays taken until both a time and a frame delay have passed. Playback is
 * tested on its own, without a renderer.
 */
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendDebugDraw.h"

#include "RendTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

using namespace KERendVolume;
using rendtest::LogCapture;

namespace {

// Entities made from this source take its range, while the source itself belongs to the renderer
// and goes with it.
class EntityTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    r = std::make_unique<_KEVVRenderer>();
    source = r->AllocSource();
    // mSDP -3..4, as the world driver binds a collection.
    r->SetSource(source, 3, nullptr, (uint64_t(4) << 32) | uint32_t(-3), 1, KmAabbI::Empty());
  }

  std::unique_ptr<_KEVVRenderer> r;
  int32_t source = -1;
};

TEST_F(EntityTest, CreateBindsTheSourceRange)
{
  const int32_t id = r->CreateEntity(source, 20);
  ASSERT_EQ(id, 0);
  _Entity* e = r->GetEntity(id);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e, r->EntitySlotAt(id));
  EXPECT_EQ(e->mId, 0);
  EXPECT_EQ(e->mSourceId, source);
  // The source range is shifted by 13: -3 + 13 = 10 and 4 + 13 = 17.
  EXPECT_EQ(e->mNodeSdpMin, 10);
  EXPECT_EQ(e->mNodeSdpMax, 17);
  EXPECT_EQ(e->mPassMask, 1u);
  EXPECT_EQ(e->mRenderFlags, 0x0E);
  // A new entity starts with all 64 bits pending. Tests that look for a mark must clear the mask
  // first.
  EXPECT_EQ(e->mInfoPendingMask, ~uint64_t(0));
  EXPECT_EQ(e->mLightOccluder[7], -8192.0f);
  EXPECT_EQ(r->CreateEntity(source, 20), 1);
  EXPECT_EQ(r->FindEntityByTransformId(0xFFFFFFFFu), 0) << "fresh transforms carry no id; the lowest id wins";
}

TEST_F(EntityTest, SetEntityWithAnInvalidSourceLeavesItReset)
{
  const int32_t id = r->CreateEntity(source, 20);
  // A value other than the default 255, so that the reset below can be seen.
  r->GetEntity(id)->mGlobalColorTint = 7;
  LogCapture log;
  // A bad source does not leave the entity as it was: the record is reset and ends up with no
  // source.
  r->SetEntity(uint32_t(id), 99, 20);
  EXPECT_EQ(log.Text(), "Error: _KEVVRenderer::SetEntity: Invalid source_id == 99!\n");
  const _Entity* e = r->GetEntity(id);
  EXPECT_EQ(e->mSourceId, -1);
  EXPECT_EQ(e->mGlobalColorTint, 255u);
  EXPECT_EQ(e->mId, id) << "the record keeps the id of its own slot";
  log.Clear();
  r->SetEntity(77, source, 20);
  EXPECT_EQ(log.Text(), "Error: _KEVVRenderer::SetEntity: Invalid entity_id == 77!\n");
}

TEST_F(EntityTest, TheLastIdIsRefused)
{
  // Fill the table up to the id that R-atom keys reserve, with slots that hold
  // no entity (a whole table of real entities would take gigabytes).
  KmSlotTable& slots = r->EntityMan().slots;
  while (slots.count < 65535) ASSERT_GE(slots.Grow(true), 0);
  LogCapture log;
  // The only slot left to take is 65535, which must not become an entity id. The refusal has to
  // hand the slot back, or the count would read 65536.
  EXPECT_EQ(r->CreateEntity(source, 20), -1);
  EXPECT_EQ(log.Text(), "Error: _KEVVRenderer::CreateEntity: Entity id 65535 is past the last usable id 65534!\n");
  EXPECT_EQ(slots.count, 65535u) << "the refused slot is free again";
  // Makes 65534 the one free slot below the limit, so the next create has to return it.
  slots.Free(65534);
  EXPECT_EQ(r->CreateEntity(source, 20), 65534) << "the last usable id is still handed out";
  _RAtomPos key;
  EXPECT_TRUE(key.SetEntityId(65534));
  EXPECT_EQ(key.GetEntityId(), 65534u);
}

// Both delays must have run out before a slot is freed, here 10000 ms and 5 frames counted from
// the removal.
TEST_F(EntityTest, DelayedRemovalByFramesAndMilliseconds)
{
  _EntityMan& man = r->EntityMan();
  man.nowMs = 1000;
  man.nowFrame = 10;
  const int32_t id = r->CreateEntity(source, 20);
  r->RemoveEntity(id);
  EXPECT_EQ(r->GetEntity(id), nullptr);
  EXPECT_TRUE(man.IsPending(id));
  // Must not queue the id a second time, or its slot would come up for freeing twice.
  r->RemoveEntity(id); // a pending id: nothing
  EXPECT_EQ(man.delayed.count, 1u);
  EXPECT_NE(r->CreateEntity(source, 20), id) << "a pending id is not reused";

  const struct
  {
    int32_t ms, frame;
    bool freed;
  } steps[] = {{10999, 20, false}, {20000, 14, false}, {11000, 15, true}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.ms);
    man.nowMs = s.ms;
    man.nowFrame = s.frame;
    man.FreeDue();
    EXPECT_EQ(man.IsPending(id), !s.freed);
    EXPECT_EQ(man.slots.IsUsed(id), !s.freed);
  }
  EXPECT_EQ(man.delayed.count, 0u);
  EXPECT_EQ(r->CreateEntity(source, 20), id) << "the freed id is the first reused";
}

TEST_F(EntityTest, LoadPhaseFreesDueEntitiesAndZeroDelaysFreeAtOnce)
{
  _EntityMan& man = r->EntityMan();
  // Leaves the frame delay as the only condition.
  man.removalDelayMs = 0;
  r->StartFrame(0, 0);
  r->LoadRenderData(nullptr);
  const int32_t id = r->CreateEntity(source, 20);
  r->RemoveEntity(id);
  for (uint64_t frame = 1; frame <= 5; ++frame) {
    // Checked before each load phase, so the phases of frames 1 to 4 must leave the entity pending
    // and the fifth must free it.
    EXPECT_TRUE(man.IsPending(id)) << frame;
    r->StartFrame(frame, frame * 1000);
    r->LoadRenderData(nullptr);
  }
  EXPECT_FALSE(man.slots.IsUsed(id)) << "freed by the load phase of the fifth frame after";

  // With both delays at zero RemoveEntity frees the slot itself and queues nothing, so no load
  // phase is needed.
  man.removalDelayFrames = 0;
  const int32_t now = r->CreateEntity(source, 20);
  r->RemoveEntity(now);
  EXPECT_FALSE(man.slots.IsUsed(now));
  EXPECT_EQ(man.delayed.count, 0u);
}

// The cases run in order on one entity, so each starts from what the previous ones stored.
// SetMatrix finds the matrix from SetTransform already in place and marks because its id, 9, is
// new. SetMatrixChecked then repeats both id and matrix and marks nothing. Reordering the rows
// changes the expected results.
TEST_F(EntityTest, SettersMarkOnlyWhatChanged)
{
  const int32_t id = r->CreateEntity(source, 20);
  _Entity& e = *r->GetEntity(id);
  TMatrix4<float> moved;
  moved.row[3] = {1, 2, 3, 1};
  _KmTransform shifted;
  shifted.SetMatrix(5, moved);
  const struct
  {
    const char* name;
    std::function<void(_Entity&)> set;
    // What the first call must touch: the info mask, the transform mask, and mRootPrepared, which
    // drops to 0 when the root has to be prepared again.
    bool info, transform, root;
  } cases[] = {
      {"SetAabb", [](_Entity& x) { x.SetAabb({{0, 0, 0}, {1, 1, 1}}); }, true, false, true},
      {"SetByteParamPair", [](_Entity& x) { x.SetByteParamPair(9, 12); }, true, false, true},
      {"SetByteParam", [](_Entity& x) { x.SetByteParam(3); }, true, false, true},
      {"SetCollectionIdx", [](_Entity& x) { x.SetCollectionIdx(4); }, false, false, false},
      {"SetGlobalColorTint", [](_Entity& x) { x.SetGlobalColorTint(0x80); }, true, false, false},
      {"SetFlagBit0", [](_Entity& x) { x.SetFlagBit0(true); }, true, false, false},
      {"SetFlagBit2", [](_Entity& x) { x.SetFlagBit2(false); }, true, false, false},
      {"SetFlagBit3", [](_Entity& x) { x.SetFlagBit3(false, true); }, false, false, false},
      {"SetIntParam", [](_Entity& x) { x.SetIntParam(0.5f); }, true, false, false},
      {"SetLevelParam", [](_Entity& x) { x.SetLevelParam(0.9f); }, true, false, false},
      {"SetTransform", [&](_Entity& x) { x.SetTransform(shifted, true); }, false, true, false},
      {"SetMatrix", [&](_Entity& x) { x.SetMatrix(9, moved); }, false, true, false},
      {"SetMatrixChecked", [&](_Entity& x) { x.SetMatrixChecked(9, moved, true); }, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int pass = 0; pass < 2; ++pass) {
      // Starts from nothing pending and a prepared root, so any mark seen afterwards comes from
      // this one call.
      e.mInfoPendingMask = e.mTransformPendingMask = 0;
      e.mRootPrepared = 1;
      c.set(e);
      const bool first = pass == 0; // the second call repeats the value: nothing is marked
      EXPECT_EQ(e.mInfoPendingMask != 0, first && c.info) << pass;
      EXPECT_EQ(e.mTransformPendingMask != 0, first && c.transform) << pass;
      EXPECT_EQ(e.mRootPrepared == 0, first && c.root) << pass;
    }
  }
  EXPECT_EQ(e.mTransformRec.collection_id, 4);
  // From the initial 0x0E: setting bit 0 gives 0x0F, clearing bit 2 gives 0x0B and clearing bit 3
  // gives 0x03.
  EXPECT_EQ(e.mRenderFlags, 0x03) << "bit 0 set, bit 2 cleared, bit 3 cleared";
  EXPECT_EQ(e.mTransformRec.xf.id, 9u);

  // Unconditional forms store without marking.
  e.mTransformPendingMask = 0;
  e.SetMatrixChecked(11, TMatrix4<float>(), false);
  e.SetTransform(shifted, false);
  EXPECT_EQ(e.mTransformPendingMask, 0u);
  EXPECT_EQ(e.mTransformRec.xf.id, 11u) << "Assign keeps the id";
  TMatrix4<float> nan;
  nan.row[0].x = NAN;
  e.SetMatrix(12, nan);
  // The first NaN matrix is already stored, so the next call passes the same id and the same bits
  // and still marks. A caller that keeps sending a NaN marks the transform each time.
  e.mTransformPendingMask = 0;
  e.SetMatrix(12, nan);
  EXPECT_NE(e.mTransformPendingMask, 0u) << "a NaN never compares equal";

  e.mInfoPendingMask = ~uint64_t(0);
  // The flag works opposite to what the name suggests: true clears the bit and false sets it.
  e.SetInfoPending(5, true);
  EXPECT_EQ(e.mInfoPendingMask, ~(uint64_t(1) << 5));
  e.SetInfoPending(5, false);
  EXPECT_EQ(e.mInfoPendingMask, ~uint64_t(0));

  // Keep-transform: switching it on applies the scene transform once.
  e.mSceneTransform.SetMatrix(3, moved);
  // Bit 3 was cleared by the table above, so this is a real change from off to on.
  e.SetFlagBit3(true, true);
  EXPECT_TRUE(e.mTransformRec.xf.Equals(e.mSceneTransform));
}

// The parameter is reduced to a level from 0 to 15, and only a different level marks the info.
// 0.50 and 0.51 both give 8, while 0.57 gives 9. Values outside the range are clamped, and NaN
// counts as level 0, so going from 0.0 to NaN marks nothing.
TEST_F(EntityTest, LevelParamMarksOnlyALevelChange)
{
  _Entity& e = *r->GetEntity(r->CreateEntity(source, 20));
  const struct
  {
    float from, to;
    int32_t level;
    bool marks;
  } cases[] = {{0.50f, 0.51f, 8, false}, {0.50f, 0.57f, 9, true}, {0.5f, 2.0f, 15, true},
               {0.5f, -1.0f, 0, true},   {0.0f, NAN, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    e.SetLevelParam(c.from);
    e.mInfoPendingMask = 0;
    EXPECT_EQ(e.SetLevelParam(c.to), c.level);
    EXPECT_EQ(e.mInfoPendingMask != 0, c.marks);
  }
}

TEST_F(EntityTest, UpdateEntityCopiesBoundsHeaderAndRange)
{
  const int32_t id = r->CreateEntity(source, 20);
  _EntityBounds b{};
  b.boundsKind = _EntityBounds::kExplicitBox;
  // Below the 20 passed to UpdateEntity, so the entity's upper limit becomes 19.
  b.nodeSdpMaxHint = 19;
  b.termLodBits = 0x7E; // -2 in 7 bits
  b.aabb = {{0, 0, 0}, {64, 64, 64}};
  _KmTransformRec header;
  header.Reset();
  header.pos = {1, 2, 3};
  header.collection_id = 3;
  LogCapture log;
  // The id 42 comes from the argument and the position and collection from the header. The range
  // passed here replaces the 10..17 taken from the source.
  r->UpdateEntity(id, 42, header, b, -1, 11, 20, true);
  const _Entity& e = *r->GetEntity(id);
  EXPECT_EQ(e.mBounds.aabb, b.aabb);
  EXPECT_EQ(e.mTransformRec.pos.y, 2);
  EXPECT_EQ(e.mTransformRec.collection_id, 3);
  EXPECT_EQ(e.mTransformRec.xf.id, 42u);
  EXPECT_EQ(e.mTransformRec.xf.kind, _KmTransform::kMatrix);
  EXPECT_EQ(e.mNodeSdpMin, 11);
  EXPECT_EQ(e.mNodeSdpMax, 19);
  EXPECT_EQ(e.mTermDataLodIndex, -2);
  EXPECT_EQ(log.Text(), "_KEVVRenderer::UpdateEntity: Entity id=0 Source id=0 NodeSdpRange=11,19 TermDataLODIndex=-2 \n");
  EXPECT_EQ(r->FindEntityByTransformId(42), id);

  // The first update left marks behind; they are cleared so that the repeat shows only its own.
  r->GetEntity(id)->mInfoPendingMask = r->GetEntity(id)->mTransformPendingMask = 0;
  r->UpdateEntity(id, 42, header, b, -1, 11, 20, false);
  EXPECT_EQ(e.mInfoPendingMask, 0u) << "an unchanged update marks nothing";
  EXPECT_EQ(e.mTransformPendingMask, 0u);

  log.Clear();
  r->RemoveEntity(id);
  // A removed entity still holds its slot, yet the update must treat its id as invalid.
  r->UpdateEntity(id, 42, header, b, 0, 11, 20, false);
  EXPECT_EQ(log.Text(), "Error: _KEVVRenderer::UpdateEntity: Invalid entity_id == 0\n");
  EXPECT_EQ(r->FindEntityByTransformId(42), -1) << "pending entities are not found";
}

// An empty box on either side sets no limit, so the other box is returned whole. Two boxes that
// are both filled but do not overlap give the empty box.
TEST_F(EntityTest, AabbClippedToTheSource)
{
  const int32_t id = r->CreateEntity(source, 20);
  _Entity& e = *r->GetEntity(id);
  _Source& s = *r->GetSource(source);
  // a and touching meet at x = 10 only, so their overlap has no thickness and counts as empty.
  const KmAabbI empty = KmAabbI::Empty(), a{{0, 0, 0}, {10, 10, 10}}, touching{{10, 0, 0}, {20, 10, 10}},
                far{{50, 50, 50}, {60, 60, 60}};
  const struct
  {
    const char* name;
    KmAabbI entity, source;
    bool useEntity, clip;
    KmAabbI want;
  } cases[] = {
      {"entity box empty", empty, a, true, true, a},
      {"disjoint", a, far, true, true, empty},
      {"a shared face holds no voxel", a, touching, true, true, empty},
      {"source empty", a, empty, true, true, a},
      {"no clipping", a, far, true, false, a},
      {"source only", a, far, false, true, far},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e.mBounds.aabb = c.entity;
    s.SetSourceAabb(c.source);
    EXPECT_EQ(r->GetEntityAabb(id, c.useEntity, c.clip), c.want);
    bool nonEmpty = false;
    r->GetEntityAabbChecked(id, c.useEntity, c.clip, nonEmpty);
    // The empty box is inverted, with min above max, so comparing one axis is enough to recognise
    // it.
    EXPECT_EQ(nonEmpty, c.want.min[0] <= c.want.max[0]);
  }
  EXPECT_EQ(r->GetEntityAabb(99, true, true), empty);
}

// The box is chosen in order: an explicit one, then mFallbackAabb, then a cube of 8192 units. The
// entity's matrix is applied to whichever is used.
TEST_F(EntityTest, WorldAabbFallsBackToAMetreCube)
{
  _Entity& e = *r->GetEntity(r->CreateEntity(source, 20));
  TMatrix4<float> m;
  m.row[3] = {100, 0, 0, 1};
  e.SetMatrix(1, m);
  KmObb o = r->GetEntityWorldAabb(e);
  EXPECT_EQ(o.origin[0], 100.0f);
  EXPECT_EQ(o.size[0], 8192.0f);
  EXPECT_EQ(o.size[2], 8192.0f);
  EXPECT_EQ(o.axis[2][2], 1.0f);
  e.mFallbackAabb = {{0, 0, 0}, {16, 16, 16}};
  EXPECT_EQ(r->GetEntityWorldAabb(e).size[1], 16.0f);
  e.mBounds.boundsKind = _EntityBounds::kExplicitBox;
  e.mBounds.aabb = {{4, 4, 4}, {6, 6, 6}};
  o = r->GetEntityWorldAabb(e);
  // The box corner 4 moved by the translation of 100; the size is 6 - 4 = 2.
  EXPECT_EQ(o.origin[0], 104.0f);
  EXPECT_EQ(o.size[0], 2.0f);
}

TEST_F(EntityTest, OwnedSourcesGoWithTheirEntityAndRemoveAllEmptiesEverything)
{
  const int32_t owned = r->AllocSource();
  const int32_t id = r->CreateEntity(owned, 20);
  // Without this flag the source would outlive the entity, as the shared one does below.
  r->GetEntity(id)->mFlags |= _Entity::ownsSource;
  const int32_t other = r->CreateEntity(source, 20);
  // The plain figure covers the table alone, 2080 bytes; the detailed one adds a record for each
  // of the two entities.
  EXPECT_EQ(r->GetEntityMemorySize(false), 4u * (2 * 256 + 8));
  EXPECT_EQ(r->GetEntityMemorySize(true), 4u * (2 * 256 + 8) + 2 * sizeof(_Entity));
  r->RemoveEntity(id);
  // The owned source goes at the removal itself, while its entity is still waiting out the delay.
  EXPECT_EQ(r->GetSource(owned), nullptr);
  EXPECT_NE(r->GetSource(source), nullptr);

  r->SetCommonParams(131072, 1.7453293f, 0, (uint64_t(23) << 32) | 17, 0, 0);
  // A world's own sink goes with the release; a fresh plain one is left for the next world.
  struct Owned : _KEVVRenderer::_DebugDraw
  {
    explicit Owned(bool& gone) : gone(gone) {}
    ~Owned() override { gone = true; }
    // Refers to a local of the test, which therefore has to outlive the sink. The destructor's
    // write shows that the sink was really destroyed and not just replaced.
    bool& gone;
  };
  bool ownedGone = false;
  r->SetDebugDraw(std::make_unique<Owned>(ownedGone));
  // One entity is live and one is still pending; both must go at once, without waiting for the
  // delays.
  r->RemoveAllEntities();
  EXPECT_TRUE(ownedGone);
  ASSERT_NE(r->GetDebugDraw(), nullptr);
  // A check of the type, because a new sink could be allocated at the address of the old one.
  EXPECT_EQ(dynamic_cast<Owned*>(r->GetDebugDraw()), nullptr);
  EXPECT_NE(r->GetDebugSink(), nullptr);
  EXPECT_EQ(r->GetEntity(other), nullptr);
  EXPECT_EQ(r->EntityMan().slots.highWater, 0u);
  EXPECT_EQ(r->EntityMan().delayed.count, 0u);
  EXPECT_EQ(r->GetSource(source), nullptr);
  EXPECT_EQ(r->SourceTable().count, 0u);
  EXPECT_EQ(r->rootSdpMin, 52);
  EXPECT_EQ(r->rootSdpMax, 130);
  EXPECT_EQ(r->frameInfo.rendFrameIdx, _KEVVRenderer::kNoFrame);
}

// Each setter works only for its own kind of playback, so a call that doesn't fit the current kind
// must change nothing.
TEST(EntityPlayback, Setters)
{
  Playback p{};
  p.SetByFrames(12.5);
  p.SetTimePosition(7); // ignored: not a timed kind
  p.SetFramePosition(3.0);
  EXPECT_EQ(p.kind, Playback::KIND_FRAMES);
  EXPECT_EQ(p.startFrame, 12.5);
  // The frame position is kept in rate, and period holds all ones while unused.
  EXPECT_EQ(p.rate, 3.0);
  EXPECT_EQ(p.period, ~uint64_t(0));
  p.StartAtMs(40);
  EXPECT_EQ(p.kind, Playback::KIND_TIME);
  // Milliseconds are stored as microseconds: 40 x 1000.
  EXPECT_EQ(p.start, 40000u);
  p.SetFramePosition(9.0); // ignored
  p.SetOffsetUs(55);
  EXPECT_EQ(p.rate, -1.0);
  // The offset goes into period as given, without scaling.
  EXPECT_EQ(p.period, 55u);
  p.Reset(77);
  EXPECT_EQ(p.kind, Playback::KIND_FIXED);
  EXPECT_EQ(p.start, 77u);
  p.Pause();
  EXPECT_EQ(p.flags, 1);
  p.Resume();
  EXPECT_EQ(p.flags, 0);
}

} // namespace
