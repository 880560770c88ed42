// The scene's particle stage with the particle system itself: the roles it gives, which
// systems get the collision service on the server and on a client, the rotating first
// system, and the state records of server-simulated systems, against a scripted caster.
#include "SceneTestUtil.h"

#include "Core/Log/KELog.h"
#include "Core/XFile.h"
#include "Particles/Tests/ParticleSystemTestUtil.h"
#include "Scene/Components.h"
#include "Scene/Object.h"
#include "Scene/Transform.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace ke::scene::test {
namespace {

using CM = Particles::CollisionMode;
using SM = Particles::SimulationMode;

// Each test makes its own scene, hands it this fixture's caster, adds systems through AddSystem
// and runs UpdateParticles. Results are then read from the systems, from the rays the caster kept
// and from the KELog values the stage publishes.
class ParticleStageTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { EnsureSceneTypes(); }

  // A system on an object at (x, 0, 0) with one particle falling at (x, y, 0).
  std::shared_ptr<Particles> AddSystem(Scene& scene, float x, SM mode, CM collision, float y = 5, float speed = 1)
  {
    auto o = scene.CreateObject(nullptr, "o");
    o->GetTransform()->SetWorldPosition({x, 0, 0});
    auto p = std::static_pointer_cast<Particles>(o->AddParticles());
    scene.AttachComponent(p.get());
    scene.RegisterComponentUid(p);
    p->simulationMode = mode;
    p->collisionMode = collision;
    // A positive speed falls, since it is negated here. The last argument is the particle id that
    // state records later report: this particle is id 1, and a test that adds another to the same
    // system gives it id 2.
    Put(*p, {x, y, 0}, {0, -speed, 0}, 1);
    return p;
  }
  // The systems that cast this stage, by the x of their rays, in casting order.
  std::vector<float> CastingOrder()
  {
    // Rays go by origin x because each AddSystem particle falls straight down at its own system's
    // x. This only tells systems apart while a test gives them different x values and one casting
    // particle each.
    std::vector<float> xs;
    for (const auto& r : caster->rays) xs.push_back(r.origin.x);
    // Clearing the rays makes the next call report only what was cast after this one, which the
    // frame-by-frame comparison relies on.
    caster->rays.clear();
    return xs;
  }

  std::shared_ptr<FakeCaster> caster = std::make_shared<FakeCaster>();
};

// Five systems cover the ways to get or miss collisions on a server. Bounce alone at x = 0 casts
// nothing; a hit listener at 10, a death listener at 20 and server simulation at 30 each bring one
// ray; CollisionMode::None at 40 brings none, although the server simulates it.
TEST_F(ParticleStageTest, ServerRolesAndWhoCollides)
{
  ScenePtr server = MakeScene("ServerScene");
  server->SetParticleCaster(caster);
  auto plain = AddSystem(*server, 0, SM::Client, CM::Bounce);
  auto hearing = AddSystem(*server, 10, SM::Client, CM::Bounce);
  hearing->hitListenersOn = true;
  auto dying = AddSystem(*server, 20, SM::Client, CM::Die);
  dying->deathListenersOn = true;
  auto authority = AddSystem(*server, 30, SM::Server, CM::Bounce);
  auto still = AddSystem(*server, 40, SM::Server, CM::None);
  // Exactly one fixed step, so the authority system's frame is 1 and each casting particle casts a
  // single ray.
  server->UpdateParticles(Particles::kFixedStep);

  EXPECT_EQ(plain->role, ParticleSimulationRole::Local);
  EXPECT_EQ(hearing->role, ParticleSimulationRole::Local);
  EXPECT_EQ(authority->role, ParticleSimulationRole::Authority);
  EXPECT_EQ(authority->frame, 1u);
  std::vector<float> order = CastingOrder();
  // Sorted because this test asks who casts, not in what order; the order moves from frame to
  // frame and has its own test below.
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<float>{10, 20, 30})) << "a server listener turns collisions on";
  EXPECT_EQ(KELog::GetValue("Particles/Server Collision Rays", -1), 3.0f);
  EXPECT_EQ(KELog::GetValue("Particles/Server Systems", -1), 5.0f);
  EXPECT_EQ(KELog::GetValue("Particles/Server Alive", -1), 5.0f);
}

TEST_F(ParticleStageTest, ClientCollidesItsCollidingSystems)
{
  ScenePtr client = MakeScene("ClientScene");
  client->SetParticleCaster(caster);
  auto bouncing = AddSystem(*client, 0, SM::Server, CM::Bounce);
  auto plain = AddSystem(*client, 10, SM::Client, CM::None);
  // The particle at x = 10 falls at 1 unit per second from y = 5, so after 0.02 s it must be below
  // 5 even though it casts no ray.
  client->UpdateParticles(0.02f);
  EXPECT_EQ(bouncing->role, ParticleSimulationRole::Local) << "a client's own system is simulated where it lives";
  EXPECT_EQ(CastingOrder(), std::vector<float>{0});
  EXPECT_LT(plain->pool.position[0].y, 5.0f) << "moved without the service";
}

TEST_F(ParticleStageTest, FirstSystemRotatesFromFrameToFrame)
{
  ScenePtr client = MakeScene("ClientScene");
  client->SetParticleCaster(caster);
  for (float x : {0.0f, 10.0f, 20.0f}) AddSystem(*client, x, SM::Client, CM::Bounce);
  std::vector<std::vector<float>> frames;
  // Four frames for three systems take the rotation once round and back to its start: if the first
  // frame casts 0, 10, 20, the next are 10, 20, 0 and 20, 0, 10, then 0, 10, 20 again.
  for (int i = 0; i < 4; ++i) {
    client->UpdateParticles(0.02f);
    frames.push_back(CastingOrder());
    // This must stop the test, because rotating from begin() + 1 below is invalid on an empty
    // list.
    ASSERT_EQ(frames.back().size(), 3u);
  }
  // Each frame is compared with the one before it, so the test does not depend on which system
  // happens to go first.
  for (size_t f = 1; f < frames.size(); ++f) {
    std::vector<float> rotated = frames[f - 1];
    std::rotate(rotated.begin(), rotated.begin() + 1, rotated.end());
    EXPECT_EQ(frames[f], rotated) << "frame " << f;
  }
}

TEST_F(ParticleStageTest, AuthoritySystemsRecordStateChanges)
{
  ScenePtr server = MakeScene("ServerScene");
  // The ground is the plane y = 0 facing up. At 5 units per second a particle covers about 0.083
  // in a 1/60 s step, more than its height of 0.05, so it reaches the ground in the single step
  // run here.
  caster->planes.push_back({{0, 0, 0}, {0, 1, 0}});
  server->SetParticleCaster(caster);
  auto bounce = AddSystem(*server, 0, SM::Server, CM::Bounce, 0.05f, 5);
  const uint32_t weak = Put(*bounce, {1, 0.05f, 0}, {0, -0.3f, 0}, 2);
  // One more weak bounce in this step brings the particle to rest, so its record is kRested while
  // the fast particle of the same system gets kMoving.
  bounce->pool.state[weak] = 8; // two weak bounces already
  auto stick = AddSystem(*server, 10, SM::Server, CM::Stick, 0.05f, 5);
  auto die = AddSystem(*server, 20, SM::Server, CM::Die, 0.05f, 5);
  auto local = AddSystem(*server, 30, SM::Client, CM::Die, 0.05f, 5);
  // Without this listener a client-mode system on the server would get no collisions, as the first
  // test shows, and no death would be pending at the end.
  local->deathListenersOn = true;
  server->UpdateParticles(Particles::kFixedStep);

  // Reduces the records to id and kind but keeps their order, so the comparisons also check the
  // order of recording.
  auto kinds = [](const Particles& p) {
    std::vector<std::pair<uint32_t, uint8_t>> out;
    for (const auto& r : p.stateChanges) out.push_back({r.id, r.kind});
    return out;
  };
  using K = ParticleStateRecord;
  EXPECT_EQ(kinds(*bounce), (std::vector<std::pair<uint32_t, uint8_t>>{{1, K::kMoving}, {2, K::kRested}}));
  EXPECT_EQ(kinds(*stick), (std::vector<std::pair<uint32_t, uint8_t>>{{1, K::kStuck}}));
  EXPECT_EQ(kinds(*die), (std::vector<std::pair<uint32_t, uint8_t>>{{1, K::kDied}}));
  EXPECT_EQ(die->pool.count, 0u);
  for (const auto& r : bounce->stateChanges) EXPECT_EQ(r.frame, 0u) << "recorded in the step of frame 0";
  EXPECT_TRUE(local->stateChanges.empty()) << "a Local system records nothing for the sync";
  ASSERT_EQ(local->pendingDeaths.size(), 1u) << "but its server listener hears the hit";
  EXPECT_EQ(local->pendingDeaths[0].reason, ParticleDeath::kHit);
}

// A client drops every system's queued emits, simulated or not, remote ones included; the
// server keeps what its sync message still has to send.
TEST_F(ParticleStageTest, ClientDropsQueuedEmitsServerKeepsThem)
{
  ParticleEmitCommand command;
  command.count = 3;
  for (const char* kind : {"ClientScene", "ServerScene"}) {
    SCOPED_TRACE(kind);
    ScenePtr scene = MakeScene(kind);
    scene->SetParticleCaster(caster);
    auto shown = AddSystem(*scene, 0, SM::Client, CM::None);
    auto hidden = AddSystem(*scene, 10, SM::Client, CM::None);
    // An inactive system is not simulated, so its queue is not used up by emitting. Whatever
    // empties queuedEmits on the client must therefore be the drop itself.
    hidden->GetObject()->mActive = false;
    // A remote system that is not active: a system entry with settings, then one emit.
    XFile message;
    // Written by hand in wire order: message kind 0 for changes, one entry with flags 1 (settings,
    // not active), object id, position and rotation, the settings, no removals, then one list with
    // one command. The message may end there, since the sync states are optional.
    message.WriteU8(0);
    message.WriteU32(1);
    const Guid id(5, 5);
    id.Save(message);
    message.WriteU8(1);
    Guid(9, 9).Save(message);
    for (float v : {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f}) message.WriteRaw4(v);
    XFile settings;
    Particles().XSave(settings);
    message.WriteBytes(std::string(settings.data.begin(), settings.data.end()));
    message.WriteU32(0);
    message.WriteU32(1);
    id.Save(message);
    message.WriteU32(1);
    command.Save(message);
    const bool client = std::string(kind) == "ClientScene";
    if (client) scene->ApplyRemoteParticles(message);
    shown->QueueEmit(command);
    hidden->QueueEmit(command);
    scene->UpdateParticles(0.02f);
    // On the server both lists of the hidden system keep their one command; on the client both are
    // emptied in the same update.
    const size_t kept = client ? 0 : 1;
    EXPECT_EQ(shown->syncEmits.size(), kept);
    EXPECT_EQ(hidden->syncEmits.size(), kept);
    EXPECT_EQ(hidden->queuedEmits.size(), kept);
    if (client) {
      ASSERT_EQ(scene->GetRemoteParticles().count(id), 1u);
      const Particles& remote = *scene->GetRemoteParticles().at(id).system;
      EXPECT_TRUE(remote.queuedEmits.empty());
      EXPECT_TRUE(remote.syncEmits.empty());
    }
    scene->ForceDestroyAllObjects();
  }
}

} // namespace
} // namespace ke::scene::test
