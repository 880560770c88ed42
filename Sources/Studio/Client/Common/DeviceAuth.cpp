/*
 * Signs a device in against an OpenID Connect service and keeps the resulting session as a JSON
 * object on disk. Begin, Poll, Refresh and Revoke build a form body from escaped values, take an
 * address from Endpoint and send both through PostForm, which blocks until it has a status and a
 * parsed object. Begin comes first, since Poll needs its device code. A 200 from the token
 * endpoint goes through ReadTokenResponse and ReadTokenClaims to fill a TokenRecord.
 * WriteStoredSession saves that record beside the settings, and ReadStoredSession loads the tree
 * that the Stored functions read.
 */
#include "DeviceAuth.h"

#include "Core/File/FilePath.h"
#include "Core/File/FileStream.h"
#include "Core/Log/Log.h"
#include "Core/XNode.h"
#include "Network/Stream/Http.h"
#include "km_t/KmStr.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace ke::deviceauth {

namespace http = ke::network::http;

namespace {

// A stalled sign-in service must not block its caller for good: the refresh runs on the
// frame thread.
constexpr long kConnectTimeoutMs = 10000;
constexpr long kTotalTimeoutMs = 30000;

// A missing member, a null, an object and an array all read as an empty string, so callers need to
// test only for empty.
std::string Text(XNode& parent, const char* name)
{
  XNode* c = parent.FindChild(name);
  if (!c || c->value.kind == XNode::ValueKind::Object || c->value.kind == XNode::ValueKind::Array ||
      c->value.kind == XNode::ValueKind::Null)
    return {};
  return std::string(std::string_view(XNode::EnsureParsed(c->value).text));
}

// A missing member, an object or an array gives 0. Where absent and zero must be told apart,
// present does it; it is true for any member found, even one that holds an object.
int64_t Int(XNode& parent, const char* name, bool* present = nullptr)
{
  XNode* c = parent.FindChild(name);
  if (present) *present = c != nullptr;
  if (!c || c->value.kind == XNode::ValueKind::Object || c->value.kind == XNode::ValueKind::Array) return 0;
  return XNode::GetInt(c->value);
}

// The realm goes into the path unescaped, hence the check. The empty result for a refused realm
// needs no test in the callers: PostForm turns it into an error without sending anything. Realm
// "studio" with the token path gives authBase + "/realms/studio/protocol/openid-connect/token".
std::string Endpoint(const AuthConfig& config, const char* path)
{
  if (!IsPlainRealm(config.realm)) {
    KE_LOG_WARN("deviceauth::Endpoint: realm is not a plain name ({})", config.realm);
    return {};
  }
  return config.authBase + "/realms/" + config.realm + path;
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// A hostile lifetime must not overflow the expiry.
int64_t AddSeconds(int64_t now, int64_t seconds)
{
  // The limit is tested by subtraction because signed overflow in now + seconds would be
  // undefined. With now = 100 and seconds = INT64_MAX, 100 > 0 holds and the result stays at
  // INT64_MAX.
  if (seconds > 0 && now > INT64_MAX - seconds) return INT64_MAX;
  if (seconds < 0 && now < INT64_MIN - seconds) return INT64_MIN;
  return now + seconds;
}

} // namespace

bool IsPlainRealm(const std::string& realm)
{
  // "." and ".." are plain characters but would walk the path.
  if (realm.empty() || realm == "." || realm == "..") return false;
  // Written-out ASCII ranges keep the answer independent of the locale. "team_1.dev" passes, while
  // "a/b", "a?b" and any byte outside ASCII fail.
  for (const char c : realm)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

std::string DeviceUrl(const AuthConfig& config) { return Endpoint(config, "/protocol/openid-connect/auth/device"); }
std::string TokenUrl(const AuthConfig& config) { return Endpoint(config, "/protocol/openid-connect/token"); }
std::string RevokeUrl(const AuthConfig& config) { return Endpoint(config, "/protocol/openid-connect/revoke"); }

// http::Escape wants a Response, so each call makes a temporary one and reads nothing back from
// it.
std::string FormEscape(const std::string& text)
{
  http::Response response;
  return http::Escape(response, text);
}

// True means a JSON object arrived, not that the service agreed: a 400 with an object in its body
// is also true, so callers must look at status. On false the tree is empty, and status may still
// hold the HTTP code.
bool PostForm(const std::string& url, const std::string& body, XNode& json, uint32_t& status, std::string& error)
{
  json.Clear(true);
  status = 0;
  if (url.empty()) {
    error = "sign-in realm is not a plain name";
    return false;
  }
  static const char* const kHeaders[] = {"Content-Type: application/x-www-form-urlencoded",
                                         "Accept: application/json", nullptr};
  http::Response response;
  response.connectTimeoutMs = kConnectTimeoutMs;
  response.totalTimeoutMs = kTotalTimeoutMs;
  std::string answer;
  const bool ok = http::postForm(response, answer, url, body, kHeaders);
  status = static_cast<uint32_t>(response.GetStatusCode());
  // A body is read even when postForm reports failure, since OAuth refusals carry their reason as
  // JSON beside an error status.
  if (ok || !answer.empty()) {
    // An empty text would make the reader open a file by that name.
    if (answer.empty() || !XNode::LoadJSONFileStr(json, answer, "") ||
        json.value.kind != XNode::ValueKind::Object) {
      json.Clear(true);
      error = "response was not JSON";
      return false;
    }
    return true;
  }
  error = response.error;
  return false;
}

BeginResult Begin(const AuthConfig& config)
{
  BeginResult result;
  // The offline_access scope asks for a refresh token, which Refresh needs to renew the session
  // without the browser.
  const std::string body =
    "client_id=" + FormEscape(config.clientId) + "&scope=" + FormEscape("openid profile email offline_access");
  XNode json;
  uint32_t status = 0;
  std::string error;
  if (!PostForm(DeviceUrl(config), body, json, status, error)) {
    result.error = error.empty() ? "could not reach the sign-in service" : error;
    KE_LOG_WARN("device auth: start failed: {}", result.error);
    return result;
  }
  if (status != 200) {
    const std::string description = Text(json, "error_description");
    result.error = !description.empty() ? description : "sign-in service returned HTTP " + std::to_string(status);
    KE_LOG_WARN("device auth: start HTTP {}: {}", status, result.error);
    return result;
  }
  result.deviceCode = Text(json, "device_code");
  result.userCode = Text(json, "user_code");
  result.verificationUri = Text(json, "verification_uri");
  result.verificationUriComplete = Text(json, "verification_uri_complete");
  // The complete address is optional in the device flow. With the plain one in its place the user
  // has to type userCode on that page.
  if (result.verificationUriComplete.empty()) result.verificationUriComplete = result.verificationUri;
  // Only 1 to INT32_MAX replaces a default, so the cast cannot truncate. An interval that is
  // missing, 0 or 5000000000 leaves 5.
  if (const int64_t v = Int(json, "interval"); v > 0 && v <= INT32_MAX) result.interval = static_cast<int32_t>(v);
  if (const int64_t v = Int(json, "expires_in"); v > 0 && v <= INT32_MAX) result.expiresIn = static_cast<int32_t>(v);
  // The other fields stay filled on this failure, so callers must go by error and not by an empty
  // field.
  if (result.deviceCode.empty() || result.verificationUriComplete.empty()) {
    result.error = "sign-in service did not return a device code";
    KE_LOG_WARN("device auth: {}", result.error);
  }
  return result;
}

// Makes one attempt and neither waits nor loops; on Pending the caller calls again with the same
// device code. out is written only for SignedIn, and error only for Rejected and Failed.
PollResult Poll(const AuthConfig& config, const std::string& deviceCode, TokenRecord& out, std::string& error,
                bool* slowDown)
{
  if (slowDown) *slowDown = false;
  const std::string body = "client_id=" + FormEscape(config.clientId) +
                           "&grant_type=" + FormEscape("urn:ietf:params:oauth:grant-type:device_code") +
                           "&device_code=" + FormEscape(deviceCode);
  XNode json;
  uint32_t status = 0;
  std::string postError;
  // A lost connection or an answer that is no JSON object says nothing about the user's decision,
  // so it must not end the sign-in.
  if (!PostForm(TokenUrl(config), body, json, status, postError)) {
    KE_LOG_INFO("device auth: poll failed ({}), retrying", postError);
    return Pending;
  }
  if (status == 200) {
    if (ReadTokenResponse(json, out)) return SignedIn;
    error = "sign-in service returned no access token";
    return Failed;
  }
  const std::string code = Text(json, "error");
  if (code == "authorization_pending") return Pending;
  if (code == "slow_down") {
    if (slowDown) *slowDown = true;
    return Pending;
  }
  if (code == "access_denied") {
    error = "sign-in was declined in the browser";
    return Rejected;
  }
  if (code == "expired_token") {
    error = "the sign-in request timed out";
    return Rejected;
  }
  // The most telling text wins: the service's description, then its error code, then the bare
  // status such as "HTTP 503".
  const std::string description = Text(json, "error_description");
  error = !description.empty() ? description : !code.empty() ? code : "HTTP " + std::to_string(status);
  return Failed;
}

// Without an access token out is left untouched. Otherwise both tokens and both expiries are
// replaced, so an answer without a refresh token empties the old one.
bool ReadTokenResponse(XNode& json, TokenRecord& out)
{
  const std::string access = Text(json, "access_token");
  if (access.empty()) return false;
  out.accessToken = access;
  out.refreshToken = Text(json, "refresh_token");
  const int64_t now = Now();
  // A missing expires_in reads as 0 and makes the expiry equal to now, which StoredAccessToken
  // treats as used up.
  out.accessExpiry = AddSeconds(now, Int(json, "expires_in"));
  const int64_t refreshIn = Int(json, "refresh_expires_in");
  // With now = 1000, a lifetime of 1800 gives 2800. Zero, negative or missing gives 0, which
  // StoredUser takes as no expiry.
  out.refreshExpiry = refreshIn >= 1 ? AddSeconds(now, refreshIn) : 0;
  ReadTokenClaims(out);
  return true;
}

// Takes the names from the payload, the middle part of a JWT. A token of another form is no error:
// the function returns early and user, email and sub keep what they held.
void ReadTokenClaims(TokenRecord& out)
{
  const std::string& token = out.accessToken;
  const size_t first = token.find('.');
  if (first == std::string::npos || first + 1 >= token.size()) return;
  const size_t second = token.find('.', first + 1);
  if (second == std::string::npos) return;
  // For "aa.bbb.cc" first is 2 and second is 6, so substr(3, 3) yields "bbb".
  std::string payload = token.substr(first + 1, second - first - 1);
  // JWT parts use the URL-safe base64 alphabet without padding, so they are turned into the
  // standard form before decoding. A payload of 10 characters gets two '=' to reach 12.
  for (char& c : payload) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (payload.size() % 4 != 0) payload += '=';
  const std::vector<uint8_t> decoded = ke::str::Base64Decode(payload);
  if (decoded.empty()) return;
  XNode claims;
  const std::string text(decoded.begin(), decoded.end());
  if (!XNode::LoadJSONFileStr(claims, text, "") || claims.value.kind != XNode::ValueKind::Object) return;
  out.email = Text(claims, "email");
  out.sub = Text(claims, "sub");
  out.user = Text(claims, "preferred_username");
  if (out.user.empty()) out.user = out.email;
  if (out.user.empty()) out.user = out.sub;
}

bool Refresh(const AuthConfig& config, const std::string& refreshToken, TokenRecord& out, bool* refused)
{
  if (refused) *refused = false;
  if (refreshToken.empty()) return false;
  const std::string body = "client_id=" + FormEscape(config.clientId) + "&grant_type=refresh_token" +
                           "&refresh_token=" + FormEscape(refreshToken);
  XNode json;
  uint32_t status = 0;
  std::string error;
  if (!PostForm(TokenUrl(config), body, json, status, error)) {
    KE_LOG_WARN("device auth: refresh failed: {}", error);
    return false;
  }
  if (status == 200) {
    if (!ReadTokenResponse(json, out)) return false;
    // A service may omit the refresh token when the old one stays valid. ReadTokenResponse has
    // just emptied the field, so without this line the next refresh would have nothing to send.
    if (out.refreshToken.empty()) out.refreshToken = refreshToken;
    return true;
  }
  if (refused && status >= 400 && status < 500) *refused = true;
  KE_LOG_INFO("device auth: refresh rejected (HTTP {}): {}", status, Text(json, "error"));
  return false;
}

void Revoke(const AuthConfig& config, const std::string& refreshToken)
{
  if (refreshToken.empty()) return;
  const std::string body = "client_id=" + FormEscape(config.clientId) + "&token_type_hint=refresh_token" +
                           "&token=" + FormEscape(refreshToken);
  XNode json;
  uint32_t status = 0;
  std::string error;
  // A successful revocation may have an empty body, which PostForm reports as false, so the return
  // value would tell little here.
  PostForm(RevokeUrl(config), body, json, status, error);
}

std::string JsonQuote(const std::string& text)
{
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char ch : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, pass the test for control
    // characters and be escaped wrongly. The cast keeps it at 195, and it is copied as it is.
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    default:
      if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += ch;
      }
    }
  }
  out += '"';
  return out;
}

// The key names must match those read by StoredAccessToken, StoredUser and StoredSettings; a name
// changed on one side only would read as empty or 0.
std::string TokenRecord::ToJson(const AuthConfig& config) const
{
  std::string out = "{";
  out += "\"access_token\":" + JsonQuote(accessToken);
  out += ",\"refresh_token\":" + JsonQuote(refreshToken);
  out += ",\"access_expires_at\":" + std::to_string(accessExpiry);
  out += ",\"refresh_expires_at\":" + std::to_string(refreshExpiry);
  out += ",\"auth_base\":" + JsonQuote(config.authBase);
  out += ",\"realm\":" + JsonQuote(config.realm);
  out += ",\"client_id\":" + JsonQuote(config.clientId);
  out += ",\"user\":" + JsonQuote(user);
  out += ",\"email\":" + JsonQuote(email);
  out += ",\"sub\":" + JsonQuote(sub);
  out += "}";
  return out;
}

bool WriteStoredSession(const FilePath& path, const TokenRecord& record, const AuthConfig& config)
{
  if (!FileStream::WriteBinaryFileAtomic(path, record.ToJson(config), {}, FileStream::kAtomicPrivate)) {
    KE_LOG_WARN("deviceauth::WriteStoredSession: cannot write the session ({})", path.ToString());
    return false;
  }
  return true;
}

bool ReadStoredSession(const FilePath& path, XNode& root)
{
  std::string text;
  // The empty test must stay ahead of the parser, which would take an empty text as a request to
  // open a file.
  if (!FileStream::ReadTextFile(path, text) || text.empty() || !XNode::LoadJSONFileStr(root, text, "") ||
      root.value.kind != XNode::ValueKind::Object) {
    root.Clear(true);
    return false;
  }
  return true;
}

std::string StoredAccessToken(XNode& root, int64_t now)
{
  std::string token = Text(root, "access_token");
  // With now = 1000 an expiry of 1030 is already too close and 1031 is accepted. The margin gives
  // a request time to arrive before the token runs out.
  if (token.empty() || Int(root, "access_expires_at") <= AddSeconds(now, 30)) return {};
  return token;
}

bool StoredUser(XNode& root, int64_t now, std::string& user)
{
  bool present = false;
  const int64_t refreshExpiry = Int(root, "refresh_expires_at", &present);
  // Only a stated expiry that has been reached means signed out. A session without the member, or
  // with 0, counts as signed in, and the name may then still be empty.
  if (present && refreshExpiry != 0 && refreshExpiry <= now) {
    user.clear();
    return false;
  }
  user = Text(root, "user");
  return true;
}

// Each setting replaces the caller's only when it is not empty, so a partial file keeps the other
// defaults. refreshToken is overwritten in every case. Together they let a refresh go to the
// service and realm the session was stored with.
void StoredSettings(XNode& root, AuthConfig& config, std::string& refreshToken)
{
  if (std::string v = Text(root, "auth_base"); !v.empty()) config.authBase = v;
  if (std::string v = Text(root, "realm"); !v.empty()) config.realm = v;
  if (std::string v = Text(root, "client_id"); !v.empty()) config.clientId = v;
  refreshToken = Text(root, "refresh_token");
}

} // namespace ke::deviceauth
