/*
 * Turns an address into connection details and talks to the platform's web API about device
 * tickets, handoffs and connection tickets. Local and numeric addresses are answered without a
 * request; others select a configured API base, get a device ticket there and trade it for the
 * server's details. The access token is attached only when that base belongs to a known domain.
 * Endpoints and token are shared state, read as copies under a lock, so no request runs while it
 * is held.
 */
#include "PlexaManager.h"

#include "Http.h"
#include "PlatformInfo.h"

#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Core/UI/WorldLink.h"
#include "Core/XNode.h"

#include <cctype>
#include <cstdlib>
#include <exception>
#include <stdexcept>

namespace ke::network {

namespace {

constexpr uint16_t kLocalGamePort = 57313;
constexpr uint16_t kLocalUiPort = 57575;

// The value goes in as given, so callers escape free text first. Base and path are joined without
// a separator, so a base must end in a slash.
std::string FormatUrl(const std::string& base, const char* path, const char* key, const std::string& value)
{
  try {
    return fmt::format("{}{}?{}={}", base, path, key, value);
  } catch (const std::exception&) {
    return std::string();
  }
}

// A parsed reply; an empty or invalid body gives an empty tree, so every member reads
// as empty text, 0 or false.
struct JsonReply
{
  XNode root;
  explicit JsonReply(const std::string& body)
  {
    if (body.empty() || !XNode::LoadJSONFileStr(root, body, "")) root.Clear(true);
  }
};

std::string Text(XNode& parent, const char* name)
{
  XNode* c = parent.FindChild(name);
  if (!c || c->value.kind == XNode::ValueKind::Object || c->value.kind == XNode::ValueKind::Array) return {};
  return std::string(std::string_view(XNode::EnsureParsed(c->value).text));
}

int64_t Int(XNode& parent, const char* name)
{
  XNode* c = parent.FindChild(name);
  return c ? XNode::GetInt(c->value) : 0;
}

// A reply's port read as u16. A value outside 0..65535 would wrap to some other port and
// send the client to a wrong one: it reads as 0 (no port) with a warning instead.
uint16_t ReplyPort(XNode& parent, const char* name)
{
  const int64_t v = Int(parent, name);
  // The check runs on the 64-bit value, before the cast: 70000 cast straight to 16 bits would
  // become port 4464.
  if (v < 0 || v > 65535) {
    KE_LOG_WARN("PlexaManager::GetPlexaServer: reply member '{}' is no port, read as 0 ({})", name, v);
    return 0;
  }
  return static_cast<uint16_t>(v);
}

// A port in an address: a number that stoi takes, within 0..65535. Out of range raises
// the same range error as a number too large for stoi.
uint16_t AddressPort(const std::string& text)
{
  // stoi stops at the first character after the number, so "7000/x" gives 7000, and text without a
  // leading number throws invalid_argument. GetPlexaServer catches neither exception, so its
  // callers must expect both.
  const int v = std::stoi(text);
  if (v < 0 || v > 65535) throw std::out_of_range("stoi");
  return static_cast<uint16_t>(v);
}

double Seconds(double since)
{
  return GetAppTime() - since;
}

} // namespace

PlexaEndpoints PlexaEndpoints::Defaults()
{
  PlexaEndpoints e;
  // The platform's production and development domains; "api." is the API host label.
  e.knownDomains = {{"nimbic.com", "https://api.nimbic.com/api/"}, {"nimbic.gg", "https://api.nimbic.gg/api/"}};
  // The public API's own host answers at its root; only the known domains' hosts take "/api/".
  e.defaultApiBase = "https://public-api.nimbic.com/";
  const char* manager = std::getenv("PLEXA_MANAGER_URL");
  e.managerUrl = manager && *manager ? manager : "http://127.0.0.1:58080/";
  // The reserved test ticket: refused at once, so a test client never reaches the platform.
  e.testTicket = "TEST";
  return e;
}

// The static is built once, on the first call, even when threads race for it. This instance takes
// its manager URL from the environment at that moment.
PlexaManager& PlexaManager::Instance()
{
  static PlexaManager manager;
  return manager;
}

PlexaManager::PlexaManager() : mEndpoints(PlexaEndpoints::Defaults()) {}

void PlexaManager::SetEndpoints(PlexaEndpoints endpoints)
{
  std::lock_guard lock(mLock);
  mEndpoints = std::move(endpoints);
}

// Returns a copy, so callers can go through slow requests without the lock while SetEndpoints
// replaces the original.
PlexaEndpoints PlexaManager::GetEndpoints() const
{
  std::lock_guard lock(mLock);
  return mEndpoints;
}

void PlexaManager::SetAccessToken(std::string token)
{
  std::lock_guard lock(mLock);
  mAccessToken = std::move(token);
}

std::string PlexaManager::GetAccessToken() const
{
  std::lock_guard lock(mLock);
  return mAccessToken;
}

std::string PlexaManager::BuildApiUrl(const std::string& address) const
{
  const PlexaEndpoints endpoints = GetEndpoints();
  std::string host = address;
  // The scheme must go first: the next cut stops at a colon and would otherwise leave only the
  // scheme's name as the host.
  if (const size_t scheme = host.find("://"); scheme != std::string::npos) host.erase(0, scheme + 3);
  if (const size_t cut = host.find_first_of("/:?#"); cut != std::string::npos) host.resize(cut);
  // Only the host is lowered, so the configured domains must be lowercase to match.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& known : endpoints.knownDomains) {
    const std::string& d = known.domain;
    // Matches the domain itself or a subdomain. For site.x, the dot test accepts play.site.x but
    // not mysite.x. The strict size test comes first so that the index of the dot cannot
    // underflow.
    if (host == d ||
        (host.size() > d.size() && host.compare(host.size() - d.size(), d.size(), d) == 0 &&
         host[host.size() - d.size() - 1] == '.'))
      return known.apiBase;
  }
  return endpoints.defaultApiBase;
}

// Decides whether the access token may go to this base. The default base is refused first, so it
// gets no token even if a known domain is configured with the same base.
bool PlexaManager::IsKnownDomainBase(const PlexaEndpoints& endpoints, const std::string& base) const
{
  if (base == endpoints.defaultApiBase) return false;
  for (const auto& known : endpoints.knownDomains)
    if (known.apiBase == base) return true;
  return false;
}

bool PlexaManager::GetPlexaServer(PlexaServerInfo& info, const std::string& address)
{
  KE_LOG_INFO("GetPlexaServer({})", RedactUrlQuery(address));
  const double start = GetAppTime();

  // The prefix "localhost:" is 10 characters long, so "localhost:6000" parses "6000", while
  // "localhost" and a bare "localhost:" take the default game port. The UI port is fixed and does
  // not follow the given one.
  if (address == "localhost" || address.rfind("localhost:", 0) == 0) {
    info.ip = "localhost";
    info.port = address.size() > 10 ? AddressPort(address.substr(10)) : kLocalGamePort;
    info.portUI = kLocalUiPort;
    info.status = "ready";
    info.error.clear();
    KE_LOG_INFO("GetPlexaServer succeded, took {}s", Seconds(start));
    return true;
  }
  if (const size_t colon = address.find(':'); colon != std::string::npos) {
    const std::string ip = address.substr(0, colon);
    if (ip.find_first_not_of("0123456789.") == std::string::npos) {
      const uint16_t port = AddressPort(address.substr(colon + 1));
      info.ip = ip;
      info.port = info.portUI = port;
      info.status = "ready";
      info.error.clear();
      KE_LOG_INFO("GetPlexaServer succeded, took {}s", Seconds(start));
      return true;
    }
  }

  const PlexaEndpoints endpoints = GetEndpoints();
  const std::string base = BuildApiUrl(address);
  const std::string token = GetAccessToken();
  std::vector<std::string> headers;
  if (IsKnownDomainBase(endpoints, base) && !token.empty()) headers.push_back("Authorization: Bearer " + token);

  http::Response response;
  const std::string platform = EnumItemName(kSystemEnumType, static_cast<int64_t>(kRunningSystem));
  const auto ticketBody =
    http::getWithHeaders(response, FormatUrl(base, "v1/client/get-device-ticket", "deviceToken", platform), headers);
  std::string deviceTicket;
  if (!ticketBody) {
    KE_LOG_ERROR("Http request to get device ticket failed with '{}'.", response.error);
  } else {
    JsonReply reply(*ticketBody);
    if (Int(reply.root, "result") == 0)
      KE_LOG_ERROR("Http request to get device ticket failed with '{}'.", Text(reply.root, "error"));
    deviceTicket = Text(reply.root, "deviceTicket");
  }

  bool result = false;
  if (!deviceTicket.empty()) {
    const std::string url = FormatUrl(base, "v1/client/get-plexa-connection", "deviceTicket",
                                      http::Escape(response, deviceTicket)) +
                            "&url=" + http::Escape(response, address);
    const auto body = http::getWithHeaders(response, url, headers);
    if (!body) {
      KE_LOG_WARN("Http request to get plexa server failed with '{}'.", response.error);
    } else {
      JsonReply reply(*body);
      XNode& r = reply.root;
      // The platform lookup first writes info here, so a failed request leaves the caller's values
      // as they were. Absent text members become empty and absent ports 0.
      info.status = Text(r, "status");
      info.error = Text(r, "error");
      info.message = Text(r, "message");
      info.version = Text(r, "version");
      info.websocket = Text(r, "websocket");
      info.statsURL = Text(r, "statsURL");
      info.ip = Text(r, "ip");
      info.port = ReplyPort(r, "port");
      info.portUI = ReplyPort(r, "portUI");
      // Unlike the text members, these flags keep the caller's earlier value when the reply lacks
      // them, and so do the plexa fields below when that object is absent.
      if (XNode* c = r.FindChild("isServerReady")) info.isServerReady = XNode::GetBool(c->value);
      if (XNode* c = r.FindChild("isServerBooting")) info.isServerBooting = XNode::GetBool(c->value);
      info.connectionTicket = Text(r, "connectionTicket");
      info.engineBranch = Text(r, "engineBranch");
      info.engineCommit = Text(r, "engineCommit");
      info.engineManifestUrl = Text(r, "engineManifestUrl");
      if (XNode* plexa = r.FindChild("plexa")) {
        info.name = Text(*plexa, "name");
        info.uid = Text(*plexa, "uid");
        info.managerURL = Text(*plexa, "managerURL");
        info.ownerHandle = Text(*plexa, "ownerHandle");
      }
      // True says that a body arrived, not that a server is ready: an unparsable body also ends
      // here, with empty status and port 0. Callers must check the fields.
      result = true;
    }
  }
  KE_LOG_INFO("GetPlexaServer {}, took {}s", result ? "succeded" : "failed", Seconds(start));
  return result;
}

bool PlexaManager::GetPendingHandoff(const std::string& base, const std::string& token, PendingHandoffV1& out)
{
  // The token goes only to a known platform domain.
  if (!IsKnownDomainBase(GetEndpoints(), base) || token.empty()) return false;
  http::Response response;
  const auto body = http::getWithHeaders(response, base + "v1/me/pending-handoff",
                                         {"Authorization: Bearer " + token, "Accept: application/json"});
  if (!body) {
    KE_LOG_WARN("pending-handoff: request failed with '{}'", response.error);
    return false;
  }
  if (response.GetStatusCode() != 200) {
    KE_LOG_INFO("pending-handoff: HTTP {}", response.GetStatusCode());
    return false;
  }
  const size_t first = body->find_first_not_of(" \t\r\n");
  if (first == std::string::npos || (*body)[first] != '{') return false;
  XNode root;
  if (!XNode::LoadJSONFileStr(root, *body, "")) return false;
  out.code = Text(root, "code");
  out.framing_id = Text(root, "framing_id");
  out.url = Text(root, "url");
  out.url_with_code = Text(root, "url_with_code");
  // Success needs both a code and a url; the other two may be empty. out is already filled by now,
  // so its content counts only when this returns true.
  return !out.code.empty() && !out.url.empty();
}

// Catches every exception and reports it as false. Unlike GetPendingHandoff it also works without
// a token, but it still needs a known domain and a non-empty id.
bool PlexaManager::RedeemHandoff(const std::string& address, const std::string& id)
{
  try {
    const PlexaEndpoints endpoints = GetEndpoints();
    const std::string base = BuildApiUrl(address);
    if (!IsKnownDomainBase(endpoints, base) || id.empty()) return false;
    std::vector<std::string> headers = {"Accept: application/json"};
    const std::string token = GetAccessToken();
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    http::Response response;
    const std::string url = base + "v1/native-clients/handoffs/" + http::Escape(response, id) + "/redeem";
    std::string body;
    const bool ok = http::post(response, body, url, std::string(), headers) && response.GetStatusCode() == 200;
    if (ok)
      KE_LOG_INFO("handoff {} redeemed", id);
    else
      KE_LOG_INFO("handoff {} not redeemed (HTTP {}, '{}')", id, response.GetStatusCode(), response.error);
    return ok;
  } catch (...) {
    KE_LOG_WARN("RedeemHandoff throws");
    return false;
  }
}

void PlexaManager::VerifyClientByTicketEx(TicketVerification& out, const std::string& ticket,
                                          std::shared_ptr<std::atomic<bool>> cancel)
{
  // Resetting first means that an early exit, such as the test ticket or a failed transfer, leaves
  // a default result instead of an earlier call's answer.
  out = TicketVerification();
  try {
    const PlexaEndpoints endpoints = GetEndpoints();
    if (!endpoints.testTicket.empty() && ticket == endpoints.testTicket) return;
    const double start = GetAppTime();
    http::Response response;
    response.cancel = std::move(cancel);
    // A stalled platform must not hold a joining client for long.
    response.connectTimeoutMs = endpoints.ticketConnectTimeoutMs;
    response.totalTimeoutMs = endpoints.ticketTotalTimeoutMs;
    const std::string url = FormatUrl(endpoints.managerUrl, "v1/server/verify-client-by-ticket", "connectionTicket",
                                      http::Escape(response, ticket));
    KE_LOG_DEBUG("VerifyClientByTicket http::get({})", RedactUrlQuery(url));
    const auto body = http::get(response, url, nullptr);
    if (!body) {
      // No reply is a verification that failed: its line, with the transfer's error text.
      KE_LOG_WARN("ticket verification error: {}", response.error);
    } else {
      JsonReply reply(*body);
      XNode& r = reply.root;
      // A missing member or an unparsable body reads as 0 and so counts as a refusal.
      out.ok = Int(r, "result") != 0;
      out.presenceId = Text(r, "presence_id");
      if (out.presenceId.empty()) out.presenceId = Text(r, "presenceId");
      if (XNode* device = r.FindChild("device")) {
        out.platform = Text(*device, "platform");
        out.voxelBudgetMB = static_cast<int32_t>(Int(*device, "voxelBudgetMB"));
      }
      if (!out.ok)
        KE_LOG_WARN("ticket verification error: {}", Text(r, "error"));
      else if (out.voxelBudgetMB < 1)
        KE_LOG_INFO("ticket verified - client platform '{}', no platform-imposed voxel budget", out.platform);
      else
        KE_LOG_INFO("ticket verified - client platform '{}', voxel budget {} MB", out.platform, out.voxelBudgetMB);
    }
    KE_LOG_INFO("VerifyClientByTicket took {}s", Seconds(start));
  } catch (...) {
    KE_LOG_WARN("VerifyClientByTicket throws");
    // An exception can strike after ok was set, for example while text is copied; this second
    // reset keeps a half-filled result from passing as verified.
    out = TicketVerification();
  }
}

bool PlexaManager::VerifyClientByTicket(const std::string& ticket, std::shared_ptr<std::atomic<bool>> cancel)
{
  TicketVerification v;
  VerifyClientByTicketEx(v, ticket, std::move(cancel));
  return v.ok;
}

} // namespace ke::network
