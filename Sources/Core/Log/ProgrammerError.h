// Checks of the rules a function's callers must keep (the thread it runs on, an invariant
// of its state), as opposed to bad input, which gets its error return. A broken rule logs
// its line at error level; in the test configuration (assertions on, no NDEBUG) it then
// aborts, so the suite catches the misuse, while a Release build goes on with the
// caller's recovery. Cheap to include: the same as Log.h.
//
//   if (!IsReceivingThread()) {
//     KE_PROGRAMMER_ERROR("must be called on receiving thread");
//     ... hand the call to the right thread ...
//   }
#pragma once

#include "Core/Log/Log.h"

#include <string>

namespace ke {

// Logs text at error level with the caller's source location, then aborts unless assertions
// are off or a ScopedProgrammerErrorsLogged is alive.
void ReportProgrammerError(const char* file, int line, const char* func, const std::string& text) noexcept;

// While one lives (any thread), broken rules are only logged: for the tests that break a
// rule on purpose to check the recovery a Release build runs.
class ScopedProgrammerErrorsLogged
{
public:
  ScopedProgrammerErrorsLogged() noexcept;
  ~ScopedProgrammerErrorsLogged();
  ScopedProgrammerErrorsLogged(const ScopedProgrammerErrorsLogged&) = delete;
  ScopedProgrammerErrorsLogged& operator=(const ScopedProgrammerErrorsLogged&) = delete;
};

} // namespace ke

#define KE_PROGRAMMER_ERROR(...) ::ke::ReportProgrammerError(__FILE__, __LINE__, __FUNCTION__, ::fmt::format(__VA_ARGS__))
