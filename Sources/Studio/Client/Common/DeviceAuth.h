// ke::deviceauth: the device-code sign-in against the platform's OpenID Connect sign-in
// service (device authorization, token and revocation endpoints) as blocking free
// functions that keep no state between calls, the signed-in session record and its
// stored form "nb_auth.json". The client's sign-in worker runs Begin and Poll on its own
// thread; the stored sign-in code runs Refresh and Revoke. Requests go through the
// program's HTTP client; answers are read as JSON into XNode trees.
#pragma once

#include <cstdint>
#include <string>

namespace ke {
class FilePath;
class XNode;
} // namespace ke

namespace ke::deviceauth {

struct AuthConfig
{
  std::string authBase; // without a trailing slash
  std::string realm;    // a plain name: letters, digits, '.', '_' and '-'
  std::string clientId;
};
using Config = AuthConfig;

struct BeginResult
{
  std::string deviceCode;
  std::string userCode;
  std::string verificationUri;
  std::string verificationUriComplete;
  int32_t interval = 5;
  int32_t expiresIn = 600;
  std::string error; // empty on success
};
using DeviceCode = BeginResult;

enum PollResult : int32_t {
  Pending = 0,  // not decided yet, or the poll did not get through
  SignedIn = 1, // the record is filled
  Rejected = 2, // declined or expired; the error says which
  Failed = 3,   // any other refusal; the error holds the service's reason
};

struct TokenRecord
{
  std::string accessToken;
  std::string refreshToken;
  std::string user;
  std::string email;
  std::string sub;
  int64_t accessExpiry = 0;  // Unix seconds
  int64_t refreshExpiry = 0; // Unix seconds; 0 = no expiry given

  // The text of "nb_auth.json": one line, no spaces, the settings beside the record.
  std::string ToJson(const AuthConfig& config) const;
};

BeginResult Begin(const AuthConfig& config);
// slowDown, when given, tells whether the service asked for slower polling (the result
// is still Pending); the caller then waits 5 s longer between polls.
PollResult Poll(const AuthConfig& config, const std::string& deviceCode, TokenRecord& out, std::string& error,
                bool* slowDown = nullptr);
// refused, when given, tells a refusal by the token endpoint (a 4xx answer: the session
// is over) from a service that could not be reached, failed (5xx) or answered no JSON,
// after which the stored session is still good for a later try.
bool Refresh(const AuthConfig& config, const std::string& refreshToken, TokenRecord& out, bool* refused = nullptr);
void Revoke(const AuthConfig& config, const std::string& refreshToken);

// Endpoint addresses; empty for a realm that is not a plain name.
std::string DeviceUrl(const AuthConfig& config);
std::string TokenUrl(const AuthConfig& config);
std::string RevokeUrl(const AuthConfig& config);
bool IsPlainRealm(const std::string& realm);

std::string FormEscape(const std::string& text);
bool PostForm(const std::string& url, const std::string& body, XNode& json, uint32_t& status, std::string& error);
bool ReadTokenResponse(XNode& json, TokenRecord& out);
void ReadTokenClaims(TokenRecord& out);
std::string JsonQuote(const std::string& text);

// The stored session. Every writer goes through WriteStoredSession: the file is
// created 0600, flushed and renamed over the old one.
bool WriteStoredSession(const FilePath& path, const TokenRecord& record, const AuthConfig& config);
// False (and the tree cleared) when the file cannot be read or is no JSON object.
bool ReadStoredSession(const FilePath& path, XNode& root);
// The readers' rules: the access token while it has more than 30 s left, else empty;
// the signed-in user name (false while signed out: the refresh token has expired);
// the settings of the session over the defaults in config, and its refresh token.
std::string StoredAccessToken(XNode& root, int64_t now);
bool StoredUser(XNode& root, int64_t now, std::string& user);
void StoredSettings(XNode& root, AuthConfig& config, std::string& refreshToken);

} // namespace ke::deviceauth
