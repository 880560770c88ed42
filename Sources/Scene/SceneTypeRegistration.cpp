#include "Scene/SceneTypeRegistration.h"

#include "Core/KEType.h"
#include "Core/KETypeHandlerSets.h"
#include "Scene/Transform.h"

namespace ke {

namespace {

void RegisterTransform(uint16_t id) { types::TSharedHandlers<scene::Transform>::RegisterClass(id); }

} // namespace

void KETypeInstallSceneRegistrars() { KETypeSetRegistrar(scene::Transform::kType, &RegisterTransform); }

} // namespace ke
