// The type registry's items of the scene's enums (spaces, physics events, hit types). Each
// id gets a registration that KETypeRegisterAll runs at the id's place in its start-up
// order; without it the id is a stand-in with no items. Header-only, so that a program or
// test can install the items without linking this library. Item order is significant: it is
// the order scripts and editors list the items in.
#pragma once

#include "Core/KEType.h"
#include "Scene/SceneEnums.h"

// Installs the registrations; before KETypeRegisterAll (installing twice is harmless).
inline void KETypeInstallSceneEnumRegistrars()
{
  KETypeSetRegistrar(201, [](uint16_t id) {
    using E = ke::Space;
    KETypeRegEnum<E>(id, {
      {"Local", E::Local},
      {"World", E::World},
    });
  });
  KETypeSetRegistrar(1104, [](uint16_t id) {
    using E = ke::scene::PhysSimEventType;
    KETypeRegEnum<E>(id, {
      {"Unspecified", E::Unspecified},
      {"Impulse", E::Impulse},
      {"Force", E::Force},
    });
  });
  KETypeSetRegistrar(1105, [](uint16_t id) {
    using E = ke::scene::HitType;
    KETypeRegEnum<E>(id, {
      {"Invalid", E::Invalid},
      {"StaticCommon", E::StaticCommon},
      {"StaticTmp", E::StaticTmp},
      {"ObjectVoxel", E::ObjectVoxel},
    });
  });
}
