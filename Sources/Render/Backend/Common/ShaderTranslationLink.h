// Shader translation across a connection. A client whose service does not translate sends
// its requests to the server and feeds the answers back; the server gives each client
// connection a ShaderTranslationConnection that checks every request against per-connection
// limits and its key, feeds accepted ones to a local service of its own at a bounded rate
// and hands finished answers back. Translations are shared with every other connection
// through the process-wide memo.
//
// The records travel inside the asset sync message; ShaderTranslationMessages is the seam
// that message code implements (tests use an in-process loopback).
#pragma once

#include "Render/Backend/Common/ShaderTranslationService.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ke::render {

// Where the shader translation records of one connection go out.
class ShaderTranslationMessages
{
public:
  virtual ~ShaderTranslationMessages() = default;
  virtual void QueueShaderTranslationRequest(uint64_t key, std::string_view label, std::string_view vertexText,
                                             std::string_view fragmentText) = 0;
  // status 1 translated, 0 refused or failed (the reason in `error`).
  virtual void QueueShaderTranslationAnswer(uint64_t key, uint8_t status, std::string_view vertexWgsl,
                                            std::string_view fragmentWgsl, std::string_view error) = 0;
};

// --- client side ------------------------------------------------------------------------

// Each time the client builds its next message: every waiting request of a service that
// does not translate locally goes out. Returns how many.
uint32_t SendShaderTranslationRequests(ShaderTranslationService& service, ShaderTranslationMessages& messages);
// A received answer record.
void ReceiveShaderTranslationAnswer(ShaderTranslationService& service, uint64_t key, uint8_t status,
                                    std::string_view vertexWgsl, std::string_view fragmentWgsl,
                                    std::string_view error);
// After the connection to the server is made again: unanswered requests go out again.
uint32_t RequeueShaderTranslationsAfterReconnect(ShaderTranslationService& service);

// --- server side ------------------------------------------------------------------------

struct ShaderTranslationLimits
{
  uint64_t maxTextBytes = 1048576;    // largest vertex or fragment text
  uint32_t maxPairs = 2048;           // distinct keys per connection
  uint64_t maxTotalBytes = 67108864;  // text bytes per connection (both texts and the stored label)
  uint32_t maxInFlight = 64;          // started and unanswered at once; also re-asks per pump
  uint64_t maxLabelBytes = 256;
  // Worker time a connection may make its service spend translating; glslang cannot be
  // interrupted, so the budget refuses new keys once it is used up.
  uint64_t maxTranslationSeconds = 120;
};

class ShaderTranslationConnection
{
public:
  using AnswerFn = std::function<void(uint64_t key, bool ok, const TranslatedShaderPair& pair, const std::string& error)>;

  // Local exactly when the translator library is available.
  explicit ShaderTranslationConnection(const ShaderTranslationLimits& limits);
  // With a service of the caller's (tests, or a server that chooses the mode itself).
  ShaderTranslationConnection(const ShaderTranslationLimits& limits, std::unique_ptr<ShaderTranslationService> service);
  // Destroys the service, which waits for a translation in progress.
  ~ShaderTranslationConnection();

  // True when accepted or nothing new is needed; false when refused, the reason in `error`.
  bool AcceptRequest(uint64_t key, std::string_view label, std::string_view vertexText,
                     std::string_view fragmentText, std::string& error);
  // Starts queued requests, answers finished ones in start order, then re-asks.
  void Pump(const AnswerFn& answer);

  size_t AskedCount() const { return mAsked.size(); }
  uint64_t BytesAsked() const { return mBytesAsked; }
  uint64_t LargestText() const { return mLargestText; }
  uint32_t Refused() const { return mRefused; }
  size_t InFlightCount() const { return mInFlight.size(); }
  size_t QueuedCount() const { return mQueue.size(); }

private:
  struct QueuedRequest
  {
    uint64_t key;
    std::string label;
    std::string vertexText;
    std::string fragmentText;
  };

  bool Refuse(std::string text, std::string& error);

  ShaderTranslationLimits mLimits;
  std::unique_ptr<ShaderTranslationService> mService;
  std::unordered_map<uint64_t, bool> mAsked; // key -> answered
  std::deque<QueuedRequest> mQueue;
  std::vector<uint64_t> mInFlight;
  std::set<uint64_t> mReasks;
  uint64_t mBytesAsked = 0;
  uint64_t mLargestText = 0;
  uint32_t mRefused = 0;
  uint32_t mRefusedCounted = 0; // refusals of a translating server, which count against maxPairs
  uint64_t mRefusedBytes = 0; // text of those refusals, each text counted up to maxTextBytes
};

// What a server's client context does with shader translation records for one client: the
// request handler, the answer pump run when the next message is built, and the totals
// logged when the connection ends.
class ShaderTranslationServerLink
{
public:
  explicit ShaderTranslationServerLink(std::string clientName) : mClientName(std::move(clientName)) {}
  ~ShaderTranslationServerLink();

  void HandleRequest(uint64_t key, std::string_view label, std::string_view vertexText,
                     std::string_view fragmentText, ShaderTranslationMessages& messages);
  void AnswerShaderTranslations(ShaderTranslationMessages& messages);

  // The connection's state; null until the first request.
  ShaderTranslationConnection* State() { return mState.get(); }
  // Tests and servers that pick the service themselves install the state first.
  void SetState(std::unique_ptr<ShaderTranslationConnection> state) { mState = std::move(state); }

private:
  std::string mClientName;
  std::unique_ptr<ShaderTranslationConnection> mState;
};

// A peer that does not translate answers every request at once with status 0.
void AnswerShaderTranslationUnsupported(uint64_t key, ShaderTranslationMessages& messages);

} // namespace ke::render
