#include "Scene/SceneTypeRegistration.h"

#include "Core/KEType.h"
#include "Core/KETypeHandlerSets.h"
#include "Scene/Script.h"
#include "Scene/ScriptVars.h"
#include "Scene/Transform.h"

namespace ke {

namespace {

void RegisterTransform(uint16_t id) { types::TSharedHandlers<scene::Transform>::RegisterClass(id); }

void RegisterScript(uint16_t id)
{
  using H = types::TSharedHandlers<scene::Script>;
  KETypeInfo& info = H::RegisterClass(id);
  info.GetFootprint = &H::GetFootprint;
}

} // namespace

void KETypeInstallSceneRegistrars()
{
  KETypeSetRegistrar(scene::Transform::kType, &RegisterTransform);
  KETypeSetRegistrar(scene::Script::kType, &RegisterScript);
  for (uint16_t id : {scene::VarTable::kType, scene::VarList::kType, scene::VarEnum::kType})
    KETypeSetRegistrar(id, &scene::RegisterVarTypes);
  // The typed conversions of script tables make the scene's variable types.
  scene::InstallVarConverter();
}

} // namespace ke
