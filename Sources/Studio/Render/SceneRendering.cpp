/*
 * Builds the studio's objects from the command line and runs them for one view at a time through
 * two lists of raw pointers. Ownership sits apart from those lists, in the fixed slots and in
 * mOwnedObjects, so wherever objects are destroyed the lists are emptied first. Init appends in
 * the order it creates, and that order, not the slot number, is the order in which RunPass draws.
 * Deinit undoes Init, and the typed getters look into the slots and give null where Init left one
 * empty.
 */
#include "SceneRendering.h"

#include "BillboardObjects.h"
#include "PostprocessEffect.h"

#include "Core/Log/Log.h"
#include "Core/Text/CommandLine.h"
#include "Render/PreRender/PreRender.h"

namespace ke::studio {

SceneRendering::SceneRendering()
  : mViewCamera(Vec3f{0.0f, 0.0f, 0.0f}, Vec3f{5.0f, 2.0f, 15.0f}, Frustum(0.1f, 10000.0f, 75.0f, 1.0f))
{
}

// Tears down in the reverse sense of Deinit: the owned objects go first, then the slots from the
// highest to the lowest. After a Deinit there is nothing left here to destroy.
SceneRendering::~SceneRendering()
{
  mEffectsAndAuxiliaryObjects.clear();
  mObjectsOverUI.clear();
  mOwnedObjects.clear();
  for (size_t i = kSlotCount; i-- > 0;) mSlots[i].reset();
}

// The raw pointer is taken before the move, which empties `object`. A slot must be empty when it
// is filled, since replacing its object would leave the old pointer in the effects list.
void SceneRendering::Place(uint32_t slot, std::unique_ptr<SceneRenderObject> object)
{
  mEffectsAndAuxiliaryObjects.push_back(object.get());
  mSlots[slot] = std::move(object);
}

void SceneRendering::Init(VR* vrDevice, const CommandLine* options)
{
  SetEffectOptions(options);
  // Null options answer false for each name, so the "disable-" objects are then created while the
  // "show-" and "enable-" ones stay off.
  auto has = [options](const char* name) { return options && options->HasOption(name); };
  // The debug object (slot 15) and the VR pointers belong to later parts of studio
  // rendering; their slots stay empty until then.
  auto debugSpheres = [this](SphereSpriteObject::Kind kind, const char* objectName, float y) {
    auto object = std::make_unique<SphereSpriteObject>(kind, objectName);
    // Ten red spheres in a row along x, from x = 0 with alpha 0.1 to x = 90 with alpha 1.0.
    for (int i = 0; i < 10; ++i) {
      const float position[3] = {10.0f * float(i), y, 0.0f};
      const float colour[4] = {1.0f, 0.0f, 0.0f, float(i + 1) / 10.0f};
      object->AddSphere(position, 5.0f, colour, 1, 2147483647);
    }
    AddOwnedObject(std::move(object));
  };
  if (has("show-billboard-sphere-object"))
    debugSpheres(SphereSpriteObject::Kind::Billboard, "BillboardSphereObjectDebug", 10.0f);
  if (has("show-point-sprite-sphere-object"))
    debugSpheres(SphereSpriteObject::Kind::PointSprite, "PointSpriteSphereObjectDebug", 30.0f);
  if (!has("disable-billboard-sphere-object"))
    Place(kBillboardSphereSlot,
          std::make_unique<SphereSpriteObject>(SphereSpriteObject::Kind::Billboard, "BillboardSphereObject"));
  if (!has("disable-point-sprite-sphere-object"))
    Place(kPointSpriteSphereSlot,
          std::make_unique<SphereSpriteObject>(SphereSpriteObject::Kind::PointSprite, "PointSpriteSphereObject"));
  if (vrDevice) KE_LOG_WARN("postprocess effects disabled in VR as they don't handle multiview mode correctly");
  if (has("disable-postprocess")) KE_LOG_WARN("postprocess effects disabled by CLI");
  // The null renderer turns post-processing off too, but without a warning in the log.
  const bool postprocess = !vrDevice && !has("disable-postprocess") && !has("null-renderer");
  // Placed ahead of the billboards and particles so that its pass runs before they are drawn. The
  // effect exists by default, yet its switch stays off until "enable-ssao" is given.
  if (postprocess && !has("disable-ssao")) {
    Place(kSsaoSlot, std::make_unique<SSAOEffect>(*this));
    mEnableSSAO = has("enable-ssao");
  }
  if (!has("disable-billboard-object")) {
    Place(kBillboardSlot, std::make_unique<BillboardObject>());
    Place(kBillboardTextureSlot, std::make_unique<BillboardTextureObject>());
    Place(kParticleCubeSlot, std::make_unique<ParticleCubeObject>());
    Place(kParticleBillboardSlot, std::make_unique<ParticleBillboardObject>());
  }
  // The remaining slots hold post-process effects alone. Their order here is their order within a
  // view, for example tone mapping before FXAA, with the screen colour last.
  if (!postprocess) return;
  if (!has("disable-god-rays")) Place(kGodRaysSlot, std::make_unique<GodRaysEffect>());
  if (!has("disable-ssr")) Place(kSsrSlot, std::make_unique<ScreenSpaceReflectionEffect>(*this));
  if (!has("disable-dof")) Place(kDofSlot, std::make_unique<DepthOfFieldEffect>(*this));
  if (!has("disable-tonemapping")) Place(kToneMappingSlot, std::make_unique<TonemappingEffect>(*this));
  if (!has("disable-outline-effect")) Place(kOutlineSlot, std::make_unique<OutlineEffect>(*this));
  if (!has("disable-fxaa")) Place(kFxaaSlot, std::make_unique<FXAAEffect>(*this));
  if (!has("disable-screen-transition-effect"))
    Place(kScreenTransitionSlot, std::make_unique<ScreenTransitionEffect>(*this));
  if (!has("disable-screen-color-effect")) Place(kScreenColorSlot, std::make_unique<ScreenColorEffect>(*this));
}

// A disabled object is skipped before UseViewViewport, so it does not do its preparation either.
// The list is walked in place: an object must not add to it from Render, as a growing vector would
// invalidate the loop.
void SceneRendering::RunPass(const char* region, const std::vector<SceneRenderObject*>& list, uint32_t view)
{
  render::PreRender& pre = render::PreRender::Get();
  pre.BeginDebugRegion(region);
  for (SceneRenderObject* object : list) {
    if (!object->enabled) continue;
    // UseViewViewport is the objects' per-view preparation.
    if (object->UseViewViewport(view)) object->Render();
  }
  pre.EndDebugRegion();
}

void SceneRendering::AddEffectsAndAuxiliaryObjectsPass(uint32_t view)
{
  RunPass("RenderEffectsAndAuxiliaryObjects", mEffectsAndAuxiliaryObjects, view);
}

void SceneRendering::AddObjectsOverUIPass(uint32_t view) { RunPass("RenderObjectsOverUI", mObjectsOverUI, view); }

void SceneRendering::Update()
{
  // The debug object ages its time-limited items here once it exists (slot 15).
}

// Objects added after Init draw after the slot objects, in the order of the calls.
void SceneRendering::AddOwnedObject(std::unique_ptr<SceneRenderObject> object)
{
  if (!object) return;
  mEffectsAndAuxiliaryObjects.push_back(object.get());
  mOwnedObjects.push_back(std::move(object));
}

void SceneRendering::AddObjectOverUI(SceneRenderObject* object)
{
  if (object) mObjectsOverUI.push_back(object);
}

void SceneRendering::Deinit()
{
  mEffectsAndAuxiliaryObjects.clear();
  mObjectsOverUI.clear();
  // Each slot is already null when its object's destructor runs, so a lookup through GetSlot from
  // there finds null and not a half-destroyed object.
  for (std::unique_ptr<SceneRenderObject>& slot : mSlots) {
    std::unique_ptr<SceneRenderObject> object = std::move(slot);
    slot.reset();
    object.reset();
  }
  // Resetting one by one fixes the order of destruction as first added, first destroyed.
  for (std::unique_ptr<SceneRenderObject>& object : mOwnedObjects) object.reset();
  mOwnedObjects.clear();
  SetEffectOptions(nullptr);
}

// The casts in these getters are unchecked. They hold because Init places just the matching type
// in each slot, so a change there must be made here as well. An empty slot stays null through the
// cast.
BillboardObject* SceneRendering::GetBillboards() const
{
  return static_cast<BillboardObject*>(mSlots[kBillboardSlot].get());
}

BillboardTextureObject* SceneRendering::GetBillboardTextures() const
{
  return static_cast<BillboardTextureObject*>(mSlots[kBillboardTextureSlot].get());
}

SphereSpriteObject* SceneRendering::GetBillboardSpheres() const
{
  return static_cast<SphereSpriteObject*>(mSlots[kBillboardSphereSlot].get());
}

SphereSpriteObject* SceneRendering::GetPointSpriteSpheres() const
{
  return static_cast<SphereSpriteObject*>(mSlots[kPointSpriteSphereSlot].get());
}

// Null also in VR, with "disable-postprocess" and with the null renderer, as are the two screen
// getters below.
OutlineEffect* SceneRendering::GetOutline() const { return static_cast<OutlineEffect*>(mSlots[kOutlineSlot].get()); }

ScreenColorEffect* SceneRendering::GetScreenColor() const
{
  return static_cast<ScreenColorEffect*>(mSlots[kScreenColorSlot].get());
}

ScreenTransitionEffect* SceneRendering::GetScreenTransition() const
{
  return static_cast<ScreenTransitionEffect*>(mSlots[kScreenTransitionSlot].get());
}

// Shares the "disable-billboard-object" option with the billboards, so these objects are present
// or absent together.
ParticleCubeObject* SceneRendering::GetParticleCubes() const
{
  return static_cast<ParticleCubeObject*>(mSlots[kParticleCubeSlot].get());
}

ParticleBillboardObject* SceneRendering::GetParticleBillboards() const
{
  return static_cast<ParticleBillboardObject*>(mSlots[kParticleBillboardSlot].get());
}

} // namespace ke::studio
