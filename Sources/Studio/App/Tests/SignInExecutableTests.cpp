// A maker signs in as a user does, in real processes, windowless: the studio's settings
// point the sign-in at a loopback device-code stand-in, the plexa's client script asks
// Client:SignIn() while signed out, the worker shows the code and stores "nb_auth.json"
// readable by the user only, and a studio started afterwards on the same user data
// reports the user through Client:GetAuthStatus(). No token reaches the output.
#include "PersistPlexaProcess.h"
#include "StudioProcess.h"

#include "Core/ConfigMapBasic.h"
#include "Core/File/FilePath.h"
#include "Core/KEType.h"
#include "Core/Misc/Tests/TestHttpServer.h"
#include "Core/Tests/TestRegistry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace ke::studio::test {
namespace {

namespace fs = std::filesystem;

class SignInExecutable : public PersistPlexaProcess {};

TEST_F(SignInExecutable, ASignInFromAClientScriptLastsIntoTheNextStudio)
{
  // The settings file is written with the type registry, which an in-process studio of an
  // earlier test may have filled already.
  try {
    KETypeCheckRegistered(KETYPE_string);
  } catch (const std::exception&) {
    ke::test::EnsureBuiltinTypes();
  }
  // Base64url of {"preferred_username":"ana","sub":"user-1"}, with a marker.
  const std::string access = "eyJhbGciOiJub25lIn0.eyJwcmVmZXJyZWRfdXNlcm5hbWUiOiJhbmEiLCJzdWIiOiJ1c2VyLTEifQ.TOKENMARK";
  TestHttpServer service;
  const std::string base = "/realms/Kelvane/protocol/openid-connect";
  service.Route(base + "/auth/device",
                TestHttpServer::Reply{200, {}, R"({"device_code":"DEVICEMARK","user_code":"WXYZ-1234",)"
                                               R"("verification_uri":"http://verify.example","interval":1,"expires_in":120})"});
  service.Route(base + "/token",
                std::vector<TestHttpServer::Reply>{
                  TestHttpServer::Reply{400, {}, R"({"error":"authorization_pending"})"},
                  TestHttpServer::Reply{200, {}, R"({"access_token":")" + access +
                                                   R"(","refresh_token":"REFRESHMARK","expires_in":300,"refresh_expires_in":3600})"}});

  // The plexa's client script signs in while nobody is signed in, and says who is.
  const fs::path script = mDir / "persist/Plexa/Scripts/Client/ClientMain.lua";
  std::string text;
  {
    std::ifstream in(script);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string addition = R"(
if Client ~= nil and KE ~= nil and KE:OnClient() then
  local user = Client:GetAuthStatus()
  Log("Sign-in check: status '" .. user .. "'")
  if user == "" then Client:SignIn() end
end
)";
  text.insert(text.rfind("return Sample"), addition);
  std::ofstream(script, std::ios::trunc) << text;

  StudioProcess studio;
  fs::create_directories(studio.UserData());
  {
    ConfigMapBasic settings;
    settings.Set("Platform/SignInUrl", service.Url(""), KETYPE_string);
    ASSERT_TRUE(settings.SaveToFile(FilePath((studio.UserData() / "StudioCfg.keConfig").string())));
  }
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "90"})));
  ASSERT_TRUE(studio.WaitForOutput("Sign-in check: status ''", 90.0)) << studio.Output();
  ASSERT_TRUE(studio.WaitForOutput("sign-in: waiting for the browser, code WXYZ-1234", 30.0)) << studio.Output();
  ASSERT_TRUE(studio.WaitForOutput("sign-in: signed in as 'ana'", 30.0)) << studio.Output();
  const fs::path stored = studio.UserData() / "nb_auth.json";
  struct stat st {};
  ASSERT_EQ(::stat(stored.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  studio.Signal(SIGINT);
  ASSERT_TRUE(studio.Wait(60.0)) << studio.Output();
  std::string out = studio.Output();
  for (const char* secret : {"TOKENMARK", "REFRESHMARK", "DEVICEMARK"}) EXPECT_EQ(out.find(secret), std::string::npos) << secret;

  // The next studio on the same user data finds the user without asking the service.
  const size_t requests = service.Requests().size();
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "90"})));
  ASSERT_TRUE(studio.WaitForOutput("Sign-in check: status 'ana'", 90.0)) << studio.Output();
  studio.Signal(SIGINT);
  ASSERT_TRUE(studio.Wait(60.0)) << studio.Output();
  EXPECT_EQ(service.Requests().size(), requests);
  out = studio.Output();
  for (const char* secret : {"TOKENMARK", "REFRESHMARK", "DEVICEMARK"}) EXPECT_EQ(out.find(secret), std::string::npos) << secret;
}

} // namespace
} // namespace ke::studio::test
