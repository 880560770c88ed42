// The two settings records from which the network streams are made: the server's
// ke::studio::StreamSettings (read from the server-side connection options) and the
// client's ke::studio::ClientConnectSettings (scene-stream and voxel-stream defaults).
// They only carry values; no connection is made here.
#pragma once

#include <cstdint>
#include <string>

namespace ke {
class CommandLine;
}

namespace ke::studio {

struct StreamSettings {
  std::string name = "scene-stream";
  uint16_t port = 57575;
  uint32_t streamingVersion = 97;
  uint16_t portOffset = 1;
  uint32_t maxConnections = 32;
  int32_t extraConnections = -1;
  bool noConnectionTicket = false;
  bool tryNextPorts = false;
  // The address a server end listens on; empty: this machine only without the ticket
  // check, every interface with it.
  std::string bindAddress;
  // Seconds an accepted connection has to present its handshake (0: no limit), and the
  // bytes a client may have waiting before the server drops it.
  double handshakeDeadline = 10.0;
  uint64_t sendBacklogCap = 256ull << 20;

  // The defaults, then the options of the app's command line (without one, only its
  // standalone flag counts); an app that writes its server ports tries the next ports.
  StreamSettings(const CommandLine* commandLine, bool standalone, bool useServerPortsFile);
  // The defaults only (tests).
  struct NoOptions {};
  explicit StreamSettings(NoOptions) {}

  // A `server-port` whose sum with portOffset leaves 1..65535 is refused with an error
  // and the port is kept; it is never cut to 16 bits.
  void ReadOptions(const CommandLine& commandLine, bool standalone);
};

struct ClientConnectSettings {
  std::string host = "127.0.0.1";
  uint16_t port = 57575;
  uint32_t streamingVersion = 97;
  std::string urlSuffix = "_ui";
  uint16_t portOffset = 1;
  std::string connectionTicket;
  bool clientFlag = false;

  // The scene-stream defaults.
  ClientConnectSettings() = default;
  // The voxel-stream defaults.
  struct VoxelStream {};
  explicit ClientConnectSettings(VoxelStream) : port(57313), streamingVersion(41), urlSuffix(), portOffset(0) {}
};

} // namespace ke::studio
