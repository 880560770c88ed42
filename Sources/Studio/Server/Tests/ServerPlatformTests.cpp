// The platform link: analytics properties to JSON with their limits, event and batch
// JSON, how post results change the queue and counters, the heartbeat period and body,
// and both senders against a scripted HTTP server on loopback.
#include "Studio/Server/ServerPlatform.h"

#include "Core/Misc/Tests/TestHttpServer.h"
#include "Core/Script/LuaBind.h"
#include "Core/Tests/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

namespace ke::studio {
namespace {

// Matches a fragment anywhere in a captured line, so a case can quote just the part of a message
// that matters. The capture has to exist before the code under test runs.
bool HasLine(const test::LogCapture& log, const std::string& text)
{
  for (const test::LogLine& l : log.Lines())
    if (l.text.find(text) != std::string::npos) return true;
  return false;
}

// The properties JSON of `code` (a chunk returning the table), or "<error> " and the text.
std::string PropertiesJson(const std::string& code)
{
  // Each call gets a fresh state, so globals set by one chunk cannot reach the next case.
  lb::State state;
  lua_State* L = state.L();
  luaL_openlibs(L);
  // A chunk that does not run gets its own prefix, so a typo in a test's Lua cannot pass for a
  // refusal by the converter. On success the returned table is left on top of the stack, at index
  // -1.
  if (luaL_dostring(L, code.c_str()) != LUA_OK) return std::string("<lua> ") + lua_tostring(L, -1);
  try {
    return AnalyticsPropertiesToJson(L, -1);
  } catch (const std::exception& e) {
    // Refusals arrive as exceptions. Turning them into text lets accepted and refused tables share
    // one list of cases and one comparison.
    return std::string("<error> ") + e.what();
  }
}

TEST(ServerAnalyticsJson, PropertiesBecomeCompactJsonWithinTheLimits)
{
  // Five tables counting the outer one, the deepest nesting accepted; the case with a further e
  // inside d has six and is refused.
  const std::string nested5 = "return {a={b={c={d={}}}}}";
  struct Case {
    std::string code, expected;
  };
  // An outer table must be an object, so {1, 2, 3} is refused there although the same list passes
  // as a value. A list with a hole, keys 1 and 3, is not an array and fails as an object with keys
  // that are not strings. Empty tables become objects, not arrays.
  const std::vector<Case> cases = {
    {"return {}", "{}"},
    {"return {list={1, 2, 3}}", "{\"list\":[1,2,3]}"},
    {"return {e={}}", "{\"e\":{}}"},
    {"return {n=2.0, f=2.5, b=true}", ""}, // order varies: checked below
    {"return {1, 2, 3}", "<error> TrackAnalytics: object properties must use string keys"},
    {"return {sparse={[1]=1, [3]=3}}", "<error> TrackAnalytics: object properties must use string keys"},
    {nested5, "{\"a\":{\"b\":{\"c\":{\"d\":{}}}}}"},
    {"return {a={b={c={d={e={}}}}}}", "<error> TrackAnalytics: properties exceed max depth 5"},
    {"return {x=math.huge}", "<error> TrackAnalytics: number values must be finite"},
    {"return {x=0/0}", "<error> TrackAnalytics: number values must be finite"},
    {"return {f=print}", "<error> TrackAnalytics: unsupported property value type: unsupported Lua type 6"},
    {"return {s=string.rep('x', 1024)}", "{\"s\":\"" + std::string(1024, 'x') + "\"}"},
    {"return {s=string.rep('x', 1025)}", "<error> TrackAnalytics: string value exceeds 1024 bytes"},
    {"return {[string.rep('k', 97)]=1}", "<error> TrackAnalytics: property key length must be 1..96 bytes"},
    {"return {['']=1}", "<error> TrackAnalytics: property key length must be 1..96 bytes"},
    {"local t = {} for i = 1, 65 do t['k' .. i] = i end return t",
     "<error> TrackAnalytics: object has more than 64 fields"},
    {"local a = {} for i = 1, 257 do a[i] = i end return {a=a}", "<error> TrackAnalytics: array has 257 items, max 256"},
    {"local t = {} for i = 1, 4 do local a = {} for j = 1, 255 do a[j] = j end t['k' .. i] = a end "
     "t.y = 1 return t",
     "<error> TrackAnalytics: properties exceed 1024 values"},
  };
  for (const Case& c : cases) {
    // An empty expectation marks the case whose text has no fixed order, not a wish for empty
    // output.
    if (c.expected.empty()) continue;
    EXPECT_EQ(PropertiesJson(c.code), c.expected) << c.code;
  }
  // Lua walks string keys in no defined order, so the three members are searched for one by one.
  const std::string mixed = PropertiesJson("return {n=2.0, f=2.5, b=true}");
  for (const char* part : {"\"n\":2", "\"f\":2.5", "\"b\":true"}) EXPECT_NE(mixed.find(part), std::string::npos) << mixed;
  // A float with a whole value is written without its fraction: 2.0 becomes 2, while 2.5 stays.
  EXPECT_EQ(mixed.find("2.0"), std::string::npos);
  // Limits that pass: 64 fields, 256 items, 1024 values in all.
  EXPECT_EQ(PropertiesJson("local t = {} for i = 1, 64 do t['k' .. i] = i end return t").rfind("{", 0), 0u);
  // Only the opening brace is compared, which is enough to tell JSON from a text starting with
  // "<error> ".
  EXPECT_EQ(PropertiesJson("local a = {} for i = 1, 256 do a[i] = i end return {a=a}").rfind("{", 0), 0u);
  // Four arrays of 255 numbers make 1020 values and the arrays themselves count as 4 more, 1024 in
  // all. The refused case above adds t.y as value 1025.
  EXPECT_EQ(PropertiesJson("local t = {} for i = 1, 4 do local a = {} for j = 1, 255 do a[j] = j end t['k' .. i] = a "
                           "end return t")
              .rfind("{", 0),
            0u);
}

TEST(ServerAnalyticsJson, EventJsonEscapesItsTextsAndLeavesOutAnEmptyPresence)
{
  AnalyticsEvent server{"00ff", "tab\there\x01", "", "{}"};
  EXPECT_EQ(AnalyticsEventJson(server), "{\"source_event_id\":\"00ff\",\"name\":\"tab\\there\\u0001\",\"properties\":{}}");
  AnalyticsEvent client{"1", "q\"b\\", "p-1", "{\"a\":1}"};
  EXPECT_EQ(AnalyticsEventJson(client),
            "{\"source_event_id\":\"1\",\"name\":\"q\\\"b\\\\\",\"presence_id\":\"p-1\",\"properties\":{\"a\":1}}");
}

TEST(ServerAnalyticsQueue, ResultsRemoveRetryOrDropTheBatch)
{
  // The queue starts with 30 events and the result speaks for 25 of them, so queueAfter is 5 when
  // the batch leaves and 30 when it stays for another try.
  struct Case {
    const char* name;
    ServerAnalytics::Result result;
    size_t queueAfter;
    uint64_t accepted, retries, rejected;
    bool warns;
  };
  // A 200 reply removes the batch only if its counts cover it: 20 acknowledged and 5 rejected make
  // 25, but 20 alone is taken as a failed try and keeps all 25. A count too large for 32 bits is
  // likewise a failed try, not a cut-down number. Status 400 drops the batch for good; 503, 429
  // and a lost connection keep it.
  const std::vector<Case> cases = {
    {"all acknowledged", {true, 200, "{\"acknowledged\": 25}", ""}, 5, 25, 0, 0, false},
    {"accepted without acknowledged", {true, 200, "{\"accepted\":25}", ""}, 5, 25, 0, 0, false},
    {"some rejected", {true, 200, "{\"acknowledged\":20,\"rejected\":5}", ""}, 5, 20, 0, 5, true},
    {"rejected count missing", {true, 200, "{\"acknowledged\":20}", ""}, 30, 0, 1, 0, false},
    {"count past 32 bits", {true, 200, "{\"acknowledged\":99999999999}", ""}, 30, 0, 1, 0, false},
    {"bad request", {true, 400, "bad\nrequest", ""}, 5, 0, 0, 25, true},
    {"unavailable", {true, 503, "", ""}, 30, 0, 1, 0, false},
    {"too many requests", {true, 429, "", ""}, 30, 0, 1, 0, false},
    {"no connection", {false, 0, "", "connect failed"}, 30, 0, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    ServerAnalytics analytics("", ""); // off: nothing is posted, the queue is driven by hand
    for (int i = 0; i < 30; ++i) analytics.Track("e" + std::to_string(i), "", "{}");
    // No post is running here; 25 tells the queue how many events at its front the result belongs
    // to.
    analytics.OnBatchFinished(c.result, 25);
    EXPECT_EQ(analytics.GetQueueSize(), c.queueAfter);
    const AnalyticsCounters counters = analytics.GetCounters();
    EXPECT_EQ(counters.accepted, c.accepted);
    EXPECT_EQ(counters.retries, c.retries);
    EXPECT_EQ(counters.permanentRejected, c.rejected);
    EXPECT_FALSE(analytics.IsInFlight());
    // The warning goes with lost events: it is expected in the cases that count rejections, and
    // retries stay silent.
    EXPECT_EQ(HasLine(log, "TrackAnalytics final_drop status="), c.warns);
  }
  // The 513th event is dropped and counted; name limits.
  test::LogCapture log;
  ServerAnalytics analytics("", "");
  // The loop runs to kMaxQueue inclusive, which is 513 calls for 512 places.
  for (size_t i = 0; i <= ServerAnalytics::kMaxQueue; ++i) analytics.Track("e", "", "{}");
  EXPECT_EQ(analytics.GetQueueSize(), 512u);
  EXPECT_EQ(analytics.GetCounters().queueFullDrops, 1u);
  EXPECT_TRUE(HasLine(log, "TrackAnalytics: dropping event 'e' because queue is full (512)"));
  ServerAnalytics names("", "");
  // 128 bytes is the longest name taken; the loop below tries the lengths just outside the range,
  // 0 and 129.
  EXPECT_NO_THROW(names.Track(std::string(128, 'n'), "", "{}"));
  for (const std::string& bad : {std::string(), std::string(129, 'n')}) {
    try {
      names.Track(bad, "", "{}");
      // Reached only if Track did not throw. It records a failure without leaving the test, so the
      // other length is still tried.
      ADD_FAILURE() << bad.size();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "TrackAnalytics: name length must be 1..128 bytes");
    }
  }
  // The wait doubles with each failure in a row, starting at 1 s: the fifth gives 16 s, the sixth
  // would give 32 s and is cut to 30 s. No failure means no wait.
  EXPECT_EQ(ServerAnalytics::BackoffSeconds(0), 0.0);
  EXPECT_EQ(ServerAnalytics::BackoffSeconds(1), 1.0);
  EXPECT_EQ(ServerAnalytics::BackoffSeconds(5), 16.0);
  EXPECT_EQ(ServerAnalytics::BackoffSeconds(6), 30.0);
  EXPECT_EQ(ServerAnalytics::BackoffSeconds(16), 30.0);
}

// Frames the frame thread would run until `done` holds (bounded).
template <typename F>
bool PollUntil(ServerAnalytics& analytics, F done)
{
  // At most 1000 rounds of 10 ms, so a state that is never reached fails the test after some 10 s
  // instead of hanging it.
  for (int i = 0; i < 1000 && !done(); ++i) {
    analytics.Poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Asks once more, because the last round's Poll may have been the one that got there.
  return done();
}

TEST(ServerAnalyticsLoopback, BatchesCarryTheHeadersAreRetriedAfter503AndDroppedAfter400)
{
  test::LogCapture log;
  // The replies are used in order: event 0 alone is accepted, events 1 to 25 meet the 503 and then
  // succeed as a repeat, events 26 to 29 follow, and the 400 waits for the event tracked at the
  // end.
  TestHttpServer http;
  // The first event goes out alone and is held, so the next 29 queue up behind it.
  http.Route("/events", std::vector<TestHttpServer::Reply>{{200, {}, "{\"acknowledged\":1}", 0, true},
                                                          {503, {}, "busy"},
                                                          {200, {}, "{\"acknowledged\":25}"},
                                                          {200, {}, "{\"acknowledged\":4}"},
                                                          {400, {}, "no"}});
  ServerAnalytics analytics(http.Url("/events"), "secret-key");
  ASSERT_TRUE(analytics.IsOn());
  analytics.Track("e", "", "{\"i\":0}");
  // No Poll has run yet, so Track itself has to start the first post. Without this wait, later
  // events could join event 0 in its batch and change all the counts below.
  ASSERT_TRUE(http.WaitForRequests(1));
  for (int i = 1; i < 30; ++i) analytics.Track("e", "", "{\"i\":" + std::to_string(i) + "}");
  http.Release();
  ASSERT_TRUE(PollUntil(analytics, [&] { return analytics.GetQueueSize() == 0; }));
  // 1 + 25 + 4 events; the 503 adds a retry but does not count its batch twice.
  EXPECT_EQ(analytics.GetCounters().accepted, 30u);
  EXPECT_EQ(analytics.GetCounters().retries, 1u);
  const std::vector<std::string> requests = http.Requests();
  ASSERT_EQ(requests.size(), 4u);
  // Counts events by their id key, which works because none of the test's property texts contains
  // that key.
  auto eventsIn = [](const std::string& request) {
    const std::string body = TestHttpServer::Body(request);
    size_t n = 0;
    for (size_t at = body.find("\"source_event_id\""); at != std::string::npos; at = body.find("\"source_event_id\"", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(eventsIn(requests[0]), 1u);
  EXPECT_EQ(eventsIn(requests[1]), 25u);
  // Equal bodies mean that the repeat carries the same event ids, so a receiver can tell it from
  // new events.
  EXPECT_EQ(TestHttpServer::Body(requests[1]), TestHttpServer::Body(requests[2])) << "the same batch again";
  EXPECT_EQ(eventsIn(requests[3]), 4u);
  EXPECT_EQ(TestHttpServer::Body(requests[1]).rfind("{\"events\":[{\"source_event_id\":", 0), 0u);
  EXPECT_NE(TestHttpServer::Body(requests[1]).find("\"properties\":{\"i\":1}}"), std::string::npos);
  const auto headers = TestHttpServer::HeaderLines(requests[0]);
  EXPECT_NE(std::find(headers.begin(), headers.end(), "Content-Type: application/json"), headers.end());
  EXPECT_NE(std::find(headers.begin(), headers.end(), "X-Internal-Api-Key: secret-key"), headers.end());

  // Takes the fifth reply, the 400: the queue empties although the event was not accepted.
  analytics.Track("last", "", "{}");
  ASSERT_TRUE(PollUntil(analytics, [&] { return analytics.GetQueueSize() == 0; }));
  EXPECT_EQ(analytics.GetCounters().permanentRejected, 1u);
  EXPECT_TRUE(HasLine(log, "TrackAnalytics final_drop status=400 events=1 response_prefix='no' counters={accepted:30,"
                           "retries:1,permanent_rejected:1,queue_full_drops:0,missing_identity_drops:0}"));
  // The key goes out as a header but must not turn up in the log, the drop warning included.
  for (const test::LogLine& l : log.Lines()) EXPECT_EQ(l.text.find("secret-key"), std::string::npos) << l.text;
}

TEST(ServerAnalyticsLoopback, ShutdownDuringAStalledPostOrABackoffReturns)
{
  for (bool backoff : {false, true}) {
    SCOPED_TRACE(backoff ? "in a back-off wait" : "in a stalled post");
    TestHttpServer http;
    TestHttpServer::Reply held{200, {}, "{}", 0, true};
    // The lone 503 has to answer the repeated posts too, as the wait below needs two failures.
    http.Route("/events", backoff ? std::vector<TestHttpServer::Reply>{{503, {}, ""}} : std::vector{held});
    ServerAnalytics analytics(http.Url("/events"), "k");
    analytics.Track("e", "", "{}");
    ASSERT_TRUE(http.WaitForRequests(1));
    if (backoff) {
      // After the first failure the retry waits 1 s, then 2 s...: shut down inside a wait.
      ASSERT_TRUE(PollUntil(analytics, [&] { return analytics.GetCounters().retries >= 2; }));
    }
    // The held reply is released only afterwards, so Shutdown has to return without it, and in the
    // other round without sitting out the back-off. The event not yet delivered is discarded: the
    // queue is empty afterwards.
    analytics.Shutdown();
    EXPECT_EQ(analytics.GetQueueSize(), 0u);
    EXPECT_FALSE(analytics.IsInFlight());
    http.Release();
  }
}

TEST(ServerHeartbeatPeriod, TextsGiveTheirPeriods)
{
  struct Case {
    const char* text;
    double period;
    const char* line;
  };
  // Unset and empty texts give 30 s silently. Values outside 5..120 are moved to the nearer end,
  // but 0 is a setting of its own that turns the heartbeat off and is not raised to 5. Trailing
  // text, a minus sign or infinity makes the whole value invalid.
  const Case cases[] = {
    {nullptr, 30, nullptr},
    {"", 30, nullptr},
    {"45", 45, nullptr},
    {"3", 5, "NB_PLATFORM_HEARTBEAT_PERIOD_SECONDS=3s is outside the supported 5..120s range - using 5s"},
    {"600", 120, "is outside the supported 5..120s range - using 120s"},
    {"abc", 30, "NB_PLATFORM_HEARTBEAT_PERIOD_SECONDS='abc' is not a finite non-negative number - falling back to 30s"},
    {"-1", 30, "'-1' is not a finite"},
    {"10s", 30, "'10s' is not a finite"},
    {"inf", 30, "'inf' is not a finite"},
    {"0", 0, "nb-platform periodic heartbeat disabled by NB_PLATFORM_HEARTBEAT_PERIOD_SECONDS=0"},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    EXPECT_EQ(NbPlatformHeartbeatPeriodSeconds(c.text), c.period) << (c.text ? c.text : "unset");
    // A case without a line demands an empty log; it does not skip the check.
    if (c.line) EXPECT_TRUE(HasLine(log, c.line)) << c.text;
    else EXPECT_TRUE(log.Lines().empty()) << (c.text ? c.text : "unset");
  }
}

TEST(PlatformConfigSafeForms, TheKeyTravelsOnlyOverHttpsOrToLoopback)
{
  struct Case {
    const char* analytics;
    const char* key;
    bool kept;
    const char* line;
  };
  // The host must match as a whole: one that merely starts with the loopback address is refused.
  // Plain http passes for loopback, by number or by name.
  const Case cases[] = {
    {"https://platform.example/events", "k", true, nullptr},
    {"http://127.0.0.1:8080/events", "k", true, nullptr},
    {"http://localhost/events", "k", true, nullptr},
    {"http://platform.example/events", "k", false, "must use https or loopback"},
    {"http://127.0.0.1.example/events", "k", false, "must use https or loopback"},
    {"", "", false, "this server runs offline"},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    PlatformConfig config{c.analytics, "", c.key, 30};
    config.ApplySafeForms();
    // ApplySafeForms changes the config in place, and a refused address shows as an emptied one.
    EXPECT_EQ(!config.analyticsUrl.empty(), c.kept) << c.analytics;
    if (c.line) { EXPECT_TRUE(HasLine(log, c.line)) << c.analytics; }
    // The key is a single letter, so it is looked for between blanks; alone it would match
    // ordinary words.
    for (const test::LogLine& l : log.Lines()) EXPECT_EQ(l.text.find(" k "), std::string::npos);
  }
}

TEST(ServerHeartbeatLoopback, PostsTheCountCoalescesRequestsAndSendsTheKeyOnlyWhenSet)
{
  TestHttpServer http;
  TestHttpServer::Reply held{200, {}, "", 0, true};
  http.Route("/hb", std::vector<TestHttpServer::Reply>{held, {200, {}, ""}});
  ServerHeartbeat heartbeat(http.Url("/hb"), "", 0.0);
  heartbeat.Frame(0.0, 1); // period 0: nothing periodic
  // A direct Post goes out even with the periodic heartbeat off.
  heartbeat.Post(2);
  ASSERT_TRUE(http.WaitForRequests(1));
  heartbeat.MarkPending();
  heartbeat.Post(3);
  heartbeat.Post(4); // both while in flight: one more post
  http.Release();
  for (int i = 0; i < 500 && http.Requests().size() < 2; ++i) {
    // The three requests made during the held post have merged into one, which goes out from here
    // with this frame's count: the second body says 5, not 3 or 4.
    heartbeat.Frame(1.0, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The second post must be over first, otherwise it could be what keeps the next Frame from
  // sending.
  for (int i = 0; i < 500 && heartbeat.IsInFlight(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  heartbeat.Frame(2.0, 6); // nothing pending any more
  // Leaves time for an unwanted third request to arrive before the requests are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto requests = http.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(TestHttpServer::Body(requests[0]), "{\"connected_clients\": 2}");
  EXPECT_EQ(TestHttpServer::Body(requests[1]), "{\"connected_clients\": 5}");
  const auto headers = TestHttpServer::HeaderLines(requests[0]);
  // An empty key means no header at all, not a header with an empty value.
  EXPECT_TRUE(std::none_of(headers.begin(), headers.end(),
                           [](const std::string& h) { return h.rfind("X-Internal-Api-Key", 0) == 0; }));

  // The period: the first frame posts, then every period of app time.
  TestHttpServer periodic(200);
  ServerHeartbeat timed(periodic.Url("/hb"), "key", 30.0);
  // Posts are due at 0 and 30 only: 10 and 29 fall inside the first period, and 45 is just 15 s
  // into the second.
  for (double t : {0.0, 10.0, 29.0, 30.0, 45.0}) {
    timed.Frame(t, 1);
    // Each post finishes before the next time is tried, so a missing post is due to the period and
    // not to one still in flight.
    for (int i = 0; i < 500 && timed.IsInFlight(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(periodic.Requests().size(), 2u);
  const auto keyed = TestHttpServer::HeaderLines(periodic.Requests()[0]);
  EXPECT_NE(std::find(keyed.begin(), keyed.end(), "X-Internal-Api-Key: key"), keyed.end());
  timed.Shutdown(2.0);
}

} // namespace
} // namespace ke::studio
