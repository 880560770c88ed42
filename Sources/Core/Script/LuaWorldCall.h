// Whose code runs in a state, and the one way the program calls into a state's scripts.
//
// A world's code is code the user did not write: on a client joined to a world over the
// network every script of its state (all of them came from the world's server); on a server,
// the scripts its clients uploaded (the chunks its outside budget lists): a call is the
// world's there when any function of such a chunk is on its stack, whatever the program's
// own script files (the error handler's print and report) stand between, and a function a
// world's call handed the program (a request's callback, an RPC handler, a C function such
// as print) stays the world's whenever the program calls it later. The studio's own
// client and server, a standalone server's own plexa and a remote tool's run are the user's.
// The write bindings (ke::IsWorldCaller), the bounds on a world's output (its print, warn,
// Log and LogErr lines, the program's lines about its calls, its crash reports) and every
// other bound on a world's calls ask this one decision.
//
// Every call the program makes into a state (a callback, a widget's event, an answer's
// callback, a protected field lookup that may run a script's __index) goes through
// WorldCall: it skips a script's function while the state's budget is spent or its scripts
// stopped, brackets the call with the budget's call scope (lb::SourceLimits::CallScope: the
// call budget and the clock) and marks what the program logs while the scope lives (the
// call's own error line included) as the state's, so that a world's bound of lines counts
// it. Calls made from inside an open scope (a script's call of a binding that calls back)
// nest at the cost of a counter and never start the call budget afresh.
#pragma once

#include "Core/Log/LogGate.h"
#include "Core/Script/LuaBindState.h"

struct lua_State;

namespace ke::lb {

// Whether the code calling from C on L is a world's, as above: the program's open call went
// into a world's function or was marked so, or (on a server) a listed chunk's function is
// anywhere on L's stack. False for a state without an outside budget.
bool IsWorldCode(lua_State* L) noexcept;
// Whether the function at idx is a world's: a listed chunk's (on a server), any script's
// function of a joined world's state (on a client).
bool IsWorldFunction(lua_State* L, int idx) noexcept;
// Whether a line the program logs on this thread while L's call runs is the world's: its
// code calls (IsWorldCode), or the program's open call went into a world's function.
bool IsWorldLine(lua_State* L) noexcept;

// One call scope of the program into L's state, for as long as it lives (see above).
class WorldCall
{
public:
  // world: the call is of a function a world's call handed the program (IsWorldCode where
  // it was handed over), the world's whatever it is; the scope's lines are the world's from
  // its start, as the program's lines about the world's work (a failed request) are.
  explicit WorldCall(lua_State* L, bool world = false) noexcept;
  ~WorldCall();
  WorldCall(const WorldCall&) = delete;
  WorldCall& operator=(const WorldCall&) = delete;

  // lua_pcall on the scope's state, within the scope. A skipped call (of a script's function,
  // while the budget skips calls) pops the function and its arguments and answers LUA_ERRRUN
  // with kSkippedText on top, as an error without a run.
  int PCall(int nargs, int nresults, int msgh);
  static constexpr const char* kSkippedText = "skipped: the scripts' budget is spent";

private:
  lua_State* mL;
  // What the program logs while the call runs and about it is the state's to pay for (its
  // bound of lines, LuaStateGlobals.cpp), as what its bindings log is.
  LogGateScope mGate;
  lua_State* mPrevWorld;
  bool mWorld;
};

// One call in a scope of its own, for a site that logs nothing about it.
inline int PCall(lua_State* L, int nargs, int nresults, int msgh)
{
  WorldCall call(L);
  return call.PCall(nargs, nresults, msgh);
}

// The binding layer's protected call: the function below the nargs values on top, under the
// handler (may be empty), with every result, in its own scope.
ProtectedResult PCallTop(lua_State* L, int nargs, const Object& handler);

} // namespace ke::lb
