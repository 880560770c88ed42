// The two settings records from which the network streams are made: the server's
// ke::studio::StreamSettings (read from the server-side connection options) and the
// client's ke::studio::ClientConnectSettings (scene-stream and voxel-stream defaults).
// They only carry values; no connection is made here.
#pragma once

#include <cstdint>
#include <optional>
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

  // `server-port` (ReadServerPortOption) plus portOffset; without a usable one the port
  // is the stream's default.
  void ReadOptions(const CommandLine& commandLine, bool standalone);
};

// The default ports of the two streams, which a refused `server-port` falls back to.
constexpr uint16_t kDefaultVoxelStreamPort = 57313;
constexpr uint16_t kDefaultSceneStreamPort = 57575;

// The option `server-port` as the voxel stream's port P (the scene stream takes P + 1),
// read by the server's two streams and the client alike; nullopt when it is absent or is
// no port of 1..65534. Such a value is refused with one warning, once per value however
// many readers ask, naming the pair every reader then uses: the two default ports (never
// a value cut to 16 bits, nor port 1 for a text that is no number).
std::optional<uint16_t> ReadServerPortOption(const CommandLine& commandLine);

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
