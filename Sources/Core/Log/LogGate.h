// The gate a line passes while a script state's call runs on the logging thread: the line is
// the state's to pay for (a world's bound of lines), whoever logs it, a binding's warning
// about the call included. The script runtime sets the one gate of the process and marks
// the calls; this folder only carries the mark and asks the gate.
#pragma once

#include <cstdint>
#include <string>

namespace ke {

// Answers whether a line logged during owner's call is written, and may cut its text.
using LogLineGate = bool (*)(void* owner, uint32_t level, std::string& text) noexcept;

// The process's gate (null: every line passes). Set once, before any state runs.
void SetLogLineGate(LogLineGate gate) noexcept;

namespace detail {
extern constinit thread_local void* tLogGateOwner;
extern constinit thread_local int tLogGateBypass;
} // namespace detail

// While it lives, lines logged on this thread pass the gate with owner (innermost wins).
class LogGateScope
{
public:
  explicit LogGateScope(void* owner) noexcept : mPrev(detail::tLogGateOwner) { detail::tLogGateOwner = owner; }
  ~LogGateScope() { detail::tLogGateOwner = mPrev; }
  LogGateScope(const LogGateScope&) = delete;
  LogGateScope& operator=(const LogGateScope&) = delete;

private:
  void* mPrev;
};

// While it lives, lines logged on this thread pass no gate: the lines a gate writes of its
// own (what it dropped), and lines already counted.
class LogGateBypass
{
public:
  LogGateBypass() noexcept { ++detail::tLogGateBypass; }
  ~LogGateBypass() { --detail::tLogGateBypass; }
  LogGateBypass(const LogGateBypass&) = delete;
  LogGateBypass& operator=(const LogGateBypass&) = delete;
};

} // namespace ke
