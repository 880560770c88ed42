// The engine library (km_t) sits below the logger and cannot call it; this
// hands the logger to it. The executable's start-up calls it once, before the
// engine library first logs; tests that check the engine library's lines call
// it too. Calling it again does no harm.
#pragma once

#include "Log.h"

#include <string_view>

namespace ke {

// Installs the process logger as km_t's log sink (KmSetLogSink): its lines
// then pass the logger's level, redaction and sinks like any other.
void InstallEngineLibraryHooks();

// Makes the older layers' text stream gLog write to the logger as well, one
// logger line per text line, at the level its text opens with
// (EngineLibraryLineLevel). While no logger exists its lines go to standard
// output, and after the logger's shut-down also to the end of the last log
// file. The executable's start-up calls it; tests that capture gLog's raw text
// leave it alone.
void RouteEngineLibraryTextStream();

// "Error..." error, "Warning..."/"WARN..." warning, "Fatal..."/"Critical..."
// critical, anything else info (case and leading blanks ignored).
CoreMessageLevel EngineLibraryLineLevel(std::string_view line);

} // namespace ke
