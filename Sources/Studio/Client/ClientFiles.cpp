// The client's close step, its local files (edited scripts, UI files and agent logs
// queued for the server, the purge ahead of a scripts bundle, the credits), its screen
// sizes and the release of the "Client Cache" resources.
#include "Client.h"
#include "PUI/Manager/UI.h"
#include "ClientStatsLua.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/Script/LuaState.h"
#include "Core/UI/Input.h"
#include "Scene/Scene.h"
#include "Studio/Client/Common/ShellServices.h"

#include <algorithm>

namespace ke::studio {

namespace {

constexpr uint16_t kShaderType = 1016;
constexpr uint16_t kLuaType = 152;

} // namespace

void Client::OnClose()
{
  if (mClientScene) mClientScene->SetProcessState("Callbacks.OnClose");
  if (mLua && mLua->IsOpen()) mLua->CallbackOnClose();
  mHttp.Close();
  SendMessages();
  mUI->Reset();
}

void Client::HandleChangedFiles(const ChangedFileList& files)
{
  for (const ChangedFile& change : files) OnFileChanged(change.path, static_cast<uint32_t>(change.kind));
}

void Client::OnFileChanged(const FilePath& given, uint32_t kind)
{
  const FilePath path = given.LexicallyNormal();
  if (KETypeFromFileExtension(path.GetExtensionLower()) == kShaderType) mEffectsReloadTime = Now() + 0.3;
  const bool lua = path.GetExtensionLower() == "lua";
  const bool counts = kind == 1 || kind == 3 || kind == 4;
  if (counts) {
    // The client's own write of a received file is no edit: sending it back could
    // overwrite a newer edit on the server.
    auto own = mOwnWrites.find(path.ToString());
    if (own != mOwnWrites.end()) {
      std::string text;
      if (Assets::Get().ReadText(path.ToString(), text) && text == own->second) return;
      mOwnWrites.erase(own);
    }
  }
  const FilePath plexa = mPlexaFolder.LexicallyNormal();
  if (path.IsInside(plexa)) {
    if (!counts) return;
    const std::string relative = path.GetRelativePath(plexa).ToString();
    if (path.IsInside(plexa.Join("Agent Logs"))) {
      if (path.IsFile()) mOutbox.AddChangedAgentLogFile(relative);
    } else if (lua) {
      mOutbox.AddChangedScriptFile(relative);
    }
    return;
  }
  const FilePath appData = GetShellServices().GetAppDataFolder().LexicallyNormal();
  if (appData.IsEmpty()) return;
  if (path.IsInside(appData.Join("ScriptSys"))) {
    if (lua) mReloadLuaRequested = true;
    return;
  }
  if (!path.IsInside(appData) || !lua) return;
  if (path.IsInside(appData.Join("UI"))) {
    const std::string relative = path.GetRelativePath(appData).ToString();
    if (kind == 1) mOutbox.AddChangedUIFile(relative);
    else if (kind == 3) {
      mOutbox.AddChangedUIFile(relative);
      mReloadLuaRequested = true;
    } else if (kind == 2) {
      mReloadLuaRequested = true;
    }
    return;
  }
  mReloadLuaRequested = true;
}

void Client::PurgeSyncedScriptFiles(const FilePath& folder)
{
  if (!folder.IsDirectory()) return;
  std::vector<FilePath> files = FileSystem::ListDirectory(folder, {}, -1);
  std::sort(files.begin(), files.end(), [](const FilePath& a, const FilePath& b) { return a.ToString() < b.ToString(); });
  uint32_t purged = 0;
  Assets& assets = Assets::Get();
  for (const FilePath& relative : files) {
    const std::string text = relative.ToString();
    if (text == "Agent Logs" || text.rfind("Agent Logs/", 0) == 0) continue;
    if (relative.GetFilename().ToString() == "apiEmmyKelvane.lua") continue;
    const uint16_t type = KETypeFromFileExtension(relative.GetExtensionLower());
    if (type != kLuaType && type != kShaderType) continue;
    const FilePath full = folder.Join(text);
    if (assets.DeleteAssetPath(full.ToString())) ++purged;
    FileSystem::Remove(FilePath(full.ToString() + ".qva"));
  }
  KE_LOG_INFO("InitPlexaClient: purged {} script/shader files from '{}' ahead of the LuaScripts bundle", purged,
              folder.ToString());
}

void Client::BuildCredits() { LoadCredits(GetShellServices().GetAppDataFolder()); }

void Client::SetScreenSizes(const TVector2<uint32_t>& windowSize, const Vec2f& viewportSize, const Vec2f& renderSize)
{
  mScreenSize = windowSize;
  mViewportSizeF = viewportSize;
  mRenderSize = renderSize;
  mViewportSize = {static_cast<int32_t>(viewportSize.x), static_cast<int32_t>(viewportSize.y)};
  Input::Get().SetWindowSize(static_cast<int32_t>(windowSize.x), static_cast<int32_t>(windowSize.y));
  if (mClientScene) mClientScene->SetViewportSize(viewportSize.x, viewportSize.y);
}

void Client::ReleaseClientCacheResources()
{
  AssetSource* source = Assets::Get().FindSourceByName("Client Cache");
  if (!source) return;
  uint64_t released = 0, cpuBytes = 0;
  const auto [gpuBytesBefore, gpuCountBefore] = GetGpuResourceTotals();
  for (const AssetPtr& asset : source->GetAllAssets()) {
    if (!asset->mResource.HasValue()) continue;
    cpuBytes += asset->mResource.GetMemoryFootprint() + asset->mContent.size();
    std::string().swap(asset->mContent);
    // Only the asset's own hold goes: whoever else shares the resource keeps it alive.
    asset->mResource.Clear();
    ++released;
  }
  const auto [gpuBytesAfter, gpuCountAfter] = GetGpuResourceTotals();
  KE_LOG_INFO("Client Cache: released {} loaded resources ({} CPU bytes, {} GPU textures / {} GPU bytes); persistent "
              "files remain cached",
              released, cpuBytes, gpuCountBefore > gpuCountAfter ? gpuCountBefore - gpuCountAfter : 0,
              gpuBytesBefore > gpuBytesAfter ? gpuBytesBefore - gpuBytesAfter : 0);
}

} // namespace ke::studio
