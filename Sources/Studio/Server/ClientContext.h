// ke::studio::ClientContext: the server's record of one connected client: its id and
// permission, the message counters of its UI stream connection, its ping and the
// requests routed through it. Created by Server::CreateClientContext when the client's
// streams are connected, fed every UI message the client sends, dropped when the
// client goes away. Frame thread only; no lock guards it.
#pragma once

#include "ClientPermission.h"

#include "Core/Asset/AssetSync.h"
#include "Core/File/FilePath.h"
#include "Core/Guid.h"
#include "PUI/PUIServerContext.h"
#include "Studio/Client/Common/UIStreamMessage.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ke {
class XFile;
}
namespace ke::render {
class ShaderTranslationServerLink;
}

namespace ke::studio {

class Server;
struct StartupScriptsBundle;

// Offered or listed to clients: present, not deleted, outside ".ke-thumbnails" and none
// of the types a client never takes as a file (voxels, scripts, scenes, prefabs).
bool IsSyncableAsset(const Asset* asset);
// The render resource descriptions that travel with the scripts.
bool IsRenderResourceAsset(const Asset* asset);

// The plexa's assets by path; empty without a source for the folder.
std::vector<AssetPtr> ListPlexaAssets(const FilePath& plexaFolder);
std::string PlexaRelativePath(const Asset& asset, const FilePath& plexaFolder);
// A path a client sent, made safe: relative, without "..", ':' or NUL, normalised;
// empty when refused.
std::string SanitizeUploadPath(const std::string& path);

// Caps on what one UI message from a client may make the server write.
inline constexpr uint32_t kMaxUploadFilesPerMessage = 256;
inline constexpr uint64_t kMaxUploadBytesPerMessage = 16ull << 20;
// Script paths one client may add to the server's list of uploaded scripts in a run, and
// what each new mark costs of its upload quota beyond the path's own bytes.
inline constexpr uint32_t kMaxScriptMarksPerClient = 4096;
// The most bytes one client's marks may take of the server's list of uploaded scripts.
inline constexpr uint64_t kScriptMarkShareBytes = (16ull << 20) / 4;
inline constexpr uint64_t kScriptMarkQuotaBytes = 256;

// "View", "Edit" and "DevDebug" exactly; any other text is View.
ClientPermission ParseClientPermission(const std::string& text);

// What a screenshot request asks of the client; byte 12 of its chunk is "use current
// view" (1 keeps the client's camera).
struct ScreenshotRequest {
  uint8_t pending = 0;
  uint8_t useCurrentView = 0;
  uint32_t maxWidth = 0;
  uint32_t maxHeight = 0;
  uint32_t jpegQuality = 90;
  float cameraPosition[3] = {0.0f, 0.0f, 0.0f};
  float cameraRotation[3] = {0.0f, 0.0f, 0.0f};
  uint8_t useTargetObject = 0;
  Guid targetObjectId;
  float targetDistance = 0.0f;
};

// A remote Lua run: the code and request id a client sent, its id, and what the run
// gave back.
struct RemoteLuaRun {
  std::string code;
  uint64_t requestId = 0;
  uint64_t clientId = 0;
  std::vector<std::string> results;
  std::vector<std::string> errors;
  std::vector<std::string> prints;
};

// One server window call waiting for the client.
struct OutgoingRpc {
  Guid window;
  std::string function;
  std::string arguments;
};

// What one client may make the server hold for its windows.
inline constexpr size_t kMaxQueuedRpcs = 1024;
inline constexpr size_t kMaxRpcStatNames = 64;

class ClientContext {
public:
  explicit ClientContext(uint64_t clientId);
  ~ClientContext();
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;

  void Init(ClientPermission permission, const FilePath& plexaFolder, Server* server);

  // One UI message from the read position on (after its prefix). Throws the XFile text
  // on a short body; `chunk` holds the type being read. False for a chunk type the
  // server does not take (the rest of the message is dropped). `changedPlexaFiles`
  // reports a stored upload.
  bool ReceiveMessage(XFile& message, uint16_t& chunk, bool& changedPlexaFiles);
  // The next UI message for the client; false when there is nothing to send.
  bool GetMessageToSend(XFile& message);

  uint64_t GetClientId() const { return mClientId; }
  ClientPermission GetPermission() const { return mPermission; }
  double GetPing() const { return mPing; }

  // Stores the server's Lua generation; a change sets the scripts resend.
  void SetLuaGeneration(uint32_t generation);
  // The server halves of the client's windows went with the closed state: the client
  // resyncs its windows with the next message.
  void OnLuaClosed();
  // A changed script relative to the plexa folder, still to be sent.
  void AddChangedScript(const std::string& relativePath);

  // The plexa's syncable assets for a new client: offered ones (the client asks for those
  // it lacks) and, when given, the rest, listed in the catalogue. Sorted by path.
  void BuildHelloOffer(std::vector<AssetPtr>& offer, std::vector<AssetPtr>* catalogue) const;
  const std::vector<AssetPtr>& GetOffer() const { return mOffer; }
  AssetSync& GetAssetSync() { return mAssetSync; }
  // The client's share of the disk for the server's run, kept by the server across its
  // reconnects: uploaded files and asset transfers count against it.
  void SetUploadQuota(std::shared_ptr<AssetSync::UploadQuota> quota) { mAssetSync.mQuota = std::move(quota); }
  AssetSync::UploadQuota& GetUploadQuota() { return *mAssetSync.mQuota; }
  const FilePath& GetPlexaFolder() const { return mPlexaFolder; }

  // The client has the asset or is getting it: sent before, queued, in transfer, or
  // reported present in its Hello answer.
  bool HoldsAsset(const AssetPtr& asset) const;
  // Moves the assets the client did not report present to the front of its transfer
  // queue, in order; nothing before the client answered the Hello offer.
  void QueueAssetsNotHeld(const std::vector<AssetPtr>& assets);
  bool HasAnsweredHello() const { return mHelloReceived != 0; }
  // The offered assets the client reported holding in its Hello answer.
  const std::vector<AssetPtr>& GetOfferedAndHeld() const { return mOfferedAndHeld; }
  // The client asks for one asset: a syncable plexa asset is queued first, anything else
  // refused with a warning (at most one line in 5 s for the process).
  void OnAssetRequested(const Guid& id);

  // Shader pairs the client asks to have translated, answered through its asset sync.
  void OnShaderTranslationRequest(uint64_t key, const std::string& name, const std::string& first,
                                  const std::string& second);
  // Moves finished translations into the asset sync; once per built message.
  void AnswerShaderTranslations();
  void QueueShaderTranslationAnswer(uint64_t key, uint8_t status, const std::string& first,
                                    const std::string& second, const std::string& message);
  render::ShaderTranslationServerLink* GetShaderTranslation() { return mShaderTranslation.get(); }

  // Results that go back with the next message (chunks 8 and 10).
  void AddRunLuaResult(RemoteLuaRun run) { mRunLuaResults.push_back(std::move(run)); }
  void AddServerLuaErrors(std::vector<std::string> errors) { mServerLuaErrors.push_back(std::move(errors)); }
  // Requests to the client on behalf of the assistant bridge (chunks 11, 13 and 15).
  void RequestClientLuaErrors() { mRequestClientErrors = 1; }
  void RequestRunLuaOnClient(std::string code);
  void RequestScreenshot(const ScreenshotRequest& request);
  // A server window call for the client; false (logged) past kMaxQueuedRpcs.
  bool QueueOutgoingRpc(OutgoingRpc call);
  size_t GetQueuedRpcCount() const { return mOutgoingRpcs.size(); }
  // The server halves of this client's windows; stepped once per server frame.
  ui::PUIServerContext& GetServerWindows() { return mServerWindows; }
  void UpdateServerWindows() { mServerWindows.Update(); }

  // The syncable assets below "Brush Textures" of the "Common Assets" source.
  std::vector<AssetPtr> GetBrushTextures() const;
  // Present ones are queued now; missing ones wait up to 120 s for their download.
  void SendBrushTextures();
  const std::vector<AssetPtr>& GetPendingBrushTextures() const { return mPendingBrushTextures; }

  Server* mServer = nullptr;
  uint32_t mOutgoingIndex = 0;
  uint32_t mExpectedIndex = 0;
  double mStallStartTime = 0.0;
  uint8_t mVRFlag = 0;
  double mPing = -1.0;
  double mNextPingTime = 0.0;
  uint32_t mLuaGeneration = 0;
  std::string mPresenceId;
  // The process's own client (the studio's, its server in this process): what it sends
  // are the user's own edits, never marked as a client's upload (Server::IsOwnClientConnection).
  bool mOwnClient = false;
  uint8_t mHelloDue = 1;
  uint8_t mScriptsDue = 0;
  uint8_t mFullScriptListDue = 0;
  uint8_t mWindowResyncDue = 0;
  // The last scene resync sent, and a request folded into the next one.
  double mLastResyncTime = -1e300;
  uint8_t mResyncPending = 0;
  std::set<std::string> mChangedScripts;
  std::set<std::string> mNewUIFiles;
  uint8_t mPermissionChanged = 0;
  uint8_t mHelloReceived = 0;
  // The client was flagged to disconnect for flooding (once).
  uint8_t mDropRequested = 0;
  ScreenshotRequest mScreenshotRequest;
  std::vector<AssetPtr> mOffer;
  std::vector<AssetPtr> mOfferedAndHeld;
  std::set<Guid> mHeldIds;
  // The bundle this client was sent; kept while the server may build a newer one.
  std::shared_ptr<const StartupScriptsBundle> mBundle;

private:
  // Whether the client's permission lets the chunk in; asked before the body is read,
  // and the handlers below see only admitted chunks. A refused body, once walked whole,
  // gets its refusal line.
  bool AdmitChunk(uint16_t type) const;
  void LogRefusedChunk(uint16_t type) const;
  // Logs a refused chunk and answers a refused assistant request with RefusalText.
  void RefuseChunk(uint16_t type, const XFile& message);
  static std::string RefusalText(uint16_t type);
  void OnChunk(uint16_t type, ChunkFields& fields, uint64_t chunkBytes, bool& changedPlexaFiles);
  void OnHello(const ChunkFields& fields);
  void OnLuaScripts(const ChunkFields& fields, bool& changedPlexaFiles);
  // The own client's save of a plexa script's metadata (its sidecar's text): stored as the
  // server's own save of that script's metadata.
  void OnOwnScriptSidecar(const std::string& sent, const FilePath& full, const std::string& text);
  void OnClientPermission(uint16_t requested);
  void OnNewUIFiles(const ChunkFields& fields, bool& changedPlexaFiles);
  void OnAgentLogFiles(const ChunkFields& fields);
  // False, with a line naming the upload and its bytes, when charge more (what storing it
  // takes of the disk, StoreCharge.h) would pass the client's quota.
  bool UploadFits(uint64_t charge, uint64_t bytes, const char* what, const std::string& sent);
  void WriteHello(XFile& message);
  void WriteLuaScripts(XFile& message);
  void WriteNewUIFiles(XFile& message);
  void OnPUIRpc(const ChunkFields& fields, uint64_t chunkBytes);
  void OnPUIWindowOpen(const ChunkFields& fields);
  void OnPUIWindowClose(const ChunkFields& fields);
  void OnPUIWindowVisible(const ChunkFields& fields);
  void UpdatePendingBrushTextures();
  void WriteBridgeChunks(XFile& message);
  void WriteOutgoingRpcs(XFile& message);

  std::vector<RemoteLuaRun> mRunLuaResults;
  std::vector<std::vector<std::string>> mServerLuaErrors;
  uint8_t mRequestClientErrors = 0;
  uint8_t mRunLuaOnClient = 0;
  std::string mRunLuaOnClientCode;
  std::vector<OutgoingRpc> mOutgoingRpcs;
  ui::PUIServerContext mServerWindows;
  std::set<std::string> mRpcStatNames;
  std::vector<AssetPtr> mPendingBrushTextures;
  double mBrushTextureDeadline = 0.0;

  AssetSync mAssetSync{false};
  std::unique_ptr<render::ShaderTranslationServerLink> mShaderTranslation;
  const uint64_t mClientId;
  ClientPermission mPermission = ClientPermission::View;
  FilePath mPlexaFolder;
  ClientPermission mPermissionCeiling = ClientPermission::View;
};

} // namespace ke::studio
