/*
 * Carries shader requests from a client's service to a server and the answers back, and on the
 * server decides which requests reach a translator. A request enters through HandleRequest, passes
 * the checks in AcceptRequest and waits in a queue. Each later Pump starts queued work on the
 * service, polls what is in flight and passes settled results to a callback that queues the answer
 * records. A refusal is answered at once instead, and on a translating server it uses up the same
 * per-connection limits as accepted work.
 */
#include "Render/Backend/Common/ShaderTranslationLink.h"

#include "Render/Backend/Common/ShaderExpansion.h"

#include "Core/Log/Log.h"

#include <fmt/format.h>

#include <algorithm>

namespace ke::render {

// --- client side ------------------------------------------------------------------------

uint32_t SendShaderTranslationRequests(ShaderTranslationService& service, ShaderTranslationMessages& messages)
{
  if (service.TranslatesLocally()) return 0;
  uint32_t sent = 0;
  uint64_t key = 0;
  std::string label, vertexText, fragmentText;
  // Taking a request also marks it as sent in the service, which is what
  // RequeueShaderTranslationsAfterReconnect later looks for.
  while (service.TakeRemoteRequest(key, label, vertexText, fragmentText))
  {
    messages.QueueShaderTranslationRequest(key, label, vertexText, fragmentText);
    ++sent;
  }
  return sent;
}

void ReceiveShaderTranslationAnswer(ShaderTranslationService& service, uint64_t key, uint8_t status,
                                    std::string_view vertexWgsl, std::string_view fragmentWgsl,
                                    std::string_view error)
{
  // Any non-zero status counts as translated; the service still checks the WGSL before using it.
  service.ReceiveAnswer(key, status != 0, vertexWgsl, fragmentWgsl, error);
}

uint32_t RequeueShaderTranslationsAfterReconnect(ShaderTranslationService& service)
{
  // This only puts the requests back in the queue; the next SendShaderTranslationRequests call
  // sends them. Requests the service could settle with its own SPIR-V are not in the count.
  const uint32_t count = service.RequeueUnanswered();
  if (count != 0)
    KE_LOG_INFO("ShaderTranslation: {} requests the previous connection never answered go out again", count);
  return count;
}

// --- connection -------------------------------------------------------------------------

ShaderTranslationConnection::ShaderTranslationConnection(const ShaderTranslationLimits& limits)
    : ShaderTranslationConnection(limits, ShaderTranslationService::Create(true))
{
}

// A null service is allowed: AcceptRequest then refuses every request, so the queues stay empty
// and Pump never reaches the service.
ShaderTranslationConnection::ShaderTranslationConnection(const ShaderTranslationLimits& limits,
                                                         std::unique_ptr<ShaderTranslationService> service)
    : mLimits(limits), mService(std::move(service))
{
}

ShaderTranslationConnection::~ShaderTranslationConnection() = default;

bool ShaderTranslationConnection::Refuse(std::string text, std::string& error)
{
  // Counts every refusal, including those of a server that does not translate; mRefusedCounted
  // leaves those out.
  ++mRefused;
  error = std::move(text);
  return false;
}

bool ShaderTranslationConnection::AcceptRequest(uint64_t key, std::string_view label, std::string_view vertexText,
                                                std::string_view fragmentText, std::string& error)
{
  // Measured before any check, so the total logged at the end covers refused texts too.
  mLargestText = std::max<uint64_t>({mLargestText, vertexText.size(), fragmentText.size()});
  if (auto it = mAsked.find(key); it != mAsked.end())
  {
    // A key that was already answered gets its answer again from Pump. One still queued or in
    // flight needs nothing, because its first answer is yet to come.
    if (it->second) mReasks.insert(key);
    return true;
  }
  // A server that does not translate says so to every request, before any count or limit,
  // and the refusal adds to none: a client asking it 2,049 times must still learn why. The
  // answers it owes stay bounded by the asset sync's waiting bound, which drops a flood.
  if (!mService || !mService->TranslatesLocally())
    return Refuse(fmt::format("this server does not translate shaders ({})", GetShaderTranslatorStatus()), error);
  // On a translating server a refused request counts against the connection's limits as
  // an accepted one does: refusals cost the server their answers.
  const uint64_t textBytes = std::min<uint64_t>(vertexText.size(), mLimits.maxTextBytes) +
                             std::min<uint64_t>(fragmentText.size(), mLimits.maxTextBytes);
  // Shadows nothing but adds to Refuse: the refusal also uses up pairs and bytes. Each text counts
  // up to maxTextBytes, so with the default limits a 5 MiB vertex text and a 10-byte fragment text
  // add 1048586 bytes.
  auto refuse = [&](std::string text) {
    mRefusedBytes += textBytes;
    ++mRefusedCounted;
    return Refuse(std::move(text), error);
  };
  if (vertexText.size() > mLimits.maxTextBytes || fragmentText.size() > mLimits.maxTextBytes)
    return refuse(fmt::format("a shader text is larger than {} bytes", mLimits.maxTextBytes));
  // Accepted and refused requests share one allowance: with the default 2048, 2000 accepted and 48
  // refused leave no room for another new key.
  if (mAsked.size() + mRefusedCounted >= mLimits.maxPairs)
    return refuse(fmt::format("more than {} shaders asked for on this connection", mLimits.maxPairs));
  // Cut the label on a UTF-8 character boundary.
  size_t n = std::min<uint64_t>(label.size(), mLimits.maxLabelBytes);
  while (n > 0 && n < label.size() && (static_cast<uint8_t>(label[n]) & 0xC0u) == 0x80u) --n;
  // With the default 256, if a two-byte character occupies bytes 255 and 256 of the label, n steps
  // back from 256 to 255 and the whole character is dropped.
  const uint64_t bytes = vertexText.size() + fragmentText.size() + n;
  if (mBytesAsked + mRefusedBytes + bytes > mLimits.maxTotalBytes)
    return refuse(fmt::format("more than {} bytes of shader text asked for on this connection", mLimits.maxTotalBytes));
  // Hashing reads both texts in full, so it comes after the size checks. Pump relies on this match
  // when it hands the key to the service.
  if (ComputeShaderKey(vertexText, fragmentText) != key) return refuse("the key does not match the shader texts");
  // Only finished translations have added to this time, and pairs served from the memo add none.
  if (mService->TranslationMicroseconds() > mLimits.maxTranslationSeconds * 1000000ull)
    return refuse(fmt::format("more than {} seconds of shader translation asked for on this connection",
                              mLimits.maxTranslationSeconds));
  // Before anything compiles it: a few hundred bytes of doubling macros expand to gigabytes.
  for (const std::string_view text : {vertexText, fragmentText}) {
    const ShaderExpansionCount count = CountShaderExpansion(text);
    if (count.Over())
      return refuse(fmt::format("a shader text of {} tokens expands past {} tokens", count.sourceTokens, count.limit));
    // The front end walks an expression's tree recursively: a long sum runs its stack out.
    if (ShaderExpressionDepth(text) > kMaxShaderExpressionDepth)
      return refuse(fmt::format("a shader text nests its expressions deeper than {} levels", kMaxShaderExpressionDepth));
  }
  // Recorded only after every check has passed, so a refused key stays unknown and is checked
  // afresh if it is asked again.
  mAsked.emplace(key, false);
  mBytesAsked += bytes;
  mQueue.push_back({key, std::string(label.substr(0, n)), std::string(vertexText), std::string(fragmentText)});
  return true;
}

void ShaderTranslationConnection::Pump(const AnswerFn& answer)
{
  // With a limit of 64 and 100 requests queued, 64 start now and 36 wait. Places freed by the
  // answers below are filled on the next call.
  while (!mQueue.empty() && mInFlight.size() < mLimits.maxInFlight)
  {
    QueuedRequest request = std::move(mQueue.front());
    mQueue.pop_front();
    // The result can be ignored because AcceptRequest has already compared the key with these
    // texts.
    mService->RequestWithKey(request.key, request.label.c_str(), request.vertexText, request.fragmentText);
    mInFlight.push_back(request.key);
  }
  TranslatedShaderPair pair;
  std::string error;
  std::vector<uint64_t> stillPending;
  for (uint64_t key : mInFlight)
  {
    // GetResult leaves the pair untouched on failure, so without this reset a failed shader would
    // be answered with the previous one's WGSL.
    pair = TranslatedShaderPair{};
    error.clear();
    const TranslationStatus status = mService->GetResult(key, &pair, &error);
    if (status == TranslationStatus::Pending)
    {
      stillPending.push_back(key);
      continue;
    }
    answer(key, status == TranslationStatus::Ready, pair, error);
    mAsked[key] = true;
  }
  mInFlight = std::move(stillPending);
  // The set merges repeated re-asks of a key into one answer, and the cap spreads a large batch
  // over several calls.
  for (uint32_t i = 0; i < mLimits.maxInFlight && !mReasks.empty(); ++i)
  {
    const uint64_t key = *mReasks.begin();
    mReasks.erase(mReasks.begin());
    pair = TranslatedShaderPair{};
    error.clear();
    const TranslationStatus status = mService->GetResult(key, &pair, &error);
    answer(key, status == TranslationStatus::Ready, pair, error);
  }
}

// --- server link ------------------------------------------------------------------------

void ShaderTranslationServerLink::HandleRequest(uint64_t key, std::string_view label, std::string_view vertexText,
                                                std::string_view fragmentText, ShaderTranslationMessages& messages)
{
  if (!mState) mState = std::make_unique<ShaderTranslationConnection>(ShaderTranslationLimits{});
  std::string error;
  if (mState->AcceptRequest(key, label, vertexText, fragmentText, error)) return;
  // Only the first three refusals of a connection are logged; every one is answered.
  if (mState->Refused() < 4)
    KE_LOG_WARN("ShaderTranslation: client {} asked for shader '{}': refused, {}", mClientName,
                label.substr(0, std::min<size_t>(label.size(), 128)), error);
  // A refused key never enters the connection's queue, so no later pump would answer it.
  messages.QueueShaderTranslationAnswer(key, 0, {}, {}, error);
}

void ShaderTranslationServerLink::AnswerShaderTranslations(ShaderTranslationMessages& messages)
{
  if (!mState) return;
  mState->Pump([&](uint64_t key, bool ok, const TranslatedShaderPair& pair, const std::string& error) {
    if (!ok) KE_LOG_WARN("ShaderTranslation: client {} asked for a shader that does not translate: {}", mClientName, error);
    messages.QueueShaderTranslationAnswer(key, ok ? 1 : 0, pair.vertexWgsl, pair.fragmentWgsl, error);
  });
}

ShaderTranslationServerLink::~ShaderTranslationServerLink()
{
  // A client that never asked has no state, and one whose requests were all refused gets no
  // summary.
  if (mState && mState->AskedCount() > 0)
    KE_LOG_INFO("ShaderTranslation: client {} asked for {} shader pairs ({} KB of text, largest text {} KB), {} refused",
                mClientName, mState->AskedCount(), mState->BytesAsked() / 1024, mState->LargestText() / 1024,
                mState->Refused());
}

void AnswerShaderTranslationUnsupported(uint64_t key, ShaderTranslationMessages& messages)
{
  messages.QueueShaderTranslationAnswer(key, 0, {}, {}, "this peer does not translate shaders");
}

} // namespace ke::render
