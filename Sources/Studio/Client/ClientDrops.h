// The client's window events, a part the client owns: the developer gesture (ten quick
// taps in the top-left corner asks for the DevDebug permission) and files and text dropped
// from outside. Dropped files become plexa assets sent to the server and are offered to
// the UI widget under the drop, then to scripts. Frame thread only.
#pragma once

#include "Core/File/FilePath.h"
#include "Core/Math/Vector.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ke {
union Event;
}

namespace ke::studio {

class Client;

class FileDrops {
public:
  explicit FileDrops(Client& client) : mClient(client) {}

  void OnEvent(const Event& event);
  void OnDropAssets(const std::vector<FilePath>& files);
  // The dropped file size the client takes: the asset transfer's per-asset limit.
  static uint64_t GetMaxDroppedFileBytes();
  // The platform's reason why drops cannot arrive (asked once), failed drops reported to
  // scripts, and text dropped from outside split into one payload per line.
  std::string GetDragDropBlockedReason();
  void ReportDropAssetsFailed(const std::string& reason, const std::string& path, const std::string& detail);
  static std::vector<std::string> SplitExternalText(const std::string& text);
  void BeginExternalTextDrag(const std::string& text, bool asText);

  bool IsDropPositionKnown() const { return mDropPositionKnown; }
  uint32_t GetCornerTapCount() const { return mCornerTapCount; }

private:
  Client& mClient;
  std::vector<FilePath> mDroppedFiles;
  Vec2f mDropPosition{0.0f, 0.0f};
  bool mDropPositionKnown = false;
  bool mOutsideDragShown = false;
  uint32_t mCornerTapCount = 0;
  double mLastCornerTapTime = 0.0;
  std::string mDragDropBlockedReason;
  bool mDragDropReasonComputed = false;
};

} // namespace ke::studio
