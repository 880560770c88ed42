// The client's initial asset sync, a part the client owns. The Hello's offered assets
// start it: those not present locally with the same size are requested and expected; it
// ends when the last arrives or, without a file in flight, kStallSeconds after the last
// progress. Scripts held for the sync start when it ends. Frame thread only.
#pragma once

#include "Core/Guid.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace ke::studio {

class Client;

// The client's hash of asset ids (the stall report lists the missing ones in its order).
struct GuidKeyHash {
  size_t operator()(const Guid& id) const noexcept
  {
    const uint64_t lo = id.first, hi = id.second;
    return static_cast<size_t>(((lo << 6) + hi + (lo >> 2) + 0x9e3779b97f4a7c15ull) ^ lo);
  }
};


class InitialAssetSync {
public:
  struct OfferedAsset {
    Guid id;
    uint64_t size = 0;
  };
  static constexpr double kStallSeconds = 25.0;

  explicit InitialAssetSync(Client& client) : mClient(client) {}

  void Begin(const std::vector<OfferedAsset>& offered);
  // The Hello's form, read entry by entry: BeginHello, one OfferFromHello per offered
  // asset, EndHelloOffers (the outbox's wanted list), the catalogue's counts, EndHello.
  void BeginHello();
  void OfferFromHello(const Guid& id, uint64_t size);
  void EndHelloOffers();
  void SetCatalogueCount(uint32_t count)
  {
    mCatalogueCount = count;
    mCatalogueOnDisk = 0;
  }
  void CountCatalogueOnDisk() { ++mCatalogueOnDisk; }
  uint32_t GetCatalogueCount() const { return mCatalogueCount; }
  void EndHello();

  // An asset that synced in: the last expected one ends the sync.
  void OnAssetArrived(const Guid& id);
  // The stall rule, run by the pre-update.
  void CheckStall();
  void Finish(bool stalled);
  void LogStats() const;
  // A connection cut off ends the sync without its "done" callback.
  void Cancel();
  // A script bundle that arrived while assets are expected and the shell holds scripts:
  // it starts when the sync ends (reloading the scripts when it is not the running one).
  void HoldScripts(bool bundleChanged);
  bool AreScriptsHeld() const { return mScriptsHeld; }
  // A later bundle that could not be stored whole: what was held does not start with the sync.
  void ForgetHeldScripts() { mScriptsHeld = mScriptBundleChanged = false; }

  bool IsDone() const { return mExpectedAssets.empty(); }
  const std::vector<Guid>& GetRequestList() const { return mAssetRequests; }

private:
  Client& mClient;
  std::vector<Guid> mAssetRequests;
  std::unordered_map<Guid, uint64_t, GuidKeyHash> mExpectedAssets;
  uint32_t mOfferedCount = 0;
  uint64_t mOfferedBytes = 0;
  uint32_t mCachedCount = 0;
  uint64_t mCachedBytes = 0;
  uint32_t mCatalogueCount = 0;
  uint32_t mCatalogueOnDisk = 0;
  double mLastSyncProgressTime = 0.0;
  bool mScriptsHeld = false;
  bool mScriptBundleChanged = false;
};

} // namespace ke::studio
