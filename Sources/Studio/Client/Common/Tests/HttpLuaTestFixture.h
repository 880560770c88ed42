// The script HTTP tests' set-up: a Lua state whose callbacks append a line to the global
// table "log", an asset source in a fresh folder for downloads, and the owner's
// completion step (GetFinishedRequests, then each callback with success, message,
// status and the asset's path or nil).
#pragma once

#include "HttpLua.h"
#include "SigninTestSupport.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetServices.h"
#include "Core/Asset/Assets.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/Misc/Tests/TestHttpServer.h"
#include "Core/Script/LuaBind.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

namespace signin_test {

using Reply = TestHttpServer::Reply;
using ke::studio::HttpLua;

class HttpLuaTest : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    static std::once_flag once;
    std::call_once(once, [] {
      KETypeInstallAssetRegistrars();
      KETypeInstallMathRegistrars();
      KETypeRegisterAll();
    });
  }

  void SetUp() override
  {
    mLog = StartCapture();
    ke::lb::OpenLibraries(mLua, {ke::lb::Lib::Base, ke::lb::Lib::String, ke::lb::Lib::Table});
    ASSERT_TRUE(ke::lb::RunText(mLua, "log = {}", "setup", {}).Valid());
    mDir = MakeTempDir("httplua");
    ke::Assets::Get().RemoveAllSources();
    ASSERT_NE(ke::Assets::Get().AddSource(mDir.string(), "Client Cache", false, false, false, false), nullptr);
  }

  void TearDown() override
  {
    mHttp.Close();
    ke::Assets::Get().RemoveAllSources();
    std::filesystem::remove_all(mDir);
    ke::ShutdownLogger();
  }

  // A script callback that logs "name|success|message|status|asset".
  ke::lb::Object Callback(const std::string& name)
  {
    ke::lb::ProtectedResult r = ke::lb::RunText(
      mLua,
      "return function(ok, msg, st, asset) log[#log + 1] = '" + name +
        "|' .. tostring(ok) .. '|' .. msg .. '|' .. st .. '|' .. tostring(asset) end",
      "cb", {});
    return r.Value(0);
  }

  ke::lb::Table Table(const std::string& expression)
  {
    ke::lb::ProtectedResult r = ke::lb::RunText(mLua, "return " + expression, "t", {});
    return ke::lb::Table(r.Value(0));
  }

  // One frame of the owner: returns how many requests were handed out.
  size_t Step(uint32_t generation)
  {
    std::vector<HttpLua::PendingRequest> done = mHttp.GetFinishedRequests(generation);
    mLastIds.clear();
    for (HttpLua::PendingRequest& p : done) {
      mLastIds.push_back(p.id);
      if (p.generation != generation || p.callback.Type() != LUA_TFUNCTION) continue;
      ke::lb::ProtectedFunction fn(p.callback);
      if (p.asset)
        fn(p.success, p.message, static_cast<lua_Integer>(p.status), p.asset->mFilePath);
      else
        fn(p.success, p.message, static_cast<lua_Integer>(p.status), ke::lb::Nil{});
    }
    return done.size();
  }

  // Frames until the log holds n lines (or 20 s passed).
  std::vector<std::string> PumpUntil(size_t n, uint32_t generation = 1)
  {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (LogLines().size() < n && std::chrono::steady_clock::now() < until) {
      Step(generation);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return LogLines();
  }

  // Frames for a while, for tests that expect nothing to come.
  void PumpFor(int ms, uint32_t generation)
  {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      Step(generation);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::vector<std::string> LogLines()
  {
    std::vector<std::string> lines;
    ke::Lua::TableToVector(ke::lb::Table(mLua.Globals().Field("log")), lines);
    return lines;
  }

  // Waits until the server has sent n replies and the client has had time to hand them in.
  void WaitAnswered(TestHttpServer& server, size_t n)
  {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server.Answered() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  std::string Path(const std::string& rel) const { return (mDir / rel).string(); }

  ke::lb::State mLua;
  HttpLua mHttp;
  TestHttpServer mServer;
  std::filesystem::path mDir;
  std::shared_ptr<CaptureSink> mLog;
  std::vector<uint32_t> mLastIds;
};

} // namespace signin_test
