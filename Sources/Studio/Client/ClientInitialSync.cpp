// The initial asset sync: what the Hello offers, what arrives, and the stall rule.
#include "ClientInitialSync.h"

#include "Client.h"
#include "ClientLuaCallbackImpl.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "Core/Log/Log.h"
#include "Studio/Client/Common/ShellServices.h"

#include <string>

namespace ke::studio {

namespace {

constexpr double kMB = 1.0 / (1024.0 * 1024.0);

} // namespace

// The one-call form of the offer. The ids to fetch stay in mAssetRequests for GetRequestList;
// unlike the Hello's form, nothing here passes them to the outbox.
void InitialAssetSync::Begin(const std::vector<OfferedAsset>& offered)
{
  mAssetRequests.clear();
  mExpectedAssets.clear();
  mOfferedCount = mCachedCount = 0;
  mOfferedBytes = mCachedBytes = 0;
  for (const OfferedAsset& entry : offered) {
    ++mOfferedCount;
    mOfferedBytes += entry.size;
    const AssetPtr local = Assets::Get().FindAssetById(entry.id);
    // Only the size is compared, so a local file of equal size counts as cached whatever it holds.
    if (local && !local->mDeleted && !local->mContentMissing && local->GetFileSize() == entry.size) {
      ++mCachedCount;
      mCachedBytes += entry.size;
      continue;
    }
    // An id the Hello lists twice is asked for once.
    if (mExpectedAssets.emplace(entry.id, entry.size).second) mAssetRequests.push_back(entry.id);
  }
  if (mExpectedAssets.empty())
    KE_LOG_INFO("Initial asset sync: {} asset(s) offered ({} bytes), {} cached ({} bytes)", mOfferedCount,
                mOfferedBytes, mCachedCount, mCachedBytes);
  mLastSyncProgressTime = mClient.Now();
}

void InitialAssetSync::BeginHello()
{
  mClient.GetOutbox().SetWantedAssets({});
  mAssetRequests.clear();
  mExpectedAssets.clear();
  mOfferedCount = mCachedCount = 0;
  mOfferedBytes = mCachedBytes = 0;
}

void InitialAssetSync::OfferFromHello(const Guid& id, uint64_t size)
{
  ++mOfferedCount;
  mOfferedBytes += size;
  const AssetPtr local = Assets::Get().FindAssetById(id);
  if (local && !local->IsDeleted() && !local->mContentMissing && local->GetFileSize() == size) {
    ++mCachedCount;
    mCachedBytes += size;
    return;
  }
  // An id the Hello lists twice is asked for once.
  if (mExpectedAssets.emplace(id, size).second) mAssetRequests.push_back(id);
}

void InitialAssetSync::EndHelloOffers() { mClient.GetOutbox().SetWantedAssets(mAssetRequests); }

void InitialAssetSync::EndHello()
{
  // With nothing expected, neither OnAssetArrived nor CheckStall gets as far as Finish, so the
  // figures are logged here.
  if (mExpectedAssets.empty()) LogStats();
  mLastSyncProgressTime = mClient.Now();
}

void InitialAssetSync::LogStats() const
{
  // The synced figures are offered minus cached, 10 offered and 7 cached giving 3, so they hold
  // only once nothing is expected any more.
  KE_LOG_INFO("Initial asset sync ({} assets, {:.1f} MB): cached {} assets ({:.1f} MB), synced {} assets ({:.1f} MB); "
              "catalogue {} assets ({} on disk already, the rest fetched on first use)",
              mOfferedCount, mOfferedBytes * kMB, mCachedCount, mCachedBytes * kMB, mOfferedCount - mCachedCount,
              (mOfferedBytes - mCachedBytes) * kMB, mCatalogueCount, mCatalogueOnDisk);
}

void InitialAssetSync::OnAssetArrived(const Guid& id)
{
  // An id that was not expected, or that arrived before, erases nothing and leaves the stall clock
  // alone.
  if (mExpectedAssets.empty() || !mExpectedAssets.erase(id)) return;
  mLastSyncProgressTime = mClient.Now();
  if (mExpectedAssets.empty()) Finish(false);
  else if (mScriptsHeld)
    GetShellServices().SetStatus("Syncing plexa assets (" + std::to_string(mExpectedAssets.size()) + " left)...");
}

void InitialAssetSync::CheckStall()
{
  // A running download holds the stall off but does not move the progress time: with progress at
  // 100 and a download ending at 140 without an arrival, the next check is past 125 and ends the
  // sync.
  if (mExpectedAssets.empty() || mClient.IsDownloadingFiles()) return;
  if (mClient.Now() > mLastSyncProgressTime + kStallSeconds) Finish(true);
}

void InitialAssetSync::Finish(bool stalled)
{
  if (!stalled) {
    LogStats();
  } else {
    std::string ids;
    uint64_t bytes = 0;
    for (const auto& [id, size] : mExpectedAssets) {
      if (!ids.empty()) ids += ", ";
      ids += id.ToString();
      bytes += size;
    }
    KE_LOG_WARN("Initial asset sync stalled; starting the session without {} asset(s), {} bytes: {}",
                mExpectedAssets.size(), bytes, ids);
    // Emptied after the report has read it: IsDone turns true before the scripts start, and a late
    // arrival cannot finish the sync a second time.
    mExpectedAssets.clear();
  }
  if (mClient.GetShaders().GetReloadTime() != 0.0) mClient.GetShaders().RequestReload(0.3);
  if (mScriptsHeld) {
    mScriptsHeld = false;
    if (mScriptBundleChanged) {
      mScriptBundleChanged = false;
      mClient.ReloadClientLua();
    }
    // The replay follows the reload so that parked messages meet the rebuilt scripts.
    mClient.GetReceiver().ReplayParkedSyncMessages();
    mClient.SetFullyStarted();
    GetShellServices().SetStatus(mClient.RunningStatus());
  }
  // Scripts get true when the last expected asset arrived and false after a stall. It comes last,
  // so a state rebuilt above is the one called.
  CallGlobalCallback(mClient.GetLuaState(), "onInitialAssetSyncDone", !stalled);
}

void InitialAssetSync::Cancel()
{
  mExpectedAssets.clear();
  mScriptsHeld = false;
  mScriptBundleChanged = false;
}

void InitialAssetSync::HoldScripts(bool bundleChanged)
{
  mScriptsHeld = true;
  // Sticky: a changed bundle followed by an unchanged one still needs the reload when the sync
  // ends.
  mScriptBundleChanged = mScriptBundleChanged || bundleChanged;
  GetShellServices().SetStatus("Syncing plexa assets (" + std::to_string(mExpectedAssets.size()) + " left)...");
}

} // namespace ke::studio
