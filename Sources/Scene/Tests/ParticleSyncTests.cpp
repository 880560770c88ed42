// The particle stage and the client's apply of the particle sync message, with records
// the test makes: the stage's system counts and collision budget, then system entries
// with and without settings, removals, emit commands of every optional form, sync states,
// a full message, bad settings, truncation at every byte and hostile counts.
#include "SceneTestUtil.h"

#include "Core/Tests/LogCapture.h"
#include "Core/XFile.h"
#include "Core/Log/KELog.h"
#include "Scene/Components.h"
#include "Scene/ParticleStage.h"

#include <cmath>
#include <stdexcept>
#include <gtest/gtest.h>

namespace ke::scene::test {
namespace {

void F(XFile& f, float v) { f.WriteRaw4(v); }

// Writes one entry in the order the client reads it. A null settings pointer leaves flag 1 clear
// and writes no settings bytes at all, which differs from writing an empty string, where a length
// would still follow.
void SystemEntry(XFile& f, const Guid& id, bool active, const std::string* settings, float x)
{
  id.Save(f);
  f.WriteU8(uint8_t((settings ? 1 : 0) | (active ? 2 : 0)));
  Guid(9, 9).Save(f);
  for (float v : {x, 2.0f, 3.0f, 0.0f, 0.0f, 0.0f, 1.0f}) F(f, v);
  if (settings) f.WriteBytes(*settings);
}

// Writes the bytes directly instead of through ParticleEmitCommand::Save, so the test can also
// send a kind that is not known.
void Command(XFile& f, uint8_t kind, uint8_t flags)
{
  f.WriteU8(kind);
  f.WriteU8(flags);
  f.WriteU32(5);
  f.WriteU32(uint32_t(-1));
  // The number of floats follows from the flags, plus 4 for kind 2. Kind 2 with flags 63 has 3 + 3
  // + 2 + 2 + 2 + 8 + 4 = 24 floats, 106 bytes in all; kind 7 with flags 2 has 3 floats and no
  // tail.
  const int floats = (flags & 1 ? 3 : 0) + (flags & 2 ? 3 : 0) + (flags & 4 ? 2 : 0) + (flags & 8 ? 2 : 0) +
                     (flags & 16 ? 2 : 0) + (flags & 32 ? 8 : 0) + (kind == 2 ? 4 : 0);
  for (int i = 0; i < floats; ++i) F(f, 1.0f);
}

std::string Settings(uint8_t simulation)
{
  Particles p;
  p.simulationMode = Particles::SimulationMode(simulation);
  XFile f;
  p.XSave(f);
  return std::string(f.data.begin(), f.data.end());
}

// Two systems (a with server-simulated settings), b removed again, a command list of
// every command form, and one sync state for a with a snapshot and a keyframe.
XFile Message(const Guid& a, const Guid& b, bool full)
{
  const std::string settings = Settings(1);
  XFile f;
  f.WriteU8(full ? 1 : 0);
  f.WriteU32(2);
  SystemEntry(f, a, true, &settings, 1.0f);
  SystemEntry(f, b, false, nullptr, 4.0f);
  f.WriteU32(1);
  b.Save(f);
  f.WriteU32(1);
  a.Save(f);
  f.WriteU32(4);
  Command(f, 0, 0);
  Command(f, 2, 63);
  Command(f, 1, 5);
  Command(f, 7, 2); // an unknown kind reads as 0: no kind-2 tail
  f.WriteU32(1);
  a.Save(f);
  f.WriteU64(77);
  f.WriteU32(3);
  f.WriteU8(3);
  f.WriteBytes(std::string(4, '\0'));
  f.WriteU32(1);
  // 59 bytes and the plain command after them make one 69-byte birth request. The 37 bytes further
  // down are one state record, and the 74 are a keyframe of two.
  for (int i = 0; i < 59; ++i) f.WriteU8(0);
  Command(f, 0, 0);
  f.WriteU32(1);
  for (int i = 0; i < 37; ++i) f.WriteU8(0);
  f.WriteU32(2);
  for (int i = 0; i < 74; ++i) f.WriteU8(0);
  return f;
}

class ParticleSyncTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { EnsureSceneTypes(); }
  ScenePtr scene = MakeScene("ClientScene");
  const Guid a{1, 1}, b{2, 2};
};

TEST_F(ParticleSyncTest, AppliesEntriesRemovalsCommandsAndStates)
{
  XFile m = Message(a, b, false);
  scene->ApplyRemoteParticles(m);
  // Also proves that each command form was read at its right length: taking a tail for the unknown
  // kind would shift every later section.
  EXPECT_EQ(m.Remaining(), 0u) << "every section read to its end";
  // A reference to the scene's own map, so the checks after the later messages see its new
  // contents. The entry taken from it is valid only until the full message empties the map.
  const auto& remote = scene->GetRemoteParticles();
  ASSERT_EQ(remote.size(), 1u);
  const auto& entry = remote.at(a);
  ASSERT_TRUE(entry.system);
  EXPECT_TRUE(entry.active);
  EXPECT_EQ(entry.position[0], 1.0f);
  EXPECT_EQ(entry.objectId, Guid(9, 9));
  EXPECT_EQ(entry.system->role, ParticleSimulationRole::Replica) << "server-simulated replica";
  EXPECT_EQ(entry.system->remoteSnapshot, std::string(4, '\0'));
  std::vector<std::shared_ptr<Component>> drawn;
  scene->CollectActiveParticles(drawn);
  EXPECT_EQ(drawn.size(), 1u);

  // A message that ends after its command lists is complete.
  XFile shortOne;
  // A change message with zero entries, removals and command lists, and no count for sync states.
  // It must neither throw nor disturb a.
  shortOne.WriteU8(0);
  for (int i = 0; i < 3; ++i) shortOne.WriteU32(0);
  scene->ApplyRemoteParticles(shortOne);
  EXPECT_EQ(remote.size(), 1u);

  XFile full;
  full.WriteU8(1);
  for (int i = 0; i < 4; ++i) full.WriteU32(0);
  scene->ApplyRemoteParticles(full);
  EXPECT_TRUE(remote.empty()) << "a full message starts over";
}

// Two bytes are too few for a settings record. As the settings are length-prefixed, the reader
// still knows where the next entry begins, so b is applied while a is dropped and logged.
TEST_F(ParticleSyncTest, BadSettingsDropTheEntryAndTheRestApplies)
{
  ke::test::LogCapture log;
  const std::string bad = "\x01\x02";
  XFile f;
  f.WriteU8(0);
  f.WriteU32(2);
  SystemEntry(f, a, true, &bad, 1.0f);
  SystemEntry(f, b, true, nullptr, 4.0f);
  for (int i = 0; i < 3; ++i) f.WriteU32(0);
  scene->ApplyRemoteParticles(f);
  EXPECT_EQ(scene->GetRemoteParticles().count(a), 0u);
  EXPECT_EQ(scene->GetRemoteParticles().count(b), 1u);
  const auto texts = log.Texts();
  // Compares only the start of the line, so the reason after the last colon may change without
  // breaking the test.
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
    return t.rfind("Particles sync: bad settings for " + a.ToString() + ": ", 0) == 0;
  }));
}

TEST_F(ParticleSyncTest, TruncatedAndHostileMessagesThrowAndKeepWhatWasApplied)
{
  const XFile whole = Message(a, b, false);
  for (size_t cut = 0; cut < whole.data.size(); ++cut) {
    // A new scene for each cut, because sections read before the throw stay applied and would leak
    // into the next round.
    ScenePtr s = MakeScene("ClientScene");
    XFile part;
    part.data.assign(whole.data.begin(), whole.data.begin() + std::ptrdiff_t(cut));
    try {
      s->ApplyRemoteParticles(part);
      // Only a cut right before the sync states is a complete message.
      EXPECT_EQ(s->GetRemoteParticles().size(), 1u) << cut;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "XFile: File data load failed.") << cut;
    }
  }

  // A first entry applied, then a count no message could hold.
  XFile hostile;
  hostile.WriteU8(0);
  hostile.WriteU32(1);
  SystemEntry(hostile, a, true, nullptr, 1.0f);
  // Takes the place of the removal count. The read runs out of data and throws, but the entry
  // before it has already been applied and stays.
  hostile.WriteU32(0xFFFFFFFF);
  EXPECT_THROW(scene->ApplyRemoteParticles(hostile), std::runtime_error);
  EXPECT_EQ(scene->GetRemoteParticles().count(a), 1u);
}

// One active local system, one inactive one and the remote a are present, b being removed by its
// own message. The published count must be 2, and the 4 alive are those of the active local
// system.
TEST_F(ParticleSyncTest, StageCountsActiveLocalAndRemoteSystems)
{
  auto on = scene->CreateObject(nullptr, "on");
  auto off = scene->CreateObject(nullptr, "off");
  off->SetActive(false);
  for (auto& o : {on, off}) {
    auto p = std::static_pointer_cast<Particles>(o->AddParticles());
    p->maxParticles = 4;
    p->pool.Resize(4);
    uint32_t first = 0;
    p->pool.Allocate(4, first);
    // Without a lifetime well above the 0.016 s step, the particles could expire in the update and
    // not be counted as alive.
    for (uint32_t i = 0; i < 4; ++i) p->pool.lifetime[i] = 10;
    scene->AttachComponent(p.get());
    scene->RegisterComponentUid(p);
  }
  XFile m = Message(a, b, false);
  scene->ApplyRemoteParticles(m);
  // The settings record does not carry the simulation setting yet.
  scene->GetRemoteParticles().at(a).system->simulationMode = Particles::SimulationMode::Server;
  KELog::SetValue("Dev/Particles/CollisionBudgetMs", std::nanf(""));
  scene->UpdateParticles(0.016f);
  EXPECT_EQ(KELog::GetValue("Particles/Client Systems", -1), 2.0f) << "the active local and the remote one";
  EXPECT_EQ(KELog::GetValue("Particles/Client Alive", -1), 4.0f);
  EXPECT_EQ(KELog::GetValue("Particles/Client Collision Rays", -1), 0.0f);
  EXPECT_EQ(scene->GetRemoteParticles().at(a).system->role, ParticleSimulationRole::Replica);
  // KELog values outlive the test, so the NaN budget set above has to be replaced before other
  // tests read it.
  KELog::SetValue("Dev/Particles/CollisionBudgetMs", 2.0f);
}

// A budget of zero or less means no limit. Otherwise casting stops as soon as the time used
// reaches the budget, so 0.002 used of 0.002 is refused, and each refusal adds one to mDeferred.
TEST(ParticleCollisionBudgetTest, BudgetAndCaster)
{
  const struct
  {
    double budget, used;
    bool can;
  } cases[] = {{0, 5, true}, {-1, 5, true}, {0.002, 0.001, true}, {0.002, 0.002, false}, {0.002, 0.01, false}};
  for (const auto& c : cases) {
    ParticleCollisionBudget b(nullptr, c.budget);
    // Set directly so that the limit is tested without measuring real time.
    b.mUsedS = c.used;
    EXPECT_EQ(b.CanCast(), c.can) << c.budget << " " << c.used;
    EXPECT_EQ(b.mDeferred, c.can ? 0u : 1u);
  }
  ParticleHit hit;
  ParticleCollisionBudget none(nullptr, 0);
  // With no caster nothing is hit and no cast is counted. With a caster, as below, the cast counts
  // in both the budget and the caster even though it finds nothing.
  EXPECT_FALSE(none.Cast({0, 0, 0}, {0, -1, 0}, hit, true));
  EXPECT_EQ(none.mCasts, 0u);
  ParticleVoxelCaster caster(nullptr);
  ParticleCollisionBudget withCaster(&caster, 0);
  EXPECT_FALSE(withCaster.Cast({0, 0, 0}, {0, -1, 0}, hit, true)) << "no voxel query yet";
  EXPECT_EQ(withCaster.mCasts, 1u);
  EXPECT_EQ(caster.mRays, 1u);
}

} // namespace
} // namespace ke::scene::test
