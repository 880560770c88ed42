// The UI stream's messages at the client: the delivery thread's sorting (UI and sync
// messages wait in the receiver's queue), one UI message applied chunk by chunk, the
// capture request, and the send side's stamping. A chunk's fields come from the server
// and are checked before use.
#include "Client.h"
#include "ClientChunkField.h"
#include "PUI/Manager/UI.h"
#include "Scene/ServerScene.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetPathCheck.h"
#include "Core/Asset/AssetServices.h"
#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
#include "Core/KEType.h"
#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Misc/ScopeTimeGuard.h"
#include "Core/Script/LuaScriptSource.h"
#include "Core/Script/LuaState.h"
#include "Scene/Scene.h"
#include "Studio/Client/Common/ShellServices.h"
#include "Studio/Assistant/MCP.h"

#include <chrono>
#include <cstring>
#include <exception>

namespace ke::studio {

using network::ClientConnectionState;
using network::ClientStream;

// --- Delivery thread --------------------------------------------------------------------

void Client::OnClientMessage(NetMsgType type, const NetMsgTimestamps& timestamps, XFile& message)
{
  // Text messages are let go without a log line. Other types that are not binary are logged and
  // dropped.
  if (type == NetMsgType::Binary) OnClientBinMessage(timestamps, message);
  else if (type != NetMsgType::Text) KE_LOG_ERROR("unexpected message type {}", static_cast<uint32_t>(type));
}

// Runs on the delivery thread, so it applies nothing. It reads the prefix and hands the message to
// the stream's tagged messages or to the receive queue, where the frame thread takes it in id
// order.
void Client::OnClientBinMessage(const NetMsgTimestamps& timestamps, XFile& message)
{
  // The size is checked first because the two copies below read bytes 0 to 7: the marker in the
  // first four, the message id in the next four.
  const size_t size = message.data.size();
  if (size < kMessagePrefixSize) {
    KE_LOG_ERROR("Received invalid message with size {} bytes", size);
    return;
  }
  uint32_t marker = 0, id = 0;
  std::memcpy(&marker, message.data.data(), 4);
  std::memcpy(&id, message.data.data() + 4, 4);
  // A channel message bypasses the receive queue, so its id plays no part in the order Take keeps
  // there. Without a stream it is dropped.
  if (marker == kChannelMessageMarker) {
    // A refusal (the stream said why) ends the connection as a full receive table does.
    if (ClientStream* ui = GetSceneStreamSlot().get())
      if (!ui->PutTaggedMessage({NetMsgType::Binary, timestamps, std::move(message)}, marker, id))
        mReceiver.GetQueue().MarkOverflow();
    return;
  }
  // Store moves the bytes out of the message when it keeps it. The marker is not passed on: the
  // frame thread reads it again from the stored bytes to tell UI from sync.
  mReceiver.GetQueue().Store(timestamps, message, id);
}

// --- Frame thread -----------------------------------------------------------------------

void Client::ProcessReceivedMessage(XFile& message)
{
  // The reading position must already stand at the first chunk: past the prefix for a message from
  // the queue, at 0 for the rest of a message held earlier, which FinishHeldFiles passes in again
  // without a prefix.
  uint16_t type = 0;
  // A chunk's size is taken as the reading position less this start. With a start of 8 and a
  // position of 108 the chunk counts 100 bytes.
  uint64_t chunkStart = message.readPos;
  // Set by the chunks that can leave files on their way to disk: the Hello, the scripts and the
  // window files. The handler then cuts the message after that chunk.
  bool filesHeld = false;
  const auto handler = [&](uint16_t chunk, ChunkFields& fields) {
    switch (chunk) {
    case UIBufferChunk::Hello:
      mReceiver.ApplyHello(fields);
      // A purge of the folder it opened holds the rest, as files on their way to disk do.
      filesHeld = mReceiver.IsHoldingFiles();
      break;
    case UIBufferChunk::LuaScripts:
      mReceiver.ApplyLuaScripts(fields);
      filesHeld = mReceiver.IsHoldingFiles();
      break;
    case UIBufferChunk::ClientPermission:
      mClientPermission = Field<uint16_t>(fields, 0);
      break;
    case UIBufferChunk::NetworkThrottlingNow:
      // The chunk's fields are not read: its arrival alone sets the value.
      mNetworkThrottling = 1.0f;
      break;
    case UIBufferChunk::RunLuaOverNetworkResult:
      // The server's answers to this process's bridge; without one they are let go.
      if (MCP* bridge = GetShellServices().GetMCP(); bridge && !bridge->IsOnServer()) {
        const uint32_t count = Field<uint32_t>(fields, 0);
        for (uint32_t i = 0; i < count; ++i) {
          // Field 0 is the count and a record takes six fields, so record 0 starts at field 1 and
          // record 1 at field 7. The index is widened before the multiplication so that a large
          // count cannot wrap it at 32 bits.
          const size_t at = 1 + size_t{i} * 6;
          RunLuaRecord record;
          record.code = Field<std::string>(fields, at);
          record.requestId = Field<uint64_t>(fields, at + 1);
          record.clientId = Field<uint64_t>(fields, at + 2);
          record.results = Field<std::vector<std::string>>(fields, at + 3);
          record.errors = Field<std::vector<std::string>>(fields, at + 4);
          record.prints = Field<std::vector<std::string>>(fields, at + 5);
          // Records are handed over one at a time, so those before a malformed one have already
          // reached the bridge when the exception ends the chunk.
          bridge->OnReceiveRunLuaResult(record);
        }
      }
      break;
    case UIBufferChunk::GetLuaErrorsOverNetworkResult:
      if (MCP* bridge = GetShellServices().GetMCP(); bridge && !bridge->IsOnServer())
        bridge->OnReceiveServerErrors(Field<std::vector<std::string>>(fields, 0));
      break;
    case UIBufferChunk::GetLuaErrorsFromClientRequest: {
      std::vector<std::string> errors;
      // An absent or closed state adds no lines. The shader errors follow the Lua ones, and an
      // empty list is still set as an answer.
      if (mLua && mLua->IsOpen()) errors = mLua->ErrHandlerGetErrors(0);
      for (std::string& line : GetShellServices().GetShaderErrorLines()) errors.push_back(std::move(line));
      mOutbox.SetLuaErrorAnswer(std::move(errors));
      break;
    }
    case UIBufferChunk::RunLuaOnClientFromServer: {
      LuaRunRequest request;
      request.code = Field<std::string>(fields, 0);
      // A closed state (a reload) answers as the bridge's own runs do.
      if (mLua) mLua->RunLuaForMcp(request);
      else request.errors.push_back("Error: no lua state, probably in loading state now, try again later");
      Outbox::LuaRunAnswer answer;
      answer.code = request.code;
      answer.clientId = GetClientIdValue();
      answer.results = std::move(request.results);
      answer.errors = std::move(request.errors);
      answer.printed = std::move(request.prints);
      // The outbox has one place for a run's answer: a second run before the next message is built
      // replaces the first one's answer.
      mOutbox.SetLuaRunAnswer(std::move(answer));
      break;
    }
    case UIBufferChunk::MCPScreenshotRequest: {
      // The studio's capture step reads it; a newer request replaces one not taken yet.
      CaptureRequest& r = mScreenshots.BeginRequest();
      r.width = Field<uint32_t>(fields, 0);
      r.height = Field<uint32_t>(fields, 1);
      r.quality = Field<uint32_t>(fields, 2);
      r.cameraIsClients = Field<uint8_t>(fields, 3) != 0;
      r.cameraPos = Vec3f(Field<float>(fields, 4), Field<float>(fields, 5), Field<float>(fields, 6));
      r.cameraAngles = Vec3f(Field<float>(fields, 7), Field<float>(fields, 8), Field<float>(fields, 9));
      r.targetMode = Field<uint8_t>(fields, 10) != 0;
      r.targetId = Field<Guid>(fields, 11);
      r.distance = Field<float>(fields, 12);
      // A target overrides the client's own camera: with both field 3 and field 10 set to 1, the
      // request ends with cameraIsClients false.
      if (r.targetMode) r.cameraIsClients = false;
      // Marked last, once the fields are in: an exception from a short chunk leaves the handler
      // before this call.
      mScreenshots.MarkPending();
      break;
    }
    case UIBufferChunk::PUIRpc: {
      const std::string& function = Field<std::string>(fields, 1);
      const uint64_t bytes = message.readPos - chunkStart;
      // The name returned may differ from the function's: the first 64 distinct names are kept and
      // a new one after them is counted as "(other)". Names from the server thus cannot grow the
      // table or the statistics without limit.
      const std::string name = mReceiver.CountRpcBytes(function, bytes);
      KELog::AddFrameValue("UIStream/Client/Chunk/PUIRpc/" + name + "/Data Size Recv per Sec", static_cast<float>(bytes));
      const std::string& args = Field<ChunkBytes>(fields, 2).bytes;
      mUI->ReceiveRpc(Field<Guid>(fields, 0), function, std::vector<uint8_t>(args.begin(), args.end()));
      break;
    }
    case UIBufferChunk::NewUIFiles:
      mReceiver.ApplyNewUIFiles(fields);
      filesHeld = mReceiver.IsHoldingFiles();
      break;
    case UIBufferChunk::PUIResyncWindows:
      if (mUI) mUI->WindowList().ResendServerWindows();
      break;
    case UIBufferChunk::AssetSync: {
      XFile reader;
      // The bytes are copied into a file of their own, so the sync message is read from its own
      // start and cannot run on into the chunks after it.
      reader.data = Field<ChunkBytes>(fields, 0).bytes;
      mAssetSync.ReceiveSyncMessage(reader, 2);
      break;
    }
    // A chunk the reader accepts but no case handles changes nothing here, yet its bytes are still
    // counted below.
    default:
      break;
    }
    // Counted before the rest is held: HoldRestOfMessage moves the reading position to the end of
    // the data, and the bytes of the waiting chunks would be counted as this one's.
    KELog::AddFrameValue(std::string("UIStream/Client/Chunk/") + UIBufferChunk::GetName(chunk) + "/Data Size Recv per Sec",
                         static_cast<float>(message.readPos - chunkStart));
    chunkStart = message.readPos;
    // The chunks after files on their way to disk wait for them (the reader stops here).
    if (filesHeld) mReceiver.HoldRestOfMessage(message);
  };
  // Chunks applied before a refused one stay applied; there is no rollback. The type is filled in
  // by the reader so that both failure paths can name the chunk.
  try {
    if (!ReadChunks(message, ChunkDirection::ToClient, handler, &type)) {
      KE_LOG_ERROR("Client::ProcessReceivedMessage - wrong chunk");
      // For the scripts chunk this also forgets the scripts held for the initial sync; for other
      // chunks it records the problem and updates the status.
      mReceiver.NoteRefusedChunk(type, "a chunk this client does not know");
    }
  } catch (const std::exception& e) {
    KE_LOG_ERROR("Client::ProcessReceivedMessage: chunk {} is short or malformed, rest of the message dropped ({})",
                 UIBufferChunk::GetName(type), e.what());
    mReceiver.NoteRefusedChunk(type, std::string("short or malformed: ") + e.what());
  }
}

bool Client::FindCaptureTarget(const Guid& id, float /*hintRadius*/, bool /*useFallback*/,
                               const Vec3f& /*fallbackPosition*/, CaptureTargetBounds& out, std::string& error)
{
  // A client without a scene fails as an unknown id does: a null object, the error text and false.
  // The radius and the fallback are not used.
  out.object = mClientScene ? mClientScene->FindObjectByUid(id) : nullptr;
  if (!out.object) error = "no object with id " + id.ToString() + " on this client - is it replicated?";
  return out.object != nullptr;
}

// --- The capture step's side of a capture request -------------------------------------

bool Client::HasScreenshotRequest() const { return mScreenshots.IsPending(); }

bool Client::GetScreenshotRequest(CaptureRequest& out) const { return mScreenshots.GetRequest(out); }

void Client::DeliverScreenshot(const std::vector<uint8_t>& bytes)
{
  mScreenshots.OnCaptured(mOutbox, std::string(bytes.begin(), bytes.end()));
}

void Client::FailScreenshotRequest(const std::string& error) { mScreenshots.OnFailed(mOutbox, error); }

// --- Hello ------------------------------------------------------------------------------

void Client::OnRemoteAssetSyncedIn(const AssetSidecar& sidecar, const std::string& path, uint64_t size)
{
  // The path is checked against the source's root folder before it is registered. Without that
  // source there is no root to check against, so nothing is done.
  AssetSource* source = Assets::Get().FindSourceByName("Plexa-Client");
  if (!source || !IsSafeAssetRelPath(path, source->mRootFolder)) return;
  const AssetPtr asset = source->RegisterRemoteAsset(path, sidecar, size, false);
  // The scene is told the id of the registered asset, and only when the registration gave one.
  if (asset && mClientScene) mClientScene->NotifyAssetSyncedIn(asset->mId);
}

// --- Script files -----------------------------------------------------------------------

// --- Send side --------------------------------------------------------------------------

uint32_t Client::SendMessageScene(XFile message)
{
  ClientStream* ui = GetSceneStreamSlot().get();
  // A send hook takes the stream's place, so with one set the message goes out even when there is
  // no connection.
  if (!ui && !mSendHook) {
    KE_LOG_WARN("Client::SendMessage : the connection does not exist");
    return 0;
  }
  // The size is read here because the message is moved into the stream below. It counts the
  // attempt, whether or not the send succeeds.
  KELog::AddFrameValue("UIStream/Client/Data Size Sent per Sec", static_cast<float>(message.data.size()));
  KELog::AddFrameValue("UIStream/Client/UIData/Data Size Sent per Sec", static_cast<float>(message.data.size()));
  // SendMessageSync draws from the same counter, so both kinds share one sequence: after a scene
  // message with index 7, a sync message gets 8. The index is used up even when the send returns
  // 0.
  StampMessageIndex(message, mOutgoingMessageIndex++);
  if (mSendHook) return mSendHook(message) ? 1 : 0;
  return ui->SendMsg(NetMsgType::Binary, network::MessagePriority::Sync, std::move(message)) ? 1 : 0;
}

// Works as SendMessageScene does, with the same counter, hook and priority, but counts its bytes
// under SyncData.
uint32_t Client::SendMessageSync(XFile message)
{
  ClientStream* ui = GetSceneStreamSlot().get();
  if (!ui && !mSendHook) {
    KE_LOG_WARN("Client::SendMessageSync : the connection does not exist");
    return 0;
  }
  KELog::AddFrameValue("UIStream/Client/Data Size Sent per Sec", static_cast<float>(message.data.size()));
  KELog::AddFrameValue("UIStream/Client/SyncData/Data Size Sent per Sec", static_cast<float>(message.data.size()));
  StampMessageIndex(message, mOutgoingMessageIndex++);
  if (mSendHook) return mSendHook(message) ? 1 : 0;
  return ui->SendMsg(NetMsgType::Binary, network::MessagePriority::Sync, std::move(message)) ? 1 : 0;
}

} // namespace ke::studio
