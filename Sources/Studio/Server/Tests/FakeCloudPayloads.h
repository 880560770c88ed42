// Stands in for the cloud storage behind the "Common Assets" source, which this build has
// none of: it weighs listed payloads from a table, and its download writes each payload's
// bytes into the source's folder and marks the asset's content as arrived, recording
// every call. A test lists an asset as cloud-only by setting its content-missing flag.
#pragma once

#include "Core/Asset/AssetPayloadStore.h"
#include "Core/Asset/AssetSource.h"

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace ke::test {

class FakeCloudPayloads : public AssetPayloadStore
{
public:
  explicit FakeCloudPayloads(AssetSource& source) : mSource(source) {}
  uint64_t GetPayloadSize(const std::string& relPath) override
  {
    const auto it = payloads.find(relPath);
    return it == payloads.end() ? 0 : it->second.size();
  }
  bool DownloadPayloads(const std::vector<std::string>& relPaths) override
  {
    downloads.push_back(relPaths);
    // A transfer takes time: the load measures it.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (const std::string& path : relPaths) {
      const auto it = payloads.find(path);
      if (it == payloads.end()) continue;
      std::ofstream(mSource.FullPathOf(path), std::ios::binary) << it->second;
      mSource.MarkContentArrived(mSource.FindAssetByRelPath(path));
    }
    return true;
  }

  std::map<std::string, std::string> payloads; // relative path -> bytes in the cloud
  std::vector<std::vector<std::string>> downloads;

private:
  AssetSource& mSource;
};

} // namespace ke::test
