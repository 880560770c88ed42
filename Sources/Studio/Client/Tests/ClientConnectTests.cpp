// The joining rules by table: query parameters, hand-off ids, the build check, where each
// stream connects for each set of options, and the status texts.
#include "Studio/Client/ClientConnect.h"
#include "Studio/Client/Common/ShellServices.h"

#include "Core/Tests/LogCapture.h"
#include "Core/Text/CommandLine.h"

#include <gtest/gtest.h>

#include <string>

namespace ke::studio {
namespace {

using State = network::ClientConnectionState;

// Runs a table of URL, parameter name and expected value; a name counts only when it matches
// whole, so in "xmid=7&mid=42" the answer for "mid" is 42.
TEST(ClientConnect, QueryParameterMatchesTheExactName)
{
  // Bare text without a question mark, as in "mid=3", still counts as a query, while the last row
  // has such a pair as part of a path, where it must not be found.
  struct Case {
    const char* url;
    const char* name;
    const char* value;
  } cases[] = {
    {"https://w.example/p?mid=42&x=1", "mid", "42"},
    {"https://w.example/p?xmid=7&mid=42", "mid", "42"}, // "xmid=" is another parameter
    {"https://w.example/p?xmid=7", "mid", ""},
    {"https://w.example/p?a=1&mid=", "mid", ""},
    {"https://w.example/p?a=1&mid=9", "mid", "9"},
    {"mid=3", "mid", "3"},
    {"https://w.example/p?amid", "mid", ""},
    {"https://w.example/mid=5", "mid", ""}, // in the path, not the query
  };
  // The URL is printed with a failure, since the rows share this one line and the loop goes on
  // after a mismatch.
  for (const Case& c : cases) EXPECT_EQ(GetUrlQueryParam(c.url, c.name), c.value) << c.url;
}

// Expects the value of h, cut at the next & or at the # that starts the fragment. A value with a
// character outside the allowed set is refused as a whole: "a.b" does not give "a".
TEST(ClientConnect, HandoffIdOfAPlexaUrl)
{
  // Exactly at the limit: 64 characters are accepted, and the row with one more is refused, not
  // shortened.
  const std::string id64(64, 'a');
  // An h counts only before the fragment: in "p#x?h=ab" the question mark comes after the #, so it
  // opens no query. In "hh=1&h=ok" the longer name is passed over and "ok" is taken.
  struct Case {
    std::string url;
    std::string id;
  } cases[] = {
    {"https://w.example/p?h=ab-1_C&y=2", "ab-1_C"},
    {"https://w.example/p?a=1&h=ab#h=zz", "ab"},
    {"https://w.example/p#x?h=ab", ""},
    {"https://w.example/p?h=", ""},
    {"https://w.example/p?h=a.b", ""},
    {"https://w.example/p?h=" + id64 + "a", ""},
    {"https://w.example/p?h=" + id64, id64},
    {"https://w.example/p", ""},
    {"https://w.example/p?hh=1&h=ok", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetHandoffId(c.url), c.id) << c.url;
}

// Tables when a client may join a server of another build, then checks the text shown when it may
// not. Equal commits fit even on differently named branches.
TEST(ClientConnect, BuildCheck)
{
  const std::string a(40, 'a'), b(40, 'b'), zero(40, '0');
  // Different commits are accepted when both branches are "release/iteration" followed by the same
  // digits: iteration12 on both sides fits and sets sameRelease. With no number, with "1x", or
  // with 3 against 4 the pair is refused, and so are two equal "main" branches.
  struct Case {
    std::string serverCommit, serverBranch, clientCommit, clientBranch;
    bool fits, sameRelease;
  } cases[] = {
    {"", "main", a, "main", true, false},
    {b, "main", zero, "dev", true, false},
    {a, "x", a, "y", true, false},
    {b, "release/iteration12", a, "release/iteration12", true, true},
    {b, "release/iteration", a, "release/iteration", false, false},
    {b, "release/iteration1x", a, "release/iteration1x", false, false},
    {b, "release/iteration3", a, "release/iteration4", false, false},
    {b, "main", a, "main", false, false},
  };
  for (const Case& c : cases) {
    const BuildCheck check = CheckEngineBuild(c.serverCommit, c.serverBranch, c.clientCommit, c.clientBranch);
    EXPECT_EQ(check.fits, c.fits) << c.serverBranch << " " << c.clientBranch;
    EXPECT_EQ(check.sameReleaseBranch, c.sameRelease) << c.serverBranch;
  }
  // The text shortens each commit to its first 12 digits and names the server's build before the
  // client's.
  EXPECT_EQ(BuildMismatchText(b, "main", a, "dev"),
            "This world runs engine build bbbbbbbbbbbb (main). Your client is aaaaaaaaaaaa (dev). Download the "
            "matching client to connect.");
  // The build carries a commit id of 40 hex digits (zeros without one).
  EXPECT_EQ(GetBuildCommit().size(), 40u);
}

// Plans both streams from the command line, the platform URL and two default addresses, and checks
// which source wins when several are given.
TEST(ClientConnect, StreamAddressesFollowTheOptions)
{
  // The defaults handed to the planner; rows without a usable port must come back with 57313 and
  // 57575.
  const StreamAddress voxel{"127.0.0.1", 57313, false}, ui{"127.0.0.1", 57575, false};
  // A server-port sets the voxel stream and the UI stream takes the next number: 5000 gives 5000
  // and 5001. That is why 65535 is refused, as 65536 is no port. With server_url the second host
  // is the URL plus "_ui", and both ports stay at their defaults even though that row also passes
  // port 9.
  struct Case {
    const char* options;
    const char* plexaUrl;
    const char* voxelHost;
    uint16_t voxelPort;
    const char* uiHost;
    uint16_t uiPort;
    bool useUrl, usePlatform;
  } cases[] = {
    {"", "", "127.0.0.1", 57313, "127.0.0.1", 57575, false, false},
    {"-server-port 5000", "", "127.0.0.1", 5000, "127.0.0.1", 5001, false, false},
    {"-server-ip 10.1.2.3 -server-port 7000", "", "10.1.2.3", 7000, "10.1.2.3", 7001, false, false},
    // server_url wins over the address options and the platform.
    {"-server_url ws://x -server-ip 1.2.3.4 -server-port 9", "https://w.example/p", "ws://x", 57313, "ws://x_ui",
     57575, true, false},
    // With a plexa URL the platform decides; server-ip is ignored.
    {"-server-ip 1.2.3.4", "https://w.example/p", "127.0.0.1", 57313, "127.0.0.1", 57575, false, true},
    {"-plexa-url https://w.example/q -server-ip 1.2.3.4", "", "127.0.0.1", 57313, "127.0.0.1", 57575, false, true},
    // A value that is no port whose next one is a port too: the default pair (once said).
    {"-server-port 65535", "", "127.0.0.1", 57313, "127.0.0.1", 57575, false, false},
    {"-server-port 0", "", "127.0.0.1", 57313, "127.0.0.1", 57575, false, false},
    {"-server-port abc", "", "127.0.0.1", 57313, "127.0.0.1", 57575, false, false},
  };
  for (const Case& c : cases) {
    const CommandLine options(c.options, "studio");
    const ConnectPlan plan = PlanConnect(&options, c.plexaUrl, voxel, ui);
    EXPECT_EQ(plan.voxel.host, c.voxelHost) << c.options;
    EXPECT_EQ(plan.voxel.port, c.voxelPort) << c.options;
    EXPECT_EQ(plan.ui.host, c.uiHost) << c.options;
    EXPECT_EQ(plan.ui.port, c.uiPort) << c.options;
    EXPECT_EQ(plan.voxel.useUrl, c.useUrl) << c.options;
    EXPECT_EQ(plan.ui.useUrl, c.useUrl) << c.options;
    EXPECT_EQ(plan.usePlatform, c.usePlatform) << c.options;
  }
  // The in-process server's own ports stand, whatever server-port asked of it.
  for (const char* text : {"-server-port 99999", "-server-port 6000"}) {
    const CommandLine options(text, "studio");
    // The last argument, true, makes the ports passed in final: even 6000, which would otherwise
    // give 6000 and 6001, changes nothing.
    const ConnectPlan plan = PlanConnect(&options, "", voxel, ui, true);
    EXPECT_EQ(plan.voxel.port, 57313) << text;
    EXPECT_EQ(plan.ui.port, 57575) << text;
  }
  // The command line's URL is a fallback: it is used when the caller passes none and loses to one
  // that is given.
  const CommandLine fallback("-plexa-url https://w.example/q", "studio");
  EXPECT_EQ(PlanConnect(&fallback, "", voxel, ui).plexaUrl, "https://w.example/q");
  EXPECT_EQ(PlanConnect(&fallback, "https://w.example/given", voxel, ui).plexaUrl, "https://w.example/given");
}

// The server's two streams and the client read server-port alike: a value that is no
// port falls back to the one default pair, said in one line that names that pair.
TEST(ClientConnect, AServerPortThatIsNoPortFallsBackToTheDefaultPairInOneLine)
{
  const StreamAddress voxel{"127.0.0.1", 57313, false}, ui{"127.0.0.1", 57575, false};
  for (const char* value : {"port", "99999", "-7"}) {
    SCOPED_TRACE(value);
    const CommandLine options(std::string("-server-port=") + value, "studio");
    // Installed before the settings are made, since the readers below may log while they parse the
    // value.
    test::LogCapture log;
    const StreamSettings scene(&options, false, false);
    // The same bad value is given to the scene settings, to these and to PlanConnect, and the test
    // expects a single warning for all three.
    const StreamSettings voxelServer = MakeVoxelStreamSettings(scene, &options);
    const ConnectPlan plan = PlanConnect(&options, "", voxel, ui);
    EXPECT_EQ(scene.port, 57575);
    EXPECT_EQ(voxelServer.port, 57313);
    EXPECT_EQ(plan.voxel.port, 57313);
    EXPECT_EQ(plan.ui.port, 57575);
    std::vector<std::string> lines;
    // Lines below warning level are left out, so they cannot upset the count. Comparing the whole
    // vector checks both the wording and that there is exactly one such line.
    for (const test::LogLine& l : log.Lines())
      if (l.level >= spdlog::level::warn) lines.push_back(l.text);
    EXPECT_EQ(lines, (std::vector<std::string>{"server-port '" + std::string(value) +
                                               "' is not a port of 1..65534 (the scene stream takes the next one); "
                                               "using ports 57313 (voxel stream) and 57575 (scene stream)"}));
  }
  // A usable one: the pair it names, no line.
  const CommandLine options("-server-port 60000", "studio");
  // A fresh capture, as the one in the loop ended with its iteration. This time a line of any
  // level fails the test.
  test::LogCapture log;
  // The scene stream listens one above the named port, 60000 + 1, and the voxel stream on the
  // named port itself.
  EXPECT_EQ(StreamSettings(&options, false, false).port, 60001);
  EXPECT_EQ(MakeVoxelStreamSettings(StreamSettings(&options, false, false), &options).port, 60000);
  EXPECT_TRUE(log.Lines().empty());
}

// Tables the long text for a connection state, given the platform's word and a reason; which of
// the two counts depends on the state.
TEST(ClientConnect, StatusTexts)
{
  // While Connecting, known words map to fixed sentences, with init and launch sharing one; a word
  // without its own sentence is shown with its first letter raised, so "pending" becomes
  // "Pending". The failed and disconnected states show the reason when there is one.
  // ReadyToAcknowledge ignores both "x" and "r".
  struct Case {
    State state;
    const char* platform;
    const char* reason;
    const char* detailed;
  } cases[] = {
    {State::Connecting, "queued", "", "Server waiting in queue to run."},
    {State::Connecting, "boot", "", "Server is being booted."},
    {State::Connecting, "download", "", "Server is downloading Plexa data."},
    {State::Connecting, "init", "", "Server is booting up."},
    {State::Connecting, "launch", "", "Server is booting up."},
    {State::Connecting, "ready", "", "Server ready for connections."},
    {State::Connecting, "pending", "", "Pending"},
    {State::Connecting, "", "", "Connecting"},
    {State::FailedToConnect, "", "The reason", "The reason"},
    {State::FailedToConnect, "", "", "Failed to connect"},
    {State::Disconnected, "", "", "Disconnected for unknown reason"},
    {State::Disconnected, "", "Kicked", "Kicked"},
    {State::ReadyToAcknowledge, "x", "r", "Ready to acknowledge"},
    {State::Connected, "", "", "Connected"},
    {State::StatusMessage, "", "", ""},
    {State::Unknown, "", "", ""},
    {State::Unknown, "canceled.", "", "Canceled."},
    {static_cast<State>(9), "", "", ""},
  };
  // The state is printed as a number, which also works for the row cast from 9.
  for (const Case& c : cases)
    EXPECT_EQ(ConnectionStatusDetailedText(c.state, c.platform, c.reason), c.detailed)
      << static_cast<int>(c.state) << " " << c.platform;
  EXPECT_EQ(ConnectionStatusText(State::Unknown), "");
  // The short text is the enumerator's own name here, unlike the spaced wording of the detailed
  // one: "FailedToConnect" against "Failed to connect".
  EXPECT_EQ(ConnectionStatusText(State::FailedToConnect), "FailedToConnect");
  EXPECT_EQ(ConnectionStatusText(State::ReadyToAcknowledge), "ReadyToAcknowledge");
}

} // namespace
} // namespace ke::studio
