// ke::AssetList: the files of a source's root that Init registers, one pool task per
// entry. Read from the root's "assets.list" (never written: one path a line, optionally a
// TAB and the sidecar's bytes in hex, or "-" for no sidecar) and reconciled with a
// recursive walk of the folder. Tree form (KEType 150): "assets" with one "v"/"path" per
// entry.
#pragma once

#include <string>
#include <vector>

namespace ke {

class XNode;

struct AssetListEntry
{
  std::string relPath;
  bool hasSidecar = false;
  std::string sidecarBytes;
};

class AssetList
{
public:
  std::vector<AssetListEntry> mEntries;
  bool mVerified = false;

  // Always true.
  bool LoadAndBuild(const std::string& root, bool read, bool scan);
  // The lines of "assets.list" as entries, appended in order.
  static void ParseListText(const std::string& text, std::vector<AssetListEntry>& out);
  void XSer(XNode& node);
};

} // namespace ke
