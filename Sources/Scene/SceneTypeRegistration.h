// The scene's entries of the type registry. Call before KETypeRegisterAll:
//   KETypeInstallSceneRegistrars(); KETypeRegisterAll();
// Installed now: 702 Transform (binary record, tree form), 703 Script, 618-620 the script variable
// types, the AnyVar converter that makes them from script tables, and the scene's enums
// (SceneEnumRegistration.h). The object, scene and component classes keep their stubs
// until their records exist.
#pragma once

namespace ke {
void KETypeInstallSceneRegistrars();
} // namespace ke
