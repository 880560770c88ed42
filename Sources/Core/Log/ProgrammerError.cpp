#include "Core/Log/ProgrammerError.h"

#include "Core/Log/Logger.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace ke {

namespace {

std::atomic<int> gLoggedOnly{0};

} // namespace

void ReportProgrammerError(const char* file, int line, const char* func, const std::string& text) noexcept
{
  Log(file, line, func, static_cast<uint32_t>(CoreMessageLevel::Error), "{}", text);
#ifndef NDEBUG
  if (gLoggedOnly.load(std::memory_order_acquire) > 0) return;
  FlushLogger();
  // The logger may not write to the terminal: the reason goes to stderr as well.
  std::fprintf(stderr, "%s:%d: %s: programmer error: %s\n", file, line, func, text.c_str());
  std::abort();
#endif
}

ScopedProgrammerErrorsLogged::ScopedProgrammerErrorsLogged() noexcept
{
  gLoggedOnly.fetch_add(1, std::memory_order_acq_rel);
}

ScopedProgrammerErrorsLogged::~ScopedProgrammerErrorsLogged()
{
  gLoggedOnly.fetch_sub(1, std::memory_order_acq_rel);
}

} // namespace ke
