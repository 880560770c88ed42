// The assistant bridge's protocol side, fed line by line as the socket thread feeds it and
// read back as the bridge would: framing, ids, the immediate answers, the tool table, the
// result shapes, the local Lua run, the local capture slot with its time-out, and the
// relayed calls' slots as the sides' update code drives them.
#include "MCP.h"

#include "Core/XNode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ke::studio {
namespace {

// Drives one MCP with a fake host: a clock moved by hand, a recorded Lua run and a recorded
// output. The callbacks capture this, so a Bridge must stay where it was built; moved, they would
// still point at the old object. Nothing here calls Start, so no port is opened and no script is
// launched.
struct Bridge {
  // App time in seconds, read back through host.now. It changes only where a test adds to it, so a
  // ten second time-out is reached without sleeping.
  double now = 100.0;
  std::vector<std::string> sent;
  std::vector<std::string> launched;
  std::vector<std::string> ranCode;
  std::unique_ptr<MCP> mcp;

  explicit Bridge(bool onServer = true)
  {
    MCPHost host;
    host.status = [] { return std::string("Running"); };
    host.appDataFolder = "/opt/kelvane/Data";
    host.now = [this] { return now; };
    host.launch = [this](const std::string& command) {
      launched.push_back(command);
      return true;
    };
    // Answers "2" whatever the code is and ignores the LuaState, which is why Call can pass a null
    // one. The pushed code shows which runs took place on this side.
    host.runLua = [this](LuaState*, RunLuaRecord& record) {
      ranCode.push_back(record.code);
      record.results = {"2"};
    };
    // One fixed line, so it turns up as this side's own error line in every get_lua_errors answer
    // below. The apostrophes in it need no JSON escape, which keeps the expected texts readable.
    host.shaderErrorLines = [] { return std::vector<std::string>{"Shader error - effect 'sky', Vertex: bad"}; };
    mcp = std::make_unique<MCP>(onServer, std::move(host));
    // Set only after construction, as it is a member of MCP and not of the host. Lines arrive
    // without their line feed.
    mcp->onSend = [this](const std::string& line) { sent.push_back(line); };
  }
  // One call stands for one socket read on connection 1, so a message split over several calls
  // tests the framing.
  void Feed(const std::string& bytes) { mcp->OnSocketData(1, bytes.data(), static_cast<int32_t>(bytes.size())); }
  // Empty until something was sent. After that it keeps the previous answer while a call waits, so
  // later checks compare with the older text or look for the new id.
  std::string Last() const { return sent.empty() ? std::string() : sent.back(); }
  // Feeds one tools/call line and runs one frame step. The arguments go in as raw JSON, so a test
  // can pass null, arrays or odd numbers. The result is the last line sent, which is this call's
  // answer only if the tool finished in that step; a waiting tool gives an empty string or the
  // answer before it.
  std::string Call(const std::string& tool, const std::string& arguments, int id = 5)
  {
    Feed(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}\n");
    mcp->CallTool(nullptr);
    return Last();
  }
};

// Builds the exact expected line. The text is inserted unescaped, so a caller whose text is itself
// JSON must write its quotes as \" already. isError is left out altogether on success, not written
// as false.
std::string TextResult(int id, const std::string& text, bool error = false)
{
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"content":[{"type":"text","text":")" + text +
         "\"}]" + (error ? R"(,"isError":true)" : "") + "}}";
}

TEST(MCPProtocol, LinesAreCutFromTheByteStreamWhateverTheReadsAre)
{
  Bridge b;
  const std::string one = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x"}})";
  b.Feed(one + "\n" + one + "\n");
  EXPECT_EQ(b.mcp->QueuedCount(), 2u);
  // The three reads carry bytes 0 to 9, bytes 10 to 29 and the rest from 30 on. The count stays at
  // 2 until the line feed of the third, then becomes 3; the empty line after it adds nothing.
  b.Feed(one.substr(0, 10));
  b.Feed(one.substr(10, 20));
  EXPECT_EQ(b.mcp->QueuedCount(), 2u);
  b.Feed(one.substr(30) + "\r\n\n");
  EXPECT_EQ(b.mcp->QueuedCount(), 3u) << "split over three reads, a carriage return, an empty line";
  b.Feed(one.substr(0, 15));
  // Without dropping the 15 bytes here, the next line would begin {"jsonrpc":"2.0{"jsonrpc", which
  // is no JSON: the count would stay at 3 and a parse error would be sent.
  b.mcp->OnSocketDisconnect(1);
  b.Feed(one + "\n");
  EXPECT_EQ(b.mcp->QueuedCount(), 4u) << "the lost connection's half line is not glued to the next";
  // CallTool never ran, and a tools/call for this tool is answered only on the frame thread, so
  // even the unknown name "x" has produced no error yet.
  EXPECT_TRUE(b.sent.empty());
}

TEST(MCPProtocol, IdsGoBackAsTheyCameAndAMessageWithoutOneGetsNoAnswer)
{
  const struct {
    const char* id;
    // A quoted number must come back quoted, since a JSON-RPC client matches the id by type as
    // well as value. The case 0 shows that a missing id cannot be told by a zero; Message has
    // hasId for that.
    const char* echoed;
  } cases[] = {{"7", "7"}, {"\"abc\"", "\"abc\""}, {"\"42\"", "\"42\""}, {"\"-3\"", "\"-3\""}, {"0", "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // A new bridge for each id, so the count of exactly one sent line below holds for every case.
    Bridge b;
    b.Feed(std::string(R"({"jsonrpc":"2.0","id":)") + c.id + R"(,"method":"tools/list"})" + "\n");
    ASSERT_EQ(b.sent.size(), 1u);
    // Searching backwards from position 0 finds the text only at the very start, so this is a
    // prefix test. The comma after the id keeps 7 from matching 70.
    EXPECT_EQ(b.Last().rfind(std::string(R"({"jsonrpc":"2.0","id":)") + c.echoed + ",", 0), 0u) << b.Last();
  }
  // Both methods are answered straight from the socket thread when they carry an id, so the
  // silence here comes from the missing id and not from a message waiting in the queue.
  Bridge b;
  b.Feed(R"({"jsonrpc":"2.0","method":"tools/list"})" "\n");
  b.Feed(R"({"jsonrpc":"2.0","method":"ping"})" "\n");
  EXPECT_TRUE(b.sent.empty());
}

TEST(MCPProtocol, ImmediateAnswers)
{
  Bridge b;
  b.Feed(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})" "\n");
  // With no protocolVersion in the request the answer falls back to "1.0"; the request below names
  // one and gets it back. The server version is the default in MCPHost, which Bridge leaves alone,
  // so changing that default breaks this text.
  EXPECT_EQ(b.Last(), R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"1.0","capabilities":{"tools":{}},)"
                      R"("serverInfo":{"name":"kelvane","version":"77.0.1641"}}})");
  b.Feed(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n");
  EXPECT_NE(b.Last().find(R"("protocolVersion":"2025-06-18")"), std::string::npos);
  b.Feed(R"({"jsonrpc":"2.0","id":3,"method":"ping"})" "\n");
  EXPECT_EQ(b.Last(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  // No CallTool follows: the status is answered during the feed itself, so it works while no frame
  // runs. The text is the hosting side's name followed by what host.status returns.
  b.Feed(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"get_app_status"}})" "\n");
  EXPECT_EQ(b.Last(), TextResult(4, "Server, Running"));
  // Only the client side adds the bind argument. The quotes keep a data folder with spaces in its
  // path one argument of the command.
  EXPECT_EQ(Bridge(false).mcp->BridgeCommand(), "python3 \"/opt/kelvane/Data/CLI/mcp_bridge.py\" --bind 127.0.0.1");
  EXPECT_EQ(b.mcp->BridgeCommand(), "python3 \"/opt/kelvane/Data/CLI/mcp_bridge.py\"");

  // Notifications are silent; a line that is no JSON is answered with a parse error.
  const size_t before = b.sent.size();
  b.Feed(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  EXPECT_EQ(b.sent.size(), before);
  b.Feed("{not json\n");
  // The id is null because none could be read from the broken line, as JSON-RPC asks for. The line
  // is answered at once and never enters the queue.
  EXPECT_EQ(b.Last(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  EXPECT_EQ(b.mcp->QueuedCount(), 0u);
}

TEST(MCPProtocol, TheToolTableInOrderWithRequiredOnlyWherePresent)
{
  Bridge b;
  b.Feed(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n");
  XNode doc;
  // Parsing the answer, rather than comparing text, lets the tool descriptions change without
  // touching this test. Names, order and required arguments stay fixed.
  ASSERT_TRUE(XNode::LoadJSONFileStr(doc, b.Last(), ""));
  XNode* tools = doc.FindChild("result")->FindChild("tools");
  ASSERT_TRUE(tools);
  std::vector<std::string> names;
  std::vector<bool> required;
  for (auto& tool : tools->children) {
    names.emplace_back(tool->FindChild("name")->value.text.view());
    // A tool with no mandatory argument must have no "required" entry at all, so its mere presence
    // is recorded and not its content.
    required.push_back(tool->FindChild("inputSchema")->FindChild("required") != nullptr);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"get_app_status", "run_lua_on_server", "run_lua_on_client",
                                             "capture_screenshot", "get_lua_errors"}));
  EXPECT_EQ(required, (std::vector<bool>{false, true, true, false, false}));
  // Index 3 is capture_screenshot in the order checked above, and the hide_ui test relies on the
  // same index. A new argument for that tool means raising this count.
  EXPECT_EQ(tools->children[3]->FindChild("inputSchema")->FindChild("properties")->children.size(), 19u);
}

TEST(MCPProtocol, ToolCallsAndTheirFailures)
{
  Bridge server(true);
  // On the server this tool runs locally, so the answer is there after one frame step. The Lua
  // result is a JSON object carried as text inside the JSON answer, hence the escaped quotes.
  EXPECT_EQ(server.Call("run_lua_on_server", R"({"code":"return 1+1"})"),
            TextResult(5, R"({\"result\":[\"2\"],\"print\":[],\"error\":[]})"));
  EXPECT_EQ(server.ranCode, std::vector<std::string>{"return 1+1"});
  // An unknown tool is a normal result marked isError, while the unknown method below is a
  // JSON-RPC error with code -32601. Both are found out only on the frame thread, so each needs a
  // CallTool.
  EXPECT_EQ(server.Call("frobnicate", "{}"), TextResult(5, "Error: unknown tool name: frobnicate", true));
  server.Feed(R"({"jsonrpc":"2.0","id":9,"method":"resources/list"})" "\n");
  server.mcp->CallTool(nullptr);
  EXPECT_EQ(server.Last(),
            R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Error: unknown method: resources/list"}})");
  // The word alone lacks the slash that "notifications/initialized" has, so it is treated as an
  // unknown method and, having an id, is answered.
  server.Feed(R"({"jsonrpc":"2.0","id":10,"method":"notifications"})" "\n");
  server.mcp->CallTool(nullptr);
  EXPECT_NE(server.Last().find("-32601"), std::string::npos) << "13 characters are no notification";

  // With the client hosting the bridge, run_lua_on_client is the local run. Client id 7 is not
  // looked up and nothing is relayed.
  Bridge client(false);
  EXPECT_EQ(client.Call("run_lua_on_client", R"({"code":"return 1+1","client_id":7})").find(R"(\"2\")") !=
              std::string::npos,
            true)
    << "the client runs its own, whatever the id";

  // Without a Lua state the run says so in its errors.
  MCP bare(true);
  std::string line;
  // This MCP has no host callbacks, so the null Lua state meets the built-in run instead of the
  // fake one. The caller still gets an answer instead of a call that hangs.
  bare.onSend = [&](const std::string& l) { line = l; };
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"run_lua_on_server",)"
                           R"("arguments":{"code":"return 1"}}})" "\n";
  bare.OnSocketData(1, call.data(), static_cast<int32_t>(call.size()));
  bare.CallTool(nullptr);
  EXPECT_NE(line.find("Error: no lua state, probably in loading state now, try again later"), std::string::npos);
}

TEST(MCPProtocol, Base64AndImageKinds)
{
  const auto b64 = [](const std::string& s) { return MCP::Base64Encode(std::vector<uint8_t>(s.begin(), s.end())); };
  EXPECT_EQ(b64("abc"), "YWJj");
  // One byte, 0x61, gives the six-bit groups 011000 and 010000, which are Y and Q; two pad signs
  // fill the group of four. Two bytes need one pad sign, three need none.
  EXPECT_EQ(b64("a"), "YQ==");
  EXPECT_EQ(b64("ab"), "YWI=");
  EXPECT_EQ(b64(""), "");
  Bridge b;
  std::vector<uint8_t> png = {0x89, 0x50, 0x4E, 0x47};
  b.Call("capture_screenshot", R"({"camera_pos_x":1})");
  // The picture has to follow the call, since one that arrives while no capture is requested is
  // dropped. Delivering it answers the call without another frame step and frees the slot for the
  // second capture.
  b.mcp->OnLocalScreenshotResult(png);
  EXPECT_NE(b.Last().find("image/jpeg"), std::string::npos) << "the signature alone is no PNG";
  // The fifth byte alone changes the type to image/png. Neither call asks for a format, so the
  // type in the answer follows from the bytes of the picture.
  png.push_back(0x0D);
  b.Call("capture_screenshot", R"({"camera_pos_x":1})");
  b.mcp->OnLocalScreenshotResult(png);
  EXPECT_NE(b.Last().find(R"("type":"image","mimeType":"image/png","data":"iVBORw0=")"), std::string::npos)
    << b.Last();
}

TEST(MCPProtocol, TheLocalCaptureSlot)
{
  struct Case {
    const char* arguments;
    uint32_t quality, width, frames;
  };
  // Expected values after defaults and limits. Quality 0 or below counts as not given and becomes
  // 90, while 150 is held at 100. A negative width becomes 0, 5000 is held at 4096, and 300
  // warm-up frames at 255. The text "640" is read as a number.
  const Case cases[] = {
    {R"({"camera_pos_x":1})", 90, 0, 0},
    {R"({"camera_pos_x":1,"jpg_quality":0,"max_width":-5})", 90, 0, 0},
    {R"({"camera_pos_x":1,"jpg_quality":-5,"max_width":5000,"warmup_frames":300})", 90, 4096, 255},
    {R"({"camera_pos_x":1,"jpg_quality":150,"max_width":"640","warmup_frames":3})", 100, 640, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    Bridge b;
    EXPECT_EQ(b.Call("capture_screenshot", c.arguments), "") << "the slot waits for the studio";
    CaptureRequest r;
    ASSERT_TRUE(b.mcp->GetScreenshotRequest(r));
    EXPECT_EQ(r.quality, c.quality);
    EXPECT_EQ(r.width, c.width);
    EXPECT_EQ(r.frames, static_cast<int32_t>(c.frames));
  }
  Bridge b;
  // Giving both is refused before the id is looked at: "x" is no valid id either, yet the answer
  // speaks of the combination.
  EXPECT_EQ(b.Call("capture_screenshot", R"({"camera_pos_x":1,"target_object_id":"x"})"),
            TextResult(5, "Error: capture_screenshot takes either camera_pos_*/camera_rot_* or target_object_id, not both",
                       true));
  // A rotation alone does not choose a camera for a local capture. On a client capture the same
  // argument is accepted and the client's own camera is kept.
  EXPECT_EQ(b.Call("capture_screenshot", R"({"camera_rot_y":1})"),
            TextResult(5, "Error: capture_screenshot needs either camera_pos_*/camera_rot_* or target_object_id",
                       true));
  EXPECT_EQ(b.Call("capture_screenshot", R"({"target_object_id":"xyz"})"),
            TextResult(5, "Error: target_object_id 'xyz' is not a valid object id", true));
  CaptureRequest r;
  // The refused calls must leave the slot empty, or the studio would take a picture that no call
  // waits for.
  EXPECT_FALSE(b.mcp->GetScreenshotRequest(r));

  // A second capture waits for the first, which times out after 10 s.
  b.Call("capture_screenshot", R"({"target_object_id":"{01234567-89ab-cdef-0123-456789abcdef}","format":"png"})", 6);
  ASSERT_TRUE(b.mcp->GetScreenshotRequest(r));
  EXPECT_TRUE(r.targetMode);
  EXPECT_TRUE(r.png);
  b.Feed(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"capture_screenshot","arguments":{"camera_pos_x":2}}})" "\n");
  const size_t before = b.sent.size();
  // The request was filled at 100, so at 109.9 the first capture still holds the slot and the
  // second stays queued. The time-out is due at 110, counted from the request.
  b.now += 9.9;
  b.mcp->CallTool(nullptr);
  EXPECT_EQ(b.sent.size(), before);
  b.now += 0.1;
  b.mcp->CallTool(nullptr);
  EXPECT_EQ(b.Last(), TextResult(6, "Error: timeout waiting for screenshot", true));
  b.mcp->CallTool(nullptr);
  ASSERT_TRUE(b.mcp->GetScreenshotRequest(r));
  EXPECT_EQ(r.cameraPos.x, 2.0f) << "the second one now has the slot";
  // A failure answers at once and ends the request, so the picture that follows has no call to go
  // to and sends nothing.
  b.mcp->FailScreenshotRequest("no camera");
  EXPECT_EQ(b.Last(), TextResult(7, "Error: no camera", true));
  b.mcp->OnLocalScreenshotResult({});
  EXPECT_EQ(b.Last(), TextResult(7, "Error: no camera", true)) << "a late picture is dropped";
}

// hide_ui as a JSON boolean or the number 0 or 1, as the tool list says, on the local capture
// and on a client's; any other value (2 too) is refused by name and requests nothing.
TEST(MCPProtocol, HideUiTakesABooleanOrANumberAndRefusesAnythingElse)
{
  Bridge listed;
  listed.Feed(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n");
  XNode doc;
  ASSERT_TRUE(XNode::LoadJSONFileStr(doc, listed.Last(), ""));
  XNode* hideUi = doc.FindChild("result")->FindChild("tools")->children[3]->FindChild("inputSchema")->FindChild(
    "properties")->FindChild("hide_ui");
  ASSERT_TRUE(hideUi);
  EXPECT_EQ(hideUi->FindChild("type")->value.text.view(), "boolean");

  struct Case {
    const char* value;
    bool accepted, hidden;
  };
  // The value counts, not its spelling: 1.0 and the text "1" pass, while 0.5, 2 and the text "yes"
  // do not. null is refused too, because the argument is present; only a missing one means false.
  // The last case is 2^64 - 1, which does not fit an int64_t and must not be wrapped into range.
  const Case cases[] = {
    {"true", true, true},    {"false", true, false}, {"1", true, true},      {"0", true, false},
    {R"("1")", true, true},  {"1.0", true, true},    {R"("yes")", false, false}, {"null", false, false},
    {"[1]", false, false},   {R"({"a":1})", false, false}, {"0.5", false, false},
    {"2", false, false},     {"-1", false, false},   {"2.0", false, false},  {R"("2")", false, false},
    {"18446744073709551615", false, false},
  };
  const std::string refused = TextResult(5, "Error: hide_ui takes true, false, 0 or 1", true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Bridge local(false);
    const std::string answer = local.Call("capture_screenshot", std::string(R"({"camera_pos_x":1,"hide_ui":)") + c.value + "}");
    CaptureRequest r;
    EXPECT_EQ(local.mcp->GetScreenshotRequest(r), c.accepted);
    // An accepted capture has sent nothing yet, since it waits for its picture, so the empty
    // string means success here.
    EXPECT_EQ(answer, c.accepted ? "" : refused);
    if (c.accepted) {
      EXPECT_EQ(r.hideUi, c.hidden);
    }

    // A client_id on the server sends the same values through the relayed slot. No camera is
    // needed there, as the client's current one is used.
    Bridge server(true);
    const std::string relayed = server.Call("capture_screenshot", std::string(R"({"client_id":3,"hide_ui":)") + c.value + "}");
    EXPECT_EQ(server.mcp->GetClientScreenshotRequest().requested, c.accepted);
    EXPECT_EQ(relayed, c.accepted ? "" : refused);
  }
  Bridge absent(false);
  absent.Call("capture_screenshot", R"({"camera_pos_x":1})");
  CaptureRequest r;
  ASSERT_TRUE(absent.mcp->GetScreenshotRequest(r));
  EXPECT_FALSE(r.hideUi);
}

TEST(MCPProtocol, HostileInput)
{
  Bridge b;
  // A web page's request carrying a run line: the connection goes, nothing is parsed.
  b.Feed("POST / HTTP/1.1\r\nHost: 127.0.0.1:56789\r\n\r\n"
         R"J({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"run_lua_on_server","arguments":{"code":"os.exit()"}}})J"
         "\n");
  b.mcp->CallTool(nullptr);
  // The JSON line sits in the same read as the HTTP header, yet it must not run. There is no parse
  // error answer either: a first line that is no JSON ends the connection silently, unlike the
  // broken line on a running connection above.
  EXPECT_TRUE(b.ranCode.empty());
  EXPECT_TRUE(b.sent.empty());
  // Clears the state of the ended connection, so the lines below are read as a fresh one even
  // though they come under the same client id.
  b.mcp->OnSocketDisconnect(1);
  // A full queue answers at once.
  for (size_t i = 0; i < MCP::kMaxQueued + 1; ++i) b.Feed(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"x"}})" "\n");
  // 65 lines were fed and no frame ran: 64 wait, and the last was answered with an error during
  // its feed. The refused call gets its reply at once instead of pushing out an older one.
  EXPECT_EQ(b.mcp->QueuedCount(), MCP::kMaxQueued);
  EXPECT_NE(b.Last().find(R"("isError":true)"), std::string::npos);
  // A line that never ends is dropped at the cap.
  b.Feed(std::string(MCP::kMaxLineBytes + 1, 'x'));
  b.Feed("\n");
  EXPECT_EQ(b.mcp->QueuedCount(), MCP::kMaxQueued);
}

TEST(MCPRelay, TheFailureTextsOfTheRelayedCalls)
{
  const char* kClientIdRequired =
    "Error: client_id is required when MCP is on server. Run run_lua_on_server with 'return Server:GetClients()' "
    "to list connected client IDs.";
  struct Case {
    bool onServer;
    const char* tool;
    const char* arguments;
    const char* answer;
  } cases[] = {
    {false, "run_lua_on_server", "{}", "Error, no lua code given to run"},
    {true, "run_lua_on_client", R"({"client_id":3})", "Error: no lua code given"},
    {true, "run_lua_on_client", R"({"code":"return 1"})", kClientIdRequired},
    {true, "capture_screenshot", R"({"client_id":3,"camera_pos_x":1,"target_object_id":"x"})",
     "Error: capture_screenshot takes either camera_pos_*/camera_rot_* or target_object_id, not both"},
    {true, "capture_screenshot", R"({"client_id":3,"target_object_id":"nope"})",
     "Error: target_object_id 'nope' is not a valid object id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    Bridge b(c.onServer);
    EXPECT_EQ(b.Call(c.tool, c.arguments), TextResult(5, c.answer, true));
    // TakeServerRunLuaRecord is no plain query, as it stamps a waiting run as sent. It comes last
    // and must return null, since a refused call may leave nothing for the update code to relay.
    EXPECT_FALSE(b.mcp->IsClientRunLuaPending() || b.mcp->IsClientScreenshotPending() ||
                 b.mcp->TakeServerRunLuaRecord())
      << "the slot is left idle";
  }

  // A client the server does not know, for a run and a capture.
  Bridge server(true);
  server.Call("run_lua_on_client", R"({"code":"return 1","client_id":7})");
  ASSERT_TRUE(server.mcp->IsClientRunLuaPending());
  EXPECT_EQ(server.mcp->GetClientRunLuaClientId(), 7u);
  EXPECT_EQ(server.mcp->GetClientRunLuaCode(), "return 1");
  // The client id is not checked when the call is made. The call stays pending until the server's
  // update code looks for client 7 and reports it missing, which answers right away without a
  // CallTool.
  server.mcp->FailClientRunLuaNotFound();
  EXPECT_EQ(server.Last(), TextResult(5, "Error: client 7 not found", true));
  server.Call("capture_screenshot", R"({"client_id":7})", 6);
  ASSERT_TRUE(server.mcp->IsClientScreenshotPending());
  EXPECT_TRUE(server.mcp->GetClientScreenshotRequest().useCurrentCamera);
  server.mcp->FailClientScreenshotNotFound();
  EXPECT_EQ(server.Last(), TextResult(6, "Error: client 7 not found", true));

  // A client capture's arguments as chunk 15 carries them: only camera_rot_y given keeps
  // the client's camera (locally that would be the "needs either" error).
  server.Call("capture_screenshot", R"({"client_id":7,"camera_rot_y":30,"jpg_quality":150,"max_width":5000})", 7);
  // This refers to the slot itself and not to a copy, so the values are checked before the result
  // below ends the request.
  const MCP::ClientCapture& c = server.mcp->GetClientScreenshotRequest();
  EXPECT_TRUE(c.useCurrentCamera);
  EXPECT_EQ(c.jpegQuality, 100u);
  EXPECT_EQ(c.maxWidth, 4096u);
  // With no picture, the client's reason becomes the error text. When the reason is empty as well,
  // as in the last case of this test, a general text naming the client is sent.
  server.mcp->OnClientScreenshotResult({}, "object 1 (crate) has no voxel content to frame");
  EXPECT_EQ(server.Last(), TextResult(7, "Error: object 1 (crate) has no voxel content to frame", true));
  server.Call("capture_screenshot", R"({"client_id":7,"camera_pos_x":4,"camera_rot_x":-90})", 8);
  EXPECT_FALSE(server.mcp->GetClientScreenshotRequest().useCurrentCamera);
  EXPECT_EQ(server.mcp->GetClientScreenshotRequest().cameraRot.x, -90.0f);
  // From here on the capture counts as waiting, and only for the client it went to: 7 matches, 8
  // does not.
  server.mcp->MarkClientScreenshotSent();
  EXPECT_TRUE(server.mcp->IsWaitingForClientScreenshot(7));
  EXPECT_FALSE(server.mcp->IsWaitingForClientScreenshot(8));
  server.mcp->OnClientScreenshotResult({}, {});
  EXPECT_EQ(server.Last(), TextResult(8, "Error: screenshot capture failed on client 7", true));
}

TEST(MCPRelay, TheTimeOutsRunFromTheSendTimeOrForARequestNeverSentFromItsRequest)
{
  // The client's run on the server: sent a while after the request, it times out 10 s
  // after sending.
  Bridge client(false);
  client.Call("run_lua_on_server", R"({"code":"return 1"})", 11);
  client.now += 5.0;
  // Taking the record stamps its send time, so the limit moves. Requested at 100 and taken at 105,
  // the run still waits at 114.9 and times out at 115, which is 15 s after the request.
  RunLuaRecord* run = client.mcp->TakeServerRunLuaRecord();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->code, "return 1");
  EXPECT_EQ(run->requestId, 11u);
  // Done here in place of the code that writes the chunk. The flag is the caller's to set, and
  // once it is set a second take finds nothing, so a run is not sent twice.
  run->sent = true;
  EXPECT_EQ(client.mcp->TakeServerRunLuaRecord(), nullptr);
  client.now += 9.9;
  client.mcp->CallTool(nullptr);
  EXPECT_EQ(client.Last(), "");
  client.now += 0.1;
  client.mcp->CallTool(nullptr);
  EXPECT_EQ(client.Last(), TextResult(11, "Error: timeout waiting for server", true));

  // Never handed to the UI stream (no server connection): it times out from its request
  // and the call behind it gets its turn.
  Bridge offline(false);
  offline.Call("run_lua_on_server", R"({"code":"return 1"})", 12);
  offline.Feed(R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"run_lua_on_client","arguments":{"code":"return 2"}}})" "\n");
  offline.now += 10.0;
  offline.mcp->CallTool(nullptr);
  EXPECT_EQ(offline.Last(), TextResult(12, "Error: timeout waiting for server", true));
  // The time-out used up the previous step, so the queued run starts only now: one CallTool does
  // not both answer a call and begin the next.
  offline.mcp->CallTool(nullptr);
  EXPECT_NE(offline.Last().find(R"("id":13)"), std::string::npos) << offline.Last();
  offline.Call("get_lua_errors", "{}", 14);
  offline.now += 10.0;
  offline.mcp->CallTool(nullptr);
  // For get_lua_errors a silent server is no error. After the time-out this side's own lines are
  // sent, with an empty list for the server.
  EXPECT_EQ(offline.Last(), TextResult(14, R"({\"client_errors\":[\"Shader error - effect 'sky', Vertex: bad\"],)"
                                           R"(\"server_errors\":[]})"));

  // The server's run and capture on a client.
  Bridge server(true);
  server.Call("run_lua_on_client", R"({"code":"return 1","client_id":4})", 15);
  server.mcp->MarkClientRunLuaSent();
  server.now += 10.0;
  server.mcp->CallTool(nullptr);
  EXPECT_EQ(server.Last(), TextResult(15, "Error: timeout waiting for client 4", true));
  server.Call("capture_screenshot", R"({"client_id":4})", 16);
  server.mcp->MarkClientScreenshotSent();
  server.now += 9.9;
  server.mcp->CallTool(nullptr);
  // Call 16 was sent at 110, so at 119.9 the last line is still the answer to call 15. Its own
  // time-out comes at 120.
  EXPECT_EQ(server.Last(), TextResult(15, "Error: timeout waiting for client 4", true));
  server.now += 0.1;
  server.mcp->CallTool(nullptr);
  EXPECT_EQ(server.Last(), TextResult(16, "Error: timeout waiting for screenshot from client 4", true));
}

TEST(MCPRelay, AnswersReachTheCallThatWaitsForThemAndNoOther)
{
  // The run on the server answered by its chunk 8; another request id is logged and
  // dropped, and the call then times out.
  Bridge client(false);
  client.Call("run_lua_on_server", R"({"code":"return 1"})", 21);
  client.mcp->TakeServerRunLuaRecord()->sent = true;
  RunLuaRecord answer;
  // The request id is the JSON-RPC id of the call, 21 here. A result with any other id is dropped
  // and the call goes on waiting, so an old answer cannot end a newer call.
  answer.requestId = 22;
  answer.results = {"forged"};
  client.mcp->OnReceiveRunLuaResult(answer);
  client.mcp->CallTool(nullptr);
  EXPECT_EQ(client.Last(), "");
  answer.requestId = 21;
  answer.results = {"1"};
  answer.prints = {"hi"};
  // Receiving only fills the slot; the answer goes out in the CallTool that follows.
  client.mcp->OnReceiveRunLuaResult(answer);
  client.mcp->CallTool(nullptr);
  EXPECT_EQ(client.Last(), TextResult(21, R"({\"result\":[\"1\"],\"print\":[\"hi\"],\"error\":[]})"));
  client.mcp->OnReceiveRunLuaResult(answer);
  EXPECT_EQ(client.mcp->GetRunOnServerSlot().record.results, std::vector<std::string>{})
    << "a repeat finds no run waiting";

  // Chunk 14 from another client, or before the run was sent, is ignored.
  Bridge server(true);
  server.Call("run_lua_on_client", R"({"code":"return 2","client_id":4})", 23);
  RunLuaRecord fromClient;
  fromClient.clientId = 4;
  fromClient.results = {"early"};
  // The run is still pending and not yet sent, so even the right client's result cannot be an
  // answer to it. Had it been kept, the final text would hold "early".
  server.mcp->OnReceiveClientRunLuaResult(fromClient);
  server.mcp->MarkClientRunLuaSent();
  RunLuaRecord other = fromClient;
  other.clientId = 5;
  other.results = {"other"};
  server.mcp->OnReceiveClientRunLuaResult(other);
  server.mcp->CallTool(nullptr);
  EXPECT_EQ(server.Last(), "");
  fromClient.results = {"2"};
  server.mcp->OnReceiveClientRunLuaResult(fromClient);
  server.mcp->CallTool(nullptr);
  EXPECT_EQ(server.Last(), TextResult(23, R"({\"result\":[\"2\"],\"print\":[],\"error\":[]})"));

  // A picture arriving after its call timed out leaves the next call's answer alone.
  server.Call("capture_screenshot", R"({"client_id":4})", 24);
  server.mcp->MarkClientScreenshotSent();
  server.now += 10.0;
  server.mcp->CallTool(nullptr);
  EXPECT_EQ(server.Last(), TextResult(24, "Error: timeout waiting for screenshot from client 4", true));
  server.Call("run_lua_on_client", R"({"code":"return 3","client_id":4})", 25);
  server.mcp->MarkClientRunLuaSent();
  EXPECT_FALSE(server.mcp->IsWaitingForClientScreenshot(4));
  // Run 25 is waiting on the same client at this moment. A picture accepted here would answer the
  // wrong call.
  server.mcp->OnClientScreenshotResult({0xFF, 0xD8}, {});
  EXPECT_EQ(server.Last(), TextResult(24, "Error: timeout waiting for screenshot from client 4", true));
  fromClient.results = {"3"};
  server.mcp->OnReceiveClientRunLuaResult(fromClient);
  server.mcp->CallTool(nullptr);
  EXPECT_EQ(server.Last(), TextResult(25, R"({\"result\":[\"3\"],\"print\":[],\"error\":[]})"));
}

TEST(MCPRelay, LuaErrorsFromBothSidesInEachSidesOrder)
{
  // On the server: its own lines first, then every client's with its prefix; a client
  // that leaves counts as answered; a late answer is kept for the next call.
  Bridge server(true);
  server.Call("get_lua_errors", "{}", 31);
  ASSERT_TRUE(server.mcp->IsClientErrorsRequestPending());
  // Three clients are asked, so three answers are awaited. Client 13's empty list below counts as
  // one, because having no errors is an answer too.
  server.mcp->MarkClientErrorsRequestSent({12, 13, 14});
  EXPECT_FALSE(server.mcp->IsClientErrorsRequestPending());
  server.mcp->OnReceiveClientErrors(12, {"a.lua:1: boom", "b.lua:2: bang"});
  server.mcp->OnReceiveClientErrors(13, {});
  // Another client's lines, and a second answer of an asked one, are kept but not counted.
  server.mcp->OnReceiveClientErrors(9, {"unasked"});
  server.mcp->OnReceiveClientErrors(12, {"again"});
  server.mcp->CallTool(nullptr);
  EXPECT_EQ(server.Last(), "") << "one answer still missing";
  // Client 9 was never asked and 13 has already answered, so neither departure changes the count
  // of 2. Only the leaving of 14, asked and still silent, completes it.
  server.mcp->SkipClientErrorsAnswer(9);
  server.mcp->SkipClientErrorsAnswer(13);
  EXPECT_EQ(server.mcp->GetErrorsFromClientsSlot().received, 2);
  server.mcp->SkipClientErrorsAnswer(14);
  EXPECT_EQ(server.mcp->GetErrorsFromClientsSlot().received, 3);
  server.mcp->CallTool(nullptr);
  // Client lines stand in the order they arrived, not grouped by client, and the prefix tells
  // whose they are. That is why client 12's second answer follows the line of client 9.
  EXPECT_EQ(server.Last(), TextResult(31, R"({\"server_errors\":[\"Shader error - effect 'sky', Vertex: bad\"],)"
                                          R"(\"client_errors\":[\"[client id:12] a.lua:1: boom\",)"
                                          R"(\"[client id:12] b.lua:2: bang\",\"[client id:9] unasked\",)"
                                          R"(\"[client id:12] again\"]})"));
  // An answer that comes after its call was answered (the 1 s wait over) is in the next
  // call's answer, which still waits for the client it asks.
  server.Call("get_lua_errors", "{}", 35);
  server.mcp->MarkClientErrorsRequestSent({12});
  server.now += 1.0;
  server.mcp->CallTool(nullptr);
  EXPECT_NE(server.Last().find(R"(\"client_errors\":[]})"), std::string::npos) << server.Last();
  // Call 35 has been answered by now, so this line waits in the slot for call 36. It does not
  // count as client 12's answer to that call, which must still wait.
  server.mcp->OnReceiveClientErrors(12, {"w.lua:2: late"});
  server.Call("get_lua_errors", "{}", 36);
  server.mcp->MarkClientErrorsRequestSent({12});
  server.mcp->CallTool(nullptr);
  EXPECT_EQ(server.Last().find(R"("id":36)"), std::string::npos) << "the asked client has not answered yet";
  server.mcp->OnReceiveClientErrors(12, {"w.lua:2: late", "w.lua:3: new"});
  server.mcp->CallTool(nullptr);
  // The late line appears twice because client 12 sends it again with its next answer; equal lines
  // are not merged.
  EXPECT_NE(server.Last().find(R"(\"client_errors\":[\"[client id:12] w.lua:2: late\",)"
                               R"(\"[client id:12] w.lua:2: late\",\"[client id:12] w.lua:3: new\"]})"),
            std::string::npos)
    << server.Last();
  // Fewer answers than asked for: the server waits 1 s, not 10.
  server.Call("get_lua_errors", "{}", 32);
  server.mcp->MarkClientErrorsRequestSent({1, 2});
  server.now += 0.9;
  server.mcp->CallTool(nullptr);
  EXPECT_EQ(server.Last().find(R"("id":32)"), std::string::npos);
  server.now += 0.1;
  server.mcp->CallTool(nullptr);
  EXPECT_NE(server.Last().find(R"("id":32)"), std::string::npos);
  // No client connected: answered on the next frame with no client lines.
  server.Call("get_lua_errors", "{}", 33);
  // Asking nobody still marks the request as sent, with no answers awaited. Without this call it
  // would stay pending even though no client is connected.
  server.mcp->MarkClientErrorsRequestSent({});
  EXPECT_EQ(server.Last().find(R"("id":33)"), std::string::npos);
  server.mcp->CallTool(nullptr);
  EXPECT_NE(server.Last().find(R"(\"client_errors\":[]})"), std::string::npos) << server.Last();

  // Chunk 12 unasked, between requests: kept within the caps for the next answer, and not
  // counted.
  const std::vector<std::string> many(MCP::kMaxClientErrorLines, "x");
  // No request is open, so the lines are stored while the received count stays at 0. Counted, they
  // could complete the next call before its clients had answered.
  server.mcp->OnReceiveClientErrors(9, many);
  EXPECT_EQ(server.mcp->GetErrorsFromClientsSlot().clientErrors.size(), MCP::kMaxClientErrorLines);
  EXPECT_EQ(server.mcp->GetErrorsFromClientsSlot().received, 0);
  server.Call("get_lua_errors", "{}", 37);
  server.mcp->MarkClientErrorsRequestSent({});
  server.mcp->CallTool(nullptr);
  EXPECT_NE(server.Last().find("further lines left out"), std::string::npos);
  EXPECT_TRUE(server.mcp->GetErrorsFromClientsSlot().clientErrors.empty());
  // An asked client's answer: long lines cut and marked, the answer bounded in lines and
  // bytes with one closing note.
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    size_t keptLines;
    const char* last;
  };
  const std::string longLine(MCP::kMaxClientErrorLineBytes + 10, 'y');
  const Case cases[] = {
    {"a long line", {longLine}, 1, "bytes]"},
    {"many lines", many, MCP::kMaxClientErrorLines, "further lines left out"},
    {"many long lines", std::vector<std::string>(200, longLine), MCP::kMaxClientErrorBytes / MCP::kMaxClientErrorLineBytes,
     "further lines left out"},
  };
  int32_t id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.Call("get_lua_errors", "{}", ++id);
    server.mcp->MarkClientErrorsRequestSent({7});
    server.mcp->OnReceiveClientErrors(7, c.lines);
    const MCP::ErrorsFromClientsSlot& slot = server.mcp->GetErrorsFromClientsSlot();
    // The closing note takes up a place of its own. Of the 4096 short lines at least one has to
    // go, so that lines and note together stay within 4096.
    EXPECT_LE(slot.clientErrors.size(), c.keptLines);
    // The slack of two covers the byte limit. 1 MiB holds 64 lines of 16 KiB, but each cut line
    // also carries its mark, so fewer than 64 fit before the closing note is added.
    EXPECT_GE(slot.clientErrors.size() + 2, c.keptLines);
    size_t bytes = 0;
    for (const std::string& line : slot.clientErrors) {
      // The cut applies to the client's text; the 64 bytes above it leave room for what is added
      // around it, such as the mark.
      EXPECT_LE(line.size(), MCP::kMaxClientErrorLineBytes + 64);
      bytes += line.size();
    }
    EXPECT_LE(bytes, MCP::kMaxClientErrorBytes + 256);
    ASSERT_FALSE(slot.clientErrors.empty());
    EXPECT_NE(slot.clientErrors.back().find(c.last), std::string::npos) << slot.clientErrors.back().substr(0, 80);
    // The slot is inspected before this step, because sending the answer empties it for the next
    // case.
    server.mcp->CallTool(nullptr);
    EXPECT_NE(server.Last().find("\"id\":" + std::to_string(id)), std::string::npos);
  }

  // On the client: its own lines first, then the server's.
  Bridge client(false);
  client.Call("get_lua_errors", "{}", 34);
  ASSERT_TRUE(client.mcp->IsServerErrorsRequestPending());
  client.mcp->MarkServerErrorsRequestSent();
  client.mcp->CallTool(nullptr);
  EXPECT_EQ(client.Last(), "");
  client.mcp->OnReceiveServerErrors({"server.lua:3: oops"});
  client.mcp->CallTool(nullptr);
  // The hosting side's list comes first, so on a client client_errors leads, the reverse of the
  // server's order above.
  EXPECT_EQ(client.Last(), TextResult(34, R"({\"client_errors\":[\"Shader error - effect 'sky', Vertex: bad\"],)"
                                          R"(\"server_errors\":[\"server.lua:3: oops\"]})"));
}

} // namespace
} // namespace ke::studio
