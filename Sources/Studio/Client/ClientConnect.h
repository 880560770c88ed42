// The pure rules of joining a plexa: where each stream connects (options, local server
// ports, platform), the build check against the server's engine build, the hand-off id
// of a plexa URL, a URL's query parameter and the connection status texts. Client.cpp
// applies them; they read no global state so that tests can drive them by table.
#pragma once

#include "Network/Stream/StreamEnums.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ke {
class CommandLine;
}

namespace ke::studio {

// The build's engine identity: 40 lower-case hex digits (forty '0' without a commit id)
// and the branch name.
const std::string& GetBuildCommit();
const std::string& GetBuildBranch();
// The ticket a stream presents when neither it nor the options have one; never logged.
const std::string& GetDevelopmentTicket();

// The value of the query parameter `name` of url: the parameter whose name is exactly
// `name` ("xmid=" does not answer for "mid"), up to the next '&' or the end; empty when absent.
std::string GetUrlQueryParam(std::string_view url, std::string_view name);

// The hand-off id of a plexa URL: the first query part "h=<id>" with an id of at most
// 64 letters, digits, '-' or '_'; empty otherwise.
std::string GetHandoffId(std::string_view plexaUrl);

// The outcome of comparing the server's build with this one.
struct BuildCheck {
  bool fits = false;
  bool sameReleaseBranch = false; // fits only because both are on one release branch
};
BuildCheck CheckEngineBuild(const std::string& serverCommit, const std::string& serverBranch,
                            const std::string& clientCommit, const std::string& clientBranch);
// The user text for builds that do not fit.
std::string BuildMismatchText(const std::string& serverCommit, const std::string& serverBranch,
                              const std::string& clientCommit, const std::string& clientBranch);

// Where one stream connects.
struct StreamAddress {
  std::string host;
  uint16_t port = 0;
  bool useUrl = false;
};

// The address decision of one connect attempt for both streams, from their current
// addresses (defaults or the local server's ports) and the options. With
// serverPortsKnown (the ports are those the in-process server listens on) "server-port"
// is left alone: it was the server's to read, and it may have had to take others.
struct ConnectPlan {
  StreamAddress voxel;
  StreamAddress ui;
  std::string plexaUrl; // after the "plexa-url" fallback
  bool usePlatform = false;
};
ConnectPlan PlanConnect(const CommandLine* options, std::string plexaUrl, StreamAddress voxel, StreamAddress ui,
                        bool serverPortsKnown = false);

// The status texts the script table shows: the state's name (empty for Unknown), and the
// detailed text from the state, the platform's status text and the failure reason.
std::string ConnectionStatusText(network::ClientConnectionState state);
std::string ConnectionStatusDetailedText(network::ClientConnectionState state, const std::string& platformStatus,
                                         const std::string& failureReason);

// The text with its first byte upper-cased.
std::string UpperFirst(std::string text);

} // namespace ke::studio
