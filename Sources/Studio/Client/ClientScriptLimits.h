// The budget of the code a server sends a client: every script of the client's state came
// from the world it joined, so all its calls of one frame together (callbacks, window
// scripts, remote calls, widget events, particle listeners, component scripts) may run a
// bounded number of instructions (their library work charged too) and a bounded time, the
// state's heap is capped as a running total, and no script may switch the collector off. A
// world that loops or hoards then has the rest of its frame skipped with a logged error; a
// world that does so several frames in a row, or whose slow frames hold more than half of
// the last ten seconds, has its scripts stopped, and the client stays responsive and can
// leave.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ke {
class CommandLine;
class LuaState;
} // namespace ke

namespace ke::studio {

// Option "client-script-max-instructions": per frame, 0 lifts the limit.
inline constexpr uint64_t kDefaultClientScriptCallInstructions = 100'000'000;
// The clock of a frame's scripts: the frame thread's own CPU time, with a wall-time bound
// three times it for code that waits (scaled for the sanitizers, see LuaState).
inline constexpr uint64_t kClientFrameScriptMilliseconds = 1000;
// Option "client-script-max-heap-mb": the whole Lua heap, 0 lifts the cap.
inline constexpr uint64_t kDefaultClientScriptHeapMB = 1024;

struct ClientScriptLimits
{
  uint64_t callInstructions = kDefaultClientScriptCallInstructions;
  std::size_t heapCapBytes = static_cast<std::size_t>(kDefaultClientScriptHeapMB) << 20;
};

// The limits the options give (the defaults without them; a value that is not a count is
// warned about and gives the default).
ClientScriptLimits ReadClientScriptLimits(const CommandLine* options);

// Arms them on the open state (nothing when it is closed), with the caps on what the
// world's scripts make in the engine (ScriptObjectCaps, from the settings).
void ArmServerSentCodeLimits(LuaState& lua, const CommandLine* options);

} // namespace ke::studio
