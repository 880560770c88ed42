// What a client context sends beyond the scripts and assets: remote Lua results and the
// assistant bridge's requests, server window calls, brush textures; and the window
// chunks it takes from the client.
#include "ClientContext.h"

#include "Server.h"

#include "Core/AssetLink.h"
#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "Core/KEType.h"
#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/XFile.h"

#include <algorithm>

namespace ke::studio {

namespace {

constexpr ChunkDirection kOut = ChunkDirection::ToClient;
constexpr double kBrushTextureWaitSeconds = 120.0;
// A longer function name is counted under the shared name, as are names past the cap.
constexpr size_t kMaxRpcStatNameLength = 64;

void Write(XFile& message, uint16_t type, const ChunkFields& fields)
{
  if (!WriteChunk(message, kOut, type, fields))
    KE_LOG_ERROR("ClientContext::GetMessageToSend: chunk {} does not fit its layout ({})", UIBufferChunk::GetName(type),
                 "not sent");
}

// Present now, or asked for (the source downloads it) and false.
bool ContentPresent(const AssetPtr& asset)
{
  if (asset->IsContentAvailable()) return true;
  asset->RequestContent();
  return false;
}

} // namespace

void ClientContext::RequestRunLuaOnClient(std::string code)
{
  mRunLuaOnClientCode = std::move(code);
  mRunLuaOnClient = 1;
}

void ClientContext::RequestScreenshot(const ScreenshotRequest& request)
{
  mScreenshotRequest = request;
  mScreenshotRequest.pending = 1;
}

bool ClientContext::QueueOutgoingRpc(OutgoingRpc call)
{
  if (mOutgoingRpcs.size() >= kMaxQueuedRpcs) {
    KE_LOG_ERROR("ClientContext::QueueOutgoingRpc: client {} has {} window calls queued, '{}' dropped ({})", mClientId,
                 mOutgoingRpcs.size(), call.function.substr(0, kMaxRpcStatNameLength), "over the cap");
    return false;
  }
  mOutgoingRpcs.push_back(std::move(call));
  return true;
}

void ClientContext::WriteBridgeChunks(XFile& message)
{
  if (!mRunLuaResults.empty()) {
    ChunkFields fields{static_cast<uint32_t>(mRunLuaResults.size())};
    for (RemoteLuaRun& run : mRunLuaResults) {
      fields.emplace_back(std::move(run.code));
      fields.emplace_back(run.requestId);
      fields.emplace_back(run.clientId);
      fields.emplace_back(std::move(run.results));
      fields.emplace_back(std::move(run.errors));
      fields.emplace_back(std::move(run.prints));
    }
    Write(message, UIBufferChunk::RunLuaOverNetworkResult, fields);
    mRunLuaResults.clear();
  }
  for (std::vector<std::string>& errors : mServerLuaErrors)
    Write(message, UIBufferChunk::GetLuaErrorsOverNetworkResult, {std::move(errors)});
  mServerLuaErrors.clear();
  if (mRequestClientErrors) {
    message.WriteU16(UIBufferChunk::GetLuaErrorsFromClientRequest);
    mRequestClientErrors = 0;
  }
  if (mRunLuaOnClient) {
    Write(message, UIBufferChunk::RunLuaOnClientFromServer, {std::move(mRunLuaOnClientCode)});
    mRunLuaOnClientCode.clear();
    mRunLuaOnClient = 0;
  }
  if (mScreenshotRequest.pending) {
    const ScreenshotRequest& r = mScreenshotRequest;
    Write(message, UIBufferChunk::MCPScreenshotRequest,
          {r.maxWidth, r.maxHeight, r.jpegQuality, r.useCurrentView, r.cameraPosition[0], r.cameraPosition[1],
           r.cameraPosition[2], r.cameraRotation[0], r.cameraRotation[1], r.cameraRotation[2], r.useTargetObject,
           r.targetObjectId, r.targetDistance});
    mScreenshotRequest.pending = 0;
  }
}

void ClientContext::WriteOutgoingRpcs(XFile& message)
{
  for (OutgoingRpc& call : mOutgoingRpcs)
    Write(message, UIBufferChunk::PUIRpc, {call.window, std::move(call.function), ChunkBytes{std::move(call.arguments)}});
  mOutgoingRpcs.clear();
  for (ui::PuiRpcMessage& call : mServerWindows.PopOutgoing())
    Write(message, UIBufferChunk::PUIRpc,
          {call.windowId, std::move(call.function), ChunkBytes{std::string(call.bytes.begin(), call.bytes.end())}});
}

void ClientContext::OnPUIRpc(const ChunkFields& fields, uint64_t chunkBytes)
{
  const std::string& function = std::get<std::string>(fields.at(1));
  // A client names the statistic: a bounded set of names per client, the rest shared.
  const bool known = mRpcStatNames.count(function) != 0;
  const bool fits = function.size() <= kMaxRpcStatNameLength && mRpcStatNames.size() < kMaxRpcStatNames;
  if (!known && fits) mRpcStatNames.insert(function);
  const std::string& name = known || fits ? function : std::string("(other)");
  KELog::AddFrameValue("UIStream/Server/Chunk/PUIRpc/" + name + "/Data Size Recv per Sec",
                       static_cast<float>(chunkBytes));
  const std::string& bytes = std::get<ChunkBytes>(fields.at(2)).bytes;
  // The server's current caller (the script table's clientID) is this client for the
  // call alone. A call for a twin the server does not know: the client asks for its twins
  // again.
  if (mServer) mServer->SetWindowCallClient(mClientId);
  const bool received = mServerWindows.ReceiveRpc(std::get<Guid>(fields.at(0)), function,
                                                  std::vector<uint8_t>(bytes.begin(), bytes.end()), mClientId);
  if (mServer) mServer->SetWindowCallClient(0);
  if (!received) mWindowResyncDue = 1;
}

void ClientContext::OnPUIWindowOpen(const ChunkFields& fields)
{
  const std::string& record = std::get<ChunkRecord>(fields.at(1)).bytes;
  XFile in(record.data(), record.size());
  AssetLink link;
  link.Load(in);
  // The client names the asset, and opening runs it on the server: without this check any
  // client could have the server run any script of the plexa (a server-only script, a
  // component's, one never meant to run twice) at its request. Only a script asset that
  // declares windows has a server half.
  AssetPtr asset = link.mId.IsEmpty() ? nullptr : Assets::Get().FindAssetByIdOnSide(link.mId, true);
  if (!asset || asset->IsDeleted() || asset->mType != KETYPE_LuaFile || asset->mSidecar.mWindows.empty()) {
    KE_LOG_WARN("ClientContext::OnPUIWindowOpen: client {} asked for a server window of {}, not a window script ({})",
                 mClientId, link.mId.ToString(), "refused");
    return;
  }
  mServerWindows.OpenWindow(std::get<Guid>(fields.at(0)), std::move(link));
}

void ClientContext::OnPUIWindowClose(const ChunkFields& fields)
{
  mServerWindows.OnWindowClosed(std::get<Guid>(fields.at(0)));
}

void ClientContext::OnPUIWindowVisible(const ChunkFields& fields)
{
  mServerWindows.SetWindowState(std::get<Guid>(fields.at(0)), std::get<uint8_t>(fields.at(1)) != 0);
}

std::vector<AssetPtr> ClientContext::GetBrushTextures() const
{
  AssetSource* source = Assets::Get().FindSourceByName("Common Assets");
  if (!source) return {};
  std::vector<AssetPtr> out;
  for (AssetPtr& asset : source->GetAssetsUnder("Brush Textures"))
    if (IsSyncableAsset(asset.get())) out.push_back(std::move(asset));
  std::sort(out.begin(), out.end(), [](const AssetPtr& a, const AssetPtr& b) { return a->mRelPath < b->mRelPath; });
  return out;
}

void ClientContext::SendBrushTextures()
{
  bool pending = false;
  for (const AssetPtr& asset : GetBrushTextures()) {
    if (ContentPresent(asset)) {
      mAssetSync.QueueAssetForSend(asset, false);
      continue;
    }
    const bool listed = std::any_of(mPendingBrushTextures.begin(), mPendingBrushTextures.end(),
                                    [&](const AssetPtr& p) { return p->mId == asset->mId; });
    if (!listed) mPendingBrushTextures.push_back(asset);
    pending = true;
  }
  if (pending) mBrushTextureDeadline = (mServer ? mServer->GetNow() : 0.0) + kBrushTextureWaitSeconds;
}

void ClientContext::UpdatePendingBrushTextures()
{
  if (mPendingBrushTextures.empty()) return;
  const double now = mServer ? mServer->GetNow() : 0.0;
  for (size_t i = 0; i < mPendingBrushTextures.size();) {
    if (ContentPresent(mPendingBrushTextures[i])) {
      mAssetSync.QueueAssetForSend(mPendingBrushTextures[i], false);
      mPendingBrushTextures[i] = mPendingBrushTextures.back();
      mPendingBrushTextures.pop_back();
      continue;
    }
    if (now > mBrushTextureDeadline) {
      KE_LOG_WARN("Brush textures: S3 download of '{}' didn't finish in time, not syncing to client {}",
                  mPendingBrushTextures[i]->mRelPath, mClientId);
      mPendingBrushTextures.clear();
      return;
    }
    ++i;
  }
}

} // namespace ke::studio
