/*
 * Drives HttpLua as its owner would: a test asks for transfers with a Lua callback, steps frames
 * until the finished ones are handed out, and reads what the callbacks logged. Transfers run on
 * pool threads, so held replies and Release fix the timing where order matters. Beside the
 * callback lines, the tests check the files on disk, the requests the server recorded and the
 * captured log. A callback line reads name, success, message, status and asset path, joined by
 * '|'.
 */
#include "HttpLuaTestFixture.h"

#include "Core/Asset/AssetSync.h"
#include "Core/Asset/SidecarGathering.h"
#include "Core/File/FilePath.h"
#include "Core/Log/KELog.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <stdexcept>

namespace signin_test {
namespace {

TEST_F(HttpLuaTest, OutcomesOfGetPostAndDownload)
{
  mServer.Route("/hello", Reply{200, {}, "hello"});
  mServer.Route("/missing", Reply{404, {}, "nope"});
  mServer.Route("/empty", Reply{404, {}, ""});
  mServer.Route("/moved", Reply{302, {"Location: /hello"}, "moved"});
  int gonePort = 0;
  {
    // Destroyed at the end of the block, so nothing listens on its port afterwards and a
    // connection is refused.
    TestHttpServer gone;
    gonePort = gone.Port();
  }
  const std::string gone = "http://127.0.0.1:" + std::to_string(gonePort) + "/x";
  enum Kind { Get, Post, Download };
  struct Case
  {
    Kind kind;
    std::string url;
    std::string line; // the callback's line, "*" for the error text of a refused connection
  };
  // For Get and Post, success means that an answer came, so a 404 is still true. Download also
  // needs a good status, and on failure its message is the body, which may be empty. Download
  // follows the redirect to /hello and reports the final 200, where Get hands back the 302 itself.
  const Case cases[] = {
    {Get, mServer.Url("/hello"), "c|true|hello|200|nil"},
    {Get, mServer.Url("/missing"), "c|true|nope|404|nil"},
    {Get, mServer.Url("/moved"), "c|true|moved|302|nil"}, // not followed
    {Get, gone, "c|false|*|0|nil"},
    {Post, mServer.Url("/missing"), "c|true|nope|404|nil"},
    {Post, gone, "c|false|*|0|nil"},
    {Download, mServer.Url("/missing"), "c|false|nope|404|nil"},
    {Download, mServer.Url("/empty"), "c|false||404|nil"},
    {Download, gone, "c|false|*|0|nil"},
    {Download, mServer.Url("/moved"), "c|true|Download successful.|200|" + Path("got/hello.txt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Clears the log so that PumpUntil(1) waits for this case's line and not for an earlier one.
    ASSERT_TRUE(ke::lb::RunText(mLua, "log = {}", "reset", {}).Valid());
    if (c.kind == Get) mHttp.Get(c.url, Callback("c"), 1);
    if (c.kind == Post) mHttp.Post(c.url, Table("{}"), "body", Callback("c"), 1);
    if (c.kind == Download) mHttp.Download(c.url, Callback("c"), 1, ke::FilePath(Path("got/hello.txt")));
    const std::vector<std::string> lines = PumpUntil(1);
    ASSERT_EQ(lines.size(), 1u);
    const size_t star = c.line.find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(lines[0], c.line);
    } else {
      // The text before the star must open the line; the error wording after it is free, apart
      // from curl's code 7, the status 0 and the nil asset.
      EXPECT_EQ(lines[0].rfind(c.line.substr(0, star), 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find("(res=7)|0|nil"), std::string::npos) << lines[0];
    }
  }
  // Only the redirected download succeeded, so the file holds the body of /hello.
  EXPECT_EQ(signin_test::ReadAll(Path("got/hello.txt")), "hello");
  EXPECT_TRUE(mLog->Has(spdlog::level::warn, "HTTP request failed for '" + mServer.Url("/missing") + "': status 404, nope"));
}

// Gives the token three ways into a log: an echoed body, a query string in the URL of a failed
// request, and a failed download whose message is that body.
TEST_F(HttpLuaTest, AuthedGetSendsTheBearerLineAndNoLogHoldsTheToken)
{
  const std::string token = "BEARERSECRET42";
  mServer.Route("/me", Reply{401, {}, "Authorization: Bearer " + token}); // an echoing server
  int gonePort = 0;
  {
    TestHttpServer gone;
    gonePort = gone.Port();
  }
  // KELog keeps entries from before this test, so the newest id is remembered and only later ones
  // are searched.
  const uint64_t since = ke::KELog::GetEntriesSince(0).empty() ? 0 : ke::KELog::GetEntriesSince(0).back().id;
  mHttp.GetAuthed(mServer.Url("/me"), token, Callback("me"), 1);
  mHttp.GetAuthed("http://127.0.0.1:" + std::to_string(gonePort) + "/me?access_token=" + token, token,
                  Callback("gone"), 1);
  mHttp.Download(mServer.Url("/me"), Callback("dl"), 1, ke::FilePath(Path("me.txt"))); // fails with the body
  ASSERT_EQ(PumpUntil(3).size(), 3u);
  // Requests run on pool threads, so the two reach the server in either order: the
  // authed one carries the bearer line and the plain download does not.
  const std::vector<std::string> requests = mServer.Requests();
  // Three requests were made, but the one to the dead port reached no server.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [&](const std::string& r) {
                            // The line breaks on both sides make this match a whole header line
                            // and not a part of one.
                            return r.find("\r\nAuthorization: Bearer " + token + "\r\n") != std::string::npos;
                          }),
            1)
    << requests[0] << requests[1];
  // Proves that failures were logged at all; otherwise the token's absence below would mean
  // nothing.
  EXPECT_TRUE(mLog->Contains("HTTP request failed for '"));
  EXPECT_FALSE(mLog->Contains(token));
  for (const ke::KELog::LogEntry& e : ke::KELog::GetEntriesSince(since)) EXPECT_EQ(e.msg.find(token), std::string::npos);
}

TEST_F(HttpLuaTest, DownloadOverAnExistingFileTakesTheFirstFreeVariant)
{
  mServer.Route("/img", Reply{200, {}, "new bytes"});
  std::filesystem::create_directories(Path("dl"));
  std::ofstream(Path("dl/pic.png")) << "old";
  mHttp.Download(mServer.Url("/img"), Callback("d"), 1, ke::FilePath(Path("dl/pic.png")));
  const std::vector<std::string> lines = PumpUntil(1);
  ASSERT_EQ(lines.size(), 1u);
  // The callback gets the path really used, "pic 2.png", and the old file keeps its bytes.
  EXPECT_EQ(lines[0], "d|true|Download successful.|200|" + Path("dl/pic 2.png"));
  EXPECT_EQ(signin_test::ReadAll(Path("dl/pic.png")), "old");
  EXPECT_EQ(signin_test::ReadAll(Path("dl/pic 2.png")), "new bytes");

  // A folder that cannot be made (a file has its name): the answer becomes a failure.
  std::ofstream(Path("blocker")) << "file";
  mHttp.Download(mServer.Url("/img"), Callback("w"), 1, ke::FilePath(Path("blocker/pic.png")));
  const std::vector<std::string> more = PumpUntil(2);
  ASSERT_EQ(more.size(), 2u);
  // The status stays 200 because the transfer worked; only success and the message tell of the
  // failed write.
  EXPECT_EQ(more[1], "w|false|Failed to write downloaded file: " + Path("blocker/pic.png") + "|200|nil");
}

// A download into the world's folder counts in the world's quota, at what it takes of the
// disk (the file, its sidecar and each folder it makes, a 4 KiB block each); past it
// nothing is stored.
TEST_F(HttpLuaTest, DownloadIntoTheWorldsFolderCountsInItsQuota)
{
  mServer.Route("/img", Reply{200, {}, "new bytes"});
  std::filesystem::create_directories(Path("world"));
  ASSERT_NE(ke::Assets::Get().AddSource(Path("world") + "/", "Plexa-Client", false, false, false, false), nullptr);
  auto quota = std::make_shared<ke::AssetSync::UploadQuota>();
  quota->mWorldName = "Plexa-Client-test";
  quota->mStoredBytes = 100;
  // 100 + 16384 + 100 = 16584: room for the first download's four blocks, with 100 bytes to spare.
  quota->mStoredBytesLimit = 100 + 4 * 4096 + 100;
  ke::GatheredSidecars::Get().SetWorldQuota(quota);
  mHttp.Download(mServer.Url("/img"), Callback("a"), 1, ke::FilePath(Path("world/Cache/Http/a.png")));
  ASSERT_EQ(PumpUntil(1).size(), 1u);
  // 100 stored before plus 4 * 4096 = 16484.
  EXPECT_EQ(quota->mStoredBytes, 16484u) << "the file, its sidecar, \"Cache\" and \"Cache/Http\"";
  // The folders exist now, so this one needs two blocks for the file and its sidecar: 16484 + 8192
  // = 24676, which is over the limit.
  mHttp.Download(mServer.Url("/img"), Callback("b"), 1, ke::FilePath(Path("world/Cache/Http/b.png")));
  const std::vector<std::string> lines = PumpUntil(2);
  // The quota is set on a global object, so it is taken off before the assertions below can end
  // the test early.
  ke::GatheredSidecars::Get().SetWorldQuota({});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "b|false|Failed to store downloaded file: world 'Plexa-Client-test' is over its storage quota "
                      "(16484 of 16584 bytes stored)|200|nil");
  EXPECT_FALSE(std::filesystem::exists(Path("world/Cache/Http/b.png")));
  // A refused download leaves the count as it was.
  EXPECT_EQ(quota->mStoredBytes, 16484u);
}

TEST_F(HttpLuaTest, CallbacksRunOnALaterStepInRegistrationOrder)
{
  // The first request's answer is held, so it finishes last.
  mServer.Route("/slow", Reply{200, {}, "slow", 0, true});
  mServer.Route("/fast", Reply{200, {}, "fast"});
  mHttp.Get(mServer.Url("/slow"), Callback("1"), 1);
  mHttp.Get(mServer.Url("/fast"), Callback("2"), 1);
  // An answer that is known already, without a transfer. It still waits for a step like the
  // others, so a script never has its callback run inside its own call.
  ke::studio::HttpAnswerLua cached;
  cached.success = true;
  cached.message = "cached";
  cached.status = 200;
  mHttp.AnswerNow("cache://a", Callback("3"), 1, cached);
  EXPECT_TRUE(LogLines().empty()); // nothing runs inside the call that asks
  // Only /fast can answer here, as /slow is held. The second request is thus finished before the
  // first.
  WaitAnswered(mServer, 1);
  mServer.Release();
  WaitAnswered(mServer, 2);
  EXPECT_EQ(Step(1), 3u); // all three in one step, in the order they were asked for
  // The ids follow the order of asking, and so do the callbacks, whichever transfer ended first.
  EXPECT_EQ(mLastIds, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"1|true|slow|200|nil", "2|true|fast|200|nil", "3|true|cached|200|nil"}));
  EXPECT_EQ(mHttp.GetPendingCount(), 0u);
}

TEST_F(HttpLuaTest, StaleAnswersRunNoCallbackAndWriteNoFile)
{
  // Four ways for an answer to go stale: the owner moved to a new generation, a reset during the
  // transfer, a reset after the answer came but before it was handed out, and a close during the
  // transfer.
  enum Mode { NewGeneration, ResetWhileHeld, ResetAfterAnswer, CloseWhileHeld };
  for (Mode mode : {NewGeneration, ResetWhileHeld, ResetAfterAnswer, CloseWhileHeld}) {
    SCOPED_TRACE(mode);
    // Each mode gets its own client and server, so a reset or close in one leaves nothing behind
    // for the next.
    HttpLua http;
    TestHttpServer server;
    server.Route("/held", Reply{200, {}, "late bytes", 0, true});
    const std::string file = Path("stale" + std::to_string(mode) + ".bin");
    http.Download(server.Url("/held"), Callback("stale"), 3, ke::FilePath(file));
    http.Get(server.Url("/held"), Callback("stale"), 3);
    // Both transfers must have reached the server before the reset or close, or the test would
    // only cover requests still waiting.
    ASSERT_TRUE(server.WaitForRequests(2));
    if (mode == ResetWhileHeld) http.Reset();
    if (mode == CloseWhileHeld) http.Close();
    server.Release();
    WaitAnswered(server, 2);
    if (mode == ResetAfterAnswer) http.Reset();
    // The requests carry generation 3. Only the first mode asks with 4; the others ask with 3, so
    // an empty result there comes from the reset or close and not from the number.
    const uint32_t generation = mode == NewGeneration ? 4 : 3;
    for (int i = 0; i < 20; ++i) {
      for (HttpLua::PendingRequest& p : http.GetFinishedRequests(generation))
        ADD_FAILURE() << "handed out: " << p.url;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(http.GetPendingCount(), 0u);
  }
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(HttpLuaTest, HeaderTables)
{
  mServer.Route("/h", Reply{200, {}, "h"});
  // The list ends at the nil, so "X-Three: 3" is never sent.
  mHttp.Get(mServer.Url("/h"), Table(R"({"X-One: 1", nil, "X-Three: 3"})"), Callback("a"), 1);
  mHttp.Get(mServer.Url("/h"), Table("{}"), Callback("b"), 1);
  ASSERT_EQ(PumpUntil(2).size(), 2u);
  std::vector<std::string> sent;
  for (const std::string& request : mServer.Requests())
    for (const std::string& h : TestHttpServer::HeaderLines(request))
      if (h.rfind("X-", 0) == 0) sent.push_back(h);
  EXPECT_EQ(sent, std::vector<std::string>{"X-One: 1"});

  try {
    // The wrong type at key 2 throws out of Get itself, before anything is registered, so the
    // callback is never called.
    mHttp.Get(mServer.Url("/h"), Table(R"({"X-One: 1", 7})"), Callback("bad"), 1);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    // Type 3 is Lua's number type, for the 7.
    EXPECT_STREQ(e.what(), "value of invalid type in table at key : 2 (lua_type : 3)");
  }
  EXPECT_TRUE(mLog->Has(spdlog::level::err,
                        "Unexpected type in table: int64. Table elements supposed to be only of type: string"));
  EXPECT_EQ(mHttp.GetPendingCount(), 0u); // nothing was registered or queued
  EXPECT_EQ(mServer.Requests().size(), 2u);
}

TEST_F(HttpLuaTest, AtMostFourTransfersAtOnceTheRestWaitInOrder)
{
  mServer.Route("/held", Reply{200, {}, "x", 0, true});
  for (int i = 0; i < 10; ++i) mHttp.Get(mServer.Url("/held?n=" + std::to_string(i)), Callback(std::to_string(i)), 1);
  ASSERT_TRUE(mServer.WaitForRequests(4));
  // Gives a fifth transfer time to show up if the limit did not hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(mServer.Requests().size(), 4u);
  mServer.Release();
  ASSERT_EQ(PumpUntil(10).size(), 10u);
  EXPECT_EQ(mServer.MaxConcurrent(), 4);
  // The first four asked for were the four started; the others followed once they ended.
  std::set<std::string> first, rest;
  const std::vector<std::string> requests = mServer.Requests();
  // The four started together may arrive in any order, so they are compared as a set.
  for (size_t i = 0; i < requests.size(); ++i) (i < 4 ? first : rest).insert(TestHttpServer::Target(requests[i]));
  EXPECT_EQ(first, (std::set<std::string>{"/held?n=0", "/held?n=1", "/held?n=2", "/held?n=3"}));
  EXPECT_EQ(rest.size(), 6u);

  // A reset empties the waiting queue: only the four running transfers ever reached the
  // server, and a new request runs at once.
  TestHttpServer second;
  second.Route("/held", Reply{200, {}, "x", 0, true});
  second.Route("/now", Reply{200, {}, "now"});
  for (int i = 0; i < 10; ++i) mHttp.Get(second.Url("/held"), Callback("old"), 1);
  ASSERT_TRUE(second.WaitForRequests(4));
  mHttp.Reset();
  ASSERT_TRUE(ke::lb::RunText(mLua, "log = {}", "reset", {}).Valid());
  mHttp.Get(second.Url("/now"), Callback("new"), 1);
  // The four old transfers are still held at this point, so this passes only if the reset freed
  // their places.
  EXPECT_EQ(PumpUntil(1), std::vector<std::string>{"new|true|now|200|nil"});
  second.Release();
  // The old answers arrive now; stepping on for a while gives them the chance to log a line, which
  // they must not.
  PumpFor(200, 1);
  // Four transfers from before the reset plus /now; the six that were waiting were dropped.
  EXPECT_EQ(second.Requests().size(), 5u);
  EXPECT_EQ(LogLines().size(), 1u);
}

TEST_F(HttpLuaTest, BodyCapsAndTheRedirectRule)
{
  // Announced lengths just over each cap: GET and POST stop at 64 MiB, downloads at 256 MiB.
  mServer.Route("/over-get", Reply{200, {}, "x", 0, false, static_cast<long long>(HttpLua::kMaxBodyBytes) + 1});
  mServer.Route("/over-download",
                Reply{200, {}, "x", 0, false, static_cast<long long>(HttpLua::kMaxDownloadBytes) + 1});
  mServer.Route("/away", Reply{302, {"Location: http://localhost:1/lan"}, ""});
  // The rule returns true to allow a URL. It refuses "localhost", while the test server's own
  // address passes.
  mHttp.SetRedirectRule([](const std::string& url) { return url.find("localhost") == std::string::npos; });
  mHttp.Get(mServer.Url("/over-get"), Callback("get"), 1);
  mHttp.Post(mServer.Url("/over-get"), Table("{}"), "", Callback("post"), 1);
  mHttp.Download(mServer.Url("/over-download"), Callback("dl"), 1, ke::FilePath(Path("big.bin")));
  mHttp.Download(mServer.Url("/away"), Callback("hop"), 1, ke::FilePath(Path("away.bin")));
  std::vector<std::string> lines = PumpUntil(4);
  // The four may finish in different steps, so the lines are sorted before comparing.
  std::sort(lines.begin(), lines.end());
  // The status is that of the answer that was refused: 200 for the oversized bodies, 302 for the
  // redirect.
  EXPECT_EQ(lines, (std::vector<std::string>{"dl|false|response too large|200|nil", "get|false|response too large|200|nil",
                                             "hop|false|redirect refused|302|nil",
                                             "post|false|response too large|200|nil"}));
  EXPECT_FALSE(std::filesystem::exists(Path("big.bin")));
  EXPECT_FALSE(std::filesystem::exists(Path("away.bin")));
}

} // namespace
} // namespace signin_test
