// ke::lb pattern functions for limited runs: string.find, string.match, string.gmatch and
// string.gsub with Lua 5.4's pattern rules, whose matcher counts its steps. Lua's own
// matcher runs in C, where no count hook reaches, and a few "-" or "*" items over a long
// subject backtrack for minutes; these raise "pattern too costly for a remote run" once a
// call has taken its step budget.
#pragma once

#include <cstdint>

struct lua_State;

namespace ke::lb {

// The step budget of one call.
inline constexpr int64_t kDefaultPatternSteps = 20'000'000;

// C functions to be pushed as closures. With an integer as upvalue 2 that is the call's
// step budget, the steps are charged to the budgets armed on the state (ChargeNativeWork)
// and running out spends them (RaiseSpentBudget); otherwise a call has the steps of an
// integer upvalue 1 (kDefaultPatternSteps without one) and running out raises the text above.
int LimitedStringFind(lua_State* L);
int LimitedStringMatch(lua_State* L);
int LimitedStringGmatch(lua_State* L);
int LimitedStringGsub(lua_State* L);

} // namespace ke::lb
