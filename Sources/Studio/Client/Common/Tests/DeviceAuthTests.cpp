/*
 * Exercises the device sign-in client over real HTTP against an in-process test server. A test
 * routes a canned answer to an endpoint, calls Begin, Poll, Refresh or Revoke, and then compares
 * the returned values, the requests the server recorded and the captured log lines. The fixture
 * owns the server, the log capture and a config that points at that server. Other tests need no
 * server: they check the JSON quoting, and the session file that is written, read back and queried
 * against a given time.
 */
#include "DeviceAuth.h"

#include "Core/File/FilePath.h"
#include "Core/Misc/Tests/TestHttpServer.h"
#include "Core/XNode.h"
#include "SigninTestSupport.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

namespace da = ke::deviceauth;
namespace fs = std::filesystem;
using Reply = TestHttpServer::Reply;
using spdlog::level::info;
using spdlog::level::warn;

namespace {

const std::string kDevicePath = "/realms/studio/protocol/openid-connect/auth/device";
const std::string kTokenPath = "/realms/studio/protocol/openid-connect/token";
const std::string kRevokePath = "/realms/studio/protocol/openid-connect/revoke";

// Labels the body as JSON whatever it holds, the HTML bodies below included, so the "response was
// not JSON" cases turn on the text and not on the header.
Reply Json(int status, std::string body) { return Reply{status, {"Content-Type: application/json"}, std::move(body)}; }

// "header.payload.signature" with the payload's JSON in Base64url without padding.
std::string MakeJwt(const std::string& payloadJson)
{
  // The Base64url alphabet: '-' and '_' stand at 62 and 63, where plain Base64 has '+' and '/'.
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Three bytes make 24 bits, cut into four 6-bit indexes from the top: "abc" gives "YWJj". The
  // bound is written as i + 2 < size because size - 2 would wrap round for a payload shorter than
  // two bytes.
  for (; i + 2 < payloadJson.size(); i += 3) {
    // The uint8_t casts keep a byte above 0x7F from being sign-extended and setting the bits of
    // its neighbours.
    const uint32_t n = (uint8_t(payloadJson[i]) << 16) | (uint8_t(payloadJson[i + 1]) << 8) | uint8_t(payloadJson[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  // One byte left over: its 8 bits need two characters, the second filled up with four zero bits,
  // so "a" gives "YQ".
  if (i + 1 == payloadJson.size()) {
    const uint32_t n = uint8_t(payloadJson[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (i + 2 == payloadJson.size()) {
    // Two bytes left over: 16 bits need three characters, so the loop stops at shift 6 and "ab"
    // gives "YWI".
    const uint32_t n = (uint8_t(payloadJson[i]) << 16) | (uint8_t(payloadJson[i + 1]) << 8);
    for (int s = 18; s >= 6; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  // Header and signature are fixed text; only the middle part depends on the argument.
  return "eyJhbGciOiJub25lIn0." + out + ".sig";
}

class DeviceAuthTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The capture has to run before the test body, since the tests look up lines that the calls
    // log on the way.
    mLog = signin_test::StartCapture();
    // The realm matches the path constants above, and the space in the client id makes the form
    // encoding visible as "studio%20app".
    mConfig = {mServer.Url(""), "studio", "studio app"};
  }
  void TearDown() override { ke::ShutdownLogger(); }

  TestHttpServer mServer;
  da::AuthConfig mConfig;
  std::shared_ptr<signin_test::CaptureSink> mLog;
};

// Makes four calls that send one request each, then compares the server's record with a table in
// the same order.
TEST_F(DeviceAuthTest, EachCallSendsItsFormBodyAndHeaderLinesToItsEndpoint)
{
  mServer.Route(kDevicePath, Json(200, R"({"device_code":"dc","verification_uri":"http://v"})"));
  // Poll reads this answer as Pending. The route also serves Refresh, which returns false for the
  // same 400.
  mServer.Route(kTokenPath, Json(400, R"({"error":"authorization_pending"})"));
  mServer.Route(kRevokePath, Json(200, "{}"));
  EXPECT_EQ(da::Begin(mConfig).error, "");
  da::TokenRecord record;
  std::string error;
  // The space and the slash must arrive as %20 and %2F. The '+' in the later tokens must arrive as
  // %2B, because a bare '+' in a form body reads as a space.
  EXPECT_EQ(da::Poll(mConfig, "dev code/1", record, error), da::Pending);
  EXPECT_FALSE(da::Refresh(mConfig, "rt+1", record));
  da::Revoke(mConfig, "rt+2");

  struct Expected
  {
    std::string target, body;
  };
  const Expected expected[] = {
    {kDevicePath, "client_id=studio%20app&scope=openid%20profile%20email%20offline_access"},
    {kTokenPath, "client_id=studio%20app&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"
                 "&device_code=dev%20code%2F1"},
    {kTokenPath, "client_id=studio%20app&grant_type=refresh_token&refresh_token=rt%2B1"},
    {kRevokePath, "client_id=studio%20app&token_type_hint=refresh_token&token=rt%2B2"},
  };
  const auto requests = mServer.Requests();
  // Must be an ASSERT: the loop below indexes the table by request number.
  ASSERT_EQ(requests.size(), std::size(expected));
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(expected[i].body);
    // rfind with position 0 is a prefix test, so this pins the method, the exact target and the
    // protocol version.
    EXPECT_EQ(requests[i].rfind("POST " + expected[i].target + " HTTP/1.1\r\n", 0), 0u) << requests[i];
    EXPECT_EQ(TestHttpServer::Body(requests[i]), expected[i].body);
    // Only these two headers are compared, so others that the HTTP client adds do not matter.
    // Comparing whole vectors also pins their order and catches duplicates.
    std::vector<std::string> ours;
    for (const std::string& h : TestHttpServer::HeaderLines(requests[i]))
      if (h.rfind("Content-Type:", 0) == 0 || h.rfind("Accept:", 0) == 0) ours.push_back(h);
    EXPECT_EQ(ours, (std::vector<std::string>{"Content-Type: application/x-www-form-urlencoded",
                                              "Accept: application/json"}));
  }
}

TEST_F(DeviceAuthTest, BeginReadsTheDeviceAnswerAndItsGaps)
{
  struct Case
  {
    int status;
    std::string body;
    std::string error, deviceCode, complete;
    int32_t interval, expiresIn;
  };
  // A missing, zero or negative interval becomes 5 and a missing or zero lifetime becomes 600.
  // Without a complete link the plain verification_uri takes its place. An answer that lacks the
  // code or the link is an error, but the field that did arrive is still filled in. For an HTTP
  // error the description is preferred to the generic status text, and a body that does not parse
  // is reported as such whatever the status.
  const Case cases[] = {
    {200,
     R"({"device_code":"D","user_code":"U","verification_uri":"http://v","verification_uri_complete":"http://v?c=U","interval":7,"expires_in":900})",
     "", "D", "http://v?c=U", 7, 900},
    {200, R"({"device_code":"D","verification_uri":"http://v","interval":0})", "", "D", "http://v", 5, 600},
    {200, R"({"device_code":"D","verification_uri":"http://v","interval":-3,"expires_in":0})", "", "D", "http://v", 5,
     600},
    {200, R"({"verification_uri":"http://v"})", "sign-in service did not return a device code", "", "http://v", 5, 600},
    {200, R"({"device_code":"D"})", "sign-in service did not return a device code", "D", "", 5, 600},
    {400, R"({"error":"invalid_client"})", "sign-in service returned HTTP 400", "", "", 5, 600},
    {401, R"({"error":"x","error_description":"Invalid client credentials"})", "Invalid client credentials", "", "",
     5, 600},
    {502, "<html>bad gateway</html>", "response was not JSON", "", "", 5, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case relies on the new route replacing the one before it on the same path.
    mServer.Route(kDevicePath, Json(c.status, c.body));
    const da::BeginResult r = da::Begin(mConfig);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.deviceCode, c.deviceCode);
    EXPECT_EQ(r.verificationUriComplete, c.complete);
    EXPECT_EQ(r.interval, c.interval);
    EXPECT_EQ(r.expiresIn, c.expiresIn);
  }
  // The three kinds of failure are logged in different words: an HTTP error, a 200 with fields
  // missing, and an unreadable body.
  EXPECT_TRUE(mLog->Has(warn, "device auth: start HTTP 400: sign-in service returned HTTP 400"));
  EXPECT_TRUE(mLog->Has(warn, "device auth: sign-in service did not return a device code"));
  EXPECT_TRUE(mLog->Has(warn, "device auth: start failed: response was not JSON"));
}

TEST(DeviceAuthUnreachable, BeginGivesTheHttpClientsError)
{
  int port = 0;
  {
    // The server is destroyed at the end of this block, which leaves a port number that was valid
    // but has no listener, so the connection is refused.
    TestHttpServer gone;
    port = gone.Port();
  }
  const da::BeginResult r = da::Begin({"http://127.0.0.1:" + std::to_string(port), "studio", "c"});
  // 7 is curl's code for a failed connection.
  EXPECT_NE(r.error.find("(res=7)"), std::string::npos) << r.error;
  // The defaults hold even when no answer came, so a caller never sees a zero interval here.
  EXPECT_EQ(r.interval, 5);
  EXPECT_EQ(r.expiresIn, 600);
}

TEST_F(DeviceAuthTest, PollOutcomes)
{
  struct Case
  {
    int status;
    std::string body;
    da::PollResult result;
    std::string error;
    bool slowDown;
  };
  // Carries all three identity claims, to show that preferred_username wins over email and sub as
  // the user name.
  const std::string jwt = MakeJwt(R"({"preferred_username":"ana","email":"a@x","sub":"s1"})");
  // "untouched" marks the outcomes where Poll leaves the error text alone: Pending and SignedIn.
  // An unreadable 503 counts as Pending, so one bad answer from a busy service does not end the
  // sign-in. Rejected covers a declined or expired request; other errors are Failed, with the text
  // taken from error_description, then error, then the HTTP status.
  const Case cases[] = {
    {400, R"({"error":"authorization_pending"})", da::Pending, "untouched", false},
    {400, R"({"error":"slow_down"})", da::Pending, "untouched", true},
    {503, "<html>busy</html>", da::Pending, "untouched", false},
    {400, R"({"error":"access_denied"})", da::Rejected, "sign-in was declined in the browser", false},
    {400, R"({"error":"expired_token"})", da::Rejected, "the sign-in request timed out", false},
    {400, R"({"error":"invalid_grant","error_description":"Code not valid"})", da::Failed, "Code not valid", false},
    {400, R"({"error":"unsupported_thing"})", da::Failed, "unsupported_thing", false},
    {400, "{}", da::Failed, "HTTP 400", false},
    {200, R"({"token_type":"bearer"})", da::Failed, "sign-in service returned no access token", false},
    {200, R"({"access_token":")" + jwt + R"(","refresh_token":"R","expires_in":60})", da::SignedIn, "untouched",
     false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    mServer.Route(kTokenPath, Json(c.status, c.body));
    da::TokenRecord record;
    std::string error = "untouched";
    // Starts as the opposite of the expected value, so the check proves that Poll writes the flag
    // in both directions.
    bool slowDown = !c.slowDown;
    EXPECT_EQ(da::Poll(mConfig, "dc", record, error, &slowDown), c.result);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(slowDown, c.slowDown);
    if (c.result == da::SignedIn) {
      EXPECT_EQ(record.accessToken, jwt);
      EXPECT_EQ(record.refreshToken, "R");
      EXPECT_EQ(record.user, "ana");
      EXPECT_EQ(record.email, "a@x");
      EXPECT_EQ(record.sub, "s1");
    }
  }
  EXPECT_TRUE(mLog->Has(info, "device auth: poll failed (response was not JSON), retrying"));
}

TEST_F(DeviceAuthTest, TokenAnswersSetExpiriesAndClaims)
{
  ke::XNode json;
  const std::string subOnly = MakeJwt(R"({"sub":"only-sub"})");
  ASSERT_TRUE(ke::XNode::LoadJSONFileStr(json, R"({"access_token":")" + subOnly + R"(","refresh_expires_in":0})", ""));
  da::TokenRecord record;
  // The expiry is computed from the clock inside the call, so it can only be bounded by a reading
  // before and one after.
  const int64_t before = std::time(nullptr);
  ASSERT_TRUE(da::ReadTokenResponse(json, record));
  const int64_t after = std::time(nullptr);
  EXPECT_EQ(record.refreshExpiry, 0); // no expiry
  EXPECT_GE(record.accessExpiry, before); // no "expires_in": already expired
  EXPECT_LE(record.accessExpiry, after);
  // With neither preferred_username nor email in the token, sub becomes the user name.
  EXPECT_EQ(record.user, "only-sub");

  struct Claims
  {
    std::string token, user, email;
  };
  // The first row shows email standing in as the user name ahead of sub. The others have no
  // readable JSON payload, and they leave both fields empty instead of failing.
  const Claims claims[] = {
    {MakeJwt(R"({"email":"e@x","sub":"s"})"), "e@x", "e@x"},
    {"no-dots-here", "", ""},
    {"one.dot", "", ""},
    {"trailing.", "", ""},
    {"a.!!!!.b", "", ""},
    {MakeJwt("not json"), "", ""},
  };
  for (const Claims& c : claims) {
    SCOPED_TRACE(c.token);
    da::TokenRecord r;
    r.accessToken = c.token;
    da::ReadTokenClaims(r);
    EXPECT_EQ(r.user, c.user);
    EXPECT_EQ(r.email, c.email);
  }

  // A hostile lifetime saturates instead of wrapping round.
  ke::XNode huge;
  // The lifetime here equals INT64_MAX, so adding the current time to it would overflow a signed
  // 64-bit value.
  ASSERT_TRUE(ke::XNode::LoadJSONFileStr(huge, R"({"access_token":"t","expires_in":9223372036854775807})", ""));
  ASSERT_TRUE(da::ReadTokenResponse(huge, record));
  EXPECT_EQ(record.accessExpiry, INT64_MAX);
}

TEST_F(DeviceAuthTest, RefreshTellsARefusalFromAnUnreachableService)
{
  da::TokenRecord record;
  // An empty refresh token fails at once, without a request being sent.
  EXPECT_FALSE(da::Refresh(mConfig, "", record));
  EXPECT_TRUE(mServer.Requests().empty());

  struct Case
  {
    int status;
    std::string body;
    bool ok, refused;
  };
  // A refusal needs both a 400 or 401 status and a body that parses: "{}" with 401 is enough,
  // while an HTML page with 400 is not. A 503, or a 200 without an access token, is a failure that
  // says nothing about the refresh token, so refused stays false.
  const Case cases[] = {
    {200, R"({"access_token":"A2","expires_in":300})", true, false},
    {400, R"({"error":"invalid_grant"})", false, true},
    {401, "{}", false, true},
    {503, R"({"error":"temporarily_unavailable"})", false, false},
    {400, "<html>proxy error</html>", false, false},
    {200, R"({"refresh_token":"R3"})", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    mServer.Route(kTokenPath, Json(c.status, c.body));
    da::TokenRecord r;
    bool refused = !c.refused;
    EXPECT_EQ(da::Refresh(mConfig, "R1", r, &refused), c.ok);
    EXPECT_EQ(refused, c.refused);
    if (c.ok) {
      EXPECT_EQ(r.refreshToken, "R1"); // no new refresh token: the old one stays
    }
  }
  EXPECT_TRUE(mLog->Has(info, "device auth: refresh rejected (HTTP 400): invalid_grant"));
  EXPECT_TRUE(mLog->Has(warn, "device auth: refresh failed: response was not JSON"));

  int port = 0;
  {
    TestHttpServer gone;
    port = gone.Port();
  }
  // Starts true to show that Refresh clears the flag when no answer came at all.
  bool refused = true;
  EXPECT_FALSE(da::Refresh({"http://127.0.0.1:" + std::to_string(port), "studio", "c"}, "R1", record, &refused));
  EXPECT_FALSE(refused);
}

TEST_F(DeviceAuthTest, EndpointsRefuseARealmThatIsNotAPlainName)
{
  struct Case
  {
    const char* realm;
    bool plain;
  };
  // Letters, digits, '.', '_' and '-' pass. The names "." and ".." are refused although their
  // characters are allowed, because as path segments they would change the URL's path. Separators,
  // percent escapes, spaces and non-ASCII bytes are refused too.
  const Case cases[] = {{"studio", true},  {"Studio.Test_1-a", true}, {"", false},        {".", false},
                        {"..", false},     {"a/b", false},            {"a%2Fb", false},   {"a b", false},
                        {"a?x=1", false},  {"a#b", false},            {"r\xC3\xA9", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.realm);
    const da::AuthConfig config{mServer.Url(""), c.realm, "c"};
    // A refused realm shows as an empty URL, which callers have to test for.
    EXPECT_EQ(da::TokenUrl(config).empty(), !c.plain);
    if (c.plain) {
      EXPECT_EQ(da::RevokeUrl(config), mServer.Url("/realms/") + c.realm + "/protocol/openid-connect/revoke");
    }
  }
  // Begin reports the bad realm itself, before anything goes out; the server's empty record below
  // confirms it.
  const da::BeginResult r = da::Begin({mServer.Url(""), "../admin", "c"});
  EXPECT_EQ(r.error, "sign-in realm is not a plain name");
  EXPECT_TRUE(mServer.Requests().empty());
}

TEST(DeviceAuthJson, QuotingAndTheEmptyRecord)
{
  EXPECT_EQ(da::JsonQuote("\t\"\\\x01"), "\"\\t\\\"\\\\\\u0001\"");
  EXPECT_EQ(da::JsonQuote("\x08\n\r\x1f\x7f/"), "\"\\u0008\\n\\r\\u001f\x7f/\"");
  EXPECT_EQ(da::JsonQuote("\xC3\xA9"), "\"\xC3\xA9\"");
  // Compares the whole text, so the member order is pinned and the expiries must be bare numbers.
  // Empty fields are written, not left out.
  EXPECT_EQ(da::TokenRecord().ToJson({}),
            R"({"access_token":"","refresh_token":"","access_expires_at":0,"refresh_expires_at":0,)"
            R"("auth_base":"","realm":"","client_id":"","user":"","email":"","sub":""})");
  da::TokenRecord r;
  r.accessExpiry = -5;
  r.refreshExpiry = 1700000000;
  EXPECT_NE(r.ToJson({}).find(R"("access_expires_at":-5,"refresh_expires_at":1700000000,)"), std::string::npos);
}

TEST(DeviceAuthStored, ThePrivateFileIsJsonAndReadsBackByTheReadersRules)
{
  const fs::path dir = signin_test::MakeTempDir("authfile");
  const ke::FilePath path((dir / "nb_auth.json").string());
  const int64_t now = std::time(nullptr);
  da::TokenRecord record;
  // The quote and the backslash in the tokens, and the tab and two-byte character in the name,
  // need correct escaping to survive the round trip.
  record.accessToken = "acc\"ess";
  record.refreshToken = "ref\\resh";
  record.user = "Ana \xC3\xA9\t";
  record.accessExpiry = now + 3600;
  record.refreshExpiry = now + 7200;
  const da::AuthConfig config{"https://auth.example", "studio", "desk"};
  ASSERT_TRUE(da::WriteStoredSession(path, record, config));
  // Only the owner may read or write the file, since it holds the tokens.
  EXPECT_EQ(fs::status(path.GetNativePath()).permissions() & fs::perms::all, fs::perms(0600));
  // An independent parser checks the file, so a mistake shared by our writer and reader would
  // still show. It needs python3 on the path; without it the command returns non-zero and the test
  // fails.
  const std::string check = "python3 -m json.tool '" + path.ToString() + "' > /dev/null";
  EXPECT_EQ(std::system(check.c_str()), 0);

  ke::XNode root;
  ASSERT_TRUE(da::ReadStoredSession(path, root));
  EXPECT_EQ(da::StoredAccessToken(root, now), "acc\"ess");
  // Exactly 30 seconds remain at this time, and the token already counts as expired.
  EXPECT_EQ(da::StoredAccessToken(root, now + 3600 - 30), ""); // inside the last 30 s
  std::string user;
  EXPECT_TRUE(da::StoredUser(root, now, user));
  EXPECT_EQ(user, "Ana \xC3\xA9\t");
  // Being signed in follows the refresh expiry, not the access expiry, and ends at that very
  // second.
  EXPECT_FALSE(da::StoredUser(root, now + 7200, user));
  da::AuthConfig defaults{"https://default", "", "builtin"};
  std::string refresh;
  // Stored values replace the defaults passed in, and the refresh token comes back separately.
  da::StoredSettings(root, defaults, refresh);
  EXPECT_EQ(defaults.authBase, "https://auth.example");
  EXPECT_EQ(defaults.realm, "studio");
  EXPECT_EQ(defaults.clientId, "desk");
  EXPECT_EQ(refresh, "ref\\resh");

  // Other writers' files: extra and missing members, and files that are no session.
  struct Case
  {
    std::string text;
    bool read;
    std::string token, user;
    bool signedIn;
  };
  const std::string later = std::to_string(now + 600);
  // A token without an access expiry is not handed out, while a refresh expiry that is zero or
  // missing counts as signed in. Expiry 1 is long past, so that row gives no user either. The two
  // texts that fail to parse still give true from StoredUser, so only the result of
  // ReadStoredSession tells them from a session.
  const Case cases[] = {
    {R"({"user":"u","extra":[1],"access_token":"t","access_expires_at":)" + later + "}", true, "t", "u", true},
    {R"({"access_token":"t","refresh_expires_at":0})", true, "", "", true},
    {R"({"refresh_expires_at":1,"user":"u"})", true, "", "", false},
    {"", false, "", "", true},
    {"{\"access_token\":", false, "", "", true},
    {"[1,2]", true, "", "", true}, // JSON, but no members to read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // read.
    std::ofstream(path.GetNativePath(), std::ios::trunc) << c.text;
    ke::XNode other;
    EXPECT_EQ(da::ReadStoredSession(path, other), c.read);
    EXPECT_EQ(da::StoredAccessToken(other, now), c.token);
    // Shows that StoredUser overwrites the name even when it returns false.
    std::string u = "x";
    EXPECT_EQ(da::StoredUser(other, now, u), c.signedIn);
    EXPECT_EQ(u, c.user);
  }
  fs::remove_all(dir);
}

// A service that takes the connection and never answers: the request gives up at its
// total time limit instead of blocking the caller for good.
TEST_F(DeviceAuthTest, AStalledServiceEndsAtTheTimeLimit)
{
  // The last field holds the reply back until Release, so this test lasts as long as the request's
  // time limit.
  mServer.Route(kTokenPath, Reply{200, {}, "{}", 0, true});
  da::TokenRecord record;
  bool refused = true;
  EXPECT_FALSE(da::Refresh(mConfig, "R1", record, &refused));
  EXPECT_FALSE(refused);
  // 28 is curl's code for a timeout.
  EXPECT_TRUE(mLog->Contains("device auth: refresh failed: Timeout was reached(res=28)"));
  mServer.Release();
}

} // namespace
