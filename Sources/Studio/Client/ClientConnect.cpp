/*
 * Turns a plexa URL, the command line and two build identities into the decisions a client needs
 * to join a world, and words the outcome for the user. PlanConnect picks one of three routes for
 * both streams: a server URL, the platform, or a direct host and port. CheckEngineBuild judges the
 * server's commit and branch against the client's, which GetBuildCommit and GetBuildBranch supply
 * for this build, and BuildMismatchText words a refusal. Apart from the build strings, fixed at
 * their first use, nothing is kept between calls.
 */
#include "ClientConnect.h"

#include "Core/Log/Log.h"
#include "Core/Text/CommandLine.h"
#include "Network/Stream/ConnectionSettings.h"

#include <cctype>

#ifndef KE_BUILD_COMMIT
#define KE_BUILD_COMMIT "0000000000000000000000000000000000000000"
#endif
#ifndef KE_BUILD_BRANCH
#define KE_BUILD_BRANCH ""
#endif
#ifndef KE_DEV_CONNECTION_TICKET
#define KE_DEV_CONNECTION_TICKET "QRS-WBZP-LOCALAX"
#endif

namespace ke::studio {

namespace {

constexpr std::string_view kReleasePrefix = "release/iteration";
const std::string kZeroCommit(40, '0');

bool IsHexCommit(const std::string& text)
{
  // Upper-case digits fail too, as commits are later compared as plain text.
  if (text.size() != 40) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'a' && c <= 'f')) return false;
  return true;
}

} // namespace

const std::string& GetBuildCommit()
{
  // Anything but 40 lower-case hex digits (no git at configure time) is the zero commit.
  static const std::string commit = IsHexCommit(KE_BUILD_COMMIT) ? std::string(KE_BUILD_COMMIT) : kZeroCommit;
  return commit;
}

const std::string& GetBuildBranch()
{
  static const std::string branch = KE_BUILD_BRANCH;
  return branch;
}

const std::string& GetDevelopmentTicket()
{
  static const std::string ticket = KE_DEV_CONNECTION_TICKET;
  return ticket;
}

std::string GetUrlQueryParam(std::string_view url, std::string_view name)
{
  // An empty name would be found at the same position again and again, and the search below would
  // not advance.
  if (name.empty()) return {};
  // A parameter starts the URL, follows '?' or follows '&'; "xmid=" is not "mid=".
  size_t pos = 0;
  // For "mid" in "a?xmid=1&mid=7" the first hit follows 'x' and is skipped; the second follows '&'
  // and has '=' after it, so the result is "7". The value comes back as written, without
  // percent-decoding.
  while ((pos = url.find(name, pos)) != std::string_view::npos) {
    const size_t end = pos + name.size();
    const bool starts = pos == 0 || url[pos - 1] == '?' || url[pos - 1] == '&';
    if (starts && end < url.size() && url[end] == '=') {
      const size_t value = end + 1;
      const size_t stop = url.find('&', value);
      return std::string(url.substr(value, stop == std::string_view::npos ? std::string_view::npos : stop - value));
    }
    pos = end;
  }
  return {};
}

std::string GetHandoffId(std::string_view plexaUrl)
{
  // The fragment goes first, so that a '?' or "h=" behind '#' is not taken for part of the query.
  const size_t hash = plexaUrl.find('#');
  if (hash != std::string_view::npos) plexaUrl = plexaUrl.substr(0, hash);
  const size_t question = plexaUrl.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = plexaUrl.substr(question + 1);
  std::string_view candidate;
  bool found = false;
  while (!found) {
    const size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    // A bare "h=" does not count as found: "?h=&h=ab1" gives "ab1".
    if (part.size() > 2 && part.substr(0, 2) == "h=") {
      candidate = part.substr(2);
      found = true;
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  // The first non-empty "h=" decides alone: "?h=a.b&h=ok" gives an empty id, since '.' is refused
  // and the later part is not tried.
  if (!found || candidate.size() > 64) return {};
  for (char c : candidate)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return {};
  return std::string(candidate);
}

BuildCheck CheckEngineBuild(const std::string& serverCommit, const std::string& serverBranch,
                            const std::string& clientCommit, const std::string& clientBranch)
{
  // A server that names no commit, or a client without a known one, leaves nothing to compare and
  // passes as a fit.
  if (serverCommit.empty() || clientCommit == kZeroCommit || serverCommit == clientCommit) return {true, false};
  // The branch must be longer than the prefix, or the digit loop would pass with nothing to check.
  // Different commits on "release/iteration42" fit; on "release/iteration" or
  // "release/iteration42b" they do not.
  if (serverBranch == clientBranch && clientBranch.size() > kReleasePrefix.size() &&
      std::string_view(clientBranch).substr(0, kReleasePrefix.size()) == kReleasePrefix) {
    bool digits = true;
    for (size_t i = kReleasePrefix.size(); i < clientBranch.size(); ++i)
      digits = digits && std::isdigit(static_cast<unsigned char>(clientBranch[i]));
    if (digits) return {true, true};
  }
  return {false, false};
}

std::string BuildMismatchText(const std::string& serverCommit, const std::string& serverBranch,
                              const std::string& clientCommit, const std::string& clientBranch)
{
  return "This world runs engine build " + serverCommit.substr(0, 12) + " (" + serverBranch + "). Your client is " +
         clientCommit.substr(0, 12) + " (" + clientBranch + "). Download the matching client to connect.";
}

ConnectPlan PlanConnect(const CommandLine* options, std::string plexaUrl, StreamAddress voxel, StreamAddress ui,
                        bool serverPortsKnown)
{
  ConnectPlan plan;
  plan.voxel = std::move(voxel);
  plan.ui = std::move(ui);
  // "server_url" outranks the platform and the direct options; the UI stream's host is the same
  // text with "_ui" added, so "abc" gives "abc_ui".
  const std::string* serverUrl = options ? options->FindOption("server_url") : nullptr;
  if (serverUrl) {
    plan.voxel.host = *serverUrl;
    plan.voxel.useUrl = true;
    plan.ui.host = *serverUrl + "_ui";
    plan.ui.useUrl = true;
  }
  // A URL passed by the caller wins over the option. The plan carries it even when "server_url"
  // keeps usePlatform false.
  if (plexaUrl.empty() && options) plexaUrl = options->GetOption("plexa-url", "");
  plan.plexaUrl = std::move(plexaUrl);
  plan.usePlatform = !serverUrl && !plan.plexaUrl.empty();
  // On the platform route both stream addresses return as they were passed in.
  if (serverUrl || plan.usePlatform) return plan;

  // From here on both streams connect by host and port; without options the caller's hosts and
  // ports stand.
  plan.voxel.useUrl = false;
  plan.ui.useUrl = false;
  if (!options) return plan;
  if (const std::string* ip = options->FindOption("server-ip")) {
    plan.voxel.host = *ip;
    plan.ui.host = *ip;
  }
  if (!serverPortsKnown && options->HasOption("server-port")) {
    // The UI stream takes the next port; a value that is no such pair falls back to the
    // default pair, as the server's streams do, with the reader's one line.
    const std::optional<uint16_t> port = ReadServerPortOption(*options);
    plan.voxel.port = port ? *port : kDefaultVoxelStreamPort;
    // Port 7000 puts the voxel stream on 7000 and the UI stream on 7001; the sum is an int, hence
    // the cast back.
    plan.ui.port = port ? static_cast<uint16_t>(*port + 1) : kDefaultSceneStreamPort;
  }
  return plan;
}

std::string UpperFirst(std::string text)
{
  // toupper needs a value in unsigned char range, and a plain char may be negative.
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

std::string ConnectionStatusText(network::ClientConnectionState state)
{
  using S = network::ClientConnectionState;
  // There is no default case, so a value outside the listed states ends at "InvalidState".
  switch (state) {
  case S::Unknown: return {};
  case S::Connecting: return "Connecting";
  case S::FailedToConnect: return "FailedToConnect";
  case S::StatusMessage: return "StatusMessage";
  case S::ReadyToAcknowledge: return "ReadyToAcknowledge";
  case S::Connected: return "Connected";
  case S::Disconnected: return "Disconnected";
  }
  return "InvalidState";
}

std::string ConnectionStatusDetailedText(network::ClientConnectionState state, const std::string& platformStatus,
                                         const std::string& failureReason)
{
  using S = network::ClientConnectionState;
  // The platform's progress replaces the plain "Connecting" while there is some; a status the
  // table lacks is shown itself, "paused" as "Paused".
  if (state == S::Connecting && !platformStatus.empty()) {
    static const std::pair<const char*, const char*> kTexts[] = {
      {"queued", "Server waiting in queue to run."}, {"boot", "Server is being booted."},
      {"download", "Server is downloading Plexa data."}, {"init", "Server is booting up."},
      {"launch", "Server is booting up."}, {"ready", "Server ready for connections."}};
    for (const auto& [status, text] : kTexts)
      if (platformStatus == status) return text;
    return UpperFirst(platformStatus);
  }
  // A known reason goes before the general texts below, which serve only when it is empty.
  if ((state == S::FailedToConnect || state == S::Disconnected) && !failureReason.empty()) return failureReason;
  switch (state) {
  // The table is not used in this state: "queued" reads "Queued" here, and an empty status stays
  // empty.
  case S::Unknown: return UpperFirst(platformStatus);
  case S::Connecting: return "Connecting";
  case S::FailedToConnect: return "Failed to connect";
  case S::StatusMessage: return {};
  case S::ReadyToAcknowledge: return "Ready to acknowledge";
  case S::Connected: return "Connected";
  case S::Disconnected: return "Disconnected for unknown reason";
  }
  return {};
}

} // namespace ke::studio
