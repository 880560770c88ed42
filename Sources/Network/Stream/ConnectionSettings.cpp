/*
 * Fills the server's stream settings from the command line and checks the port option on its way
 * in. StreamSettings passes a given command line to ReadOptions, which leaves the port to
 * ReadServerPortOption.
 */
#include "ConnectionSettings.h"

#include "Core/Log/Log.h"
#include "Core/Text/CommandLine.h"

#include <mutex>
#include <set>

namespace ke::studio {

StreamSettings::StreamSettings(const CommandLine* commandLine, bool standalone, bool useServerPortsFile)
    : tryNextPorts(useServerPortsFile)
{
  if (commandLine) ReadOptions(*commandLine, standalone);
  else noConnectionTicket = noConnectionTicket || standalone;
}

void StreamSettings::ReadOptions(const CommandLine& commandLine, bool standalone)
{
  if (commandLine.HasOption("server-port")) {
    const std::optional<uint16_t> base = ReadServerPortOption(commandLine);
    // With the default offset of 1, a base of 6000 gives 6001, and the highest accepted base,
    // 65534, gives 65535, which still fits 16 bits.
    port = base ? static_cast<uint16_t>(*base + portOffset) : kDefaultSceneStreamPort;
  }
  maxConnections = commandLine.GetOptionUInt("max-connections", maxConnections);
  if (maxConnections < 2) maxConnections = 2;
  extraConnections = commandLine.GetOptionInt("extra-connections", extraConnections);
  noConnectionTicket = commandLine.HasOption("no-connection-ticket") || standalone;
}

std::optional<uint16_t> ReadServerPortOption(const CommandLine& commandLine)
{
  const std::string* text = commandLine.FindOption("server-port");
  if (!text) return std::nullopt;
  // The fallback 0 lies outside the accepted range, so it is refused like any other bad value.
  const int32_t value = commandLine.GetOptionInt("server-port", 0);
  if (value >= 1 && value <= 65534) return static_cast<uint16_t>(value);
  static std::mutex sMutex;
  static std::set<std::string> sReported;
  {
    std::lock_guard lock(sMutex);
    // insert reports false for a text already in the set, so a repeated bad value returns here
    // without a second warning.
    if (!sReported.insert(*text).second) return std::nullopt;
  }
  KE_LOG_WARN("server-port '{}' is not a port of 1..65534 (the scene stream takes the next one); using ports {} "
              "(voxel stream) and {} (scene stream)",
              *text, kDefaultVoxelStreamPort, kDefaultSceneStreamPort);
  return std::nullopt;
}

} // namespace ke::studio
