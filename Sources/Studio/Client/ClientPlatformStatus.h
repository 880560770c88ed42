// What the platform last answered about the plexa being joined, a part the client owns:
// its status text, the plexa's display name (" by " its owner when known) and, when the
// builds do not fit, the address of the matching client. The connect task writes it on
// the long-task pool and the frame thread reads it, so every access takes the lock.
#pragma once

#include <mutex>
#include <string>

namespace ke::studio {

class PlatformStatus {
public:
  std::string GetStatus() const
  {
    std::lock_guard<std::mutex> lock(mLock);
    return mStatus;
  }
  void SetStatus(std::string status)
  {
    std::lock_guard<std::mutex> lock(mLock);
    mStatus = std::move(status);
  }
  std::string GetPlexaDisplayName() const
  {
    std::lock_guard<std::mutex> lock(mLock);
    return mPlexaDisplayName;
  }
  // Tests: the name as the connection step stores it.
  void SetPlexaDisplayName(std::string name)
  {
    std::lock_guard<std::mutex> lock(mLock);
    mPlexaDisplayName = std::move(name);
  }
  void SetPlexa(const std::string& name, const std::string& ownerHandle)
  {
    std::lock_guard<std::mutex> lock(mLock);
    mPlexaDisplayName = name;
    if (!mPlexaDisplayName.empty() && !ownerHandle.empty()) mPlexaDisplayName += " by " + ownerHandle;
  }
  std::string GetClientDownloadUrl() const
  {
    std::lock_guard<std::mutex> lock(mLock);
    return mClientDownloadUrl;
  }
  void SetBuildMismatch(std::string downloadUrl)
  {
    std::lock_guard<std::mutex> lock(mLock);
    mClientDownloadUrl = std::move(downloadUrl);
    mStatus = "Client version mismatch";
  }
  // A new attempt: no name and no download address yet.
  void ClearPlexa()
  {
    std::lock_guard<std::mutex> lock(mLock);
    mClientDownloadUrl.clear();
    mPlexaDisplayName.clear();
  }
  // The player left: no status and no download address.
  void ClearStatus()
  {
    std::lock_guard<std::mutex> lock(mLock);
    mStatus.clear();
    mClientDownloadUrl.clear();
  }

private:
  mutable std::mutex mLock;
  std::string mStatus;
  std::string mClientDownloadUrl;
  std::string mPlexaDisplayName;
};

} // namespace ke::studio
