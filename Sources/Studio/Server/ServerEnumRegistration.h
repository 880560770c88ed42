// The type registry's items of the server's client permissions (id 331). Each id gets a
// registration that KETypeRegisterAll runs at the id's place in its start-up order; without
// it the id is a stand-in with no items. Header-only, so that a program or test can install
// the items without linking this library. Item order is significant: it is the order
// scripts and editors list the items in.
#pragma once

#include "Core/KEType.h"
#include "Studio/Server/ClientPermission.h"

// Installs the registrations; before KETypeRegisterAll (installing twice is harmless).
inline void KETypeInstallServerEnumRegistrars()
{
  KETypeSetRegistrar(331, [](uint16_t id) {
    using E = ke::studio::ClientPermission;
    KETypeRegEnum<E>(id, {
      {"View", E::View},
      {"Edit", E::Edit},
      {"DevDebug", E::DevDebug},
    });
  });
}
