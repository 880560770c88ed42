// ke::network::PlexaManager: the client of the online platform's REST API. The client
// turns a plexa address into the connection data of its server and looks for and
// redeems hand-offs; the server verifies the connection ticket a joining client
// presents. Every call is a blocking JSON exchange on the caller's thread.
//
// No host is built in: the endpoints are one settings record (PlexaEndpoints) that a
// deployment, or a test, replaces. The user's access token goes only to the API base
// of a known platform domain, never to the ticket check.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ke::network {

struct PlexaEndpoints
{
  struct KnownDomain
  {
    std::string domain;  // matched by the host itself or any subdomain
    std::string apiBase; // ends with '/'
  };
  std::vector<KnownDomain> knownDomains;
  std::string defaultApiBase;
  std::string managerUrl; // server side: the ticket check's base
  std::string testTicket; // a four-letter ticket refused without a request; empty = none
  // Bounds of the ticket check's request (a server runs it off its receiving thread).
  long ticketConnectTimeoutMs = 5000;
  long ticketTotalTimeoutMs = 10000;

  // The deployment's values; the manager URL from PLEXA_MANAGER_URL when set.
  static PlexaEndpoints Defaults();
};

struct PlexaServerInfo
{
  std::string status, error, message;
  std::string name, uid, managerURL, ownerHandle;
  std::string version, websocket, statsURL, ip;
  uint16_t port = 0;
  uint16_t portUI = 0;
  bool isServerReady = false;
  bool isServerBooting = false;
  std::string connectionTicket, engineBranch, engineCommit, engineManifestUrl;
};

struct PendingHandoffV1
{
  std::string code, framing_id, url, url_with_code;
};

struct TicketVerification
{
  bool ok = false;
  std::string presenceId;
  std::string platform;
  int32_t voxelBudgetMB = 0;
};

class PlexaManager
{
public:
  static PlexaManager& Instance();

  PlexaManager();
  PlexaManager(const PlexaManager&) = delete;
  PlexaManager& operator=(const PlexaManager&) = delete;

  void SetEndpoints(PlexaEndpoints endpoints);
  PlexaEndpoints GetEndpoints() const;
  // Written by the sign-in thread, read by the calls.
  void SetAccessToken(std::string token);
  std::string GetAccessToken() const;

  std::string BuildApiUrl(const std::string& address) const;
  // A port text that is no decimal number or is outside 0..65535 raises
  // std::invalid_argument or std::out_of_range.
  bool GetPlexaServer(PlexaServerInfo& info, const std::string& address);
  bool GetPendingHandoff(const std::string& base, const std::string& token, PendingHandoffV1& out);
  bool RedeemHandoff(const std::string& address, const std::string& id);
  void VerifyClientByTicketEx(TicketVerification& out, const std::string& ticket,
                              std::shared_ptr<std::atomic<bool>> cancel = nullptr);
  // cancel, when given and set, aborts the request (the answer is then "not valid").
  bool VerifyClientByTicket(const std::string& ticket, std::shared_ptr<std::atomic<bool>> cancel = nullptr);

private:
  bool IsKnownDomainBase(const PlexaEndpoints& endpoints, const std::string& base) const;

  mutable std::mutex mLock; // guards the token and the endpoints
  std::string mAccessToken;
  PlexaEndpoints mEndpoints;
};

} // namespace ke::network
