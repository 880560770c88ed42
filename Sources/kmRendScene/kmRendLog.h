// The renderer's message lines: written whole to the engine's text log
// (between a colour and the default attribute) and, where asked, also to the
// program's logger. Internal to kmRendScene.
#pragma once

#include "Core/Misc/ScopeTimeGuard.h"
#include "km_t/KmLogSink.h"
#include "km_t/TLogStream.h"
#include "km_t/TmpStr.h"

#include <cstdint>
#include <string>

namespace KERendVolume::detail {

inline void Line(uint16_t attr, const std::string& text)
{
  gLog.SetAttr(attr);
  gLog << text.c_str();
  gLog.SetAttr(KM_ATTR_GREY);
}
inline void Error(const std::string& text) { Line(KM_ATTR_RED, text); }
inline void Warning(const std::string& text) { Line(KM_ATTR_YELLOW, text); }
inline void Note(const std::string& text) { Line(KM_ATTR_GREEN, text); }
inline void Plain(const std::string& text) { gLog << text.c_str(); }

// Starts a slow-scope timer: the guard reports when its scope runs longer
// than maxSeconds.
inline void StartSlowScope(ke::ScopeTimeGuard& guard, ke::ScopeTimeGuard::Throttle& throttle, double maxSeconds,
                           const char* label, uint64_t frame, const char* file, int32_t line)
{
  guard.start = ke::ScopeTimeGuard::Now();
  guard.maxTime = maxSeconds;
  guard.throttle = &throttle;
  guard.info = label;
  guard.frame = frame;
  guard.line = line;
  guard.file = file;
  guard.function = label;
}

// A number with "," between groups of three digits.
inline std::string Grouped(int64_t v) { return TmpStrInt64(v, 0, 0, ','); }

} // namespace KERendVolume::detail

#define KM_REND_LOG(level, ...) KmLog(__FILE__, __LINE__, __func__, KmLogLevel::level, __VA_ARGS__)
