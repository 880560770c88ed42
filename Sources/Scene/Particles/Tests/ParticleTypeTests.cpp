// The registry's records of the particle component and its parts: what a variant of each
// id holds, collects and counts.
#include "Core/KEType.h"
#include "Core/XFile.h"
#include "Scene/Particles/ParticleEmitter.h"
#include "Scene/Particles/ParticleEmitterParams.h"
#include "Scene/Particles/ParticleUpdater.h"
#include "Scene/Particles/Particles.h"
#include "Scene/Tests/SceneTestUtil.h"

#include <memory>
#include <gtest/gtest.h>

namespace ke::scene::test {
namespace {

// The record's functions work on untyped pointers. A value is a pointer to a shared_ptr holder on
// the heap, hence the double dereference to reach the component. What the record does is compared
// with what the component's own methods do.
TEST(ParticleTypes, TheComponentRecordReachesTheParticles)
{
  EnsureSceneTypes();
  const KETypeInfo* info = KETypeGetInfo(Particles::kType);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(KETypeOf<Particles>(), Particles::kType);
  ASSERT_TRUE(info->Create && info->XSave && info->XLoad && info->XSer && info->CollectAssetLinks &&
              info->GetFootprint);
  using Holder = std::shared_ptr<Particles>;
  void* made = nullptr;
  info->Create(&made);
  Particles& p = **static_cast<Holder*>(made);
  p.texture.mId = Guid(11, 12);
  p.AddEmitterOfType(ParticleEmitterBurst::kType);
  EXPECT_EQ(info->GetFootprint(made), p.GetMemoryFootprint());
  // More than the bare size, because what the component owns, such as the emitter just added, is
  // counted too.
  EXPECT_GT(info->GetFootprint(made), sizeof(Particles));
  KEAssetLinkSet links;
  // This slot takes the address of the value pointer, while GetFootprint and XSave take the value
  // pointer itself.
  info->CollectAssetLinks(&made, links);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links.begin()->mId, Guid(11, 12));

  // The binary form is the component's own, read back into a new Particles.
  XFile file;
  // Comparing whole buffers shows that the record adds no header or trailer of its own.
  info->XSave(made, file);
  XFile expected;
  p.XSave(expected);
  EXPECT_EQ(file.data, expected.data);
  void* loaded = nullptr;
  // Reading starts from the first byte.
  file.readPos = 0;
  info->XLoad(&loaded, file);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ((*static_cast<Holder*>(loaded))->texture.mId, Guid(11, 12));
  EXPECT_EQ((*static_cast<Holder*>(loaded))->emitters.size(), 1u);
  info->Destroy(loaded);
  info->Destroy(made);

  // A holder without a component counts 0 and must not be dereferenced; a null value likewise
  // collects no links.
  Holder none;
  EXPECT_EQ(info->GetFootprint(&none), 0u);
  links.clear();
  info->CollectAssetLinks(nullptr, links);
  EXPECT_TRUE(links.empty());
}

// Parts are made by their component, through AddEmitterOfType and AddUpdaterOfType, so their
// records carry destroy, clone and footprint but no creation, saving or link slots.
TEST(ParticleTypes, PartsCountTheirOwnFootprintAndHaveNoFileForm)
{
  EnsureSceneTypes();
  struct Case
  {
    uint16_t type;
    bool emitter;
  };
  const Case cases[] = {
    {ParticleEmitterTime::kType, true},          {ParticleEmitterBurst::kType, true},
    {ParticleEmitterSub::kType, true},           {ParticleEmitterDistance::kType, true},
    {ParticleUpdaterSizeOverLife::kType, false}, {ParticleUpdaterColorOverLife::kType, false},
    {ParticleUpdaterAlphaOverLife::kType, false}, {ParticleUpdaterAcceleration::kType, false},
    {ParticleUpdaterDrag::kType, false},         {ParticleUpdaterSpeedOverLife::kType, false},
    {ParticleUpdaterTurbulence::kType, false},   {ParticleUpdaterAttractor::kType, false},
    {ParticleUpdaterSpinOverLife::kType, false}, {ParticleUpdaterLights::kType, false},
  };
  Particles p;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const KETypeInfo* info = KETypeGetInfo(c.type);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->byRef, 1);
    // The slots are joined with "or", so a single filled one fails the check.
    EXPECT_FALSE(info->Create || info->XSave || info->XLoad || info->XSer || info->CollectAssetLinks);
    ASSERT_TRUE(info->Destroy && info->Clone && info->GetFootprint);
    uint64_t own = 0;
    void* value = nullptr;
    if (c.emitter) {
      // The holder shares ownership of the part with the system p. Destroy later frees the holder,
      // and the part lives on in p's list.
      auto* holder = new std::shared_ptr<ParticleEmitter>(p.AddEmitterOfType(c.type));
      ASSERT_TRUE(*holder);
      // Emitters and updaters have no common base here and name the footprint method differently,
      // hence the two branches.
      own = (*holder)->GetFootprint();
      value = holder;
    } else {
      auto* holder = new std::shared_ptr<ParticleUpdater>(p.AddUpdaterOfType(c.type));
      ASSERT_TRUE(*holder);
      own = (*holder)->GetMemoryFootprint();
      value = holder;
    }
    EXPECT_EQ(info->GetFootprint(value), own);
    void* copy = nullptr;
    // The clone has a holder of its own, so copy and original are destroyed separately.
    info->Clone(&copy, value);
    EXPECT_EQ(info->GetFootprint(copy), own);
    info->Destroy(copy);
    info->Destroy(value);
  }
  // The two base classes and the emit parameters: the same slots; the parameters count their size.
  for (uint16_t type : {ParticleEmitter::kType, ParticleUpdater::kType, ParticleEmitterParams::kType}) {
    const KETypeInfo* info = KETypeGetInfo(type);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->Destroy && info->Clone && info->GetFootprint) << type;
    EXPECT_FALSE(info->Create || info->XSave) << type;
  }
  const KETypeInfo* params = KETypeGetInfo(ParticleEmitterParams::kType);
  // The second pointer, empty, stays null and has to count 0.
  std::shared_ptr<ParticleEmitterParams> held = std::make_shared<ParticleEmitterParams>(), empty;
  EXPECT_EQ(params->GetFootprint(&held), sizeof(ParticleEmitterParams));
  EXPECT_EQ(params->GetFootprint(&empty), 0u);
}

} // namespace
} // namespace ke::scene::test
