/*
 * Turns two command-line options into the instruction and heap budget of server-sent scripts and
 * puts it on an open Lua state. Arming reads the options itself, so no earlier call is needed.
 * Text that is not a count costs a warning and gives the default, so it cannot lift a limit.
 */
#include "ClientScriptLimits.h"

#include "Core/Log/Log.h"
#include "Core/Script/LuaState.h"
#include "Core/Script/ScriptObjectCaps.h"
#include "Core/Text/CommandLine.h"

#include <charconv>
#include <string>

namespace ke::studio {

namespace {

uint64_t CountOption(const CommandLine* options, const char* name, uint64_t fallback)
{
  const std::string* text = options ? options->FindOption(name) : nullptr;
  if (!text) return fallback;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  // Parsing stops at the first non-digit, so the end check is what refuses "12abc"; empty text, a
  // minus sign and overflow come back as errors.
  if (error != std::errc() || end != text->data() + text->size()) {
    KE_LOG_WARN("ReadClientScriptLimits: {} '{}' is not a count, using {}", name, text->substr(0, 64), fallback);
    return fallback;
  }
  return value;
}

} // namespace

ClientScriptLimits ReadClientScriptLimits(const CommandLine* options)
{
  ClientScriptLimits l;
  l.callInstructions =
    CountOption(options, "client-script-max-instructions", kDefaultClientScriptCallInstructions);
  const uint64_t mb = CountOption(options, "client-script-max-heap-mb", kDefaultClientScriptHeapMB);
  // The bound also keeps the shift by 20 from overflowing 64 bits; 1024 becomes 1,073,741,824
  // bytes.
  l.heapCapBytes = mb >= (uint64_t(1) << 40) ? 0 : static_cast<std::size_t>(mb) << 20;
  return l;
}

void ArmServerSentCodeLimits(LuaState& lua, const CommandLine* options)
{
  if (!lua.IsOpen()) return;
  const ClientScriptLimits l = ReadClientScriptLimits(options);
  lua.LimitAllCodeAsOutside(l.callInstructions, l.heapCapBytes);
  lua.SetFrameBudget(l.callInstructions,
                     static_cast<uint64_t>(kClientFrameScriptMilliseconds * LuaState::kWallClockScale));
  // What the world's scripts make in the engine is counted apart from the Lua heap.
  ScriptObjectCaps::Install(lua.GetL(), std::make_shared<ScriptObjectCaps>(ScriptObjectCaps::LimitsFromSettings()));
}

} // namespace ke::studio
