/*
 * Answers JSON-RPC requests that arrive as newline-ended JSON on a socket. OnSocketData cuts the
 * received bytes into lines and AddMessage parses each one: the handshake, tool list, ping and
 * status are answered on the spot, while tool calls wait in mQueue. CallTool works on one request
 * at a time, kept in mCurrent until an Answer method sends the reply and frees it. A call that
 * needs the other side or a rendered picture fills a slot, returns without an answer and is
 * entered again by later CallTool calls; the Mark, OnReceive, Fail and Result methods move that
 * slot on in between. mQueueMutex guards the queue, not mCurrent or the slots.
 */
#include "MCP.h"

#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaState.h"
#include "Core/System/SystemServices.h"
#include "Core/Text/StringUtils.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace ke::studio {

namespace {

// One argument of a tool as tools/list announces it; type is a JSON Schema type name. The pointers
// are borrowed, so the texts must live as long as the table: literals, or the static strings in
// ToolTable.
struct ToolProperty {
  const char* name;
  const char* type;
  const char* description;
};

// The required list is announced to the client and nothing more: CallTool does not test a call
// against it, so a handler meets a missing argument as 0 or an empty text and must deal with it
// itself.
struct Tool {
  const char* name;
  const char* description;
  std::vector<ToolProperty> properties;
  std::vector<const char*> required;
};

// Built once, at the first call. A tool's name here must equal the text that CallTool (or
// AddMessage, for get_app_status) compares with, so a new tool needs both an entry here and a
// branch there.
const std::vector<Tool>& ToolTable()
{
  // A fmt pattern whose single {} takes the axis name. The braces meant for the reader are
  // therefore doubled: {{1,0,0}} comes out as {1,0,0}.
  static const char* const kPos =
    "Camera position {} coordinate in world space. Axes: right={{1,0,0}}, up={{0,1,0}}, forward={{0,0,-1}}. Optional "
    "when client_id is set (omit to use the client's current camera).";
  static const char* const kRot =
    "Camera rotation {} in degrees. Euler angles applied as YXZ. To look straight down use rot={{0,-90,0}}. Optional "
    "when client_id is set (omit to use the client's current camera).";
  // Static, because the table below keeps their c_str() pointers, and declared before it so that
  // they exist when it is built. fmt::runtime is needed since the pattern comes through a pointer
  // and not as a constant that fmt can check at compile time.
  static const std::string posX = fmt::format(fmt::runtime(kPos), "X"), posY = fmt::format(fmt::runtime(kPos), "Y"),
                           posZ = fmt::format(fmt::runtime(kPos), "Z");
  // The filled-in word carries the axis and its meaning, so the first text begins "Camera rotation
  // X (pitch) in degrees".
  static const std::string rotX = fmt::format(fmt::runtime(kRot), "X (pitch)"),
                           rotY = fmt::format(fmt::runtime(kRot), "Y (yaw)"),
                           rotZ = fmt::format(fmt::runtime(kRot), "Z (roll)");
  static const std::vector<Tool> table = {
    {"get_app_status",
     "Get the current application state and role (Client or Server), e.g.: \"Server, Loading\", \"Client, "
     "Connecting\"",
     {},
     {}},
    {"run_lua_on_server",
     "Execute Lua code on the server and return stringified Results, Errors, and Prints. Use 'return ...' for return "
     "values, print(...) for output.",
     {{"code", "string", "Lua code to execute. Use 'return ...' for return values, print(...) for printed output."}},
     {"code"}},
    {"run_lua_on_client",
     "Execute Lua code on a client. When MCP is on server, requires client_id (integer). When MCP is on client, runs "
     "locally. Returns Results, Errors, and Prints.",
     {{"code", "string", "Lua code to execute. Use 'return ...' for return values, print(...) for output."},
      {"client_id", "integer",
       "ID of the client to run the code on. Required when MCP is connected to server. Use get_lua_errors to "
       "discover connected client IDs."}},
     {"code"}},
    {"capture_screenshot",
     "Capture a JPEG screenshot. Specify camera position/rotation in world space, or target_object_id to auto-frame "
     "an object (preferred for anything that moves - the camera is re-derived at capture time), or omit both with "
     "client_id to capture what the client currently sees. When MCP is on server, pass client_id to capture from a "
     "connected client's viewport.",
     {{"max_width", "integer", "Maximum width of the output image in pixels. 0 means use the full viewport width."},
      {"max_height", "integer",
       "Maximum height of the output image in pixels. 0 means use the full viewport height."},
      {"jpg_quality", "integer", "JPEG compression quality from 1 (lowest) to 100 (highest). Defaults to 90."},
      {"format", "string",
       "'jpg' (default) or 'png' for a lossless image (pixel comparisons). PNG is only for the local viewport, not "
       "with client_id."},
      {"hide_ui", "boolean",
       "true leaves the UI (HUD, editor windows, labels) out of the picture: the scene alone (1 and 0 are taken as "
       "true and false). Local viewport only."},
      {"warmup_frames", "integer",
       "Frames rendered at the capture camera before the picture is taken (1-255; default 5). More frames let voxel "
       "streaming refine the view. Local viewport only."},
      {"camera_pos_x", "number", posX.c_str()},
      {"camera_pos_y", "number", posY.c_str()},
      {"camera_pos_z", "number", posZ.c_str()},
      {"camera_rot_x", "number", rotX.c_str()},
      {"camera_rot_y", "number", rotY.c_str()},
      {"camera_rot_z", "number", rotZ.c_str()},
      {"client_id", "integer",
       "When MCP is on server: ID of the connected client to capture from. Use run_lua_on_server with 'return "
       "Server:GetClients()' to list IDs. Omit to capture from the server's own viewport. When client_id is given and "
       "no camera params are provided, captures exactly what the client currently sees."},
      {"target_object_id", "string",
       "Object id (obj.id) to frame automatically, instead of passing a camera pose. The camera is re-derived from "
       "the object's current bounds on every warmup frame, so fast-moving objects stay in shot - a pose you compute "
       "yourself is already stale when the request arrives. Mutually exclusive with camera_pos_*/camera_rot_*."},
      {"target_distance", "number",
       "Camera distance from the target in meters. Omit or 0 to auto-fit the object's bounds. Only used with "
       "target_object_id."},
      {"target_hint_x", "number",
       "Server-known world X of the target, used to aim until the renderer's own bound for it is valid (it is only "
       "maintained while the object is on screen). Only used with target_object_id."},
      {"target_hint_y", "number", "Server-known world Y of the target. See target_hint_x."},
      {"target_hint_z", "number", "Server-known world Z of the target. See target_hint_x."},
      {"target_radius", "number",
       "Server-known bounding radius of the target in meters, used to tell a valid renderer bound from a "
       "placeholder. See target_hint_x."}},
     {}},
    {"get_lua_errors",
     "Get Lua errors from server and all connected clients. Returns JSON with 'server_errors' array and "
     "'client_errors' array (each entry is a string prefixed with '[client:ID] ').",
     {},
     {}},
  };
  return table;
}

XNode& AddText(XNode& parent, std::string_view name, std::string_view text)
{
  XNode& child = parent.AddChild(name);
  child.SetString(text);
  return child;
}

// Used for members that have to be JSON arrays even when no item follows, such as the error list
// of a run without errors.
XNode& AddArray(XNode& parent, std::string_view name)
{
  XNode& child = parent.AddChild(name);
  XNode::ClearValueText(child.value);
  return child;
}

// A member's value as its JSON reader left it: a text only when the JSON held a string.
bool IsJsonString(const XNode& node) { return node.value.kind == XNode::ValueKind::Text; }

// The text of a value as it stood in the JSON, whatever its kind.
std::string TextOf(XNode& node)
{
  // The text view is read after EnsureParsed and copied, so the result stays valid when the node
  // is changed or freed.
  XNode::EnsureParsed(node.value);
  return std::string(node.value.text.view());
}

// An HTTP request line: a method, a space and "/", or a line holding " HTTP/1.".
bool LooksLikeHttp(std::string_view line)
{
  // "GET / HTTP/1.1" is caught by this first test, wherever in the line the protocol name stands.
  if (line.find(" HTTP/1.") != std::string_view::npos) return true;
  const size_t space = line.find(' ');
  // Without the protocol name the first word decides. "POST /x" has its space at 4 and a slash at
  // 5 and goes on to the letter test; a line with no space, a leading space or nothing after the
  // space is no request.
  if (space == std::string_view::npos || space == 0 || space + 1 >= line.size() || line[space + 1] != '/') return false;
  // The method must be all capitals, so a JSON line, which starts with a brace, fails at its first
  // character.
  for (size_t i = 0; i < space; ++i)
    if (line[i] < 'A' || line[i] > 'Z') return false;
  return true;
}

} // namespace

// Opens nothing; Start does that. The host's callbacks now, launch, status, runLua and
// shaderErrorLines may be left empty, as each is tested before it is called.
MCP::MCP(bool onServer, MCPHost host) : mOnServer(onServer), mHost(std::move(host)) {}

// The socket's handlers capture this, so the socket has to be stopped before the members go away.
MCP::~MCP() { Stop(); }

// The timeouts of the step methods are differences between two readings of this clock, in seconds.
// A host that supplies now therefore decides when they run out.
double MCP::Now() const { return mHost.now ? mHost.now() : GetAppTime(); }

// The path is quoted so that a data folder with a space in its name stays one argument. The client
// side adds a bind address; the server side leaves the script its own default.
std::string MCP::BridgeCommand() const
{
  // No "C:\Windows\py.exe" on this platform: the interpreter is python3 from PATH.
  std::string command = "python3 \"" + mHost.appDataFolder + "/CLI/mcp_bridge.py\"";
  if (!mOnServer) command += " --bind 127.0.0.1";
  return command;
}

// The handlers are set before the socket starts, so no early event finds them empty, and the
// bridge is launched last, when the port it is meant to reach has been started.
void MCP::Start()
{
  mSocket.onConnect = [](uint64_t id) { KE_LOG_INFO("MCP: client {} connected", id); };
  mSocket.onDisconnect = [this](uint64_t id) { OnSocketDisconnect(id); };
  mSocket.onData = [this](uint64_t id, const char* bytes, int32_t length) { OnSocketData(id, bytes, length); };
  mSocket.Start(kPort, 1, true);
  const std::string command = BridgeCommand();
  if (mHost.launch) mHost.launch(command);
  else system::LaunchProcess(command, false);
}

// The socket goes first, so that lines still arriving are not queued after the queue was emptied.
// The request in mCurrent and the slots are left as they are.
void MCP::Stop()
{
  mSocket.Stop();
  std::lock_guard lock(mQueueMutex);
  mQueue.clear();
}

// Drops the half-received line, which the next connection must not continue, and arms the
// first-line test again for that connection. Requests already in the queue stay there and are
// still worked on.
void MCP::OnSocketDisconnect(uint64_t clientId)
{
  KE_LOG_INFO("MCP: client {} disconnected", clientId);
  mReceive.clear();
  mFirstLineSeen = false;
}

// A call may bring part of a line or several lines. Complete ones are handed to AddMessage in
// order and the rest waits in mReceive: after {"a":1}, a newline and {"b", one message is added
// and {"b" stays for the next bytes.
void MCP::OnSocketData(uint64_t clientId, const char* bytes, int32_t length)
{
  if (!bytes || length <= 0) return;
  mReceive.append(bytes, static_cast<size_t>(length));
  for (;;) {
    const size_t end = mReceive.find('\n');
    if (end == std::string::npos) break;
    std::string line = mReceive.substr(0, end);
    mReceive.erase(0, end + 1);
    // Empty lines do not count as the first line. Later lines are not tested, so a script sent as
    // a tool argument may well contain the text of an HTTP request.
    if (!mFirstLineSeen && !line.empty()) {
      mFirstLineSeen = true;
      // Any web page can reach a loopback port: a browser's request is no bridge.
      if (LooksLikeHttp(line)) {
        KE_LOG_WARN("MCP: client {} sent an HTTP request, closing it", clientId);
        mReceive.clear();
        mSocket.Disconnect(clientId);
        return;
      }
    }
    if (!line.empty()) AddMessage(std::move(line));
  }
  // Tested after the complete lines were taken out, so this bounds the unfinished rest: a peer
  // that sends no newline is cut off here instead of growing the buffer without end.
  if (mReceive.size() > kMaxLineBytes) {
    KE_LOG_ERROR("MCP: client {} sent a line over {} bytes, closing it", clientId, kMaxLineBytes);
    mReceive.clear();
    mSocket.Disconnect(clientId);
  }
}

// Returns false when the text is not readable JSON. A missing method, params or name is no failure
// here: the field stays empty and CallTool refuses the message later. message.arguments points
// into message.document, so the document must not be cleared or rebuilt while the arguments are in
// use.
bool MCP::ParseRequest(Message& message)
{
  message.document.Clear(true);
  message.arguments = nullptr;
  message.id = 0;
  message.hasId = false;
  message.method.clear();
  message.toolName.clear();
  if (!XNode::LoadJSONFileStr(message.document, message.rawText, "")) {
    KE_LOG_ERROR("Failed to load MCP json message: {}", message.rawText);
    return false;
  }
  XNode& doc = message.document;
  if (XNode* id = doc.FindChild("id")) {
    // Without an id (or with a null one) the message is a JSON-RPC notification, whatever
    // its method: nothing at all is sent back for it.
    message.hasId = id->value.kind != XNode::ValueKind::Null;
    // message.id is the number used inside this class: a text id "17" gives 17 and "abc" leaves 0.
    // The answer does not depend on it for a text id, because WriteEnvelope takes the original
    // from the document.
    if (IsJsonString(*id)) {
      int64_t v = 0;
      const std::string text = TextOf(*id);
      if (!text.empty() && str::ParseInt64(text, v)) message.id = v;
    } else if (id->value.kind == XNode::ValueKind::Int || id->value.kind == XNode::ValueKind::UInt ||
               id->value.kind == XNode::ValueKind::Double) {
      message.id = XNode::GetInt(id->value);
    }
  }
  if (XNode* method = doc.FindChild("method")) message.method = TextOf(*method);
  XNode* params = doc.FindChild("params");
  if (!params) return true;
  if (XNode* name = params->FindChild("name")) message.toolName = TextOf(*name);
  message.arguments = params->FindChild("arguments");
  return true;
}

// Runs with the queue's lock held from start to end, so the answers sent from here, and the onSend
// callback they reach, run under that lock. What is answered here does not pass through mCurrent
// and so gets its reply even while an earlier tool call is still waiting.
void MCP::AddMessage(std::string text)
{
  std::lock_guard lock(mQueueMutex);
  auto message = std::make_unique<Message>();
  message->rawText = std::move(text);
  if (!ParseRequest(*message)) {
    KE_LOG_ERROR("MCP message parse error");
    // JSON-RPC's parse error (id null) rather than silence: a client waiting for an
    // answer to a line it got wrong would otherwise wait for ever.
    SendError(nullptr, -32700, "Parse error");
    return;
  }
  const std::string& method = message->method;
  if (method == "initialize") {
    AnswerInit(*message);
  } else if (method == "tools/list") {
    AnswerToolsList(*message);
  } else if (method == "ping") {
    XNode doc;
    MakeResponse(doc, *message);
    if (message->hasId) SendJSON(doc, "Ping");
  } else if (method == "tools/call" && message->toolName == "get_app_status") {
    // Answered here instead of in CallTool, so the state can be asked for while another call is
    // pending or nobody is running CallTool yet.
    AnswerAppStatus(*message);
  } else if (method.size() >= 14 && method.compare(0, 14, "notifications/") == 0) {
    // 14 is the length of "notifications/". Such a message is logged and dropped, even when it
    // carries an id.
    KE_LOG_INFO("MCP notification: {}", method);
  } else if (mQueue.size() >= kMaxQueued) {
    // A peer that sends faster than the frame answers would grow the queue without bound.
    MakeTextToolResult(*message, "Error: too many requests are waiting; try again later");
  } else {
    // Unknown methods and tools land here too; CallTool refuses them in their turn. The limit
    // above counts the waiting requests, without the one already taken into mCurrent.
    mQueue.push_back(std::move(message));
  }
}

// Counts what is waiting; the request being worked on has left the queue and is not included.
size_t MCP::QueuedCount()
{
  std::lock_guard lock(mQueueMutex);
  return mQueue.size();
}

// Returns the same message at each call until an Answer method resets mCurrent, which is what lets
// a step method go on with its request over many frames. Then the oldest waiting one follows. The
// pointer is owned by mCurrent and dies with that reset; null means there is nothing to do.
MCP::Message* MCP::GetCurrentMessage()
{
  if (mCurrent) return mCurrent.get();
  std::lock_guard lock(mQueueMutex);
  if (mQueue.empty()) return nullptr;
  mCurrent = std::move(mQueue.front());
  mQueue.erase(mQueue.begin());
  return mCurrent.get();
}

namespace {

// "jsonrpc" and the id as the request gave it: a number as the number, a text as the same
// text (digits too: a client matches answers to its requests by the id it sent); null
// without a request (a line that could not be read).
void WriteEnvelope(XNode& document, MCP::Message* message)
{
  document.Clear(false);
  AddText(document, "jsonrpc", "2.0");
  XNode& id = document.AddChild("id");
  // Looked up in the request's document, as message->id no longer tells a text "7" from the number
  // 7.
  XNode* given = message ? message->document.FindChild("id") : nullptr;
  // A fractional id has its own branch: sent back through the integer message->id, 1.5 would lose
  // its fraction and the client could not match the answer.
  if (!message) XNode::ClearValueTextAlt2(id.value);
  else if (given && IsJsonString(*given)) id.SetString(TextOf(*given));
  else if (given && given->value.kind == XNode::ValueKind::Double) XNode::SetDouble(id.value, XNode::GetDouble(given->value));
  else XNode::SetInt(id.value, message->id);
}

} // namespace

// The returned node lives inside document: fill it, then pass document to SendJSON. This also
// builds an answer for a notification, so the caller has to test hasId before sending.
XNode& MCP::MakeResponse(XNode& document, Message& message)
{
  WriteEnvelope(document, &message);
  return document.AddChild("result");
}

// kind serves the log line alone. The text must hold no line break of its own, because the newline
// SendLine adds is what marks the end of a message.
void MCP::SendJSON(XNode& document, const char* kind)
{
  std::string text = XNode::ToJSONString(document, false);
  if (text.empty()) {
    KE_LOG_ERROR("Failed to create MCP {} json", kind);
    return;
  }
  SendLine(std::move(text));
}

// The way out for every answer. onSend gets the line without its newline and the socket gets it
// with one: for {} the callback sees 2 characters and 3 bytes are sent.
void MCP::SendLine(std::string text)
{
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  if (onSend) onSend(text.substr(0, text.size() - 1));
  mSocket.Send(text.data(), static_cast<int32_t>(text.size()));
}

// For faults of the protocol itself: the reply has an error member where others have a result. A
// tool that fails answers through MakeTextToolResult instead. This does not free mCurrent; a
// caller working on the current request resets it.
void MCP::SendError(Message* message, int code, const std::string& text)
{
  // A request without an id is a notification: it gets no answer.
  if (message && !message->hasId) return;
  XNode doc;
  WriteEnvelope(doc, message);
  XNode& error = doc.AddChild("error");
  XNode::SetInt(error.AddChild("code").value, code);
  AddText(error, "message", text);
  SendJSON(doc, "Error");
}

// The client's protocolVersion is sent back as it was given, whatever it says; "1.0" stands in
// when the request names none.
void MCP::AnswerInit(Message& message)
{
  KE_LOG_INFO("MCP Message: initialize");
  std::string version = "1.0";
  if (XNode* params = message.document.FindChild("params"))
    if (XNode* given = params->FindChild("protocolVersion")) version = TextOf(*given);
  XNode doc;
  XNode& result = MakeResponse(doc, message);
  AddText(result, "protocolVersion", version);
  // The member's presence is what announces the tools; it carries no settings.
  result.AddChild("capabilities").AddChild("tools");
  XNode& info = result.AddChild("serverInfo");
  AddText(info, "name", "kelvane");
  AddText(info, "version", mHost.version);
  if (message.hasId) SendJSON(doc, "Init");
}

// Turns ToolTable into the JSON Schema form clients expect: each tool gets an inputSchema of type
// object with its properties.
void MCP::AnswerToolsList(Message& message)
{
  XNode doc;
  XNode& result = MakeResponse(doc, message);
  XNode& tools = AddArray(result, "tools");
  for (const Tool& tool : ToolTable()) {
    XNode& entry = tools.AddArrayItem();
    AddText(entry, "name", tool.name);
    AddText(entry, "description", tool.description);
    XNode& schema = entry.AddChild("inputSchema");
    AddText(schema, "type", "object");
    XNode& properties = schema.AddChild("properties");
    for (const ToolProperty& p : tool.properties) {
      XNode& prop = properties.AddChild(p.name);
      AddText(prop, "type", p.type);
      AddText(prop, "description", p.description);
    }
    // A tool without mandatory arguments gets no required member at all instead of an empty list.
    if (!tool.required.empty()) {
      XNode& required = AddArray(schema, "required");
      for (const char* name : tool.required) required.AddArrayItem().SetString(name);
    }
  }
  if (message.hasId) SendJSON(doc, "ToolsList");
}

// Gives for example "Server, Loading". Without a status callback the text ends after the comma and
// space.
void MCP::AnswerAppStatus(Message& message)
{
  const std::string status = mHost.status ? mHost.status() : std::string();
  MakeTextToolResult(message, std::string(mOnServer ? "Server, " : "Client, ") + status);
}

// Sends a reply but leaves mCurrent alone, so AddMessage can refuse a request that never became
// the current one. The first five characters decide whether the result is marked as failed:
// "Error: ..." and "Error, ..." both are, so a new failure text has to keep that beginning.
void MCP::MakeTextToolResult(Message& message, const std::string& text)
{
  if (!message.hasId) return;
  XNode doc;
  XNode& result = MakeResponse(doc, message);
  XNode& item = AddArray(result, "content").AddArrayItem();
  AddText(item, "type", "text");
  AddText(item, "text", text);
  // A failed tool says so, or the agent takes the error text for the tool's answer.
  if (text.compare(0, 5, "Error") == 0) XNode::SetBool(result.AddChild("isError").value, true);
  SendJSON(doc, "ToolCall");
}

// The MIME type comes from the picture's own first bytes, not from the format that was asked for:
// the PNG signature gives image/png, anything else is labelled image/jpeg.
void MCP::MakeImageToolResult(Message& message, const std::vector<uint8_t>& imageBytes)
{
  if (!message.hasId) return;
  static const uint8_t kPng[4] = {0x89, 0x50, 0x4E, 0x47};
  const bool png = imageBytes.size() > 4 && std::memcmp(imageBytes.data(), kPng, 4) == 0;
  XNode doc;
  XNode& result = MakeResponse(doc, message);
  XNode& item = AddArray(result, "content").AddArrayItem();
  AddText(item, "type", "image");
  AddText(item, "mimeType", png ? "image/png" : "image/jpeg");
  // An empty place for the picture, searched for in the written text below. It must stay the last
  // member added, since the search takes the last match.
  AddText(item, "data", "");
  // A capture's base64 text is tens of megabytes that need no escaping: it goes into the
  // written line directly rather than through the tree and its writer.
  std::string text = XNode::ToJSONString(doc, false);
  // If the writer's form of an empty member ever changed (a space after the colon, say), this
  // search would fail and the request would get no reply.
  const size_t at = text.rfind("\"data\":\"\"");
  if (text.empty() || at == std::string::npos) {
    KE_LOG_ERROR("Failed to create MCP {} json", "ToolCall");
    return;
  }
  std::string line;
  // 8 is the length of "data":" with its three quotes and colon, so head lies between the two
  // quotes of the empty value.
  const size_t head = at + 8;
  // Base64 takes 4 characters for every started group of 3 bytes: 10 bytes give (10 + 2) / 3 * 4 =
  // 16. The extra 1 is for the newline SendLine appends, so a large picture is not copied again by
  // a growing string.
  line.reserve(text.size() + (imageBytes.size() + 2) / 3 * 4 + 1);
  line.append(text, 0, head);
  AppendBase64(line, imageBytes);
  line.append(text, head, std::string::npos);
  SendLine(std::move(line));
}

// The three lists are written as a JSON document of their own, which then travels as the text of
// one content item, so the client has to parse twice. Script errors stand in the "error" list; the
// result is not marked with isError for them.
void MCP::MakeLuaToolResult(Message& message, const std::vector<std::string>& results,
                            const std::vector<std::string>& errors, const std::vector<std::string>& prints)
{
  if (!message.hasId) return;
  XNode inner;
  inner.Clear(false);
  for (const auto& [name, list] : {std::pair<const char*, const std::vector<std::string>*>{"result", &results},
                                   {"print", &prints},
                                   {"error", &errors}}) {
    XNode& array = AddArray(inner, name);
    for (const std::string& s : *list) array.AddArrayItem().SetString(s);
  }
  XNode doc;
  XNode& result = MakeResponse(doc, message);
  XNode& item = AddArray(result, "content").AddArrayItem();
  AddText(item, "type", "text");
  AddText(item, "text", XNode::ToJSONString(inner, false));
  SendJSON(doc, "ToolCall");
}

// Ends the current request: sends the text, then frees the message so that the next CallTool takes
// another. A request without an id gets nothing sent but is freed all the same and cannot block
// the queue. References to the message are dead afterwards, so a step method has to return without
// touching it. Without a current request nothing happens.
void MCP::AnswerText(const std::string& text)
{
  if (!mCurrent) return;
  MakeTextToolResult(*mCurrent, text);
  mCurrent.reset();
}

// Ends the current request as AnswerText does; a picture that comes when no request is current is
// dropped.
void MCP::AnswerImage(const std::vector<uint8_t>& imageBytes)
{
  if (!mCurrent) return;
  MakeImageToolResult(*mCurrent, imageBytes);
  mCurrent.reset();
}

// Also ends the current request. Used both for scripts run here and for results relayed from the
// other side.
void MCP::AnswerLuaResult(std::vector<std::string> results, std::vector<std::string> errors,
                          std::vector<std::string> prints)
{
  if (!mCurrent) return;
  MakeLuaToolResult(*mCurrent, results, errors, prints);
  mCurrent.reset();
}

// Appends to what out already holds, padded with = as usual. Example: the bytes of "Man" are
// 0x4D616E; the upper 12 bits 0x4D6 give "TW", the lower 12 bits 0x16E give "Fu", together "TWFu".
void MCP::AppendBase64(std::string& out, const std::vector<uint8_t>& bytes)
{
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t start = out.size();
  // The full length is set first and then written through a pointer, so o must move exactly 4
  // characters for each group of 3 bytes.
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* o = out.data() + start;
  // Two characters per 12 bits: a capture's tens of megabytes are most of its answer's time.
  static const auto kPairs = [] {
    // One entry for each 12-bit value, 64 * 64 = 4096. For 0x4D6 = 1238 the upper six bits are 19,
    // T, and the lower six are 22, W.
    std::array<std::array<char, 2>, 4096> pairs{};
    for (size_t v = 0; v < pairs.size(); ++v) pairs[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
    return pairs;
  }();
  const uint8_t* b = bytes.data();
  size_t i = 0;
  // Written as i + 2 < size and not i < size - 2, which would wrap round to a huge number for
  // fewer than 2 bytes.
  for (; i + 2 < bytes.size(); i += 3, o += 4) {
    const uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2];
    std::memcpy(o, kPairs[v >> 12].data(), 2);
    std::memcpy(o + 2, kPairs[v & 0xFFF].data(), 2);
  }
  // One or two bytes are left over: "M" ends as "TQ==" and "Ma" as "TWE=". With a multiple of
  // three, or no bytes at all, nothing is left to do.
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const uint32_t v = uint32_t(b[i]) << 16 | (two ? uint32_t(b[i + 1]) << 8 : 0u);
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = two ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

std::string MCP::Base64Encode(const std::vector<uint8_t>& bytes)
{
  std::string out;
  AppendBase64(out, bytes);
  return out;
}

namespace {

// Null both when the call has no arguments and when this one is absent, so the getters below need
// a single test.
XNode* Arg(MCP::Message& message, const char* name)
{
  return message.arguments ? message.arguments->FindChild(name) : nullptr;
}

} // namespace

// A missing argument reads as 0, the same as a given 0. Where the difference matters, ask HasArg.
int64_t MCP::GetArgInt(Message& message, const char* name)
{
  XNode* a = Arg(message, name);
  return a ? XNode::GetInt(a->value) : 0;
}

// As with the integers, a missing argument reads as 0. A NaN is not filtered here; callers that
// compare with > 0 turn it into their default.
float MCP::GetArgFloat(Message& message, const char* name)
{
  XNode* a = Arg(message, name);
  return a ? static_cast<float>(XNode::GetDouble(a->value)) : 0.0f;
}

// A number is accepted as well and gives its JSON text, so an id or code given without quotes
// still reads as text.
std::string MCP::GetArgString(Message& message, const char* name)
{
  XNode* a = Arg(message, name);
  return a ? TextOf(*a) : std::string();
}

// Tells that the name is present, whatever kind of value it has.
bool MCP::HasArg(Message& message, const char* name) { return Arg(message, name) != nullptr; }

// Returns false when the value is refused, not when the flag is off. A missing argument is
// accepted and leaves out false.
bool MCP::GetArgFlag(Message& message, const char* name, bool& out)
{
  out = false;
  XNode* a = Arg(message, name);
  if (!a) return true;
  // A copy, classified by a typed read: a JSON text "1" or "true" reads as what it spells.
  XNode::Value v = a->value;
  // Has to come before the switch: this read settles what kind a text value is, and v.kind is
  // looked at afterwards. The copy keeps the request's own node as it was.
  const bool b = XNode::GetBool(v);
  switch (v.kind) {
    case XNode::ValueKind::Bool: out = b; return true;
    // Only 0 and 1: "not 0" took 2 (or -7) as set while the refusal named true, false, 0
    // and 1, and the schema says boolean.
    case XNode::ValueKind::Int:
    case XNode::ValueKind::UInt: {
      const int64_t n = XNode::GetInt(v);
      if (n != 0 && n != 1) return false;
      out = n == 1;
      return true;
    }
    case XNode::ValueKind::Double: {
      const double d = XNode::GetDouble(v);
      if (d != 0.0 && d != 1.0) return false;
      out = d == 1.0;
      return true;
    }
    default: return false;
  }
}

namespace {

// A flag of the wrong kind was read as 0 and dropped without a word (`hide_ui: true` left
// the UI in the picture): it is refused, naming the argument.
bool RefusedFlag(MCP::Message& message, const char* name, bool& out, std::string& answer)
{
  // Note the turned sense: true here means refused, with answer filled. The text starts with
  // "Error", so the result is marked as failed.
  if (MCP::GetArgFlag(message, name, out)) return false;
  answer = std::string("Error: ") + name + " takes true, false, 0 or 1";
  return true;
}

} // namespace

// Meant to be called again and again, once a frame: each call moves the current request on by at
// most one step, and a relayed call takes several. lua may be null while a world loads; the
// handlers that use it test for that.
void MCP::CallTool(LuaState* lua)
{
  Message* message = GetCurrentMessage();
  if (!message) return;
  if (message->method != "tools/call") {
    // JSON-RPC's method-not-found error, not a tool result: a client takes a result for
    // an answer to a call it made.
    SendError(message, -32601, "Error: unknown method: " + message->method);
    // SendError does not free the request, so it is done here; otherwise the same unknown method
    // would be refused again at each call. message is dead after this.
    mCurrent.reset();
    return;
  }
  const std::string& tool = message->toolName;
  if (tool == "run_lua_on_server") {
    // The side that owns the script state runs the code itself; the other side relays it and
    // waits. The client's tool below mirrors this.
    if (mOnServer) RunLocalLua(lua, *message);
    else RunOnServerStep(*message);
  } else if (tool == "run_lua_on_client") {
    if (!mOnServer) RunLocalLua(lua, *message);
    else RunOnClientStep(*message);
  } else if (tool == "capture_screenshot") {
    // A capture already under way on a client stays with its step. Otherwise a client_id of 0 or
    // none means this process's own viewport.
    if (mOnServer && (mClientCapture.requested || GetArgInt(*message, "client_id") != 0)) ClientCaptureStep(*message);
    else LocalCaptureStep(*message);
  } else if (tool == "get_lua_errors") {
    if (mOnServer) ErrorsFromClientsStep(lua);
    else ErrorsFromServerStep(lua);
  } else {
    // tool is a reference into the message that AnswerText frees; the whole text is put together
    // before that call, so this order holds.
    AnswerText("Error: unknown tool name: " + tool);
  }
}

// Answers within the same call. A host's runLua goes first and gets lua even when it is null;
// without one, a null state gives an error in the errors list that asks the client to try again.
void MCP::RunLocalLua(LuaState* lua, Message& message)
{
  RunLuaRecord record;
  record.code = GetArgString(message, "code");
  if (mHost.runLua) {
    mHost.runLua(lua, record);
  } else if (!lua) {
    record.errors.push_back("Error: no lua state, probably in loading state now, try again later");
  } else {
    LuaRunRequest request;
    request.code = record.code;
    lua->RunLuaForMcp(request);
    record.results = std::move(request.results);
    record.errors = std::move(request.errors);
    record.prints = std::move(request.prints);
  }
  AnswerLuaResult(std::move(record.results), std::move(record.errors), std::move(record.prints));
}

// --- relayed calls -----------------------------------------------------------------------

std::vector<std::string> MCP::ErrorLines(LuaState* lua) const
{
  // Script errors come first, then the shader's. With no open Lua state the shader lines are still
  // reported.
  std::vector<std::string> lines;
  if (lua && lua->IsOpen()) lines = lua->ErrHandlerGetErrors(0);
  if (mHost.shaderErrorLines)
    for (std::string& line : mHost.shaderErrorLines()) lines.push_back(std::move(line));
  return lines;
}

// Goes through AnswerText as JSON text. That text starts with a brace, so a list full of errors is
// not taken for a failed tool.
void MCP::AnswerErrors(const char* firstName, const std::vector<std::string>& first, const char* secondName,
                       const std::vector<std::string>& second)
{
  XNode inner;
  inner.Clear(false);
  for (const auto& [name, list] : {std::pair{firstName, &first}, std::pair{secondName, &second}}) {
    XNode& array = AddArray(inner, name);
    for (const std::string& line : *list) array.AddArrayItem().SetString(line);
  }
  AnswerText(XNode::ToJSONString(inner, false));
}

// Relays a script to the server over several calls. A non-empty record.code marks the slot as in
// use: the first call fills it, TakeServerRunLuaRecord hands it to the sender,
// OnReceiveRunLuaResult stores the answer, and a later call passes that on.
void MCP::RunOnServerStep(Message& message)
{
  RunOnServerSlot& s = mRunOnServer;
  const double now = Now();
  if (s.record.code.empty()) {
    std::string code = GetArgString(message, "code");
    if (code.empty()) {
      s = RunOnServerSlot{};
      AnswerText("Error, no lua code given to run");
      return;
    }
    s.record.code = std::move(code);
    // The server's answer carries this id back, and OnReceiveRunLuaResult compares it to tell this
    // run from an earlier one.
    s.record.requestId = static_cast<uint64_t>(message.id);
    s.record.sent = false;
    s.record.waiting = true;
    s.requestTime = now;
  }
  // A request the UI stream never took (no server connection) times out as well, or every
  // later call would wait behind it.
  const bool expired = s.record.sent ? now - s.sendTime >= kRelayTimeoutSeconds
                                     : now - s.requestTime >= kRelayTimeoutSeconds;
  // The time limit is looked at while the answer is still outstanding and not after: a result that
  // has arrived is delivered even if the limit has passed by then.
  if (!s.record.sent || s.record.waiting) {
    if (expired) {
      s = RunOnServerSlot{};
      AnswerText("Error: timeout waiting for server");
    }
    return;
  }
  // The record is moved out and the slot emptied before the answer goes, so the next request finds
  // it free.
  RunLuaRecord record = std::move(s.record);
  s = RunOnServerSlot{};
  AnswerLuaResult(std::move(record.results), std::move(record.errors), std::move(record.prints));
}

// Gives the sender the script that still has to go out, or null. It starts the answer's clock but
// does not set sent: until that is set in the returned record, further calls return the same
// script and restart the clock.
RunLuaRecord* MCP::TakeServerRunLuaRecord()
{
  RunOnServerSlot& s = mRunOnServer;
  if (s.record.code.empty() || s.record.sent) return nullptr;
  s.sendTime = Now();
  return &s.record;
}

// Refuses an answer whose id is not the one in the slot, or that comes when the slot is empty, as
// after a timeout. Without this a late result would be delivered as the answer to the next script.
void MCP::OnReceiveRunLuaResult(const RunLuaRecord& record)
{
  RunOnServerSlot& s = mRunOnServer;
  if (record.requestId != s.record.requestId || s.record.code.empty()) {
    KE_LOG_ERROR("MCP: OnReceiveRunLuaResult: request ID mismatch, expected {}, got {}", s.record.requestId,
                 record.requestId);
    return;
  }
  // The answer's lists and sender; the slot keeps its own code, which marks it as in use.
  s.record.clientId = record.clientId;
  s.record.results = record.results;
  s.record.errors = record.errors;
  s.record.prints = record.prints;
  s.record.sent = true;
  s.record.waiting = false;
}

// Collects the errors of both sides on a client. Running out of time is no failure here: the
// client's own errors are worth having, so they are sent with whatever server lines there are.
void MCP::ErrorsFromServerStep(LuaState* lua)
{
  ErrorsFromServerSlot& s = mErrorsFromServer;
  const double now = Now();
  if (!s.requested) {
    s.requested = true;
    s.waiting = true;
    // Taken once, at the first call, so the answer shows the errors as they were when the tool was
    // called.
    s.ownErrors = ErrorLines(lua);
    s.requestTime = now;
  }
  // Two waits follow each other: up to the limit for the request to be sent, then up to the limit
  // again for its answer.
  if (!s.sent) {
    if (now - s.requestTime < kRelayTimeoutSeconds) return;
  } else if (s.waiting && now - s.sendTime < kRelayTimeoutSeconds) {
    return;
  }
  ErrorsFromServerSlot done = std::move(s);
  s = ErrorsFromServerSlot{};
  AnswerErrors("client_errors", done.ownErrors, "server_errors", done.serverErrors);
}

void MCP::MarkServerErrorsRequestSent()
{
  mErrorsFromServer.sent = true;
  mErrorsFromServer.sendTime = Now();
}

// An empty list is a full answer as well, so the waiting flag, and not the list, tells the step to
// go on.
void MCP::OnReceiveServerErrors(std::vector<std::string> lines)
{
  mErrorsFromServer.serverErrors = std::move(lines);
  mErrorsFromServer.waiting = false;
}

// Collects the errors of the server and its clients. The first call sets requested, which the
// sender looks for; MarkClientErrorsRequestSent then says who was asked.
void MCP::ErrorsFromClientsStep(LuaState* lua)
{
  ErrorsFromClientsSlot& s = mErrorsFromClients;
  if (!s.requested) {
    s.requested = true;
    s.ownErrors = ErrorLines(lua);
  }
  // The server's early update sends the request in the frame it was made.
  if (!s.sent) return;
  // With no client connected, expected is 0 and the answer goes out at once. With three asked and
  // two heard from, it waits until the limit and then answers with what came.
  if (s.received < s.expected && Now() - s.sendTime < kClientErrorsWaitSeconds) return;
  ErrorsFromClientsSlot done = std::move(s);
  s = ErrorsFromClientsSlot{};
  AnswerErrors("server_errors", done.ownErrors, "client_errors", done.clientErrors);
}

void MCP::MarkClientErrorsRequestSent(const std::vector<uint64_t>& clientIds)
{
  ErrorsFromClientsSlot& s = mErrorsFromClients;
  s.sent = true;
  // A set, so that an id listed twice is awaited once: 7, 7, 9 gives expected 2. Each id is erased
  // when its client answers, which keeps a second answer from counting.
  s.waitingFor = std::set<uint64_t>(clientIds.begin(), clientIds.end());
  s.expected = static_cast<int32_t>(s.waitingFor.size());
  s.sendTime = Now();
}

void MCP::OnReceiveClientErrors(uint64_t clientId, const std::vector<std::string>& lines)
{
  ErrorsFromClientsSlot& s = mErrorsFromClients;
  // A late answer (after its call was answered), another client's or a second one: its
  // lines are kept, within the caps, for the next answer. It is not counted as one of the
  // answers the current request waits for: counted, it would end a later wait before the
  // clients asked then had answered, and their lines would come one call late again.
  if (s.sent && s.waitingFor.erase(clientId) != 0) ++s.received;
  const std::string prefix = "[client id:" + std::to_string(clientId) + "] ";
  for (const std::string& line : lines) {
    // Once the note about left-out lines has been added, further lines from any client are dropped
    // until the slot is reset.
    if (s.clientErrorsCut) break;
    std::string kept = prefix;
    if (line.size() > kMaxClientErrorLineBytes) {
      // Steps back over UTF-8 continuation bytes (10xxxxxx) so that no character is split. With a
      // limit of 4 and "abc" followed by a two-byte character, byte 4 is its second half, so the
      // cut moves to 3 and "abc" is kept.
      size_t cut = kMaxClientErrorLineBytes;
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut; // whole characters
      kept.append(line, 0, cut);
      kept += " [cut: " + std::to_string(line.size()) + " bytes]";
    } else {
      kept += line;
    }
    // The + 1 keeps the last place for the note: with a limit of 100 lines, 99 are stored and the
    // note becomes the hundredth. The byte count includes each line's client prefix but not the
    // note itself.
    if (s.clientErrors.size() + 1 >= kMaxClientErrorLines || s.clientErrorBytes + kept.size() > kMaxClientErrorBytes) {
      s.clientErrorsCut = true;
      s.clientErrors.push_back(prefix + "[further lines left out: the answer holds at most " +
                               std::to_string(kMaxClientErrorLines) + " lines, " +
                               std::to_string(kMaxClientErrorBytes) + " bytes]");
      break;
    }
    s.clientErrorBytes += kept.size();
    s.clientErrors.push_back(std::move(kept));
  }
}

// Counts a client as done without any lines, so that one that will not answer does not hold the
// reply until the limit. A client already counted, or not asked, changes nothing.
void MCP::SkipClientErrorsAnswer(uint64_t clientId)
{
  ErrorsFromClientsSlot& s = mErrorsFromClients;
  if (s.requested && s.sent && s.waitingFor.erase(clientId) != 0) ++s.received;
}

// The server's counterpart of RunOnServerStep, with requested as the mark of a slot in use.
// Missing code or a client_id of 0 is refused before the slot is touched.
void MCP::RunOnClientStep(Message& message)
{
  RunOnClientSlot& s = mRunOnClient;
  const double now = Now();
  if (!s.requested) {
    std::string code = GetArgString(message, "code");
    const uint64_t clientId = static_cast<uint64_t>(GetArgInt(message, "client_id"));
    if (code.empty()) {
      AnswerText("Error: no lua code given");
      return;
    }
    if (clientId == 0) {
      AnswerText("Error: client_id is required when MCP is on server. Run run_lua_on_server with 'return "
                 "Server:GetClients()' to list connected client IDs.");
      return;
    }
    s = RunOnClientSlot{};
    s.code = std::move(code);
    s.clientId = clientId;
    s.requested = true;
    s.requestTime = now;
  }
  // The clock starts anew when the request is sent, so a run may take up to twice the limit: once
  // to be sent and once to be answered.
  const bool expired = s.sent ? now - s.sendTime >= kRelayTimeoutSeconds : now - s.requestTime >= kRelayTimeoutSeconds;
  if (!s.sent || s.waiting) {
    if (expired) {
      const uint64_t id = s.clientId;
      s = RunOnClientSlot{};
      AnswerText("Error: timeout waiting for client " + std::to_string(id));
    }
    return;
  }
  RunOnClientSlot done = std::move(s);
  s = RunOnClientSlot{};
  AnswerLuaResult(std::move(done.results), std::move(done.errors), std::move(done.prints));
}

// waiting is set here and not when the request is made, because OnReceiveClientRunLuaResult takes
// an answer only while it is set.
void MCP::MarkClientRunLuaSent()
{
  mRunOnClient.sent = true;
  mRunOnClient.waiting = true;
  mRunOnClient.sendTime = Now();
}

// Ends the call at once instead of leaving it to time out. The id is copied first, since the reset
// clears it.
void MCP::FailClientRunLuaNotFound()
{
  const uint64_t id = mRunOnClient.clientId;
  mRunOnClient = RunOnClientSlot{};
  AnswerText("Error: client " + std::to_string(id) + " not found");
}

// Matched by the client's id and the waiting flag. Only stores the lists; the next RunOnClientStep
// sends the answer.
void MCP::OnReceiveClientRunLuaResult(const RunLuaRecord& record)
{
  RunOnClientSlot& s = mRunOnClient;
  if (!s.waiting || record.clientId != s.clientId) {
    KE_LOG_WARN("MCP: OnReceiveClientRunLuaResult: client {} answered a run that does not wait for it ({})",
                record.clientId, "ignored");
    return;
  }
  s.results = record.results;
  s.errors = record.errors;
  s.prints = record.prints;
  s.waiting = false;
}

// The first call checks the arguments and fills the slot; later calls watch the time limit alone.
// The picture does not come back through here: OnClientScreenshotResult answers the request
// directly.
void MCP::ClientCaptureStep(Message& message)
{
  ClientCapture& c = mClientCapture;
  const double now = Now();
  if (!c.requested) {
    c = ClientCapture{};
    c.clientId = static_cast<uint64_t>(GetArgInt(message, "client_id"));
    // Keeps the low 32 bits and reads them as signed, so 4294967295 becomes -1 and is clamped to 0
    // below.
    const auto arg32 = [&](const char* name) {
      return static_cast<int32_t>(static_cast<uint32_t>(GetArgInt(message, name)));
    };
    c.maxWidth = static_cast<uint32_t>(std::clamp(arg32("max_width"), 0, 4096));
    c.maxHeight = static_cast<uint32_t>(std::clamp(arg32("max_height"), 0, 4096));
    const int32_t quality = arg32("jpg_quality");
    // 150 becomes 100; 0, a missing value and negative ones become 90.
    c.jpegQuality = quality > 100 ? 100u : quality <= 0 ? 90u : static_cast<uint32_t>(quality);
    // Not used on a client's capture, but a call that a local capture refuses is refused here too.
    bool hideUi = false;
    if (std::string refused; RefusedFlag(message, "hide_ui", hideUi, refused)) {
      c = ClientCapture{};
      AnswerText(refused);
      return;
    }
    const std::string target = GetArgString(message, "target_object_id");
    // camera_pos_x alone decides whether a pose was given; the other coordinates and angles read
    // as 0 when left out.
    const bool pose = HasArg(message, "camera_pos_x");
    if (!target.empty() && pose) {
      c = ClientCapture{};
      AnswerText("Error: capture_screenshot takes either camera_pos_*/camera_rot_* or target_object_id, not both");
      return;
    }
    if (!target.empty()) {
      const Guid id = Guid::FromString(target);
      // A text that gives a default Guid is treated as no id at all.
      if (id == Guid()) {
        c = ClientCapture{};
        AnswerText("Error: target_object_id '" + target + "' is not a valid object id");
        return;
      }
      c.hasTarget = true;
      c.targetId = id;
      const float distance = GetArgFloat(message, "target_distance");
      // Negative values and NaN fail the comparison and become 0, which asks for an automatic fit.
      c.targetDistance = distance > 0.0f ? distance : 0.0f;
    } else if (pose) {
      c.cameraPos = {GetArgFloat(message, "camera_pos_x"), GetArgFloat(message, "camera_pos_y"),
                     GetArgFloat(message, "camera_pos_z")};
      c.cameraRot = {GetArgFloat(message, "camera_rot_x"), GetArgFloat(message, "camera_rot_y"),
                     GetArgFloat(message, "camera_rot_z")};
    } else {
      c.useCurrentCamera = true;
    }
    // Set last, after every check, so a refused call does not leave a half-filled slot that looks
    // in use.
    c.requested = true;
    c.requestTime = now;
  }
  // Counts from the sending once the request has gone out, and from its making before that, so a
  // request that is never sent ends too.
  const double since = c.sent ? c.sendTime : c.requestTime;
  if (now - since >= kRelayTimeoutSeconds) {
    const uint64_t id = c.clientId;
    c = ClientCapture{};
    AnswerText("Error: timeout waiting for screenshot from client " + std::to_string(id));
  }
}

void MCP::MarkClientScreenshotSent()
{
  mClientCapture.sent = true;
  mClientCapture.waiting = true;
  mClientCapture.sendTime = Now();
}

void MCP::FailClientScreenshotNotFound()
{
  const uint64_t id = mClientCapture.clientId;
  mClientCapture = ClientCapture{};
  AnswerText("Error: client " + std::to_string(id) + " not found");
}

// Answers right away, without waiting for the next step. A result that comes after the timeout
// finds no request and is dropped here, before it could answer some other call. A picture takes
// precedence over a failure text.
void MCP::OnClientScreenshotResult(const std::vector<uint8_t>& imageBytes, const std::string& failureText)
{
  if (!mClientCapture.requested) return;
  const uint64_t id = mClientCapture.clientId;
  mClientCapture = ClientCapture{};
  if (!imageBytes.empty()) AnswerImage(imageBytes);
  else if (!failureText.empty()) AnswerText("Error: " + failureText);
  else AnswerText("Error: screenshot capture failed on client " + std::to_string(id));
}

// Everything but the number is cleared. It has to keep rising, or a new capture could carry the id
// of an earlier one.
void MCP::ResetLocalCapture()
{
  const uint64_t number = mLocalCapture.requestNumber;
  mLocalCapture = LocalCapture{};
  mLocalCapture.requestNumber = number;
}

// Fills the slot that the render path reads through GetScreenshotRequest; further calls only watch
// the time limit. Unlike a client's capture, a local one needs a pose or a target, as there is no
// current camera to fall back on.
void MCP::LocalCaptureStep(Message& message)
{
  LocalCapture& c = mLocalCapture;
  if (c.requested) {
    if (Now() - c.requestTime >= kCaptureTimeoutSeconds) {
      ResetLocalCapture();
      AnswerText("Error: timeout waiting for screenshot");
    }
    return;
  }
  const std::string target = GetArgString(message, "target_object_id");
  const bool pose = HasArg(message, "camera_pos_x");
  if (!target.empty() && pose) {
    AnswerText("Error: capture_screenshot takes either camera_pos_*/camera_rot_* or target_object_id, not both");
    return;
  }
  if (target.empty() && !pose) {
    AnswerText("Error: capture_screenshot needs either camera_pos_*/camera_rot_* or target_object_id");
    return;
  }
  bool hideUi = false;
  if (std::string refused; RefusedFlag(message, "hide_ui", hideUi, refused)) {
    AnswerText(refused);
    return;
  }
  c.hasTarget = !target.empty();
  if (c.hasTarget) {
    const Guid id = Guid::FromString(target);
    if (id == Guid()) {
      ResetLocalCapture();
      AnswerText("Error: target_object_id '" + target + "' is not a valid object id");
      return;
    }
    c.targetId = id;
    const float distance = GetArgFloat(message, "target_distance");
    c.targetDistance = distance > 0.0f ? distance : 0.0f;
    // target_hint_x alone tells whether a hint was given; y and z read as 0 when left out.
    c.hintGiven = HasArg(message, "target_hint_x");
    if (c.hintGiven)
      c.hint = {GetArgFloat(message, "target_hint_x"), GetArgFloat(message, "target_hint_y"),
                GetArgFloat(message, "target_hint_z")};
    const float radius = GetArgFloat(message, "target_radius");
    c.targetRadius = radius > 0.0f ? radius : 0.0f;
  }
  // Raised once all checks have passed, so each accepted capture has its own number and a refused
  // call uses none.
  ++c.requestNumber;
  c.requested = true;
  const auto arg32 = [&](const char* name) { return static_cast<int32_t>(static_cast<uint32_t>(GetArgInt(message, name))); };
  c.maxWidth = static_cast<uint32_t>(std::clamp(arg32("max_width"), 0, 4096));
  c.maxHeight = static_cast<uint32_t>(std::clamp(arg32("max_height"), 0, 4096));
  // The clamp brings negative values to 0, and 0, like a missing value, then becomes 90.
  c.jpegQuality = static_cast<uint32_t>(std::clamp(arg32("jpg_quality"), 0, 100));
  if (c.jpegQuality == 0) c.jpegQuality = 90;
  c.png = GetArgString(message, "format") == "png";
  c.hideUi = hideUi;
  // 300 becomes 255; 0, also when left out, passes on as the request for the default number of
  // frames.
  c.warmupFrames = static_cast<uint32_t>(std::clamp(arg32("warmup_frames"), 0, 255));
  c.cameraPos = {GetArgFloat(message, "camera_pos_x"), GetArgFloat(message, "camera_pos_y"),
                 GetArgFloat(message, "camera_pos_z")};
  c.cameraRot = {GetArgFloat(message, "camera_rot_x"), GetArgFloat(message, "camera_rot_y"),
                 GetArgFloat(message, "camera_rot_z")};
  c.requestTime = Now();
}

// Overwrites out completely and takes nothing away, so the render path may ask every frame and
// sees the same request until its result, abort or timeout. The return value equals out.pending.
bool MCP::GetScreenshotRequest(CaptureRequest& out) const
{
  const LocalCapture& c = mLocalCapture;
  out = CaptureRequest{};
  out.pending = c.requested;
  out.requestId = c.requestNumber;
  out.width = c.maxWidth;
  out.height = c.maxHeight;
  out.quality = c.jpegQuality;
  out.png = c.png;
  out.hideUi = c.hideUi;
  out.frames = static_cast<int32_t>(c.warmupFrames);
  out.cameraPos = c.cameraPos;
  out.cameraAngles = c.cameraRot;
  out.targetMode = c.hasTarget;
  out.targetId = c.targetId;
  out.distance = c.targetDistance;
  out.useFallback = c.hintGiven;
  out.fallbackPosition = c.hint;
  out.hintRadius = c.targetRadius;
  return c.requested;
}

// The end of a capture from the render path; an empty vector means it failed. requestNumber is
// left alone so that the next capture counts on from it.
void MCP::OnLocalScreenshotResult(const std::vector<uint8_t>& imageBytes)
{
  mLocalCapture.requested = false;
  mLocalCapture.hasTarget = false;
  if (imageBytes.empty()) AnswerText("Error: screenshot capture failed");
  else AnswerImage(imageBytes);
}

// The test for a pending capture matters: without it, the reason would be sent as the answer to
// whatever other tool call is current.
void MCP::AbortLocalScreenshot(const std::string& reason)
{
  if (!mLocalCapture.requested) return;
  ResetLocalCapture();
  AnswerText("Error: " + reason);
}

} // namespace ke::studio
