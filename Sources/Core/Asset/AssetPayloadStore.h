// The storage behind a cloud-backed asset source: what a listed payload weighs and a
// blocking download of several payloads into the source's folder. A plain folder has
// none: its payloads weigh 0 and there is nothing to fetch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ke {

class AssetPayloadStore
{
public:
  virtual ~AssetPayloadStore() = default;
  // Bytes of the payload at the relative path; 0 when unknown.
  virtual uint64_t GetPayloadSize(const std::string& relPath) = 0;
  // Fetches the payloads and returns when done; false when any failed.
  virtual bool DownloadPayloads(const std::vector<std::string>& relPaths) = 0;
};

} // namespace ke
