// The particle sync between a server scene and a client scene in one process: what the
// change and full messages carry, the records' wire sizes, keyframes, the client's caps,
// and the replica's replay of births, state records and keyframes.
#include "SceneTestUtil.h"

#include "Core/XFile.h"
#include "Scene/ParticleSyncWriter.h"

#include <cmath>
#include <gtest/gtest.h>

namespace ke::scene::test {
namespace {

constexpr float kStep = 1.0f / 60.0f;

// Server and client scenes live side by side, and the test carries each message between them by
// hand. The writer remembers what it has already sent, so a change message that is built but not
// applied is lost to the client.
class ParticleSyncFlowTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { EnsureSceneTypes(); }

  // The defaults keep counts predictable: particles live 50 s, longer than the tests run unless
  // one shortens it, and speed is fixed at 1. The uid is set before registration because the
  // client keys its copies by it.
  std::shared_ptr<Particles> Add(Particles::SimulationMode mode, const char* name = "fx")
  {
    auto o = server->CreateObject(nullptr, name);
    auto p = std::static_pointer_cast<Particles>(o->AddParticles());
    p->mUid = Guid::Generate();
    p->simulationMode = mode;
    p->maxParticles = 400;
    p->params->SetLifetime({50, 50});
    p->params->SetSpeed({1, 1});
    server->AttachComponent(p.get());
    server->RegisterComponentUid(p);
    return p;
  }

  // One server frame, its change message (if any) applied by the client, one client frame.
  bool Frame(bool clientSteps = true)
  {
    // The order matters: the server steps first so that this frame's births and records are in the
    // message, and the client applies it before its own step. With clientSteps false, the applied
    // but not yet simulated state can be inspected, such as a queue that the step would empty.
    server->UpdateParticles(kStep);
    XFile m;
    const bool sent = writer.BuildChanges(*server, m);
    if (sent) {
      // Only a sent message replaces the stored bytes. After a Frame that returned false, Entries
      // would still parse the message before it.
      last = m.data;
      client->ApplyRemoteParticles(m);
    }
    if (clientSteps) client->UpdateParticles(kStep);
    return sent;
  }

  // The pointer belongs to the client's entry and is good only while that entry exists; null means
  // the client has no entry for the uid.
  Particles* Remote(const std::shared_ptr<Particles>& p)
  {
    auto it = client->GetRemoteParticles().find(p->GetUid());
    return it == client->GetRemoteParticles().end() ? nullptr : it->second.system.get();
  }

  // The system entries of the last message: id, flags.
  std::vector<std::pair<Guid, uint8_t>> Entries() const
  {
    XFile f(last.data(), last.size());
    f.ReadU8();
    std::vector<std::pair<Guid, uint8_t>> out;
    const uint32_t n = f.ReadU32();
    for (uint32_t i = 0; i < n; ++i) {
      Guid id;
      id.Load(f);
      const uint8_t flags = f.ReadU8();
      // Skips the object id (16 bytes) and seven floats for position and rotation (28 bytes),
      // which leaves the read position at the optional settings.
      f.readPos += 16 + 28;
      // The settings are length-prefixed and have to be read even though they are thrown away, or
      // the next id would be taken from the middle of them.
      if (flags & 1) {
        std::string blob;
        f.ReadBytes(blob);
      }
      out.emplace_back(id, flags);
    }
    return out;
  }

  ScenePtr server = MakeScene("ServerScene");
  ScenePtr client = MakeScene("ClientScene");
  ParticleSyncWriter writer;
  std::string last;
};

// Flag 1 means the entry carries settings and flag 2 that the system is active. The frames go from
// a first entry with both (3), through no message at all, to a moved object (2) and a changed
// setting (3), each time listing only the system that changed.
TEST_F(ParticleSyncFlowTest, ChangeMessagesCarryOnlyWhatChanged)
{
  auto a = Add(Particles::SimulationMode::Client, "a");
  auto b = Add(Particles::SimulationMode::Client, "b");
  ASSERT_TRUE(Frame());
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& [id, flags] : entries) EXPECT_EQ(flags, 3) << "settings and active";
  ASSERT_NE(Remote(a), nullptr);
  EXPECT_EQ(Remote(a)->role, ParticleSimulationRole::Local);

  EXPECT_FALSE(Frame()) << "no change, nothing sent";

  a->GetObject()->GetTransform()->SetWorldPosition({4, 0, 0});
  ASSERT_TRUE(Frame());
  entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], std::make_pair(a->GetUid(), uint8_t(2))) << "a transform alone: no settings";
  EXPECT_EQ(client->GetRemoteParticles().at(a->GetUid()).position[0], 4.0f);

  b->stretchTail = 0.1f;
  ASSERT_TRUE(Frame());
  entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].second, 3);
  EXPECT_EQ(Remote(b)->stretchTail, 0.1f);

  // A removed system leaves every client with the next message.
  server->UnregisterComponentUid(b);
  ASSERT_TRUE(Frame());
  EXPECT_EQ(Remote(b), nullptr);
}

// Commands travel in two ways. A client-simulated system receives the command and emits for
// itself, while a server-simulated one receives the births the server made from it. Both end with
// 3 particles, and the queues show which way was taken.
TEST_F(ParticleSyncFlowTest, CommandsBurstsAndRestartsReachTheClients)
{
  auto local = Add(Particles::SimulationMode::Client, "local");
  auto burst = std::static_pointer_cast<ParticleEmitterBurst>(local->AddEmitterOfType(ParticleEmitterBurst::kType));
  // Equal bounds make the burst exactly 5, so 3 commanded particles become 8 after it fires once
  // and would become 13 if it fired again.
  burst->SetCount({5, 5});
  auto authority = Add(Particles::SimulationMode::Server, "authority");
  // The first frame gives the client its copies of both systems; Remote would return null without
  // it.
  Frame();

  ParticleEmitCommand c;
  c.count = 3;
  local->QueueEmit(c);
  authority->QueueEmit(c);
  // The client is held back here because its step would consume the queued command before it could
  // be counted.
  Frame(false);
  EXPECT_EQ(Remote(local)->queuedEmits.size(), 1u) << "a client-simulated system's command, once";
  EXPECT_TRUE(Remote(authority)->queuedEmits.empty()) << "server-simulated: its births come instead";
  client->UpdateParticles(kStep);
  EXPECT_EQ(Remote(local)->pool.count, 3u);
  Frame();
  EXPECT_TRUE(Remote(local)->queuedEmits.empty());
  EXPECT_EQ(Remote(authority)->pool.count, 3u) << "replayed from the server's births";

  // Burst() changes the settings bytes; the client's copy fires too.
  burst->Burst();
  Frame();
  EXPECT_EQ(Remote(local)->pool.count, 8u);
  Frame();
  EXPECT_EQ(Remote(local)->pool.count, 8u) << "once";

  local->Restart();
  // The client does not step, so the empty pool comes from applying the restart and not from a
  // later simulation step.
  Frame(false);
  EXPECT_EQ(Remote(local)->pool.count, 0u);
}

TEST_F(ParticleSyncFlowTest, EmitCommandWireSizes)
{
  struct Case
  {
    uint8_t kind, flags;
    size_t bytes;
  };
  // The fixed part is 10 bytes: kind, flags, a 4-byte count and a 4-byte emitter index. Flags 1
  // and 2 add 12 bytes each, 4, 8 and 16 add 8 each, 32 adds 32, and kind 2 adds a 16-byte tail.
  // So kind 2 with flags 63 takes 10 + 80 + 16 = 106, and kind 1 with flags 5 takes 10 + 12 + 8 =
  // 30.
  for (const Case& k : {Case{0, 0, 10}, Case{2, 63, 106}, Case{1, 5, 30}, Case{2, 0, 26}}) {
    ParticleEmitCommand c;
    c.kind = k.kind;
    c.flags = k.flags;
    c.emitterIndex = -1;
    c.count = 1;
    c.position = {1, 2, 3};
    c.travelTime = 2;
    XFile f;
    c.Save(f);
    EXPECT_EQ(f.data.size(), k.bytes) << int(k.kind) << " " << int(k.flags);
    if (k.flags == 0 && k.kind == 0) {
      // Pins the byte order: a count of 1 with its low byte first, then the index -1 as four FF
      // bytes. The explicit length is needed because the text contains zero bytes.
      EXPECT_EQ(f.data, std::string("\x00\x00\x01\x00\x00\x00\xFF\xFF\xFF\xFF", 10));
    }
    ParticleEmitCommand back;
    back.Load(f);
    EXPECT_EQ(f.Remaining(), 0u);
    EXPECT_EQ(back.position.x, (k.flags & 1) ? 1.0f : 0.0f) << "absent fields read as zero";
    EXPECT_EQ(back.travelTime, k.kind == 2 ? 2.0f : 0.0f);
  }
  // Ours: a count past 262,144 reads as 262,144; an unknown kind as 0.
  XFile f;
  f.WriteU8(9);
  f.WriteU8(0);
  f.WriteU32(0xFFFFFFFF);
  f.WriteU32(0);
  ParticleEmitCommand c;
  c.Load(f);
  EXPECT_EQ(c.kind, 0);
  EXPECT_EQ(c.count, ParticleEmitCommand::kMaxWireCount);

  XFile r;
  ParticleEmitRequest().Save(r);
  // A request is 59 bytes of its own plus the 10 of a plain command. The hand-made messages in
  // ParticleSyncTests.cpp use these sizes, so a change here has to be made there too.
  EXPECT_EQ(r.data.size(), 69u);
  XFile s;
  ParticleStateRecord().Save(s);
  EXPECT_EQ(s.data.size(), 37u);
}

// A keyframe is due once 30 steps have passed since the last one and at most 300 particles are
// alive. An empty pool still gets one, because an empty keyframe is how a replica learns that
// nothing is left.
TEST_F(ParticleSyncFlowTest, KeyframesFollowTheStepCountAndTheLiveCount)
{
  struct Case
  {
    uint32_t live, steps;
    bool keyframe;
  };
  for (const Case& k : {Case{0, 30, true}, Case{300, 30, true}, Case{301, 30, false}, Case{10, 29, false}}) {
    Particles p;
    p.SetSimulationMode(ParticleSimulationRole::Authority);
    p.maxParticles = 400;
    p.pool.Resize(400);
    uint32_t first = 0;
    p.pool.Allocate(k.live, first);
    p.stepsSinceKeyframe = k.steps;
    EXPECT_EQ(p.ShouldSyncParticleState(), k.keyframe) << k.live << " " << k.steps;
    std::vector<ParticleEmitRequest> emits;
    // The list starts with one dummy record so that the outcomes differ: a keyframe of an empty
    // pool leaves 0 records, while no keyframe leaves the dummy in place.
    std::vector<ParticleStateRecord> changes, keyframe{ParticleStateRecord{}};
    // The births are handed over and cleared in every case, whether or not a keyframe is due.
    p.emittedThisStep.resize(2);
    p.TakeSyncState(emits, changes, &keyframe);
    EXPECT_EQ(emits.size(), 2u);
    EXPECT_TRUE(p.emittedThisStep.empty());
    if (k.keyframe) {
      EXPECT_EQ(keyframe.size(), k.live);
      EXPECT_EQ(p.stepsSinceKeyframe, 0u);
    } else {
      EXPECT_EQ(keyframe.size(), 1u) << "untouched";
      EXPECT_EQ(p.stepsSinceKeyframe, k.steps) << "only a keyframe taken restarts the count";
    }
  }

  // A system that emits every few steps still gets its keyframe every 30.
  auto a = Add(Particles::SimulationMode::Server);
  auto t = std::static_pointer_cast<ParticleEmitterTime>(a->AddEmitterOfType(ParticleEmitterTime::kType));
  // A delay of 0.05 s is 3 steps, so births go out all the time. If sending them restarted the
  // keyframe count, it would never reach 30.
  t->SetDelay({0.05f, 0.05f});
  t->SetCount({1, 1});
  int keyframes = 0;
  for (int i = 0; i < 95; ++i) {
    const uint32_t before = a->stepsSinceKeyframe;
    Frame();
    // The count is read before the frame: at 29 the frame's own step makes it 30, the keyframe is
    // taken and the count drops to 0. In 95 steps that happens around steps 30, 60 and 90.
    keyframes += before >= 29 && a->stepsSinceKeyframe == 0 ? 1 : 0;
  }
  EXPECT_GE(keyframes, 3);
}

TEST_F(ParticleSyncFlowTest, ReplicaMatchesTheServerAfterAKeyframe)
{
  auto a = Add(Particles::SimulationMode::Server);
  auto t = std::static_pointer_cast<ParticleEmitterTime>(a->AddEmitterOfType(ParticleEmitterTime::kType));
  t->SetDelay({0.05f, 0.05f});
  t->SetCount({2, 2});
  // Random speeds and the drag updater give each particle its own path, so equal positions cannot
  // come from a uniform motion that any replay would get right.
  a->params->SetSpeed({0.5f, 2});
  a->AddUpdaterOfType(ParticleUpdaterDrag::kType);
  bool compared = false;
  for (int i = 0; i < 100; ++i) {
    // Has to be read before Frame, which resets the count when it takes the keyframe.
    const bool keyframe = a->stepsSinceKeyframe >= 29;
    Frame(false);
    Particles* r = Remote(a);
    ASSERT_NE(r, nullptr);
    if (keyframe && a->stepsSinceKeyframe == 0) {
      // Applying a message only stores its frames; this plays them into the pool. It is called
      // directly so that both sides are compared at the same server frame, before the client's own
      // step moves its particles on.
      r->ApplyRemoteFrames();
      ASSERT_EQ(r->pool.count, a->pool.count) << i;
      for (uint32_t k = 0; k < a->pool.count; ++k) {
        // Particles are matched by id, because the same particle need not sit at the same pool
        // index on both sides.
        const int64_t j = [&] {
          for (uint32_t m = 0; m < r->pool.count; ++m)
            if (r->pool.id[m] == a->pool.id[k]) return int64_t(m);
          return int64_t(-1);
        }();
        ASSERT_GE(j, 0) << "id " << a->pool.id[k];
        EXPECT_LT((r->pool.position[size_t(j)] - a->pool.position[k]).Length(), 0.01f);
      }
      // Each keyframe sets this anew, so the check after the loop fails if no keyframe came or if
      // the last one compared empty pools.
      compared = a->pool.count > 0;
    }
    client->UpdateParticles(kStep);
    // Between keyframes the replica keeps in step from the births alone.
    EXPECT_EQ(r->pool.count, a->pool.count) << i;
  }
  EXPECT_TRUE(compared);
}

// A server whose frames outlast its scene clock's longest frame steps fewer than 60 times a
// second of its client's time. Its replica keeps the server's pace, and so its count, instead
// of ageing the server's particles by its own clock; at the nominal pace it keeps one step
// a frame.
TEST_F(ParticleSyncFlowTest, AReplicaKeepsTheServersPaceWhenTheServerFallsBehind)
{
  for (const float serverPace : {0.4f, 1.0f}) {
    SCOPED_TRACE(serverPace);
    // Scenes and writer are replaced together, since a writer that remembers the previous pass
    // would not match the new scenes.
    server = MakeScene("ServerScene");
    client = MakeScene("ClientScene");
    writer = ParticleSyncWriter();
    auto a = Add(Particles::SimulationMode::Server);
    a->params->SetLifetime({1, 1});
    auto t = std::static_pointer_cast<ParticleEmitterTime>(a->AddEmitterOfType(ParticleEmitterTime::kType));
    t->SetDelay({0.05f, 0.05f});
    t->SetCount({2, 2});
    // Two births every 0.05 s with a 1 s life settle at about 40 particles, and 1200 frames are 20
    // s for the client and still 8 s for a server at pace 0.4. A replica ageing by its own clock
    // would drop particles after 60 frames, only 0.4 s of server time, and hold about 16.
    for (int i = 0; i < 1200; ++i) {
      // Written out instead of calling Frame because the two sides need different time steps; at
      // 0.4 the server makes 24 steps in a second of client time.
      server->UpdateParticles(kStep * serverPace);
      XFile m;
      if (writer.BuildChanges(*server, m)) client->ApplyRemoteParticles(m);
      client->UpdateParticles(kStep);
    }
    Particles* r = Remote(a);
    ASSERT_NE(r, nullptr);
    ASSERT_GT(a->pool.count, 30u);
    EXPECT_NEAR(double(r->pool.count), double(a->pool.count), 3.0) << "server " << a->pool.count;
    EXPECT_NEAR(r->replicaPace, serverPace, 0.05f);
    if (serverPace == 1.0f) {
      EXPECT_EQ(r->replicaPace, 1.0f);
    }
  }
}

// A full message capped by its size sends the snapshots it left out a second later; that
// continuation must not clear the systems the first message gave the client.
TEST_F(ParticleSyncFlowTest, ACappedFullMessageGoesOnWithoutClearingTheClientsSystems)
{
  auto a = Add(Particles::SimulationMode::Server, "a");
  auto b = Add(Particles::SimulationMode::Server, "b");
  Frame();
  for (const auto& p : {a, b}) {
    ParticleEmitCommand c;
    c.count = 20;
    p->QueueEmit(c);
  }
  Frame();
  Frame();
  ASSERT_GT(a->pool.count, 0u);
  ASSERT_GT(b->pool.count, 0u);

  ScenePtr late = MakeScene("ClientScene");
  XFile first;
  // A cap below one snapshot still writes one, so every repeat moves on.
  EXPECT_EQ(writer.BuildFull(*server, first, 0, false, 64), 1u);
  late->ApplyRemoteParticles(first);
  // Both system entries arrive at once; the cap holds back only a snapshot.
  ASSERT_EQ(late->GetRemoteParticles().size(), 2u);
  size_t withSnapshot = 0;
  for (const auto& [id, entry] : late->GetRemoteParticles())
    withSnapshot += entry.system && !entry.system->remoteSnapshot.empty() ? 1 : 0;
  EXPECT_EQ(withSnapshot, 1u);

  XFile rest;
  // Starts from the second snapshot and is marked as a continuation. Without that mark the client
  // would treat it as a new full message and start over.
  EXPECT_EQ(writer.BuildFull(*server, rest, 1, true, 64), 1u) << "one snapshot a message at this cap";
  late->ApplyRemoteParticles(rest);
  ASSERT_EQ(late->GetRemoteParticles().size(), 2u) << "the continuation kept both systems";
  for (const auto& [id, entry] : late->GetRemoteParticles()) {
    ASSERT_TRUE(entry.system);
    EXPECT_FALSE(entry.system->remoteSnapshot.empty()) << "each got its snapshot";
  }
}

TEST_F(ParticleSyncFlowTest, FullMessageSnapshotIsNotReplayedTwice)
{
  auto a = Add(Particles::SimulationMode::Server);
  Frame();
  ParticleEmitCommand c;
  c.count = 4;
  a->QueueEmit(c);
  // Steps the server without building a message, so the four births are in the pool and also still
  // waiting for the writer. Both messages below therefore describe the same particles.
  server->UpdateParticles(kStep); // births wait for the next change message

  // A client that joins now gets the full state, then the change message with the same
  // births.
  ScenePtr late = MakeScene("ClientScene");
  XFile full;
  EXPECT_EQ(writer.BuildFull(*server, full), 0u);
  late->ApplyRemoteParticles(full);
  XFile changes;
  // Fails if building the full message had taken the waiting births, which the clients already
  // connected still need.
  ASSERT_TRUE(writer.BuildChanges(*server, changes));
  late->ApplyRemoteParticles(changes);
  Particles& r = *late->GetRemoteParticles().at(a->GetUid()).system;
  EXPECT_EQ(r.role, ParticleSimulationRole::Replica);
  r.ApplyRemoteFrames();
  // The snapshot already holds the four particles, so the births that follow must be recognised as
  // known; replaying them would give 8.
  EXPECT_EQ(r.pool.count, 4u) << "each particle once";
  EXPECT_EQ(r.seed, a->seed);

  // The full message left the writer's own state alone: the next change message is empty.
  XFile none;
  EXPECT_FALSE(writer.BuildChanges(*server, none));
}

TEST_F(ParticleSyncFlowTest, ClientCapsRemoteSystemsAndPools)
{
  ke::test::LogCapture log;
  Particles big;
  big.maxParticles = Particles::kMaxParticles;
  XFile settings;
  big.XSave(settings);
  XFile m;
  m.WriteU8(0);
  // One system over the limit, each asking for the largest pool, so the system cap and the
  // particle budget are both reached by one message.
  const uint32_t n = uint32_t(Scene::kMaxRemoteParticleSystems) + 1;
  m.WriteU32(n);
  for (uint32_t i = 0; i < n; ++i) {
    Guid(i + 1, 7).Save(m);
    m.WriteU8(3);
    Guid(1, 1).Save(m);
    for (int k = 0; k < 7; ++k) m.WriteRaw4(0.0f);
    m.WriteBytes(settings.data);
  }
  for (int i = 0; i < 3; ++i) m.WriteU32(0);
  client->ApplyRemoteParticles(m);
  const auto& remote = client->GetRemoteParticles();
  EXPECT_EQ(remote.size(), Scene::kMaxRemoteParticleSystems);
  uint64_t sum = 0;
  for (const auto& [id, e] : remote) sum += e.system->maxParticles;
  // A system past the budget still gets a pool of 1, so the total may exceed the budget by at most
  // one particle for each system. The first entry in the message still gets the full size it asked
  // for.
  EXPECT_LE(sum, Scene::kMaxRemoteParticles + Scene::kMaxRemoteParticleSystems) << "past the budget a pool of 1";
  EXPECT_EQ(remote.at(Guid(1, 7)).system->maxParticles, Particles::kMaxParticles);
  EXPECT_EQ(CountLine(log, "Particles sync: more than 1024 remote systems, the rest are ignored"), 1u);
}

// --- Replay ---

void MakeReplica(Particles& p)
{
  p.SetSimulationMode(ParticleSimulationRole::Replica);
  p.maxParticles = 64;
  p.pool.Resize(64);
  p.params->SetLifetime({100, 100});
  p.params->SetSpeed({0, 0});
  p.seed = 42;
  p.seedSet = true;
}

// The births carry frame 90 and the server is at frame 100, meaning steps 0 to 99 are done. A
// particle born in step 90 has then lived through steps 91 to 99, which is 9 steps or 0.15 s, and
// at speed 6 has moved 0.9.
TEST(ParticleReplay, BirthsReplayAsOldAsTheServerMadeThem)
{
  Particles p;
  MakeReplica(p);
  ParticleEmitRequest q;
  q.firstId = 7;
  q.count = 2;
  q.frame = 90;
  q.inheritedVelocity = {6, 0, 0};
  std::vector<ParticleEmitRequest> emits{q};
  p.ReadSyncParticles(100, std::move(emits), {}, nullptr);
  p.ApplyRemoteFrames();
  ASSERT_EQ(p.pool.count, 2u);
  // Ids count up from firstId, so a request for two particles needs to carry only the first one.
  EXPECT_EQ(p.pool.id[0], 7u);
  EXPECT_EQ(p.pool.id[1], 8u);
  EXPECT_NEAR(p.pool.age[0], 9.0f / 60.0f, 1e-5f);
  EXPECT_NEAR(p.pool.position[0].x, 6.0f * 9.0f / 60.0f, 1e-4f);
  EXPECT_EQ(p.frame, 100u);
  EXPECT_NEAR(p.simTime, 100 * double(0.016666668f), 1e-9) << "the single-precision step, widened";
  EXPECT_TRUE(p.remoteStates.empty());
}

TEST(ParticleReplay, StateRecordsByKind)
{
  struct Case
  {
    uint8_t kind;
    float age;
    float x;       // expected position x after the record
    uint8_t state; // expected pool state
    bool removed;
  };
  // The record is 10 frames old: catch-up runs 9 frames at 60/s with velocity 6.
  const Case cases[] = {
      {ParticleStateRecord::kMoving, -1, 1.0f + 6.0f * 9.0f / 60.0f, 0, false},
      {ParticleStateRecord::kStuck, -1, 1.0f, ParticlePool::kStuck, false},
      {ParticleStateRecord::kRested, 3.0f, 1.0f, ParticlePool::kResting, false},
      {ParticleStateRecord::kDied, -1, 0, 0, true},
  };
  for (const Case& c : cases) {
    Particles p;
  MakeReplica(p);
    uint32_t i = 0;
    // The second particle is there for the kDied case, where id 11 has to survive and move into
    // slot 0.
    p.pool.Allocate(2, i);
    for (uint32_t k = 0; k < 2; ++k) {
      p.pool.id[k] = 10 + k;
      p.pool.lifetime[k] = 100;
      p.pool.age[k] = 2;
    }
    ParticleStateRecord r;
    r.id = 10;
    r.frame = 90;
    r.kind = c.kind;
    r.position = {1, 0, 0};
    r.velocity = {6, 0, 0};
    r.age = c.age;
    p.ApplyStateRecord(r, 100);
    if (c.removed) {
      EXPECT_EQ(p.pool.count, 1u);
      EXPECT_EQ(p.pool.id[0], 11u);
      continue;
    }
    EXPECT_NEAR(p.pool.position[0].x, c.x, 1e-4f) << int(c.kind);
    EXPECT_EQ(p.pool.state[0], c.state) << int(c.kind);
    if (c.age >= 0) {
      EXPECT_EQ(p.pool.age[0], c.age);
    } else if (c.kind == ParticleStateRecord::kMoving) {
      EXPECT_NEAR(p.pool.age[0], 2.0f, 1e-4f) << "moved back, then caught up again";
    }
  }

  // A record for an id the replica lacks does nothing.
  Particles p;
  MakeReplica(p);
  ParticleStateRecord r;
  r.id = 99;
  p.ApplyStateRecord(r, 5);
  EXPECT_EQ(p.pool.count, 0u);
}

TEST(ParticleReplay, KeyframesRemoveWhatTheServerLacksAndCatchUpIsBounded)
{
  Particles p;
  MakeReplica(p);
  uint32_t i = 0;
  p.pool.Allocate(3, i);
  for (uint32_t k = 0; k < 3; ++k) {
    p.pool.id[k] = k + 1;
    p.pool.lifetime[k] = 100;
    p.pool.velocity[k] = {60, 0, 0};
  }
  ParticleStateRecord keep;
  keep.id = 2;
  keep.frame = 50;
  keep.age = 4.5f;
  keep.velocity = {60, 0, 0};
  // The keyframe lists only id 2, so ids 1 and 3 are removed. Its frame equals the current one, so
  // nothing is caught up and the age is exactly the recorded 4.5.
  p.ApplyKeyframe({keep}, 50);
  ASSERT_EQ(p.pool.count, 1u);
  EXPECT_EQ(p.pool.id[0], 2u);
  EXPECT_EQ(p.pool.age[0], 4.5f);

  // 500 frames late: moved as if 2 s old.
  keep.frame = 0;
  keep.age = -1;
  keep.position = {0, 0, 0};
  p.pool.age[0] = 10;
  // From frame 0 to 501 there are 500 steps to catch up, about 8.3 s, which at speed 60 would be
  // 500 units. The bound of 2 s gives 120, and the particle's own age stays at 10 because the
  // record has none.
  p.ApplyStateRecord(keep, 501);
  EXPECT_NEAR(p.pool.position[0].x, 120.0f, 1e-2f);
  EXPECT_NEAR(p.pool.age[0], 10.0f, 1e-3f);
}

} // namespace
} // namespace ke::scene::test
