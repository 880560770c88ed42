// Render-node streaming: mark sets, index maps, the mark and R-atom actions
// with their mirrors, the per-client budgets, and entity and source actions.
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendQuadBuffer.h"
#include "kmRendScene/kmRendVScene.h"

#include "RendTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace KERendVolume;
using rendtest::LogCapture;

namespace {

// y and z are fixed, so keys from this helper differ only by x, level, entity and user word. The
// default user word is the one used for database nodes; another value stands for a timeline.
_RAtomPos Key(int32_t x, int32_t level, uint32_t entity, uint64_t user = _KEVVRenderer::kDbUserWord)
{
  _RAtomPos k;
  k.x = x, k.y = 2, k.z = 3;
  k.level = int8_t(level);
  k.SetEntityId(entity);
  k.user = user;
  return k;
}

// Keeps the queue order, so a comparison with an expected list also checks that infos come before
// the actions that depend on them.
std::vector<uint32_t> Kinds(const _Streaming& s, uint32_t c)
{
  std::vector<uint32_t> out;
  for (uint32_t j = 0; j < s.ClientActionCount(c); ++j) out.push_back(s.ClientActionAt(c, j)->kind);
  return out;
}

TEST(RASTHashTable, GrowsByDoublingAndKeysIncludeTheUserWord)
{
  RASTHashTable t;
  EXPECT_EQ(t.bucketCount, 0u);
  EXPECT_EQ(t.Remove(Key(0, 0, 1)), -1) << "no buckets yet";
  ASSERT_NE(t.FindOrAdd(Key(0, 0, 1)), nullptr);
  EXPECT_EQ(t.bucketCount, 16u);
  // With the key at x = 0 this makes 24 elements, 1.5 for each of the 16 buckets, which is the
  // most the table takes before it doubles.
  for (int32_t i = 1; i < 24; ++i) t.FindOrAdd(Key(i, 0, 1));
  EXPECT_EQ(t.bucketCount, 16u);
  t.FindOrAdd(Key(24, 0, 1));
  EXPECT_EQ(t.bucketCount, 32u) << "the 25th element doubles the table";
  EXPECT_EQ(t.FindOrAdd(Key(3, 0, 1)), t.Find(Key(3, 0, 1))) << "an equal key is not added twice";
  EXPECT_EQ(t.count, 25u);
  EXPECT_FALSE(t.Contains(Key(3, 0, 1, 7))) << "another user word is another key";
  EXPECT_FALSE(t.Contains(Key(3, 0, 2)));
  EXPECT_EQ(t.Remove(Key(3, 0, 1)), 0);
  EXPECT_EQ(t.Remove(Key(3, 0, 1)), -1);
  // The key at x = 3 is already gone, so its removal here returns -1 and must not lower the count
  // a second time.
  for (int32_t i = 0; i < 25; ++i) t.Remove(Key(i, 0, 1));
  EXPECT_EQ(t.count, 0u);
  EXPECT_EQ(t.bucketCount, 32u) << "mark sets never shrink";
}

TEST(ServerClientTranslationMap, GrowsOnlyForMappedIndicesBelowTheBound)
{
  ServerClientTranslationMap m(1000);
  EXPECT_EQ(m.GetClientIdx(-5), -1);
  EXPECT_EQ(m.GetClientIdx(3), -1);
  // Each array grows just far enough for its own index, to 11 and 4 entries, and the gaps are
  // filled with -1.
  m.Set(10, 3);
  EXPECT_EQ(m.serverToClient.size(), 11u);
  EXPECT_EQ(m.clientToServer.size(), 4u);
  EXPECT_EQ(std::count(m.serverToClient.begin(), m.serverToClient.end(), -1), 10);
  EXPECT_EQ(m.GetClientIdx(10), 3);
  EXPECT_EQ(m.GetServerIdx(3), 10);
  // Unmapping a server index clears the forward entry only; the reverse one is cleared below by
  // mapping client index 3 to -1.
  m.Set(10, -1);
  EXPECT_EQ(m.GetClientIdx(10), -1);
  EXPECT_EQ(m.GetServerIdx(3), 10) << "the reverse entry stays until the client index is mapped again";
  m.Set(500, -1);
  EXPECT_EQ(m.serverToClient.size(), 11u) << "unmapping past the array grows nothing";
  m.Set(-1, 3);
  EXPECT_EQ(m.GetServerIdx(3), -1);
  // Indices from a peer past the bound allocate nothing.
  m.Set(0x7FFFFFF0, 2);
  m.Set(2, 0x7FFFFFF0);
  EXPECT_EQ(m.serverToClient.size(), 11u);
  EXPECT_EQ(m.clientToServer.size(), 4u);
  EXPECT_EQ(m.GetClientIdx(2), -1) << "a client index past the bound is not stored either";
}

// A server renderer with one database source and entity and live clients in slots 1 and 2.
class StreamServer : public ::testing::Test
{
protected:
  // The order matters: the entity needs its source, and the clients come last so that both infos
  // are pending for them when a test starts. The box edge of 1 << 16 matches the root sdp of 16. A
  // fatal failure here keeps GoogleTest from running the test body.
  void SetUp() override
  {
    r = std::make_unique<_KEVVRenderer>();
    r->serverStreaming = 1;
    source = r->AllocSource();
    const KmAabbI box{{0, 0, 0}, {1 << 16, 1 << 16, 1 << 16}};
    r->SetSource(source, 0, nullptr, 0, 0, box);
    entity = r->CreateEntity(source, 16);
    ASSERT_GE(entity, 0);
    // Slots and gids are paired by position. In client masks, slot c is bit c, so these two
    // clients together are the mask 6 used in the tests.
    const uint32_t slots[] = {1, 2};
    const uint64_t gids[] = {7, 9};
    r->streaming.AddClients(slots, gids, 2, nullptr);
  }
  _Streaming& S() { return r->streaming; }

  std::unique_ptr<_KEVVRenderer> r;
  int32_t source = -1, entity = -1;
};

// Each client has a mirror of the marks it was sent. A mark is queued only if it changes that
// mirror or is forced, and a null mask addresses all live clients.
TEST_F(StreamServer, MarksAreSentOnlyWhenTheClientsViewChanges)
{
  const _RAtomPos k = Key(5, 1, uint32_t(entity));
  const uint64_t one = 1u << 1;
  S().QueueEmptyMark(k, true, false, &one);
  EXPECT_EQ(Kinds(S(), 1), (std::vector<uint32_t>{SOURCE_INFO, ENTITY_INFO, MARK_EMPTY})) << "info first";
  // This empties the queues but not the mirrors, so the same mark set again finds the client up to
  // date.
  S().ClearAllActions();
  S().QueueEmptyMark(k, true, false, &one);
  EXPECT_EQ(S().ClientActionCount(1), 0u) << "the client has it";
  S().QueueEmptyMark(k, true, true, &one);
  EXPECT_EQ(Kinds(S(), 1), (std::vector<uint32_t>{MARK_EMPTY})) << "forced";
  S().ClearAllActions();
  S().QueueNosurfMark(k, false, false, nullptr);
  EXPECT_EQ(S().ClientActionCount(1) + S().ClientActionCount(2), 0u) << "unmarking what nobody has";
  S().QueueNosurfMark(k, false, true, &one);
  EXPECT_EQ(Kinds(S(), 1), (std::vector<uint32_t>{UNMARK_NOSURF}));
  S().ClearAllActions();

  // An R-atom removal for a client that had the R-atom sends RA_REMOVE only;
  // one that had just the mark gets UNMARK_EMPTY.
  S().QueueEmptyMark(k, true, false, nullptr);
  S().ClearAllActions();
  uint64_t streamed = 1u << 1;
  // The mask tells who has the R-atom, and the call clears it. A removed R-atom takes its mark
  // along, so client 1 needs no unmark action, yet both mirrors must drop the key.
  S().QueueRAtomRemove(k, streamed, false);
  EXPECT_EQ(Kinds(S(), 1), (std::vector<uint32_t>{RA_REMOVE}));
  EXPECT_EQ(Kinds(S(), 2), (std::vector<uint32_t>{UNMARK_EMPTY}));
  EXPECT_EQ(streamed, 0u);
  EXPECT_FALSE(S().clients[1].emptyMarks.Contains(k));
  EXPECT_FALSE(S().clients[2].emptyMarks.Contains(k));
}

// The child codes inside a render action tell the client about the eight children, so the server
// has to update its mirror of that client's marks as if it had sent them one by one.
TEST_F(StreamServer, RenderActionsKeepTheChildMirrorsInStep)
{
  // Child codes: 0 unknown, 1 empty, 2 no surface, 3 surface, child i at bits 2i.
  const uint16_t codes = 1 | (2 << 2) | (3 << 4) | (1 << 14);
  ASSERT_EQ(S().QueueRAtomRender(1, 4, 5, 6, 2, uint32_t(entity), _KEVVRenderer::kDbUserWord, codes), 0);
  // Child coordinates are twice the parent's, plus one bit of i per axis, one level lower: parent
  // (4, 5, 6) at level 2 has child 7 at (9, 11, 13) at level 1.
  const auto child = [&](int i) {
    _RAtomPos k;
    k.x = 8 + (i & 1), k.y = 10 + ((i >> 1) & 1), k.z = 12 + ((i >> 2) & 1);
    k.level = 1;
    k.SetEntityId(uint32_t(entity));
    k.user = _KEVVRenderer::kDbUserWord;
    return k;
  };
  const _ClientStreamRec& c = S().clients[1];
  EXPECT_TRUE(c.emptyMarks.Contains(child(0)));
  EXPECT_TRUE(c.noSurfaceMarks.Contains(child(1)));
  // A child with a surface carries neither mark, so of the four codes set only three lead to an
  // entry.
  EXPECT_FALSE(c.emptyMarks.Contains(child(2)) || c.noSurfaceMarks.Contains(child(2)));
  EXPECT_TRUE(c.emptyMarks.Contains(child(7)));
  EXPECT_EQ(c.emptyMarks.count + c.noSurfaceMarks.count, 3u);
  // The same parent again with every child unknown takes the marks back.
  S().QueueRAtomRender(1, 4, 5, 6, 2, uint32_t(entity), _KEVVRenderer::kDbUserWord, 0);
  EXPECT_EQ(c.emptyMarks.count + c.noSurfaceMarks.count, 0u);
  // The last action is the second render, so the one before it is the first, which still carries
  // the original codes.
  const StreamAction* a = S().ClientActionAt(1, S().ClientActionCount(1) - 2);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->kind, uint32_t(RA_RENDER));
  EXPECT_EQ(a->ra.childCodes, codes);
  EXPECT_EQ(a->ra.pos.x, 4);
  EXPECT_EQ(a->ra.pos.level, 2);
  EXPECT_EQ(S().ClientActionCount(2), 0u) << "render actions go to one client";
}

// Offers 100 candidates of 9999 bytes each to one client and counts how many pass the minimum, the
// maximum, the byte budget and the priority rules. With 500000 bytes, 50 R-atoms use 499950, so a
// 51st still starts below the budget and the 52nd does not.
TEST_F(StreamServer, BudgetsOfOneFrame)
{
  struct Case
  {
    int32_t minRAtoms, maxRAtoms;
    uint64_t byteBudget;
    uint32_t priority1Every; // every Nth candidate is of priority class 1 (0: none)
    uint8_t forcePriority2;
    uint32_t expected;
    const char* note;
  } cases[] = {
      {40, 10000, 0, 0, 0, 40, "a byte budget of 0: the minimum only"},
      {40, 10000, 0, 10, 0, 40 + 6, "priority-1 candidates past the minimum still go"},
      {40, 10000, 500000, 0, 0, 51, "the R-atom that crosses the budget is still sent"},
      {40, 45, 500000, 0, 0, 45, "the maximum caps the byte budget"},
      {0, 10000, 0, 0, 1, 100, "class 2 forced through"},
      {0, 10000, 0, 0, 0, 0, "nothing without a minimum"},
  };
  std::vector<_RendKEVVGraphNode> nodes(100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    S().ClearAllActions();
    _ClientStreamRec& rec = S().clients[1];
    rec.minRAtomsPerFrame = c.minRAtoms;
    rec.maxRAtomsPerFrame = c.maxRAtoms;
    rec.SetThrottling(0, 1.0f, c.byteBudget);
    S().forcePriority2 = c.forcePriority2;
    // Both totals are passed by reference and run through all candidates of the frame, so they
    // have to start at zero for each case.
    uint64_t bytes = 0;
    uint32_t count = 0;
    for (uint32_t i = 0; i < nodes.size(); ++i) {
      _RendKEVVGraphNode& n = nodes[i];
      // Clears the node's streamedToMask from the previous case, which would otherwise be counted
      // again below.
      n = {};
      n.entityId = entity;
      n.x = int32_t(i) << 13;
      n.SetSdp(13);
      n.vramResource = -1;
      // Only candidates from index 40 on can be of class 1, so they all lie past the minimum: with
      // every tenth, these are 40, 50, 60, 70, 80 and 90, the 6 extra ones expected.
      const uint32_t p = c.priority1Every && i >= 40 && i % c.priority1Every == 0 ? 1 : 2;
      const _RAtomPos pos(uint32_t(entity), n.x, 0, 0, 13, _KEVVRenderer::kDbUserWord);
      r->_StreamNodeToClient(1, &n, p, pos, 9999, bytes, count);
    }
    uint32_t rendered = 0;
    // Counts render actions alone, because the source and entity infos are queued ahead of the
    // first one.
    for (uint32_t k : Kinds(S(), 1)) rendered += k == RA_RENDER;
    EXPECT_EQ(rendered, c.expected);
    EXPECT_EQ(count, c.expected);
    uint32_t marked = 0;
    for (const auto& n : nodes) marked += (n.streamedToMask >> 1) & 1;
    EXPECT_EQ(marked, c.expected) << "a refused candidate leaves no trace";
  }
}

// A node whose data is complete but has no resource has nothing to render. Instead of being
// streamed, it is reported as a no-surface mark to both clients, although the call names only
// client 2.
TEST_F(StreamServer, NodesWithoutGeometryAreMarkedForEveryClient)
{
  _RendKEVVGraphNode n{};
  n.entityId = entity;
  n.x = 1 << 14;
  n.SetSdp(14);
  n.SetStatusBits(NODE_STATUS_TERM_DATA);
  n.vramResource = -1;
  _RAtomPos pos;
  uint64_t size = 0;
  // False tells the caller that there is nothing to stream. The position is filled in all the
  // same, and the checks below use it.
  EXPECT_FALSE(r->PrepareToStreamDBNode(2, &n, pos, size));
  EXPECT_EQ(n.streamedToMask, uint64_t(1) << 2) << "only the candidate's client";
  for (uint32_t c : {1u, 2u}) {
    // Only the last action is compared, since the infos are queued before a client's first mark.
    EXPECT_EQ(Kinds(S(), c).back(), uint32_t(MARK_NOSURF)) << c;
    EXPECT_TRUE(S().clients[c].noSurfaceMarks.Contains(pos));
  }
  EXPECT_EQ(pos.user, _KEVVRenderer::kDbUserWord);
  // The level is sdp - 13, and coordinates are counted in cells of the node's size: x = 1 << 14 at
  // sdp 14 becomes 1.
  EXPECT_EQ(pos.level, 1);
  EXPECT_EQ(pos.x, 1);
}

TEST_F(StreamServer, ASizeThatCannotBeEstimatedIsTenKilobytes)
{
  _KmRendVScene scene;
  r->SetRenderContext(&scene);
  const int32_t info = scene.AddExtendedInfo();
  ASSERT_GE(info, 0);
  // With geometry elements behind the node's resource index, the node counts as streamable, unlike
  // one whose resource is -1.
  scene.ExtendedInfo(info)->gelmCount = 5;
  _RendKEVVGraphNode n{};
  n.entityId = entity;
  n.SetSdp(13);
  n.SetStatusBits(NODE_STATUS_TERM_DATA);
  n.vramResource = info;
  _RAtomPos pos;
  uint64_t size = 0;
  LogCapture log;
  // Repeated calls show that the default size is given each time, while the warning is logged only
  // once.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(r->PrepareToStreamDBNode(1, &n, pos, size)) << "no out-stream coder";
    EXPECT_EQ(size, 9999u);
  }
  EXPECT_EQ(log.Count("Warning: _KEVVRenderer::PrepareToStreamDBNode(): cannot calculate RAST size - the RAST doesn't "
                      "seem to be in the out_stream_encoder - using a default of 10KB which is highly inaccurate!\n"),
            1u)
      << "once every 30 s";
  EXPECT_EQ(n.streamedToMask, 0u) << "the caller streams it";
  // The scene is a local and is destroyed before the fixture's renderer, which must not keep a
  // pointer to it.
  r->SetRenderContext(nullptr);
}

// The queued actions carry entity 0 and bring no infos with them, so the counts below are exactly
// the actions queued here.
TEST_F(StreamServer, ActionListsGrowDropAndRefuseBeyondTheirCap)
{
  _ClientStreamRec& c = S().clients[1];
  EXPECT_EQ(c.GrowActions(), 0);
  EXPECT_EQ(c.actions.capacity, 4u) << "KmRoundUpCapacity(max(0, 2) + 1)";
  for (int i = 0; i < 10; ++i) S().QueueRAtomAction(1, FRAME_COMPLETED, Key(i, 0, 0));
  S().DropSentActions(1, 4);
  ASSERT_EQ(S().ClientActionCount(1), 6u);
  EXPECT_EQ(S().ClientActionAt(1, 0)->ra.pos.x, 4) << "the rest moved to the front in order";
  EXPECT_EQ(S().ClientActionAt(1, 6), nullptr);
  EXPECT_EQ(S().ClientActionAt(1, -1), nullptr);
  // Dropping more actions than are queued empties the list.
  S().DropSentActions(1, 100);
  EXPECT_EQ(S().ClientActionCount(1), 0u);
  // With the cap at 16, the first 16 of 40 calls succeed, and each of the other 24 returns a
  // negative value without queuing anything.
  c.maxActions = 16;
  int32_t refused = 0;
  for (int i = 0; i < 40; ++i) refused += S().QueueRAtomAction(1, FRAME_COMPLETED, Key(i, 0, 0)) < 0;
  EXPECT_EQ(S().ClientActionCount(1), 16u);
  EXPECT_EQ(refused, 24);
}

// State 3 is the one that holds a client back; state 2 does not. Slots that are empty or released
// must not count as ready clients, and a mask without a live client counts as fully throttled.
TEST_F(StreamServer, FrameCompletedSkipsThrottledAndDeadClients)
{
  // Slots 1 and 2 hold live clients; slot 3 a released one, slot 0 none.
  S().clients[3].gid = 0xFFFFFFFFFFFFFFFEull;
  struct Case
  {
    uint32_t state1, state2;
    uint64_t mask;
    bool throttled;
    std::vector<uint32_t> queuedTo;
  };
  const Case cases[] = {
    {0, 0, 0b0110, false, {1, 2}},
    {3, 0, 0b0110, false, {2}},
    {3, 3, 0b0110, true, {}},
    {2, 3, 0b0110, false, {1}},
    {0, 0, 0b1001, true, {}}, // no live client in the mask
    {0, 3, 0b0100, true, {}},
    {0, 0, 0, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.state1 << "/" << c.state2 << " mask " << c.mask);
    S().clients[1].throttlingState = c.state1;
    S().clients[2].throttlingState = c.state2;
    EXPECT_EQ(S().AllClientsThrottled(c.mask), c.throttled);
    S().ClearAllActions();
    // The check above takes the mask as an argument, but the queuing reads it from the renderer,
    // so both must be given the same one.
    r->activeClientMask = c.mask;
    r->_QueueFrameCompleted(true);
    std::vector<uint32_t> queued;
    for (uint32_t slot = 0; slot < 4; ++slot)
      if (S().ClientActionCount(slot)) {
        EXPECT_EQ(Kinds(S(), slot), (std::vector<uint32_t>{FRAME_COMPLETED}));
        queued.push_back(slot);
      }
    EXPECT_EQ(queued, c.queuedTo);
  }
}

// Walks an entity through info, transform, dynamics and removal. A pending mask holds one bit per
// client slot: a regular pass sends to clients whose bit is set and clears it, whereas a
// punch-through pass leaves it set.
TEST_F(StreamServer, EntityActionsFollowTheirPendingBits)
{
  _Entity& e = *r->GetEntity(entity);
  e.mPredictionCf = 1.0f;
  const float occluder[8] = {0, 0, 0, 1, 0, 0, 4096, 8192};
  std::copy(occluder, occluder + 8, e.mLightOccluder);
  S().FlushSourceInfos();
  S().FlushEntityInfos();
  EXPECT_EQ(Kinds(S(), 1), (std::vector<uint32_t>{SOURCE_INFO, ENTITY_INFO}));
  const EntityInfoRecord& info = S().ClientActionAt(1, 1)->entity;
  // The prediction factor is packed into four bits from bit 2 on, as a share of 15: 1.0 gives 15,
  // and 0.5 gives 7.5, rounded to 8.
  EXPECT_EQ((info.flags >> 2) & 15, 15u) << "prediction 1.0";
  // Lengths are stored in bytes as tenths of a metre, at 8192 units per metre: 4096 gives 5. The
  // 30 m set further down would be 300 and is held at 255.
  EXPECT_EQ(info.lightOccluder[16], 5) << "0.5 m";
  EXPECT_EQ(info.lightOccluder[15], 10) << "1 m radius";
  EXPECT_EQ(info.sourceIdx, uint32_t(source));
  EXPECT_EQ(info.entityIdx, uint32_t(entity));
  e.mPredictionCf = 0.5f;
  e.mLightOccluder[6] = 30 * 8192;
  S().ClearAllActions();
  // The flush above cleared the bits, so without setting them again the changed values would not
  // be sent.
  e.mInfoPendingMask = ~uint64_t(0);
  S().FlushEntityInfos();
  EXPECT_EQ((S().ClientActionAt(1, 0)->entity.flags >> 2) & 15, 8u) << "prediction 0.5";
  EXPECT_EQ(S().ClientActionAt(1, 0)->entity.lightOccluder[16], 255) << "past 25.5 m";
  S().ClearAllActions();

  // Transform and dynamics both pending: the regular pass sends the dynamics only.
  e.mTransformPendingMask = e.mDynamicsPendingMask = ~uint64_t(0);
  // While dynamics are pending, the transform is held back, and the dynamics action queued next
  // goes out in its place.
  S().FlushEntityTransforms(false, true);
  EXPECT_EQ(S().ClientActionCount(1), 0u);
  S().FlushEntityDynamics(false);
  EXPECT_EQ(Kinds(S(), 1), (std::vector<uint32_t>{ENTITY_DYNAMICS}));
  EXPECT_EQ(e.mDynamicsPendingMask & 6u, 0u);
  S().ClearAllActions();

  // Punch-through: never to a client without the info, never clears a bit.
  e.mDynamicsPendingMask = ~uint64_t(0);
  // Makes the info pending again for slot 2, so this client counts as not knowing the entity.
  e.SetInfoPending(2, false);
  S().FlushEntityDynamics(true);
  EXPECT_EQ(Kinds(S(), 1), (std::vector<uint32_t>{ENTITY_DYNAMICS_PT}));
  EXPECT_EQ(S().ClientActionCount(2), 0u);
  EXPECT_EQ(e.mDynamicsPendingMask & 6u, 6u);
  S().ClearAllActions();
  S().FlushEntityTransforms(true, false);
  EXPECT_EQ(Kinds(S(), 1), (std::vector<uint32_t>{ENTITY_TRANSF_PT}));
  EXPECT_EQ(S().ClientActionCount(2), 0u) << "slot 2 lacks the info";
  // The transform bits set before the regular pass are still there: neither the dynamics action
  // nor the punch-through pass clears them.
  EXPECT_EQ(e.mTransformPendingMask & 6u, 6u);
  S().ClearAllActions();

  // Removal reaches every client, also one never told of the entity.
  S().BroadcastEntityRemoval(entity);
  EXPECT_EQ(Kinds(S(), 1), (std::vector<uint32_t>{ENTITY_REMOVE}));
  EXPECT_EQ(Kinds(S(), 2), (std::vector<uint32_t>{ENTITY_REMOVE}));
}

// Leaving must undo all per-slot state. If the info bits were not set again, the next client in
// slot 1 would get render actions for an entity it has never been told about.
TEST_F(StreamServer, ALeavingClientsSlotStartsOverForTheNextOne)
{
  _Entity& e = *r->GetEntity(entity);
  S().FlushSourceInfos();
  S().FlushEntityInfos();
  // The null mask also gives client 1 a mark, so the emptied mirror below shows that RemoveClients
  // cleared it.
  S().QueueEmptyMark(Key(1, 0, uint32_t(entity)), true, false, nullptr);
  const uint32_t slot[] = {1};
  S().RemoveClients(slot, 1);
  EXPECT_FALSE(S().clients[1].IsLive());
  EXPECT_EQ(S().clients[1].emptyMarks.count, 0u);
  EXPECT_EQ((r->activeClientMask >> 1) & 1, 0u);
  EXPECT_EQ((e.mInfoPendingMask >> 1) & 1, 1u);
  EXPECT_EQ((r->GetSource(source)->infoPendingMask >> 1) & 1, 1u);
  const uint64_t gid[] = {11};
  S().AddClients(slot, gid, 1, nullptr);
  S().ClearAllActions();
  S().QueueRAtomRender(1, 0, 0, 0, 3, uint32_t(entity), _KEVVRenderer::kDbUserWord, 0);
  EXPECT_EQ(Kinds(S(), 1), (std::vector<uint32_t>{SOURCE_INFO, ENTITY_INFO, RA_RENDER}));
}

// A client that joins later takes over the marks of one that was there before, so that its mirror
// and its actions agree with the current scene. The call logs the source client and the number of
// marks.
TEST_F(StreamServer, NewClientsGetAnOlderClientsMarks)
{
  const _RAtomPos timeline = Key(0, 3, uint32_t(entity), 0x0000000500000001ull);
  // Key of a missing child of the entity's first root node (root sdp 16, level 3).
  auto* root = static_cast<_RendKEVVGraphNode*>(r->GetEntity(entity)->mRoots[0].node);
  ASSERT_NE(root, nullptr);
  _RAtomPos own(uint32_t(entity), root->x, root->y, root->z, uint8_t(root->Sdp()), _KEVVRenderer::kDbUserWord);
  // The same corner one sdp lower is the root's first child, so the two marks cover a node that
  // exists and one that does not.
  _RAtomPos child(uint32_t(entity), root->x, root->y, root->z, uint8_t(root->Sdp() - 1), _KEVVRenderer::kDbUserWord);
  const uint64_t one = 1u << 1;
  S().QueueEmptyMark(own, true, false, &one);
  S().QueueNosurfMark(child, true, false, &one);
  S().QueueNosurfMark(timeline, true, false, &one);
  r->ReviewClientsMarksSyncing(); // both new: no older client
  const uint32_t slot[] = {3};
  const uint64_t gid[] = {21};
  S().AddClients(slot, gid, 1, nullptr);
  LogCapture log;
  // Slot 1 is chosen as the older client, and its two database marks are copied. Its third mark
  // has a timeline user word and is left out of the count.
  r->ReviewClientsMarksSyncing();
  EXPECT_EQ(log.Count("Syncing marks to client #3 (GID=21) from older client #1 (GID=7)"), 1u) << log.Text();
  EXPECT_EQ(log.Count("with (total) 2 marks"), 1u) << log.Text();
  EXPECT_TRUE(S().clients[3].emptyMarks.Contains(own));
  EXPECT_TRUE(S().clients[3].noSurfaceMarks.Contains(child));
  EXPECT_FALSE(S().clients[3].noSurfaceMarks.Contains(timeline)) << "timeline marks are not copied";
  EXPECT_EQ(r->newClientMask, 0u);
}

// Even with nothing to copy, the new-client bits have to be cleared, or the same clients would be
// reviewed again on the next call.
TEST(StreamClients, NoOlderClientIsNotedAndTheNewOnesAreDone)
{
  auto r = std::make_unique<_KEVVRenderer>();
  r->serverStreaming = 1;
  const uint32_t slot[] = {4};
  const uint64_t gid[] = {5};
  r->streaming.AddClients(slot, gid, 1, nullptr);
  LogCapture log;
  r->ReviewClientsMarksSyncing();
  EXPECT_EQ(log.Count("Not updating new clients with an older client's marks"), 1u);
  EXPECT_EQ(r->newClientMask, 0u);
}

} // namespace

// The unnamed namespace is closed above, but its fixture remains visible within this translation
// unit.
TEST_F(StreamServer, ChangeMarkingPunchesThroughOnlyToClientsThatHaveTheEntity)
{
  _Entity& e = *r->GetEntity(entity);
  S().FlushSourceInfos();
  S().FlushEntityInfos();
  S().ClearAllActions();
  e.SetInfoPending(2, false); // slot 2 is to be told of the entity again
  // With dynamics pending, the ordinary pass would send those instead of the transform expected
  // below.
  e.mDynamicsPendingMask = 0;
  e.mTransformPendingMask = ~uint64_t(0);

  r->MarkClientEntityChanges(true);
  EXPECT_EQ(Kinds(S(), 1), (std::vector<uint32_t>{ENTITY_TRANSF_PT}));
  EXPECT_EQ(S().ClientActionCount(2), 0u) << "a client without the entity gets no punch-through";
  EXPECT_EQ(e.mTransformPendingMask & 6u, 6u) << "the ordinary pass still owes both";
  S().ClearAllActions();

  // The ordinary pass first sends the info that slot 2 lacks and then the transform to both
  // clients, which settles their pending bits.
  r->MarkClientEntityChanges(false);
  EXPECT_EQ(Kinds(S(), 1), (std::vector<uint32_t>{ENTITY_TRANSF}));
  EXPECT_EQ(Kinds(S(), 2), (std::vector<uint32_t>{ENTITY_INFO, ENTITY_TRANSF})) << "the info before the transform";
  EXPECT_EQ(e.mTransformPendingMask & 6u, 0u);
  S().ClearAllActions();

  // A renderer that does not stream to clients marks nothing.
  r->serverStreaming = 0;
  e.mTransformPendingMask = ~uint64_t(0);
  r->MarkClientEntityChanges(false);
  r->MarkClientEntityChanges(true);
  EXPECT_EQ(S().ClientActionCount(1) + S().ClientActionCount(2), 0u);
}
