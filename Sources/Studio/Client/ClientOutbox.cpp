// The pending items of the client's next UI stream message and their chunk writers.
#include "ClientOutbox.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "Studio/Client/Common/UIStreamMessage.h"

#include <utility>

namespace ke::studio {

namespace {

// The direction matters because one chunk type can carry different fields each way: the Hello
// written here is a count and asset ids, while the one received starts with the client's id.
constexpr ChunkDirection kOut = ChunkDirection::ToServer;

std::string SidecarBytes(const AssetSidecar& sidecar)
{
  XFile file;
  sidecar.Save(file);
  return file.data;
}

// One chunk of (path, text) pairs read from under root; the set is emptied.
void WritePathsAndTexts(XFile& message, std::set<std::string>& paths, const FilePath& root, uint16_t type)
{
  if (paths.empty()) return;
  Assets& assets = Assets::Get();
  // The count is the first field, then two fields per path: three paths give seven fields. It is
  // fixed before the files are read, so a path adds its pair whatever the read gave.
  ChunkFields fields{static_cast<uint32_t>(paths.size())};
  for (const std::string& path : paths) {
    std::string text;
    assets.ReadText(root.Join(path).ToString(), text);
    fields.emplace_back(path);
    fields.emplace_back(std::move(text));
  }
  WriteChunk(message, kOut, type, fields);
  paths.clear();
}

} // namespace

// An empty message is left behind, so a second take gives no body until another one is set.
XFile Outbox::TakePendingSyncMessage() { return std::exchange(mPendingSyncMessage, XFile()); }

void Outbox::WriteHelloAnswer(XFile& message)
{
  // The flag decides, not the list: a client that wants no assets still answers, with a count of
  // 0.
  if (!mHelloAnswerPending) return;
  ChunkFields fields{static_cast<uint32_t>(mWantedAssets.size())};
  for (const Guid& id : mWantedAssets) fields.emplace_back(id);
  WriteChunk(message, kOut, UIBufferChunk::Hello, fields);
  mWantedAssets.clear();
  mHelloAnswerPending = false;
}

void Outbox::WriteScriptsRequest(XFile& message)
{
  // The chunk has no fields, its presence is the request. Several requests before one message
  // therefore become one chunk.
  if (!mScriptsRequest) return;
  WriteChunk(message, kOut, UIBufferChunk::LuaScriptsRequest, ChunkFields{});
  mScriptsRequest = false;
}

// Call it before WriteChangedFiles, which would otherwise send these sets. Agent log files,
// answers and requests are not edits and stay pending.
void Outbox::DropEdits()
{
  mChangedScriptFiles.clear();
  mSavedScriptSidecars.clear();
  mChangedUIFiles.clear();
}

void Outbox::WriteChangedFiles(XFile& message, const FilePath& plexaFolder, const FilePath& appDataFolder)
{
  // The saved sidecars go as pairs of the same chunk, after the scripts: the server stores
  // a script's metadata once the script itself is there.
  if (!mChangedScriptFiles.empty() || !mSavedScriptSidecars.empty()) {
    Assets& assets = Assets::Get();
    // One count covers both kinds: two scripts and one sidecar give a count of 3 and seven fields.
    ChunkFields fields{static_cast<uint32_t>(mChangedScriptFiles.size() + mSavedScriptSidecars.size())};
    for (const std::string& path : mChangedScriptFiles) {
      std::string text;
      assets.ReadText(plexaFolder.Join(path).ToString(), text);
      fields.emplace_back(path);
      fields.emplace_back(std::move(text));
    }
    // The texts are moved out of the map, which is why it has to be cleared once the chunk is
    // written.
    for (auto& [path, text] : mSavedScriptSidecars) {
      fields.emplace_back(path);
      fields.emplace_back(std::move(text));
    }
    WriteChunk(message, kOut, UIBufferChunk::LuaScripts, fields);
    mChangedScriptFiles.clear();
    mSavedScriptSidecars.clear();
  }
  if (mChangedUIFiles.empty()) return;
  Assets& assets = Assets::Get();
  // Three fields follow per file: sidecar, path and text, so two files give seven fields.
  // ApplyNewUIFiles reads the same layout in the other direction.
  ChunkFields fields{static_cast<uint32_t>(mChangedUIFiles.size())};
  for (const std::string& path : mChangedUIFiles) {
    const std::string full = appDataFolder.Join(path).ToString();
    const AssetPtr asset = assets.GetAssetByPath(full);
    std::string text;
    assets.ReadText(full, text);
    // A file not registered as an asset goes with a default sidecar, which keeps the three fields
    // per file in step.
    fields.emplace_back(ChunkRecord{SidecarBytes(asset ? asset->mSidecar : AssetSidecar())});
    fields.emplace_back(path);
    fields.emplace_back(std::move(text));
  }
  WriteChunk(message, kOut, UIBufferChunk::NewUIFiles, fields);
  mChangedUIFiles.clear();
}

// The three answers are independent, each behind its own flag, so an empty error list or an empty
// run result is still sent.
void Outbox::WriteAnswers(XFile& message)
{
  if (mLuaErrorAnswerPending) {
    WriteChunk(message, kOut, UIBufferChunk::GetLuaErrorsFromClientResult, ChunkFields{mLuaErrors});
    mLuaErrors.clear();
    mLuaErrorAnswerPending = false;
  }
  if (mLuaRunAnswerPending) {
    // A reference, not a copy: the chunk has to be written before the answer is reset below.
    const LuaRunAnswer& a = mLuaRunAnswer;
    WriteChunk(message, kOut, UIBufferChunk::RunLuaOnClientFromServerResult,
               ChunkFields{a.code, a.requestId, a.clientId, a.results, a.errors, a.printed});
    mLuaRunAnswer = LuaRunAnswer();
    mLuaRunAnswerPending = false;
  }
  if (mScreenshotAnswerPending) {
    // An empty image means failure. The first field tells the reader what the second holds: 1 is
    // followed by the image bytes, 0 by the failure text.
    const uint8_t success = mScreenshotImage.empty() ? 0 : 1;
    ChunkFields fields{success};
    if (success) fields.emplace_back(ChunkBytes{mScreenshotImage});
    else fields.emplace_back(mScreenshotFailure);
    WriteChunk(message, kOut, UIBufferChunk::MCPScreenshotResult, fields);
    mScreenshotImage.clear();
    mScreenshotFailure.clear();
    mScreenshotAnswerPending = false;
  }
}

void Outbox::WriteAgentLogFiles(XFile& message, const FilePath& plexaFolder)
{
  WritePathsAndTexts(message, mChangedAgentLogFiles, plexaFolder, UIBufferChunk::AgentLogFiles);
}

void Outbox::WriteSceneResyncRequest(XFile& message)
{
  if (!mSceneResyncRequest) return;
  WriteChunk(message, kOut, UIBufferChunk::SceneResyncRequest, ChunkFields{});
  mSceneResyncRequest = false;
}

} // namespace ke::studio
