#include "Core/Script/LuaPatterns.h"
#include "Core/Script/LuaBindState.h"

#include <lua.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

namespace ke::lb {

namespace {

constexpr int kMaxCaptures = 32;
constexpr int kMaxDepth = 200;
constexpr ptrdiff_t kUnfinished = -1;
constexpr ptrdiff_t kPosition = -2;
constexpr char kEsc = '%';
constexpr const char* kSpecials = "^$*+?.([%-";
constexpr const char* kTooCostly = "pattern too costly for a remote run";

struct MatchState {
  const char* srcInit;
  const char* srcEnd;
  const char* pEnd;
  lua_State* L;
  int depth;
  int level;
  int64_t steps;
  int64_t budget;
  bool charged; // the steps are charged to the budget of code from outside
  struct {
    const char* init;
    ptrdiff_t len;
  } capture[kMaxCaptures];
};

void Step(MatchState& ms)
{
  if (--ms.steps >= 0) return;
  ms.steps = -1;
  if (!ms.charged) luaL_error(ms.L, "%s", kTooCostly);
  // The call had what was left of the budget: charging one step more spends it.
  ChargeNativeWork(ms.L, static_cast<uint64_t>(ms.budget) + 1);
  RaiseSpentBudget(ms.L);
}

// Bytes a substitution appends (a long replacement at every match) count as steps too,
// one per this many.
constexpr size_t kAppendedBytesPerStep = 16;

void StepBytes(MatchState& ms, size_t bytes)
{
  const auto steps = static_cast<int64_t>(bytes / kAppendedBytesPerStep);
  if (steps <= 0) return;
  ms.steps = steps > ms.steps ? 0 : ms.steps - steps;
  if (ms.steps == 0) Step(ms);
}

// Charges the steps a charged call took (nothing for the others).
void ChargeSteps(MatchState& ms)
{
  // Uncharged calls (a remote run's) pay their steps to whatever budget is armed too, so
  // that a loop of calls each within its steps still ends.
  ChargeNativeWork(ms.L, static_cast<uint64_t>(ms.budget - ms.steps));
  ms.budget = ms.steps;
}

bool MatchClass(int c, int cl)
{
  bool res;
  switch (std::tolower(cl)) {
  case 'a': res = std::isalpha(c); break;
  case 'c': res = std::iscntrl(c); break;
  case 'd': res = std::isdigit(c); break;
  case 'g': res = std::isgraph(c); break;
  case 'l': res = std::islower(c); break;
  case 'p': res = std::ispunct(c); break;
  case 's': res = std::isspace(c); break;
  case 'u': res = std::isupper(c); break;
  case 'w': res = std::isalnum(c); break;
  case 'x': res = std::isxdigit(c); break;
  case 'z': res = c == 0; break; // the old spelling of "\0", which Lua still takes
  default: return cl == c;
  }
  return std::isupper(cl) ? !res : res;
}

// p at '[', ec at its closing ']'.
bool MatchBracketClass(int c, const char* p, const char* ec)
{
  bool sig = true;
  if (*(p + 1) == '^') {
    sig = false;
    ++p;
  }
  while (++p < ec) {
    if (*p == kEsc) {
      ++p;
      if (MatchClass(c, static_cast<unsigned char>(*p))) return sig;
    } else if (*(p + 1) == '-' && p + 2 < ec) {
      p += 2;
      if (static_cast<unsigned char>(*(p - 2)) <= c && c <= static_cast<unsigned char>(*p)) return sig;
    } else if (static_cast<unsigned char>(*p) == c) {
      return sig;
    }
  }
  return !sig;
}

const char* ClassEnd(MatchState& ms, const char* p)
{
  switch (*p++) {
  case kEsc:
    if (p == ms.pEnd) luaL_error(ms.L, "malformed pattern (ends with '%%')");
    return p + 1;
  case '[':
    if (*p == '^') ++p;
    do {
      if (p == ms.pEnd) luaL_error(ms.L, "malformed pattern (missing ']')");
      if (*(p++) == kEsc && p < ms.pEnd) ++p;
    } while (*p != ']');
    return p + 1;
  default: return p;
  }
}

bool SingleMatch(MatchState& ms, const char* s, const char* p, const char* ep)
{
  if (s >= ms.srcEnd) return false;
  const int c = static_cast<unsigned char>(*s);
  switch (*p) {
  case '.': return true;
  case kEsc: return MatchClass(c, static_cast<unsigned char>(*(p + 1)));
  case '[': return MatchBracketClass(c, p, ep - 1);
  default: return static_cast<unsigned char>(*p) == c;
  }
}

const char* Match(MatchState& ms, const char* s, const char* p);

const char* MatchBalance(MatchState& ms, const char* s, const char* p)
{
  if (p >= ms.pEnd - 1) luaL_error(ms.L, "malformed pattern (missing arguments to '%%b')");
  if (s >= ms.srcEnd || *s != *p) return nullptr;
  const char b = *p, e = *(p + 1);
  int open = 1;
  while (++s < ms.srcEnd) {
    Step(ms);
    if (*s == e) {
      if (--open == 0) return s + 1;
    } else if (*s == b) {
      ++open;
    }
  }
  return nullptr;
}

const char* MaxExpand(MatchState& ms, const char* s, const char* p, const char* ep)
{
  ptrdiff_t i = 0;
  while (SingleMatch(ms, s + i, p, ep)) {
    Step(ms);
    ++i;
  }
  while (i >= 0) {
    if (const char* res = Match(ms, s + i, ep + 1)) return res;
    --i;
  }
  return nullptr;
}

const char* MinExpand(MatchState& ms, const char* s, const char* p, const char* ep)
{
  for (;;) {
    if (const char* res = Match(ms, s, ep + 1)) return res;
    if (!SingleMatch(ms, s, p, ep)) return nullptr;
    ++s;
  }
}

const char* StartCapture(MatchState& ms, const char* s, const char* p, ptrdiff_t what)
{
  if (ms.level >= kMaxCaptures) luaL_error(ms.L, "too many captures");
  ms.capture[ms.level].init = s;
  ms.capture[ms.level].len = what;
  ++ms.level;
  const char* res = Match(ms, s, p);
  if (!res) --ms.level;
  return res;
}

int CaptureToClose(MatchState& ms)
{
  int level = ms.level;
  for (--level; level >= 0; --level)
    if (ms.capture[level].len == kUnfinished) return level;
  return luaL_error(ms.L, "invalid pattern capture");
}

const char* EndCapture(MatchState& ms, const char* s, const char* p)
{
  const int l = CaptureToClose(ms);
  ms.capture[l].len = s - ms.capture[l].init;
  const char* res = Match(ms, s, p);
  if (!res) ms.capture[l].len = kUnfinished;
  return res;
}

int CheckCapture(MatchState& ms, int l)
{
  l -= '1';
  if (l < 0 || l >= ms.level || ms.capture[l].len == kUnfinished)
    return luaL_error(ms.L, "invalid capture index %%%d", l + 1);
  return l;
}

const char* MatchCapture(MatchState& ms, const char* s, int l)
{
  l = CheckCapture(ms, l);
  const size_t len = static_cast<size_t>(ms.capture[l].len);
  if (static_cast<size_t>(ms.srcEnd - s) >= len && std::memcmp(ms.capture[l].init, s, len) == 0) return s + len;
  return nullptr;
}

const char* Match(MatchState& ms, const char* s, const char* p)
{
  if (ms.depth-- == 0) luaL_error(ms.L, "pattern too complex");
  for (;;) {
    Step(ms);
    if (p == ms.pEnd) break;
    switch (*p) {
    case '(':
      s = *(p + 1) == ')' ? StartCapture(ms, s, p + 2, kPosition) : StartCapture(ms, s, p + 1, kUnfinished);
      goto done;
    case ')': s = EndCapture(ms, s, p + 1); goto done;
    case '$':
      if (p + 1 != ms.pEnd) goto dflt;
      s = s == ms.srcEnd ? s : nullptr;
      goto done;
    case kEsc:
      switch (*(p + 1)) {
      case 'b':
        s = MatchBalance(ms, s, p + 2);
        if (s) {
          p += 4;
          continue;
        }
        goto done;
      case 'f': {
        p += 2;
        if (*p != '[') luaL_error(ms.L, "missing '[' after '%%f' in pattern");
        const char* ep = ClassEnd(ms, p);
        const int previous = s == ms.srcInit ? '\0' : static_cast<unsigned char>(*(s - 1));
        const int current = s < ms.srcEnd ? static_cast<unsigned char>(*s) : '\0';
        if (!MatchBracketClass(previous, p, ep - 1) && MatchBracketClass(current, p, ep - 1)) {
          p = ep;
          continue;
        }
        s = nullptr;
        goto done;
      }
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        s = MatchCapture(ms, s, static_cast<unsigned char>(*(p + 1)));
        if (s) {
          p += 2;
          continue;
        }
        goto done;
      default: goto dflt;
      }
    default:
    dflt: {
      const char* ep = ClassEnd(ms, p);
      if (!SingleMatch(ms, s, p, ep)) {
        if (*ep == '*' || *ep == '?' || *ep == '-') {
          p = ep + 1;
          continue;
        }
        s = nullptr;
      } else {
        switch (*ep) {
        case '?': {
          const char* res = Match(ms, s + 1, ep + 1);
          if (res) {
            s = res;
          } else {
            p = ep + 1;
            continue;
          }
          break;
        }
        case '+': s = MaxExpand(ms, s + 1, p, ep); break;
        case '*': s = MaxExpand(ms, s, p, ep); break;
        case '-': s = MinExpand(ms, s, p, ep); break;
        default:
          ++s;
          p = ep;
          continue;
        }
      }
      goto done;
    }
    }
  }
done:
  ++ms.depth;
  return s;
}

void Prepare(MatchState& ms, lua_State* L, const char* s, size_t ls, const char* p, size_t lp)
{
  ms.L = L;
  ms.srcInit = s;
  ms.srcEnd = s + ls;
  ms.pEnd = p + lp;
  ms.charged = lua_isinteger(L, lua_upvalueindex(2));
  ms.steps = lua_tointeger(L, lua_upvalueindex(ms.charged ? 2 : 1));
  if (ms.steps <= 0) ms.steps = ms.charged ? 1 : kDefaultPatternSteps;
  ms.budget = ms.steps;
}

void Reprepare(MatchState& ms)
{
  ms.level = 0;
  ms.depth = kMaxDepth;
}

size_t GetOneCapture(MatchState& ms, int i, const char* s, const char* e, const char** cap)
{
  if (i >= ms.level) {
    if (i != 0) luaL_error(ms.L, "invalid capture index %%%d", i + 1);
    *cap = s;
    return static_cast<size_t>(e - s);
  }
  const ptrdiff_t capl = ms.capture[i].len;
  *cap = ms.capture[i].init;
  if (capl == kUnfinished) luaL_error(ms.L, "unfinished capture");
  else if (capl == kPosition) lua_pushinteger(ms.L, (ms.capture[i].init - ms.srcInit) + 1);
  return static_cast<size_t>(capl);
}

void PushOneCapture(MatchState& ms, int i, const char* s, const char* e)
{
  const char* cap = nullptr;
  const ptrdiff_t l = static_cast<ptrdiff_t>(GetOneCapture(ms, i, s, e, &cap));
  if (l != kPosition) lua_pushlstring(ms.L, cap, static_cast<size_t>(l));
}

int PushCaptures(MatchState& ms, const char* s, const char* e)
{
  const int n = (ms.level == 0 && s) ? 1 : ms.level;
  luaL_checkstack(ms.L, n, "too many captures");
  for (int i = 0; i < n; ++i) PushOneCapture(ms, i, s, e);
  return n;
}

bool NoSpecials(const char* p, size_t l)
{
  size_t upto = 0;
  do {
    const char* found = std::strpbrk(p + upto, kSpecials);
    if (found) return false;
    upto += std::strlen(p + upto) + 1;
  } while (upto <= l);
  return true;
}

// A plain search costs what it looks at: the subject once and, for a short needle, its
// bytes at each place (Lua's own search compares the whole needle at every place, n times
// m, which a long needle makes quadratic); a long needle is searched in linear time.
constexpr size_t kShortNeedle = 32;
constexpr uint64_t kPlainBytesPerStep = 2;

uint64_t PlainSearchSteps(size_t l1, size_t l2)
{
  const uint64_t perPlace = l2 <= kShortNeedle ? l2 : 1;
  return (static_cast<uint64_t>(l1) * perPlace + l2) / kPlainBytesPerStep + 1;
}

// Charges steps of a plain search up front: to the budget of code from outside when the
// call is charged (upvalue 2), else against the call's own steps.
void ChargePlainSearch(lua_State* L, uint64_t steps)
{
  if (lua_isinteger(L, lua_upvalueindex(2))) {
    const auto budget = static_cast<uint64_t>(std::max<lua_Integer>(lua_tointeger(L, lua_upvalueindex(2)), 0));
    if (steps > budget) {
      ChargeNativeWork(L, budget + 1);
      RaiseSpentBudget(L);
    }
    ChargeNativeWork(L, steps);
    return;
  }
  int64_t limit = lua_tointeger(L, lua_upvalueindex(1));
  if (limit <= 0) limit = kDefaultPatternSteps;
  if (steps > static_cast<uint64_t>(limit)) luaL_error(L, "%s", kTooCostly);
  ChargeNativeWork(L, steps);
}

// Knuth-Morris-Pratt, with its table in a userdata of the state (left on the stack), so a
// long needle's table is held to the state's memory caps.
const char* LinearFind(lua_State* L, const char* s1, size_t l1, const char* s2, size_t l2)
{
  auto* fail = static_cast<size_t*>(lua_newuserdatauv(L, l2 * sizeof(size_t), 0));
  fail[0] = 0;
  for (size_t i = 1, k = 0; i < l2; ++i) {
    while (k > 0 && s2[i] != s2[k]) k = fail[k - 1];
    if (s2[i] == s2[k]) ++k;
    fail[i] = k;
  }
  for (size_t i = 0, k = 0; i < l1; ++i) {
    while (k > 0 && s1[i] != s2[k]) k = fail[k - 1];
    if (s1[i] == s2[k]) ++k;
    if (k == l2) return s1 + i + 1 - l2;
  }
  return nullptr;
}

const char* MemFind(lua_State* L, const char* s1, size_t l1, const char* s2, size_t l2)
{
  if (l2 == 0) return s1;
  if (l2 > l1) return nullptr;
  ChargePlainSearch(L, PlainSearchSteps(l1, l2));
  if (l2 > kShortNeedle) return LinearFind(L, s1, l1, s2, l2);
  const std::string_view hay(s1, l1);
  const size_t at = hay.find(std::string_view(s2, l2));
  return at == std::string_view::npos ? nullptr : s1 + at;
}

size_t PosRelatI(lua_Integer pos, size_t len)
{
  if (pos > 0) return static_cast<size_t>(pos);
  if (pos == 0) return 1;
  if (pos < -static_cast<lua_Integer>(len)) return 1;
  return len + static_cast<size_t>(pos) + 1;
}

int FindAux(lua_State* L, bool find)
{
  size_t ls = 0, lp = 0;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  const size_t init = PosRelatI(luaL_optinteger(L, 3, 1), ls) - 1;
  if (init > ls) {
    luaL_pushfail(L);
    return 1;
  }
  if (find && (lua_toboolean(L, 4) || NoSpecials(p, lp))) {
    if (const char* s2 = MemFind(L, s + init, ls - init, p, lp)) {
      lua_pushinteger(L, (s2 - s) + 1);
      lua_pushinteger(L, static_cast<lua_Integer>((s2 - s) + lp));
      return 2;
    }
  } else {
    MatchState ms;
    const char* s1 = s + init;
    const bool anchor = *p == '^';
    if (anchor) {
      ++p;
      --lp;
    }
    Prepare(ms, L, s, ls, p, lp);
    do {
      Reprepare(ms);
      if (const char* res = Match(ms, s1, p)) {
        ChargeSteps(ms);
        if (find) {
          lua_pushinteger(L, (s1 - s) + 1);
          lua_pushinteger(L, res - s);
          return PushCaptures(ms, nullptr, nullptr) + 2;
        }
        return PushCaptures(ms, s1, res);
      }
    } while (s1++ < ms.srcEnd && !anchor);
    ChargeSteps(ms);
  }
  luaL_pushfail(L);
  return 1;
}

struct GMatchState {
  const char* src;
  const char* p;
  const char* lastMatch;
  MatchState ms;
};

int GMatchStep(lua_State* L)
{
  auto* gm = static_cast<GMatchState*>(lua_touserdata(L, lua_upvalueindex(3)));
  gm->ms.L = L;
  for (const char* src = gm->src; src <= gm->ms.srcEnd; ++src) {
    Reprepare(gm->ms);
    const char* e = Match(gm->ms, src, gm->p);
    if (e && e != gm->lastMatch) {
      gm->src = gm->lastMatch = e;
      ChargeSteps(gm->ms);
      return PushCaptures(gm->ms, src, e);
    }
  }
  ChargeSteps(gm->ms);
  return 0;
}

void AddS(MatchState& ms, luaL_Buffer* b, const char* s, const char* e)
{
  size_t l = 0;
  lua_State* L = ms.L;
  const char* news = lua_tolstring(L, 3, &l);
  const char* p = nullptr;
  while ((p = static_cast<const char*>(std::memchr(news, kEsc, l))) != nullptr) {
    luaL_addlstring(b, news, static_cast<size_t>(p - news));
    ++p;
    if (*p == kEsc) {
      luaL_addchar(b, *p);
    } else if (*p == '0') {
      luaL_addlstring(b, s, static_cast<size_t>(e - s));
    } else if (std::isdigit(static_cast<unsigned char>(*p))) {
      const char* cap = nullptr;
      const ptrdiff_t resl = static_cast<ptrdiff_t>(GetOneCapture(ms, *p - '1', s, e, &cap));
      if (resl == kPosition) luaL_addvalue(b);
      else luaL_addlstring(b, cap, static_cast<size_t>(resl));
    } else {
      luaL_error(L, "invalid use of '%c' in replacement string", kEsc);
    }
    l -= static_cast<size_t>(p + 1 - news);
    news = p + 1;
  }
  luaL_addlstring(b, news, l);
}

bool AddValue(MatchState& ms, luaL_Buffer* b, const char* s, const char* e, int tr)
{
  lua_State* L = ms.L;
  switch (tr) {
  case LUA_TFUNCTION: {
    lua_pushvalue(L, 3);
    const int n = PushCaptures(ms, s, e);
    lua_call(L, n, 1);
    break;
  }
  case LUA_TTABLE:
    PushOneCapture(ms, 0, s, e);
    lua_gettable(L, 3);
    break;
  default:
    AddS(ms, b, s, e);
    return true;
  }
  if (!lua_toboolean(L, -1)) {
    lua_pop(L, 1);
    luaL_addlstring(b, s, static_cast<size_t>(e - s));
    return false;
  }
  if (!lua_isstring(L, -1)) return luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1)) != 0;
  luaL_addvalue(b);
  return true;
}

} // namespace

int LimitedStringFind(lua_State* L) { return FindAux(L, true); }
int LimitedStringMatch(lua_State* L) { return FindAux(L, false); }

int LimitedStringGmatch(lua_State* L)
{
  size_t ls = 0, lp = 0;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  size_t init = PosRelatI(luaL_optinteger(L, 3, 1), ls) - 1;
  if (init > ls) init = ls + 1;
  lua_settop(L, 2);
  auto* gm = static_cast<GMatchState*>(lua_newuserdatauv(L, sizeof(GMatchState), 0));
  Prepare(gm->ms, L, s, ls, p, lp);
  gm->src = s + init;
  gm->p = p;
  gm->lastMatch = nullptr;
  lua_pushcclosure(L, &GMatchStep, 3); // the subject, the pattern (kept alive) and the state
  return 1;
}

int LimitedStringGsub(lua_State* L)
{
  size_t srcl = 0, lp = 0;
  const char* src = luaL_checklstring(L, 1, &srcl);
  const char* p = luaL_checklstring(L, 2, &lp);
  const char* lastMatch = nullptr;
  const int tr = lua_type(L, 3);
  const lua_Integer maxS = luaL_optinteger(L, 4, static_cast<lua_Integer>(srcl) + 1);
  const bool anchor = *p == '^';
  lua_Integer n = 0;
  bool changed = false;
  luaL_argexpected(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
                   "string/function/table");
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  if (anchor) {
    ++p;
    --lp;
  }
  MatchState ms;
  Prepare(ms, L, src, srcl, p, lp);
  while (n < maxS) {
    Reprepare(ms);
    const char* e = Match(ms, src, p);
    if (e && e != lastMatch) {
      ++n;
      const size_t had = luaL_bufflen(&b);
      changed = AddValue(ms, &b, src, e, tr) || changed;
      StepBytes(ms, luaL_bufflen(&b) - had);
      src = lastMatch = e;
    } else if (src < ms.srcEnd) {
      luaL_addchar(&b, *src++);
    } else {
      break;
    }
    if (anchor) break;
  }
  ChargeSteps(ms);
  if (!changed) {
    lua_pushvalue(L, 1);
  } else {
    luaL_addlstring(&b, src, static_cast<size_t>(ms.srcEnd - src));
    luaL_pushresult(&b);
  }
  lua_pushinteger(L, n);
  return 2;
}

} // namespace ke::lb
