// The engine library (km_t) sits below the logger and cannot call it; this
// hands the logger to it. The executable's start-up calls it once, before the
// engine library first logs; tests that check the engine library's lines call
// it too. Calling it again does no harm.
#pragma once

#include "Log.h"

#include <string_view>

namespace ke {

// Installs the process logger as km_t's log sink (KmSetLogSink): its lines
// then pass the logger's level, redaction and sinks like any other. The text
// stream gLog is routed there too, one logger line per text line, at the level
// its text opens with (EngineLibraryLineLevel); while no logger exists its
// lines go to standard output.
void InstallEngineLibraryHooks();

// "Error..." error, "Warning..."/"WARN..." warning, "Fatal..."/"Critical..."
// critical, anything else info (case and leading blanks ignored).
CoreMessageLevel EngineLibraryLineLevel(std::string_view line);

} // namespace ke
