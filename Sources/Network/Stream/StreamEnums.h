// Connection states of a client stream and the server state signals sent to clients.
// The item names and values are stored in documents and must not change; the type
// registry registers each enum with its items in this order (StreamEnumRegistration.h).
#pragma once

#include <cstdint>

namespace ke::network {

enum class ClientConnectionState : uint32_t {
  Unknown = 0,
  Connecting = 1,
  FailedToConnect = 2,
  StatusMessage = 3,
  ReadyToAcknowledge = 4,
  Connected = 5,
  Disconnected = 6,
};

enum class ServerStateSignal : int32_t {
  ClientConnectionRefused = 0,
  ClientConnectionLost = 1,
  WaitingForClientAcknowledgment = 2,
  ClientConnected = 3,
};

} // namespace ke::network
