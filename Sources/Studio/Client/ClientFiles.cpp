// The client's close step, its changed files, the credits, its screen sizes and the
// release of the "Client Cache" resources.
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

void Client::OnClose()
{
  if (mClientScene) mClientScene->SetProcessState("Callbacks.OnClose");
  if (mLua && mLua->IsOpen()) mLua->CallbackOnClose();
  mHttp.GetRequests().Close();
  SendMessages();
  mUI->Reset();
}

void Client::HandleChangedFiles(const ChangedFileList& files)
{
  for (const ChangedFile& change : files) mLocalEdits.OnFileChanged(change.path, static_cast<uint32_t>(change.kind));
}

void Client::OnScriptMetadataSaved(const std::string& sidecarPath, const std::string& text)
{
  // A joined world's copy is the world's: its saves stay in it. The studio's own client's
  // copy is emptied at the next start and rewritten by every scripts message, so a save
  // kept only there was lost; the user's plexa is the server's.
  if (!GetShellServices().HostsServer()) return;
  const FilePath path = FilePath(sidecarPath).LexicallyNormal();
  const FilePath plexa = mPlexaFolder.LexicallyNormal();
  if (!path.IsInside(plexa)) return;
  mOutbox.AddSavedScriptSidecar(path.GetRelativePath(plexa).ToString(), text);
}

void Client::BuildCredits() { LoadCredits(GetShellServices().GetAppDataFolder()); }

void Client::SetScreenSizes(const TVector2<uint32_t>& windowSize, const Vec2f& viewportSize, const Vec2f& renderSize)
{
  // The window's size is the UI's screen (its layout and its pixel view); a windowless run
  // reports none and keeps the last one.
  mViewSizes.Set(windowSize, viewportSize, renderSize);
  const TVector2<uint32_t>& screen = mViewSizes.GetScreenSize();
  Input::Get().SetWindowSize(static_cast<int32_t>(screen.x), static_cast<int32_t>(screen.y));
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
    cpuBytes += asset->mResource.GetMemoryFootprint();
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
