#include "Scene/SceneTypeRegistration.h"

#include "Core/KEType.h"
#include "Core/KETypeHandlerSets.h"
#include "Scene/ScriptVars.h"
#include "Scene/Transform.h"

namespace ke {

namespace {

void RegisterTransform(uint16_t id) { types::TSharedHandlers<scene::Transform>::RegisterClass(id); }

} // namespace

void KETypeInstallSceneRegistrars()
{
  KETypeSetRegistrar(scene::Transform::kType, &RegisterTransform);
  for (uint16_t id : {scene::VarTable::kType, scene::VarList::kType, scene::VarEnum::kType})
    KETypeSetRegistrar(id, &scene::RegisterVarTypes);
  // The typed conversions of script tables make the scene's variable types.
  scene::InstallVarConverter();
}

} // namespace ke
