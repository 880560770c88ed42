// The particle system's binary record and tree form: the current record's bytes, older
// records read by the fields they carry, the loaders' limits and errors, and the tree's
// defaults and skipped items.
#include "Core/Tests/LogCapture.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Scene/Particles/Particles.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <gtest/gtest.h>

namespace ke::scene::test {
namespace {

void F(XFile& f, float v) { f.WriteRaw4(v); }

// A record of an older version, written field by field as that version had them.
// `emitterTypes` are written with each type's own default record.
XFile OldRecord(uint16_t version, uint32_t maxParticles, uint8_t bounceByte, uint8_t collisionMode,
                const std::vector<uint16_t>& emitterTypes = {}, bool withUpdater = false)
{
  XFile f;
  f.SaveTypeVer(Particles::kType, version);
  f.SaveTypeVer(700, 1);
  Guid(5, 6).Save(f);
  f.WriteU8(1);
  if (version >= 2) ParticleEmitterParams().XSave(f);
  if (version >= 3) f.WriteU32(maxParticles);
  if (version >= 5) {
    f.WriteU8(2); // Cube
    AssetLink link;
    link.mType = 901;
    link.Save(f);
  }
  if (version >= 6) {
    f.WriteU8(bounceByte);
    F(f, 0.25f);
    F(f, 2.0f); // clamped to 1
  }
  if (version >= 7) {
    f.WriteU8(1);
    F(f, 3.0f);
    f.WriteU8(0);
    f.WriteU32(4);
  }
  if (version >= 8) f.WriteU8(9); // no such blend mode
  if (version >= 9) {
    f.WriteU16(0);
    f.WriteU16(100);
    f.WriteU16(5000);
    f.WriteU8(1);
    F(f, -1.0f);
    F(f, 12.0f);
  }
  if (version >= 10) F(f, 500.0f);
  if (version >= 11) {
    f.WriteU8(collisionMode);
    F(f, 0.75f);
  }
  if (version >= 12) f.WriteU8(1);
  f.WriteU32(uint32_t(emitterTypes.size()));
  for (uint16_t t : emitterTypes) {
    f.WriteU16(t);
    ParticleEmitter::Create(t)->XSave(f);
  }
  if (version >= 4) {
    f.WriteU32(withUpdater ? 1 : 0);
    if (withUpdater) {
      f.WriteU16(ParticleUpdaterDrag::kType);
      ParticleUpdaterDrag().XSave(f);
    }
  }
  return f;
}

std::string Saved(const Particles& p)
{
  XFile f;
  p.XSave(f);
  return f.data;
}

TEST(ParticlePersist, CurrentRecordRoundTripsAndIsDeterministic)
{
  Particles p;
  p.maxParticles = 77;
  p.renderMode = ParticleRenderMode::Stretched;
  p.blendMode = ParticleBlendMode::Screen;
  p.collisionMode = Particles::CollisionMode::Stick;
  p.simulationMode = Particles::SimulationMode::Server;
  p.stretchTail = 0.9f;
  p.restartCounter = 3;
  p.AddEmitterOfType(ParticleEmitterBurst::kType);
  p.AddEmitterOfType(ParticleEmitterDistance::kType);
  p.AddUpdaterOfType(ParticleUpdaterDrag::kType);
  p.pool.Resize(10); // runtime state is not part of the record
  p.frame = 99;

  const std::string bytes = Saved(p);
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\xD1\x02\x0D\x00", 4));
  EXPECT_EQ(Saved(p), bytes);

  Particles q;
  XFile f(bytes.data(), bytes.size());
  q.XLoad(f);
  EXPECT_EQ(f.Remaining(), 0u);
  EXPECT_EQ(Saved(q), bytes);
  EXPECT_EQ(q.maxParticles, 77u);
  EXPECT_EQ(q.renderMode, ParticleRenderMode::Stretched);
  EXPECT_EQ(q.collisionMode, Particles::CollisionMode::Stick);
  EXPECT_EQ(q.simulationMode, Particles::SimulationMode::Server);
  ASSERT_EQ(q.emitters.size(), 2u);
  EXPECT_EQ(q.emitters[1]->GetType(), ParticleEmitterDistance::kType);
  ASSERT_EQ(q.updaters.size(), 1u);
}

TEST(ParticlePersist, OlderRecordsReadTheFieldsTheyCarry)
{
  struct Case
  {
    uint16_t version;
    uint8_t bounceByte, collisionByte;
    Particles::CollisionMode collision;
  };
  const Case cases[] = {
      {6, 1, 0, Particles::CollisionMode::Bounce}, // the old flag gives Bounce
      {10, 1, 0, Particles::CollisionMode::Bounce},
      {10, 0, 0, Particles::CollisionMode::None},
      {11, 1, 2, Particles::CollisionMode::Stick}, // row 22 wins
      {11, 1, 0, Particles::CollisionMode::None},
      {12, 0, 7, Particles::CollisionMode::None}, // unknown mode
  };
  for (const Case& c : cases) {
    XFile f = OldRecord(c.version, 300000, c.bounceByte, c.collisionByte);
    Particles p;
    p.XLoad(f);
    EXPECT_EQ(f.Remaining(), 0u) << c.version;
    EXPECT_EQ(p.collisionMode, c.collision) << c.version;
    EXPECT_EQ(p.maxParticles, Particles::kMaxParticles) << c.version;
    EXPECT_EQ(p.renderMode, ParticleRenderMode::Cube);
    EXPECT_EQ(p.bounceLoss.b, 1.0f);
    EXPECT_EQ(p.simulationMode == Particles::SimulationMode::Server, c.version >= 12) << c.version;
    if (c.version >= 9) {
      EXPECT_EQ(p.blendMode, ParticleBlendMode::Alpha);
      EXPECT_EQ(p.flipbookColumns, 1);
      EXPECT_EQ(p.flipbookRows, 64);
      EXPECT_EQ(p.flipbookFrames, 4096);
      EXPECT_EQ(p.flipbookCycles, 0.0f);
    }
    if (c.version >= 10) {
      EXPECT_EQ(p.softDistance, 100.0f);
    }
  }

  // A version 3 record: no look fields, and the updaters the system had are gone.
  Particles p;
  p.renderMode = ParticleRenderMode::Billboard;
  p.AddUpdaterOfType(ParticleUpdaterDrag::kType);
  XFile v3 = OldRecord(3, 0, 0, 0, {ParticleEmitterTime::kType});
  p.XLoad(v3);
  EXPECT_EQ(v3.Remaining(), 0u);
  EXPECT_EQ(p.maxParticles, 1u);
  EXPECT_EQ(p.renderMode, ParticleRenderMode::Billboard);
  EXPECT_TRUE(p.updaters.empty());
  ASSERT_EQ(p.emitters.size(), 1u);

  XFile v4 = OldRecord(4, 1000, 0, 0, {}, true);
  p.XLoad(v4);
  EXPECT_EQ(p.updaters.size(), 1u);
  EXPECT_TRUE(p.emitters.empty());
}

TEST(ParticlePersist, BadRecordsThrowTheirTexts)
{
  Particles base;
  base.AddEmitterOfType(ParticleEmitterTime::kType);
  const std::string good = Saved(base);
  auto withEmitterCount = [&](uint32_t n) {
    Particles p;
    std::string bytes = Saved(p);
    // An empty system ends with the two u32 counts.
    std::memcpy(bytes.data() + bytes.size() - 8, &n, 4);
    return bytes;
  };
  auto withTag = [&](bool emitter) {
    Particles p;
    if (emitter) p.AddEmitterOfType(ParticleEmitterTime::kType);
    else p.AddUpdaterOfType(ParticleUpdaterDrag::kType);
    std::string bytes = Saved(p);
    const uint16_t tag = emitter ? ParticleEmitterTime::kType : ParticleUpdaterDrag::kType;
    const size_t at = bytes.find(std::string(reinterpret_cast<const char*>(&tag), 2) +
                                 std::string(reinterpret_cast<const char*>(&tag), 2));
    EXPECT_NE(at, std::string::npos);
    bytes[at] = '\x01'; // tag 0x..01: no such kind
    return bytes;
  };
  std::string newer = Saved(Particles());
  newer[2] = 14;
  std::string otherType = Saved(Particles());
  otherType[0] = 0;

  struct Case
  {
    const char* what;
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"257 emitters", withEmitterCount(257), "Particles: too many emitters"},
      {"unknown emitter", withTag(true), "Particles: unknown emitter type"},
      {"unknown updater", withTag(false), "Particles: unknown updater type"},
      {"too new", newer, "XFile: LoadTypeVer: Serializable version mismatch."},
      {"other type", otherType, "XFile: LoadTypeVer: Serializable type mismatch."},
      {"cut short", good.substr(0, good.size() - 3), "XFile: File data load failed."},
  };
  for (const Case& c : cases) {
    Particles p;
    p.AddEmitterOfType(ParticleEmitterBurst::kType);
    XFile f(c.bytes.data(), c.bytes.size());
    try {
      p.XLoad(f);
      ADD_FAILURE() << c.what;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error) << c.what;
    }
    if (std::string(c.what) == "257 emitters") {
      ASSERT_EQ(p.emitters.size(), 1u) << "the list is untouched";
      EXPECT_EQ(p.emitters[0]->GetType(), ParticleEmitterBurst::kType);
    }
  }
}

TEST(ParticlePersist, SettingsResendKeepsMatchingEmittersRunning)
{
  Particles server;
  server.AddEmitterOfType(ParticleEmitterTime::kType);
  server.AddEmitterOfType(ParticleEmitterDistance::kType);
  Particles client;
  std::string bytes = Saved(server);
  XFile first(bytes.data(), bytes.size());
  client.XLoad(first);
  auto time = std::static_pointer_cast<ParticleEmitterTime>(client.emitters[0]);
  auto distance = std::static_pointer_cast<ParticleEmitterDistance>(client.emitters[1]);
  time->timeToNextEmit = 0.4f;
  distance->distanceCarry = 0.3f;

  // The same kinds in the same order: the emitters are loaded in place.
  static_cast<ParticleEmitterTime&>(*server.emitters[0]).count = {3, 3};
  bytes = Saved(server);
  XFile resend(bytes.data(), bytes.size());
  client.XLoad(resend);
  EXPECT_EQ(client.emitters[0], time);
  EXPECT_EQ(time->count.a, 3);
  EXPECT_EQ(time->timeToNextEmit, 0.4f);
  EXPECT_EQ(distance->distanceCarry, 0.3f);

  // Another list: new emitters from the first kind that differs.
  server.emitters[1] = ParticleEmitter::Create(ParticleEmitterBurst::kType);
  bytes = Saved(server);
  XFile other(bytes.data(), bytes.size());
  client.XLoad(other);
  EXPECT_EQ(client.emitters[0], time);
  EXPECT_EQ(client.emitters[1]->GetType(), ParticleEmitterBurst::kType);
}

XNode& Written(XNode& doc, Particles& p)
{
  p.XSer(doc);
  return doc;
}

std::vector<std::string> ChildNames(const XNode& n)
{
  std::vector<std::string> names;
  for (const auto& c : n.children) names.emplace_back(c->name);
  return names;
}

void MakeReading(XNode& n)
{
  n.loading = true;
  for (auto& c : n.children) MakeReading(*c);
}

TEST(ParticlePersist, TreeWritesOnlyWhatDiffersAndReadsItBack)
{
  Particles defaults;
  XNode plain;
  Written(plain, defaults);
  EXPECT_EQ(ChildNames(plain),
            (std::vector<std::string>{"active", "bounceLoss", "Params", "Emitters", "Updaters"}));

  Particles p;
  p.maxParticles = 500;
  p.renderMode = ParticleRenderMode::Billboard;
  p.collisionMode = Particles::CollisionMode::Bounce;
  p.simulationMode = Particles::SimulationMode::Server;
  p.stretchTravelLimit = true;
  p.AddEmitterOfType(ParticleEmitterBurst::kType);
  p.AddUpdaterOfType(ParticleUpdaterLights::kType);
  XNode doc;
  Written(doc, p);
  const auto names = ChildNames(doc);
  for (const char* n : {"maxParticles", "renderMode", "stretchTravelLimit", "bounce", "simulationMode"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  // Bounce is carried by "bounce" alone.
  EXPECT_EQ(std::find(names.begin(), names.end(), "collisionMode"), names.end());
  EXPECT_EQ(doc.FindChild("Emitters")->children[0]->GetTypeAttribute(), "ParticleEmitterBurst");

  MakeReading(doc);
  Particles q;
  q.XSer(doc);
  EXPECT_EQ(q.maxParticles, 500u);
  EXPECT_EQ(q.renderMode, ParticleRenderMode::Billboard);
  EXPECT_EQ(q.collisionMode, Particles::CollisionMode::Bounce);
  EXPECT_EQ(q.simulationMode, Particles::SimulationMode::Server);
  EXPECT_TRUE(q.stretchTravelLimit);
  ASSERT_EQ(q.emitters.size(), 1u);
  EXPECT_EQ(q.emitters[0]->GetType(), ParticleEmitterBurst::kType);
  ASSERT_EQ(q.updaters.size(), 1u);
  EXPECT_EQ(q.updaters[0]->GetType(), ParticleUpdaterLights::kType);
  EXPECT_EQ(Saved(q).substr(25), Saved(p).substr(25)) << "the same settings after the base";

  // Missing children read as their defaults: a read system is reset.
  XNode empty;
  empty.loading = true;
  q.XSer(empty);
  EXPECT_EQ(q.maxParticles, 1000u);
  EXPECT_EQ(q.collisionMode, Particles::CollisionMode::None);
  EXPECT_TRUE(q.emitters.empty());
}

TEST(ParticlePersist, TreeSkipsUnknownAndExcessItems)
{
  ke::test::LogCapture log;
  XNode doc;
  doc.loading = true;
  XNode::SetString(doc.AddChild("collisionMode").value, "Sideways");
  XNode::SetBool(doc.AddChild("bounce").value, true);
  XNode::SetInt(doc.AddChild("maxParticles").value, 300000);
  XNode& list = doc.AddChild("Emitters");
  list.AddArrayItem().SetAttribute("type", "Time");
  list.AddArrayItem().SetAttribute("type", "Fountain");
  for (int i = 0; i < 256; ++i) list.AddArrayItem().SetAttribute("type", "ParticleEmitterBurst");
  MakeReading(doc);
  Particles p;
  p.XSer(doc);
  EXPECT_EQ(p.collisionMode, Particles::CollisionMode::Bounce) << "unknown text with bounce reads as Bounce";
  EXPECT_EQ(p.maxParticles, Particles::kMaxParticles);
  ASSERT_EQ(p.emitters.size(), 256u);
  EXPECT_EQ(p.emitters[0]->GetType(), ParticleEmitterTime::kType);
  EXPECT_EQ(p.emitters[1]->GetType(), ParticleEmitterBurst::kType);
  const auto texts = log.Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Particles: skipped emitter of unknown type 'Fountain'"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Particles: skipped emitter of unknown type 'ParticleEmitterBurst'"),
            1);
}

} // namespace
} // namespace ke::scene::test
