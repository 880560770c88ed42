/*
 * Draws the mesh objects in list order and, while a report is being measured, adds each drawn
 * object's counters and the time spent in the loop to the renderer's totals. The totals belong to
 * one run of frames with an unchanged number of mesh objects. Once kReportFrames frames have been
 * counted, the summary is logged and measuring stops until that number changes, while drawing goes
 * on.
 */
#include "UIRenderer.h"

#include "Core/Log/Log.h"
#include "Core/Text/CommandLine.h"
#include "PUI/UIMeshObject.h"

#include <chrono>

namespace ke::ui {

namespace {

// The summary and the consistency check name the qualified entry, as a reader of the log
// searches for it.
constexpr const char* kRenderFunc = "ke::ui::UIRenderer::Render";

} // namespace

void UIRenderer::Render()
{
  // Null entries count too. A finished report leaves measuredFrames at its limit, so this reset is
  // what lets another one begin.
  if (meshObjects.size() != windowCount) {
    windowCount = meshObjects.size();
    measuredFrames = 0;
    windowSubmissions = commandDraws = legacyDraws = legacyUploadBytes = avoidedDirtyBytes = 0;
    attempts = fallbackDraws = 0;
    renderMicros = 0.0;
  }
  const bool measuring = commandLine && commandLine->FindOption("render-report") && measuredFrames < kReportFrames;
  std::chrono::steady_clock::time_point start;
  if (measuring) start = std::chrono::steady_clock::now();

  bool drew = false;
  for (UIMeshObject* object : meshObjects) {
    if (!object) continue;
    if (object->ResetFrameStatistics(0) && object->Render()) {
      drew = true;
      if (measuring) {
        windowSubmissions += object->windowSubmissions;
        commandDraws += object->commandDraws;
        legacyDraws += object->legacyDraws;
        legacyUploadBytes += object->legacyUploadBytes;
        avoidedDirtyBytes += object->avoidedDirtyBytes;
        attempts += object->attempts;
        fallbackDraws += object->fallbackDraws;
        // The object uploads only right before a legacy draw: bytes without one are a fault.
        if (object->legacyDraws == 0 && object->legacyUploadBytes != 0)
          ::ke::Log(__FILE__, __LINE__, kRenderFunc, static_cast<uint32_t>(CoreMessageLevel::Error),
                    "RenderUiUploadFrames: FAILED (legacy upload without legacy draw)");
      }
    }
  }
  // A frame in which nothing drew adds neither time nor a frame, so idle frames do not lower the
  // mean.
  if (!measuring || !drew) return;

  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  renderMicros += double(ns.count()) / 1000.0;
  // The equality makes the summary appear once: the last frame takes the count from 119 to 120,
  // and the next call finds measuring false.
  if (++measuredFrames == kReportFrames)
    ::ke::Log(__FILE__, __LINE__, kRenderFunc, static_cast<uint32_t>(CoreMessageLevel::Info),
              "RenderUiUploadFrames: measured 120 UI frames; window submissions {}, command draws {}, legacy draws "
              "{}, legacy upload bytes {}, avoided dirty bytes {}, mean render CPU {:.1f} us; attempts {}, "
              "unsupported fallback draws {}",
              windowSubmissions, commandDraws, legacyDraws, legacyUploadBytes, avoidedDirtyBytes,
              renderMicros / double(kReportFrames), attempts, fallbackDraws);
}

} // namespace ke::ui
