// The type registry's items of the voxel editing enums (remove, temporary layer, copy and
// insert operations). Each id gets a registration that KETypeRegisterAll runs at the id's
// place in its start-up order; without it the id is a stand-in with no items. Header-only,
// so that a program or test can install the items without linking this library. Item order
// is significant: it is the order scripts and editors list the items in.
#pragma once

#include "Core/KEType.h"
#include "Database/Private/VoxelEditEnums.h"

// Installs the registrations; before KETypeRegisterAll (installing twice is harmless).
inline void KETypeInstallVoxelEditEnumRegistrars()
{
  KETypeSetRegistrar(1100, [](uint16_t id) {
    using E = ke::database::RemoveType;
    KETypeRegEnum<E>(id, {
      {"All", E::All},
      {"Hardness", E::Hardness},
      {"List", E::List},
      {"SharpList", E::SharpList},
    });
  });
  KETypeSetRegistrar(1101, [](uint16_t id) {
    using E = ke::database::TmpLayerFlags;
    KETypeRegEnum<E>(id, {
      {"None", E::None},
      {"Atlas", E::Atlas},
      {"Common", E::Common},
    });
  });
  KETypeSetRegistrar(1102, [](uint16_t id) {
    using E = ke::database::CopyOperation;
    KETypeRegEnum<E>(id, {
      {"InsertColor", E::InsertColor},
      {"CopyColor", E::CopyColor},
      {"Carve", E::Carve},
      {"CarveColor", E::CarveColor},
    });
  });
  KETypeSetRegistrar(1103, [](uint16_t id) {
    using E = ke::database::InsertOperation;
    KETypeRegEnum<E>(id, {
      {"Normal", E::Normal},
      {"Empty", E::Empty},
      {"Full", E::Full},
    });
  });
}
