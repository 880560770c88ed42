// The client's UI renderer: each frame its mesh preparation (PrepareMeshes, defined beside
// the draw list in Window/DrawListMesh.cpp) turns the collected windows' draw lists into
// their mesh objects, and Render draws them in window order. With the command-line option
// "render-report" it measures the first 120 frames that drew after each change of the
// window count and logs one summary of how the windows were drawn.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ke {
class CommandLine;
}

namespace ke::ui {

class DrawList;
class UIMeshObject;

class UIRenderer
{
public:
  static constexpr uint32_t kReportFrames = 120;

  // Takes the frame's draw lists over, makes a mesh object for a list without one, copies
  // its visible flag and, when visible, lets the object take the list's changes over.
  void PrepareMeshes(std::span<DrawList* const> entries);
  // Draws the frame's windows; no result.
  void Render();

  // The process's options (null: no option is given).
  const CommandLine* commandLine = nullptr;

  uint32_t measuredFrames = 0;
  uint64_t windowCount = 0;
  uint64_t windowSubmissions = 0;
  uint64_t commandDraws = 0;
  uint64_t legacyDraws = 0;
  uint64_t legacyUploadBytes = 0;
  uint64_t avoidedDirtyBytes = 0;
  uint64_t attempts = 0;
  uint64_t fallbackDraws = 0;
  double renderMicros = 0.0;
  std::vector<DrawList*> drawLists;
  std::vector<UIMeshObject*> meshObjects; // one per window, null entries possible
};

} // namespace ke::ui
