// The client side of streaming: received entities and their property
// changes, received transforms on both sides, and actions from a hostile peer.
#include "kmRendScene/kmRendKEVV.h"

#include "RendTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

using namespace KERendVolume;
using rendtest::LogCapture;

namespace {

// Both numbers are in the server's numbering. The client gives its own indices and finds them
// through streaming.sourceMap and streaming.entityMap, so the tests compare with the index
// ReceiveEntity returned, never with 4 or 9.
constexpr uint32_t kServerSource = 4, kServerEntity = 9;

// The baseline record: valid for the source that SetUp registers, so a test that changes one field
// knows that any difference in the result comes from that field.
EntityInfoRecord Info()
{
  EntityInfoRecord r{};
  // Bit 0 is the global visibility, as the update cases below show; bit 1 is the static geometry
  // flag and the bits from 2 up hold the prediction cf.
  r.flags = 1;
  r.sdpOffset = 13;
  r.rootSdp = 16;
  r.globalColorTint = 255;
  // Relative to sdpOffset: 0 and 2 with the offset 13 become the entity's node range 13 to 15.
  r.nodeSdpMin = 0, r.nodeSdpMax = 2;
  // Ends at 2^16 on each axis, well short of the source's 2^17, so creating this entity does not
  // report it as outside its source.
  r.aabb = {{0, 0, 0}, {1 << 16, 1 << 16, 1 << 16}};
  r.sourceIdx = kServerSource;
  r.entityIdx = kServerEntity;
  return r;
}

// A client renderer that knows the server's source 4.
class ClientSide : public ::testing::Test
{
protected:
  void SetUp() override
  {
    r = std::make_unique<_KEVVRenderer>();
    r->clientStreaming = 1;
    StreamAction a{};
    a.kind = SOURCE_INFO;
    a.source.sdpOffset = 13;
    a.source.mSdpMin = 0, a.source.mSdpMax = 2;
    a.source.aabb = {{0, 0, 0}, {1 << 17, 1 << 17, 1 << 17}};
    a.source.sourceIdx = kServerSource;
    // The source has to arrive before any entity, because ReceiveEntity looks the record's
    // sourceIdx up in the source map and returns -1 if it is missing. A fatal failure here also
    // keeps the test body from running.
    ASSERT_EQ(r->ReceiveStreamAction(a, 0), 0);
  }
  // Counts live entities by probing each slot below highWater. A free slot gives null and adds
  // nothing, so the count stays right when entities have been removed.
  uint32_t EntityCount() const
  {
    uint32_t n = 0;
    for (uint32_t i = 0; i < r->EntityMan().slots.highWater; ++i) n += r->GetEntity(int32_t(i)) != nullptr;
    return n;
  }
  std::unique_ptr<_KEVVRenderer> r;
};

TEST_F(ClientSide, AnUnmappedSourceIsRefusedAndCreatesNothing)
{
  EntityInfoRecord info = Info();
  info.sourceIdx = 77;
  LogCapture log;
  EXPECT_EQ(r->ReceiveEntity(-1, info), -1);
  EXPECT_EQ(log.Count("_KEVVRenderer::ReceiveEntity: Failed to fetch in-stream source for Server's source #77."), 1u);
  EXPECT_EQ(EntityCount(), 0u);
}

// The first record creates the entity and the later ones find it through the server index 9, so
// each call has to return the same client index e. The test then compares what is logged for
// records that differ from the current state in no field or in one.
TEST_F(ClientSide, UpdatesLogOnlyTheChangedProperties)
{
  const int32_t e = r->ReceiveEntity(-1, Info());
  ASSERT_GE(e, 0);
  EXPECT_EQ(r->streaming.entityMap.GetClientIdx(kServerEntity), e);
  const _Entity& E = *r->GetEntity(e);
  EXPECT_EQ(E.mNodeSdpMin, 13);
  EXPECT_EQ(E.mNodeSdpMax, 15);
  EXPECT_TRUE(E.mRenderFlags & 4u);
  {
    // The inner scope ends this capture before the cases below start their own.
    LogCapture log;
    EXPECT_EQ(r->ReceiveEntity(-1, Info()), e);
    EXPECT_EQ(log.Count("UpdateReceivedEntity"), 0u) << "an identical record logs nothing";
  }
  // Each note begins with the bracket that closes "Entity (s: 9 c:N)", which ties it to the text
  // right after the header. The flag cases keep bit 0 set where visibility must not change: 1 | 2
  // touches only the static bit, and 1 | (15 << 2) puts 15 in the cf bits, which reads as 1.00.
  const struct
  {
    std::function<void(EntityInfoRecord&)> change;
    const char* note;
  } cases[] = {
      {[](EntityInfoRecord& i) { i.nodeSdpMax = 1; }, ") SDP range changed (0,2)->(0,1)"},
      {[](EntityInfoRecord& i) { i.aabb.max[0] = 1000; }, ") AABB changed"},
      {[](EntityInfoRecord& i) { i.globalColorTint = 7; }, ") global color tint changed"},
      {[](EntityInfoRecord& i) { i.flags = 0; }, ") global visibility changed"},
      {[](EntityInfoRecord& i) { i.flags = 1 | 2; }, ") static geometry flag changed"},
      {[](EntityInfoRecord& i) { i.lightOccluder[16] = 5; }, ") light occluder changed"},
      {[](EntityInfoRecord& i) { i.detail = 10; }, ") detail delta changed"},
      {[](EntityInfoRecord& i) { i.flags = 1 | (15 << 2); }, ") prediction cf changed to 1.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    EntityInfoRecord info = Info();
    c.change(info);
    LogCapture log;
    EXPECT_EQ(r->ReceiveEntity(-1, info), e);
    // One header and one matching note together show that the changed property was logged and that
    // no second message came with it.
    EXPECT_EQ(log.Count("_KEVVRenderer::UpdateReceivedEntity: Entity (s: 9 c:" + std::to_string(e)), 1u) << log.Text();
    EXPECT_EQ(log.Count(c.note), 1u) << log.Text();
    // Restores the baseline after the counts were taken. Without it the next record would undo
    // this change as well as make its own, and two properties would be logged instead of one.
    r->ReceiveEntity(-1, Info()); // back
  }
  EXPECT_EQ(r->ReceiveEntity(3, Info()), e) << "a mapped entity is updated whatever the hint";
}

// Containment is half-open, so a box whose maximum equals the source's maximum is already outside.
// The text is in metres of 8192 units: 2^16 prints as 8.000 and 2^17 as 16.000.
TEST_F(ClientSide, AnEntityReachingTheSourcesMaximumFaceIsReportedOutsideIt)
{
  EntityInfoRecord info = Info();
  info.aabb = {{0, 0, 0}, {1 << 16, 1 << 16, 1 << 17}}; // the source's box ends at 2^17
  LogCapture log;
  const int32_t e = r->ReceiveEntity(-1, info);
  ASSERT_GE(e, 0);
  EXPECT_EQ(log.Count("_KEVVRenderer::CreateReceivedEntity: Entity (s: 9 c:" + std::to_string(e) +
                      ") DB AABB=(0.000..8.000, 0.000..8.000, 0.000..16.000)[m] not inside the source's AABB="),
            1u)
      << log.Text();
  // One unit lower, 131071 instead of 131072, is the largest maximum that still counts as inside.
  info.aabb.max[2] = (1 << 17) - 1;
  // A capture of its own, so that the report from the creation above is not counted against the
  // update.
  LogCapture update;
  r->ReceiveEntity(-1, info);
  EXPECT_EQ(update.Count("not inside the source's AABB"), 0u) << update.Text();
}

// Nodes are laid out from the root level down, so a new root SDP cannot be patched in place: the
// update has to prepare the root again at the new level.
TEST_F(ClientSide, ARootSdpChangeRebuildsTheNodeTree)
{
  const int32_t e = r->ReceiveEntity(-1, Info());
  ASSERT_GE(e, 0);
  // Read after the creation, which prepares roots too, so that the difference counts the rebuild
  // alone.
  const uint64_t prepared = r->stats.rootsPrepared;
  EntityInfoRecord info = Info();
  info.rootSdp = 17;
  LogCapture log;
  r->ReceiveEntity(-1, info);
  EXPECT_EQ(log.Count(") root node SDP changed 16->17"), 1u);
  EXPECT_EQ(r->GetEntity(e)->mRootSdp, 17);
  // One root more: the entity's box of edge 2^16 fits into a single root cell of edge 2^17.
  EXPECT_EQ(r->stats.rootsPrepared, prepared + 1);
  // Fatal, since the next line reads through the pointer.
  ASSERT_NE(r->GetEntity(e)->mRoots[0].node, nullptr);
  EXPECT_EQ(static_cast<_RendKEVVGraphNode*>(r->GetEntity(e)->mRoots[0].node)->Sdp(), 17);
}

TEST(LightOccluder, RoundTripAndAZeroAxis)
{
  // Elements 0 to 2 are the start point and 3 to 5 the axis, here (0, 1, 0). The packed form
  // stores a centre instead of the start, so encoding and decoding have to shift by the same
  // amount along the axis.
  const float occ[8] = {8192, 0, -8192, 0, 1, 0, 16384, 4096};
  uint8_t packed[20];
  EncodeLightOccluder(occ, packed);
  float back[8];
  DecodeLightOccluder(packed, back);
  // Eight floats take 32 bytes and are squeezed into 20, so the values are compared within one
  // unit and not exactly.
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(back[i], occ[i], 1.0f) << i;
  // All bytes zero means an axis of length zero. Decoding has to give exact zeros for it: a
  // division by that length would yield NaN, and NaN fails the equality checks below.
  uint8_t zero[20] = {};
  zero[0] = 100; // centre x = 100
  zero[16] = 10;
  DecodeLightOccluder(zero, back);
  EXPECT_EQ(back[3], 0.0f);
  EXPECT_EQ(back[4], 0.0f);
  EXPECT_EQ(back[5], 0.0f);
  EXPECT_EQ(back[0], 100.0f) << "start = centre with a zero axis";
}

TEST(KmAabbI, TextsAndTestsOfStreamedBoxes)
{
  const KmAabbI box{{-8192, 0, 16384}, {8192, 4096, 24576}};
  EXPECT_EQ(KmAabbI::ToText(box), "(-8192..8192, 0..4096, 16384..24576)");
  // The scale is 8192 units to a metre and the result is cut to whole metres before it is printed:
  // 24576 gives 3.000, and 4096 gives 0.000 although three digits are asked for.
  EXPECT_EQ(KmAabbI::ToTextMetres(box, 3), "(-1.000..1.000, 0.000..0.000, 2.000..3.000)");
  // An empty box has no meaningful bounds, so both text functions print a word in place of
  // numbers.
  EXPECT_EQ(KmAabbI::ToText(KmAabbI::Empty()), "(invalid)");
  EXPECT_EQ(KmAabbI::ToTextMetres(KmAabbI::Empty(), 2), "(invalid)");
  const KmAabbI outer{{0, 0, 0}, {100, 100, 100}};
  EXPECT_TRUE(KmAabbI::ContainsAabb(outer, {{0, 0, 0}, {99, 99, 99}}));
  // Inside means [min, max) on every axis: reaching the maximum face is outside.
  const struct
  {
    KmAabbI inner;
    bool inside;
  } boxes[] = {{outer, false},
               {{{0, 0, 0}, {99, 99, 100}}, false},
               {{{0, 100, 0}, {99, 100, 99}}, false},
               {{{0, 0, 0}, {101, 99, 99}}, false},
               {{{-1, 0, 0}, {99, 99, 99}}, false},
               {{{50, 50, 50}, {50, 50, 50}}, true}};
  // The outer box fails against itself because its maximum 100 lies on the open side, while 99
  // passes on the same axis. The minimum side is closed, so 0 passes and -1 fails. A box shrunk to
  // the point 50 counts as inside.
  for (const auto& c : boxes)
    EXPECT_EQ(KmAabbI::ContainsAabb(outer, c.inner), c.inside) << KmAabbI::ToText(c.inner);
  // With y and z at 50 only the distance in x decides. From -10 the face at 0 is 10 away and a
  // radius of 10 touches it, which counts. From 110 the face at 100 is also 10 away, but that face
  // is open, so 10 does not count and 10.1 does.
  const struct
  {
    float x, r;
    bool overlaps;
  } spheres[] = {{-10, 10, true}, {-10, 9.9f, false}, {110, 10, false}, {110, 10.1f, true}, {50, 0, true}};
  for (const auto& c : spheres) EXPECT_EQ(KmSphereOverlapsAabbI(c.x, 50, 50, c.r, outer), c.overlaps) << c.x << " " << c.r;
}

// Takes the place of the host's object system. It answers the existence and driven queries from
// plain fields and records what the renderer asks for, so a test can tell whether an object was
// moved, how often and where to.
struct RecordingObjects : LegacyObjectMover
{
  bool exists = true, driven = false;
  int moves = 0;
  float last[16] = {};
  uint32_t flags = 0;
  bool Exists(uint32_t) const override { return exists; }
  bool IsExternallyDriven(uint32_t) const override { return driven; }
  void KmLegacyObjectSetTransform(uint32_t, const float m[16], uint8_t, bool) override
  {
    ++moves;
    // The matrix is copied because the array belongs to the caller and need not outlive the call.
    std::memcpy(last, m, sizeof last);
  }
  // Flags are gathered with OR, so the later comparison with exactly 0x4000 also shows that no
  // other bit was ever passed.
  void SetObjectFlags(uint32_t, uint32_t f) override { flags |= f; }
};

// A server takes a transform only from the entity's owner, and owner 0 means nobody, so sender 0
// does not match it. A client takes one for any entity it does not own itself, provided the
// keep-transform flag is set.
TEST(ReceiveEntityTransform, OwnershipOnBothSides)
{
  struct Case
  {
    bool server;
    uint32_t owner, sender, local;
    bool keep;
    bool applied;
    const char* note;
  } cases[] = {
      {true, 5, 5, 0, false, true, "server: the owner's transform"},
      {true, 5, 6, 0, false, false, "server: not the owner"},
      {true, 0, 0, 0, false, false, "server: an entity nobody owns"},
      {false, 0, 0, 3, true, true, "client: a server-driven entity"},
      {false, 3, 0, 3, true, false, "client: an entity this client owns"},
      {false, 4, 0, 3, true, true, "client: another client's entity"},
      {false, 0, 0, 3, false, false, "client: without the keep-transform flag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    auto r = std::make_unique<_KEVVRenderer>();
    RecordingObjects objects;
    r->SetLegacyObjects(&objects);
    r->serverStreaming = c.server;
    r->clientStreaming = !c.server;
    r->localClientId = c.local;
    const int32_t s = r->AllocSource();
    r->SetSource(s, 0, nullptr, 0, 0, {{0, 0, 0}, {100, 100, 100}});
    const int32_t e = r->CreateEntity(s, 16);
    _Entity& E = *r->GetEntity(e);
    E.SetAabb({{0, 0, 0}, {100, 200, 300}});
    E.mOwnerId = c.owner;
    // Bit 8 of mRenderFlags is the keep-transform flag. It is set or cleared explicitly, so the
    // case does not depend on what CreateEntity leaves there.
    E.mRenderFlags = uint8_t(c.keep ? (E.mRenderFlags | 8) : (E.mRenderFlags & ~8));
    // A client is addressed with the server's index, here 40, and needs the mapping. A server is
    // addressed with its own index e and needs none.
    if (!c.server) r->streaming.entityMap.Set(40, e);
    TMatrix4<float> m;
    // The translation is in row 3, which becomes elements 12 to 14 of the flat array the legacy
    // object receives.
    m(3, 0) = 1000, m(3, 1) = 2000, m(3, 2) = 3000;
    _KmTransform xf;
    xf.SetMatrix(12, m);
    // Cleared so that a bit found set afterwards can only come from the call under test.
    E.mTransformPendingMask = 0;
    // The result is 0 for transforms that are not applied too: a wrong owner is ignored and not
    // reported as an error. Whether it was applied shows only in mTransformRec.
    EXPECT_EQ(r->ReceiveEntityTransform(c.sender, c.server ? uint32_t(e) : 40u, xf, false), 0);
    EXPECT_EQ(E.mTransformRec.xf.Equals(xf), c.applied);
    if (!c.server) {
      EXPECT_TRUE(E.mSceneTransform.Equals(xf)) << "the scene transform is always stored";
    }
    EXPECT_EQ(objects.moves, c.server && c.applied ? 1 : 0);
    // The box {100, 200, 300} has its centre at (50, 100, 150), and the object is placed relative
    // to it: x becomes 1000 - 50 = 950 and z 3000 - 150 = 2850.
    if (c.server && c.applied) {
      EXPECT_EQ(objects.last[12], 1000.0f - 50.0f) << "moved by minus the box centre";
      EXPECT_EQ(objects.last[14], 3000.0f - 150.0f);
      EXPECT_EQ(objects.flags, 0x4000u);
      EXPECT_NE(E.mTransformPendingMask, 0u) << "the server passes the change on";
    }
  }
}

// Actions a hostile or broken server might send: each is refused or
// bounded, nothing grows past its bound and the process goes on.
TEST_F(ClientSide, MalformedActionsAreRefused)
{
  // One mapped entity has to exist, so that the transform and dynamics cases get as far as the
  // check of their values and do not fail earlier for want of a mapping.
  ASSERT_GE(r->ReceiveEntity(-1, Info()), 0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct
  {
    std::function<void(StreamAction&)> make;
    int32_t result;
    const char* note;
  } cases[] = {
      {[](StreamAction& a) { a.kind = 10; }, -1, "kind 10 is never sent"},
      {[](StreamAction& a) { a.kind = 0x1234; }, -1, "an unknown kind"},
      {[](StreamAction& a) {
         a.kind = SOURCE_INFO;
         a.source.sdpOffset = 13;
         a.source.sourceIdx = 0xFFFFFF00u;
       },
       -1, "a source index past the bound"},
      {[](StreamAction& a) {
         a.kind = SOURCE_INFO;
         a.source.sdpOffset = 200;
         a.source.sourceIdx = 1;
       },
       -1, "a source info with a wrong sdp offset"},
      {[](StreamAction& a) {
         a.kind = ENTITY_INFO;
         a.entity = Info();
         a.entity.entityIdx = 0x7FFFFFFFu;
       },
       -1, "an entity index past the bound"},
      {[](StreamAction& a) {
         a.kind = ENTITY_INFO;
         a.entity = Info();
         // Index 12 is in bounds but not mapped yet, so the record takes the path that creates an
         // entity and must fail there on its source.
         a.entity.entityIdx = 12;
         a.entity.sourceIdx = 0xFFFFFFFFu;
       },
       -1, "an entity of an unknown source"},
      {[](StreamAction& a) {
         a.kind = ENTITY_REMOVE;
         a.entityIdx = 0xFFFFFFFFu;
       },
       -1, "removal of an unmapped entity"},
      {[&](StreamAction& a) {
         a.kind = ENTITY_TRANSF;
         // Addresses the mapped entity, which leaves the matrix as the only reason to refuse.
         a.transform.entityIdx = kServerEntity;
         TMatrix4<float> m;
         m(3, 1) = nan;
         a.transform.transform.SetMatrix(1, m);
       },
       -1, "a non-finite matrix"},
      {[](StreamAction& a) {
         a.kind = ENTITY_TRANSF;
         a.transform.entityIdx = kServerEntity;
         a.transform.transform.kind = 77;
       },
       -1, "an unknown transform kind"},
      {[&](StreamAction& a) {
         a.kind = ENTITY_DYNAMICS;
         a.dynamics.entityIdx = kServerEntity;
         a.dynamics.record.sampleTime = 5;
         a.dynamics.record.velocity[1] = std::numeric_limits<float>::infinity();
       },
       -1, "a non-finite dynamics sample"},
      {[](StreamAction& a) {
         a.kind = RA_RENDER;
         a.ra.pos.x = INT32_MAX, a.ra.pos.level = -128;
         a.ra.pos.SetEntityId(60000);
         a.ra.childCodes = 0x5555;
       },
       -1, "child codes of an unmapped entity"},
      {[](StreamAction& a) {
         a.kind = RA_REMOVE;
         a.ra.pos.SetEntityId(kServerEntity + 1);
       },
       -1, "removal of an R-atom of an unmapped entity"},
  };
  // A copy and not a reference, since it has to keep the values from before the cases. The map
  // sizes below are taken for the same reason: a refused index must not have enlarged a map on its
  // way out.
  const _KmTransform before = r->GetEntity(r->streaming.entityMap.GetClientIdx(kServerEntity))->mTransformRec.xf;
  const size_t sources = r->streaming.sourceMap.serverToClient.size();
  const size_t entities = r->streaming.entityMap.serverToClient.size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    StreamAction a{};
    c.make(a);
    LogCapture log;
    EXPECT_EQ(r->ReceiveStreamAction(a, 0), c.result);
    EXPECT_EQ(EntityCount(), 1u);
    EXPECT_EQ(r->streaming.sourceMap.serverToClient.size(), sources);
    EXPECT_EQ(r->streaming.entityMap.serverToClient.size(), entities);
  }
  const _Entity& E = *r->GetEntity(r->streaming.entityMap.GetClientIdx(kServerEntity));
  EXPECT_TRUE(E.mTransformRec.xf.Equals(before)) << "the refused matrices left the entity alone";
  EXPECT_TRUE(E.mSceneTransform.Equals(before));

  // Bounded rather than refused: shifts from a peer stay shifts.
  EntityInfoRecord wild = Info();
  // Index 30 is new and its source is known, so the record is accepted and its levels are brought
  // into range.
  wild.entityIdx = 30;
  // Node edges are computed as 1 << sdp, so an unbounded 250 would be an undefined shift.
  wild.rootSdp = 250;
  // Minimum and maximum are both out of range and in the wrong order; the stored pair has to be
  // ordered and not negative.
  wild.nodeSdpMin = 100, wild.nodeSdpMax = -100;
  const int32_t e = r->ReceiveEntity(-1, wild);
  ASSERT_GE(e, 0);
  EXPECT_LE(r->GetEntity(e)->mRootSdp, 28);
  EXPECT_LE(r->GetEntity(e)->mNodeSdpMin, r->GetEntity(e)->mNodeSdpMax);
  EXPECT_GE(r->GetEntity(e)->mNodeSdpMin, 0);

  // A flood of marks stops at the source's cap.
  r->streaming.maxMarksPerSource = 64;
  // Each mark has its own x and so its own key; a repeated key would not add to the count and the
  // cap of 64 would never be reached.
  for (int32_t i = 0; i < 200; ++i) {
    StreamAction m{};
    m.kind = MARK_EMPTY;
    m.ra.pos.x = i, m.ra.pos.y = m.ra.pos.z = 0, m.ra.pos.level = 0;
    m.ra.pos.SetEntityId(kServerEntity);
    m.ra.pos.user = _KEVVRenderer::kDbUserWord;
    r->ReceiveStreamAction(m, 0);
  }
  EXPECT_EQ(r->GetSource(E.mSourceId)->emptyMarks.count, 64u);
}

} // namespace
