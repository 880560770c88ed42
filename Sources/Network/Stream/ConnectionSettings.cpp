#include "ConnectionSettings.h"

#include "Core/Log/Log.h"
#include "Core/Text/CommandLine.h"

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
    // A value that is no number is refused by the reader with the default it keeps.
    const int64_t wanted =
      static_cast<int64_t>(commandLine.GetOptionInt("server-port", int32_t(port) - int32_t(portOffset))) + portOffset;
    if (wanted < 1 || wanted > 65535)
      KE_LOG_ERROR("StreamSettings::ReadOptions: server-port plus offset {} gives port {}, outside 1..65535; "
                   "keeping port {}",
                   portOffset, wanted, port);
    else
      port = static_cast<uint16_t>(wanted);
  }
  maxConnections = commandLine.GetOptionUInt("max-connections", maxConnections);
  if (maxConnections < 2) maxConnections = 2;
  extraConnections = commandLine.GetOptionInt("extra-connections", extraConnections);
  noConnectionTicket = commandLine.HasOption("no-connection-ticket") || standalone;
}

} // namespace ke::studio
