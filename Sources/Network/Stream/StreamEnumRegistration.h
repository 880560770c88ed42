// The type registry's items of the stream layer's enums (client connection states, server
// state signals). Each id gets a registration that KETypeRegisterAll runs at the id's place
// in its start-up order; without it the id is a stand-in with no items. Header-only, so
// that a program or test can install the items without linking this library. Item order is
// significant: it is the order scripts and editors list the items in.
#pragma once

#include "Core/KEType.h"
#include "Network/Stream/StreamEnums.h"

// Installs the registrations; before KETypeRegisterAll (installing twice is harmless).
inline void KETypeInstallStreamEnumRegistrars()
{
  KETypeSetRegistrar(1020, [](uint16_t id) {
    using E = ke::network::ClientConnectionState;
    KETypeRegEnum<E>(id, {
      {"Unknown", E::Unknown},
      {"Connecting", E::Connecting},
      {"FailedToConnect", E::FailedToConnect},
      {"StatusMessage", E::StatusMessage},
      {"ReadyToAcknowledge", E::ReadyToAcknowledge},
      {"Connected", E::Connected},
      {"Disconnected", E::Disconnected},
    });
  });
  KETypeSetRegistrar(1200, [](uint16_t id) {
    using E = ke::network::ServerStateSignal;
    KETypeRegEnum<E>(id, {
      {"ClientConnectionRefused", E::ClientConnectionRefused},
      {"ClientConnectionLost", E::ClientConnectionLost},
      {"WaitingForClientAcknowledgment", E::WaitingForClientAcknowledgment},
      {"ClientConnected", E::ClientConnected},
    });
  });
}
