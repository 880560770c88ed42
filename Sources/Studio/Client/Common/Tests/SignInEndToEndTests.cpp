// A device sign-in as a user goes through it, against the loopback stand-in for the
// sign-in service: the sign-in worker's loop of Begin and Poll with the service's waits,
// the stored session, and a second run of the program (a second process) that finds
// the user signed in and refreshes the expired access token. The log file and the crash
// database of both runs must not hold any of the tokens.
#include "DeviceAuth.h"

#include "Core/File/FilePath.h"
#include "Core/Log/LogFiles.h"
#include "Core/Misc/CrashReporting.h"
#include "Core/Misc/Tests/TestHttpServer.h"
#include "Core/XNode.h"
#include "SigninTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace da = ke::deviceauth;
namespace fs = std::filesystem;
using Reply = TestHttpServer::Reply;

namespace {

// Base64url of {"preferred_username":"ana","sub":"user-1"}, in a token with a marker.
const std::string kAccess1 = "eyJhbGciOiJub25lIn0.eyJwcmVmZXJyZWRfdXNlcm5hbWUiOiJhbmEiLCJzdWIiOiJ1c2VyLTEifQ.ACCESS1SECRET";
const std::string kRefresh1 = "REFRESH1SECRET";
const std::string kAccess2 = "ACCESS2SECRET";
const std::string kDeviceCode = "DEVICECODESECRET";

const char* kDirEnv = "KE_SIGNIN_E2E_DIR";
const char* kBaseEnv = "KE_SIGNIN_E2E_BASE";

void StartRunRecords(const fs::path& dir, const std::string& logName)
{
  ke::InitLogger("test", static_cast<uint32_t>(ke::CoreMessageLevel::Trace), false, 0);
  ASSERT_TRUE(ke::AddLogFileSink(dir / logName));
  ASSERT_TRUE(ke::crashrpt::Init("", "1.0", "main", "0123456789abcdef0123456789abcdef01234567", "Client/Test",
                                 {(dir / logName).string()}, ke::FilePath(dir.string()), ke::FilePath(), false));
}

void EndRunRecords()
{
  // A message event takes the breadcrumbs (the recent log lines) into the database.
  ke::crashrpt::TriggerCriticalError();
  ke::crashrpt::Close();
  ke::FlushLogger();
  ke::ShutdownLogger();
}

// The second run of the program: reads the stored session, finds the user signed in and
// the access token expired, refreshes it and stores the new session. Disabled: only the
// first run starts it, in a process of its own.
TEST(SignInEndToEnd, DISABLED_SecondRun)
{
  const char* dirText = std::getenv(kDirEnv);
  const char* base = std::getenv(kBaseEnv);
  ASSERT_TRUE(dirText && base) << "started by DeviceSignInLastsIntoASecondRun";
  const fs::path dir = dirText;
  StartRunRecords(dir, "second.log");
  const ke::FilePath file((dir / "nb_auth.json").string());
  const int64_t now = std::time(nullptr);
  ke::XNode root;
  ASSERT_TRUE(da::ReadStoredSession(file, root));
  std::string user;
  EXPECT_TRUE(da::StoredUser(root, now, user));
  EXPECT_EQ(user, "ana");
  EXPECT_EQ(da::StoredAccessToken(root, now), ""); // expired: refresh before connecting
  da::AuthConfig config{"https://built-in.invalid", "builtin", "builtin-client"};
  std::string refreshToken;
  da::StoredSettings(root, config, refreshToken);
  EXPECT_EQ(config.authBase, base);
  da::TokenRecord record;
  bool refused = true;
  ASSERT_TRUE(da::Refresh(config, refreshToken, record, &refused));
  EXPECT_FALSE(refused);
  ASSERT_TRUE(da::WriteStoredSession(file, record, config));
  ke::XNode after;
  ASSERT_TRUE(da::ReadStoredSession(file, after));
  EXPECT_EQ(da::StoredAccessToken(after, std::time(nullptr)), kAccess2);
  EndRunRecords();
}

TEST(SignInEndToEnd, DeviceSignInLastsIntoASecondRun)
{
  const fs::path dir = signin_test::MakeTempDir("signin");
  ASSERT_FALSE(dir.empty());
  TestHttpServer service;
  const std::string realmPath = "/realms/studio/protocol/openid-connect";
  service.Route(realmPath + "/auth/device",
                Reply{200, {}, R"({"device_code":")" + kDeviceCode +
                                 R"(","user_code":"ABCD-EFGH","verification_uri":"http://verify","interval":1,"expires_in":60})"});
  const auto json = [](int status, std::string body) { return Reply{status, {}, std::move(body)}; };
  service.Route(realmPath + "/token",
                std::vector<Reply>{
                  json(400, R"({"error":"authorization_pending"})"),
                  json(502, "<html>gateway</html>"),
                  json(400, R"({"error":"slow_down"})"),
                  json(400, R"({"error":"authorization_pending"})"),
                  json(200, R"({"access_token":")" + kAccess1 + R"(","refresh_token":")" + kRefresh1 +
                              R"(","expires_in":0,"refresh_expires_in":3600})"),
                  json(200, R"({"access_token":")" + kAccess2 + R"(","expires_in":300})"),
                });

  StartRunRecords(dir, "first.log");
  const da::AuthConfig config{service.Url(""), "studio", "studio-desktop"};

  // The sign-in worker: the prompt, then polls with the service's interval, 5 s more
  // for every slow_down, until the device code's lifetime runs out.
  const da::BeginResult begin = da::Begin(config);
  ASSERT_EQ(begin.error, "");
  EXPECT_EQ(begin.userCode, "ABCD-EFGH");
  EXPECT_EQ(begin.verificationUriComplete, "http://verify");
  int wait = begin.interval;
  int waited = 0;
  std::vector<int> waits;
  da::TokenRecord record;
  da::PollResult result = da::Pending;
  std::string error;
  while (result == da::Pending && waited < begin.expiresIn) {
    waits.push_back(wait);
    waited += wait;
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the waits, shortened
    bool slowDown = false;
    result = da::Poll(config, begin.deviceCode, record, error, &slowDown);
    if (slowDown) wait += 5;
  }
  ASSERT_EQ(result, da::SignedIn) << error;
  EXPECT_EQ(waits, (std::vector<int>{1, 1, 1, 6, 6}));
  EXPECT_EQ(record.user, "ana");
  ASSERT_TRUE(da::WriteStoredSession(ke::FilePath((dir / "nb_auth.json").string()), record, config));
  EndRunRecords();

  // The second run, as its own process.
  setenv(kDirEnv, dir.c_str(), 1);
  setenv(kBaseEnv, config.authBase.c_str(), 1);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=SignInEndToEnd.DISABLED_SecondRun";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), disabled.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  unsetenv(kDirEnv);
  unsetenv(kBaseEnv);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "second run failed: " << status;

  const auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(TestHttpServer::Body(requests.back()),
            "client_id=studio-desktop&grant_type=refresh_token&refresh_token=" + kRefresh1);
  ke::XNode stored;
  ASSERT_TRUE(da::ReadStoredSession(ke::FilePath((dir / "nb_auth.json").string()), stored));
  std::string refreshToken;
  da::AuthConfig read;
  da::StoredSettings(stored, read, refreshToken);
  EXPECT_EQ(refreshToken, kRefresh1); // the refresh answer had none: the old one stays

  // No token, and not the device code, in either run's log or crash database. The records
  // are not empty: the poll that did not get through is there.
  std::string records;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().filename() != "nb_auth.json")
      records += signin_test::ReadAll(entry.path());
  EXPECT_NE(records.find("device auth: poll failed (response was not JSON), retrying"), std::string::npos);
  EXPECT_NE(records.find("Something very bad happened"), std::string::npos);
  for (const std::string& secret : {kAccess1, std::string("ACCESS1SECRET"), kRefresh1, kAccess2, kDeviceCode})
    EXPECT_EQ(records.find(secret), std::string::npos) << secret;
  fs::remove_all(dir);
}

} // namespace
