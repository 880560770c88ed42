// ke::studio::MCP: the assistant bridge. It serves the Model Context Protocol (JSON-RPC 2.0
// as newline-terminated JSON texts) on a loopback port to one local bridge script, which
// the studio launches and which relays an outside coding agent. Received lines are cut and
// parsed on the socket server's thread; initialize, tools/list, ping, get_app_status and
// notifications are answered there at once, every other request waits in a queue for the
// frame thread, where the hosting side's early update calls CallTool once per frame.
//
// One MCP at most per process, owned by the context; it is hosted by the server side or by
// the client side, fixed at construction, which decides where each tool runs. Tools that
// run on the other side are relayed over the UI stream: a request slot holds the call
// across frames while the hosting side's update code sends it and hands back the answer.
#pragma once

#include "Network/MCP/McpSocketServer.h"

#include "Core/Guid.h"
#include "Core/Math/Vector.h"
#include "Core/XNode.h"
#include "Studio/Assistant/CaptureRequest.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ke {
class LuaState;
}

namespace ke::studio {

// One Lua run for a tool.
struct RunLuaRecord {
  std::string code;
  uint64_t requestId = 0;
  uint64_t clientId = 0;
  std::vector<std::string> results;
  std::vector<std::string> errors;
  std::vector<std::string> prints;
  bool sent = false;
  bool waiting = false;
};

// What the bridge needs of the process that hosts it.
struct MCPHost {
  std::function<std::string()> status;  // the application's status text, read under its lock
  std::string appDataFolder;            // base of "CLI/mcp_bridge.py"
  std::string version = "77.0.1641";    // serverInfo's version
  std::function<double()> now;          // app time in seconds; the frame clock when empty
  // Starts the bridge script (detached, no console); LaunchProcess when empty.
  std::function<bool(const std::string& command)> launch;
  // Runs a tool's Lua on the frame thread; LuaState::RunLuaForMcp when empty.
  std::function<void(LuaState* lua, RunLuaRecord& record)> runLua;
  // The shader error lines that follow a side's Lua errors; none when empty.
  std::function<std::vector<std::string>()> shaderErrorLines;
};

class MCP {
public:
  static constexpr uint16_t kPort = 56789;
  // A line longer than this without its line feed ends the connection.
  static constexpr size_t kMaxLineBytes = 8u << 20;
  // Requests waiting for the frame thread; one more is answered at once with an error.
  static constexpr size_t kMaxQueued = 64;
  static constexpr double kCaptureTimeoutSeconds = 10.0;
  static constexpr double kRelayTimeoutSeconds = 10.0;
  // The server waits this long for its clients' error lines.
  static constexpr double kClientErrorsWaitSeconds = 1.0;
  // Client error lines kept for one answer (late and unasked ones too, until the next
  // answer): lines past kMaxClientErrorLineBytes are cut and marked, and lines past the
  // count or the answer's bytes are left out with one closing note.
  static constexpr size_t kMaxClientErrorLines = 4096;
  static constexpr size_t kMaxClientErrorLineBytes = 16u << 10;
  static constexpr size_t kMaxClientErrorBytes = 1u << 20;

  struct Message {
    std::string rawText;
    XNode document;
    XNode* arguments = nullptr; // params/arguments of the document, or null
    int64_t id = 0;
    bool hasId = false;
    std::string method;
    std::string toolName;
  };

  // The local capture slot; the studio's capture step reads it.
  struct LocalCapture {
    uint64_t requestNumber = 0;
    bool requested = false;
    uint32_t maxWidth = 0;
    uint32_t maxHeight = 0;
    uint32_t jpegQuality = 90;
    bool png = false;
    bool hideUi = false;
    uint32_t warmupFrames = 0;
    Vec3f cameraPos{0.0f, 200.0f, 0.0f};
    Vec3f cameraRot{0.0f, -90.0f, 0.0f};
    double requestTime = 0.0;
    bool hasTarget = false;
    Guid targetId;
    float targetDistance = 0.0f;
    bool hintGiven = false;
    Vec3f hint{0.0f, 0.0f, 0.0f};
    float targetRadius = 0.0f;
  };

  // The relayed request slots. Every time is app time in seconds. A slot's request time
  // (when the call filled it) also times out a request the UI stream never took.
  struct RunOnServerSlot {
    RunLuaRecord record;
    double sendTime = 0.0;
    double requestTime = 0.0;
  };
  struct ErrorsFromServerSlot {
    bool requested = false;
    bool sent = false;
    bool waiting = false;
    std::vector<std::string> ownErrors;
    std::vector<std::string> serverErrors;
    double sendTime = 0.0;
    double requestTime = 0.0;
  };
  struct ErrorsFromClientsSlot {
    bool requested = false;
    bool sent = false;
    int32_t expected = 0;
    int32_t received = 0;
    std::set<uint64_t> waitingFor; // asked and not answered yet
    std::vector<std::string> ownErrors;
    std::vector<std::string> clientErrors;
    size_t clientErrorBytes = 0;
    bool clientErrorsCut = false;
    double sendTime = 0.0;
  };
  struct RunOnClientSlot {
    bool requested = false;
    bool sent = false;
    bool waiting = false;
    uint64_t clientId = 0;
    std::string code;
    std::vector<std::string> results;
    std::vector<std::string> errors;
    std::vector<std::string> prints;
    double sendTime = 0.0;
    double requestTime = 0.0;
  };
  struct ClientCapture {
    bool requested = false;
    bool sent = false;
    bool waiting = false;
    bool useCurrentCamera = false;
    uint64_t clientId = 0;
    uint32_t maxWidth = 0;
    uint32_t maxHeight = 0;
    uint32_t jpegQuality = 90;
    Vec3f cameraPos{0.0f, 0.0f, 0.0f};
    Vec3f cameraRot{0.0f, 0.0f, 0.0f};
    bool hasTarget = false;
    Guid targetId;
    float targetDistance = 0.0f;
    double sendTime = 0.0;
    double requestTime = 0.0;
  };

  explicit MCP(bool onServer = true, MCPHost host = {});
  virtual ~MCP();
  MCP(const MCP&) = delete;
  MCP& operator=(const MCP&) = delete;

  // Installs the socket callbacks, listens on the loopback port and launches the script.
  void Start();
  // Stops the socket server and drops the queued messages.
  void Stop();
  bool IsOnServer() const { return mOnServer; }
  // The command line that starts the bridge script for this side.
  std::string BridgeCommand() const;

  // --- the socket thread
  void OnSocketData(uint64_t clientId, const char* bytes, int32_t length);
  void OnSocketDisconnect(uint64_t clientId);
  void AddMessage(std::string text);
  bool ParseRequest(Message& message);

  // --- the frame thread
  void CallTool(LuaState* lua);
  Message* GetCurrentMessage();
  void AnswerText(const std::string& text);
  void AnswerImage(const std::vector<uint8_t>& imageBytes);
  void AnswerLuaResult(std::vector<std::string> results, std::vector<std::string> errors,
                       std::vector<std::string> prints);
  // The studio's capture step: the request, then the picture or why there is none.
  virtual bool GetScreenshotRequest(CaptureRequest& out) const;
  virtual void CaptureLocalScreenshot(const std::vector<uint8_t>& bytes) { OnLocalScreenshotResult(bytes); }
  virtual void FailScreenshotRequest(const std::string& error) { AbortLocalScreenshot(error); }
  void OnLocalScreenshotResult(const std::vector<uint8_t>& imageBytes);
  void AbortLocalScreenshot(const std::string& reason);
  const LocalCapture& GetLocalCapture() const { return mLocalCapture; }

  // --- relayed calls, the client hosting the bridge (its UI message writer and reader)
  bool IsServerErrorsRequestPending() const { return mErrorsFromServer.requested && !mErrorsFromServer.sent; }
  void MarkServerErrorsRequestSent();
  // The run waiting for chunk 7, stamped as sent now; null when none waits. The caller
  // writes the chunk and sets the record's sent flag.
  RunLuaRecord* TakeServerRunLuaRecord();
  void OnReceiveRunLuaResult(const RunLuaRecord& record);
  void OnReceiveServerErrors(std::vector<std::string> lines);

  // --- relayed calls, the server hosting the bridge (its early update and chunk handling)
  bool IsClientErrorsRequestPending() const { return mErrorsFromClients.requested && !mErrorsFromClients.sent; }
  // The clients the request went to: only their first answer counts.
  void MarkClientErrorsRequestSent(const std::vector<uint64_t>& clientIds);
  void OnReceiveClientErrors(uint64_t clientId, const std::vector<std::string>& lines);
  // A client that left: answered, when it was asked.
  void SkipClientErrorsAnswer(uint64_t clientId);
  bool IsClientRunLuaPending() const { return mRunOnClient.requested && !mRunOnClient.sent; }
  uint64_t GetClientRunLuaClientId() const { return mRunOnClient.clientId; }
  const std::string& GetClientRunLuaCode() const { return mRunOnClient.code; }
  void MarkClientRunLuaSent();
  void FailClientRunLuaNotFound();
  // Chunk 14: taken only while the run waits and only from the client it went to
  // (record.clientId, which the server fills with the sender).
  void OnReceiveClientRunLuaResult(const RunLuaRecord& record);
  bool IsClientScreenshotPending() const { return mClientCapture.requested && !mClientCapture.sent; }
  uint64_t GetClientScreenshotClientId() const { return mClientCapture.clientId; }
  const ClientCapture& GetClientScreenshotRequest() const { return mClientCapture; }
  void MarkClientScreenshotSent();
  void FailClientScreenshotNotFound();
  bool IsWaitingForClientScreenshot(uint64_t clientId) const
  {
    return mClientCapture.waiting && mClientCapture.clientId == clientId;
  }
  // A client's picture or why there is none; ignored while no client capture is asked
  // for, so a late answer cannot reach the next call.
  void OnClientScreenshotResult(const std::vector<uint8_t>& imageBytes, const std::string& failureText);

  // The slots, for tests.
  const RunOnServerSlot& GetRunOnServerSlot() const { return mRunOnServer; }
  const ErrorsFromServerSlot& GetErrorsFromServerSlot() const { return mErrorsFromServer; }
  const ErrorsFromClientsSlot& GetErrorsFromClientsSlot() const { return mErrorsFromClients; }
  const RunOnClientSlot& GetRunOnClientSlot() const { return mRunOnClient; }

  // Argument readers (0, empty or false when absent).
  static int64_t GetArgInt(Message& message, const char* name);
  static float GetArgFloat(Message& message, const char* name);
  static std::string GetArgString(Message& message, const char* name);
  static bool HasArg(Message& message, const char* name);
  // A flag: JSON true or false, or the number (or numeric text) 0 or 1; absent is false.
  // False when the value is anything else (out is then false).
  static bool GetArgFlag(Message& message, const char* name, bool& out);

  // The response envelope; returns its "result" object.
  static XNode& MakeResponse(XNode& document, Message& message);
  void MakeTextToolResult(Message& message, const std::string& text);
  void MakeImageToolResult(Message& message, const std::vector<uint8_t>& imageBytes);
  void MakeLuaToolResult(Message& message, const std::vector<std::string>& results,
                         const std::vector<std::string>& errors, const std::vector<std::string>& prints);
  void AnswerInit(Message& message);
  void AnswerToolsList(Message& message);
  void SendJSON(XNode& document, const char* kind);
  static std::string Base64Encode(const std::vector<uint8_t>& bytes);
  static void AppendBase64(std::string& out, const std::vector<uint8_t>& bytes);

  // What goes out to the bridge, for tests: every sent line, without its line feed.
  std::function<void(const std::string& line)> onSend;
  size_t QueuedCount();

private:
  void SendError(Message* message, int code, const std::string& text);
  void SendLine(std::string text);
  void AnswerAppStatus(Message& message);
  void LocalCaptureStep(Message& message);
  void ResetLocalCapture();
  double Now() const;
  void RunLocalLua(LuaState* lua, Message& message);
  void RunOnServerStep(Message& message);
  void RunOnClientStep(Message& message);
  void ClientCaptureStep(Message& message);
  void ErrorsFromServerStep(LuaState* lua);
  void ErrorsFromClientsStep(LuaState* lua);
  // This side's error lines: the Lua errors of session 0, then the shader error lines.
  std::vector<std::string> ErrorLines(LuaState* lua) const;
  void AnswerErrors(const char* firstName, const std::vector<std::string>& first, const char* secondName,
                    const std::vector<std::string>& second);

  std::vector<std::unique_ptr<Message>> mQueue;
  std::mutex mQueueMutex;
  network::McpSocketServer mSocket;
  std::string mReceive;
  bool mFirstLineSeen = false; // of the current connection
  bool mOnServer;
  std::unique_ptr<Message> mCurrent;
  LocalCapture mLocalCapture;
  RunOnServerSlot mRunOnServer;
  ErrorsFromServerSlot mErrorsFromServer;
  ErrorsFromClientsSlot mErrorsFromClients;
  RunOnClientSlot mRunOnClient;
  ClientCapture mClientCapture;
  MCPHost mHost;
};

} // namespace ke::studio
