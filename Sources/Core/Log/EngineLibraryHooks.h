// The engine library (km_t) sits below the logger and cannot call it; this
// hands the logger to it. The executable's start-up calls it once, before the
// engine library first logs; tests that check the engine library's lines call
// it too. Calling it again does no harm.
#pragma once

namespace ke {

// Installs the process logger as km_t's log sink (KmSetLogSink): its lines
// then pass the logger's level, redaction and sinks like any other.
void InstallEngineLibraryHooks();

} // namespace ke
