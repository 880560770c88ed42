#include "Render/Backend/Common/ShaderExpansion.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ke::render {

namespace {

// Work the count may do per source token before it gives up (cycles of macros that name
// each other are the only texts that get near it).
constexpr uint64_t kStepsPerToken = 64;
constexpr uint64_t kMinSteps = 1u << 20;
// Macros within macros, and calls within arguments, deeper than this count as over the
// limit: the count recurses, and a long chain must not run the stack out.
constexpr int kMaxDepth = 256;

struct Token
{
  std::string_view text;
  bool identifier = false;
  bool lineStart = false; // first token of a logical line
  bool spaceBefore = false;
};

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::vector<Token> Lex(std::string_view s)
{
  std::vector<Token> out;
  bool lineStart = true;
  bool space = false;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\n' || s[i + 1] == '\r')) { // line continuation
      i += (s[i + 1] == '\r' && i + 2 < s.size() && s[i + 2] == '\n') ? 3 : 2;
      space = true;
      continue;
    }
    if (c == '\n') {
      lineStart = true;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      const size_t end = s.find("*/", i + 2);
      for (size_t k = i; k < (end == std::string_view::npos ? s.size() : end); ++k)
        if (s[k] == '\n') lineStart = true;
      i = end == std::string_view::npos ? s.size() : end + 2;
      space = true;
      continue;
    }
    Token t;
    t.lineStart = lineStart;
    t.spaceBefore = space;
    const size_t start = i;
    if (IsIdentStart(c)) {
      while (i < s.size() && IsIdentChar(s[i])) ++i;
      t.identifier = true;
    } else if (IsDigit(c) || (c == '.' && i + 1 < s.size() && IsDigit(s[i + 1]))) {
      while (i < s.size() && (IsIdentChar(s[i]) || s[i] == '.' ||
                              ((s[i] == '+' || s[i] == '-') && (s[i - 1] == 'e' || s[i - 1] == 'E'))))
        ++i;
    } else if (c == '#' && i + 1 < s.size() && s[i + 1] == '#') {
      i += 2;
    } else {
      ++i;
    }
    t.text = s.substr(start, i - start);
    out.push_back(t);
    lineStart = false;
    space = false;
  }
  return out;
}

struct Macro
{
  bool functionLike = false;
  std::vector<std::string_view> params;
  std::vector<Token> body;
};

// What a range of tokens expands to: its size, and the function-like macro whose name it
// ends in, if any. The rescan joins that name with the tokens after the range, so an alias
// (`#define F D`) followed by "(" calls D: the name must not count as one token there.
struct Expansion
{
  uint64_t tokens = 0;
  std::string_view tail; // kPasted: a paste ends it, which may name any macro
};
constexpr std::string_view kPasted = "##";

using Params = std::unordered_map<std::string_view, Expansion>;

class Counter
{
public:
  Counter(uint64_t limit, uint64_t steps) : mLimit(limit), mStepsLeft(steps) {}

  void Define(std::string_view name, Macro macro)
  {
    mMacros[name] = std::move(macro);
    Forget();
  }
  void Undefine(std::string_view name)
  {
    if (mMacros.erase(name)) Forget();
  }
  bool Exhausted() const { return mStepsLeft == 0; }
  bool IsMacro(std::string_view name) const { return mMacros.count(name) != 0; }

  // The expansion of tokens [begin, end) of `list`, saturating past the limit.
  Expansion Sequence(const std::vector<Token>& list, size_t begin, size_t end, const Params* params, bool inBody,
                     bool& contextual)
  {
    struct Depth {
      int& depth;
      explicit Depth(int& d) : depth(d) { ++depth; }
      ~Depth() { --depth; }
    } depth(mDepth);
    if (mDepth > kMaxDepth) {
      mStepsLeft = 0;
      return {mLimit + 1, {}};
    }
    uint64_t total = 0;
    std::string_view tail;
    bool pasteNext = false;
    for (size_t i = begin; i < end && total <= mLimit; ++i) {
      if (!Step()) return {mLimit + 1, {}};
      const Token& t = list[i];
      tail = {};
      if (inBody && (t.text == "##" || t.text == "#")) {
        // A paste may form the name of any macro; a stringised argument is one token.
        if (t.text == "##") {
          total = Add(total, HeaviestMacro(contextual));
          pasteNext = true;
          tail = kPasted;
        }
        if (t.text == "#" && i + 1 < end) ++i;
        total = Add(total, 1);
        continue;
      }
      Expansion here{1, {}};
      const Params::const_iterator param = params && t.identifier ? params->find(t.text) : Params::const_iterator();
      if (!t.identifier) {
      } else if (params && param != params->end()) {
        here = param->second;
      } else if (auto m = mMacros.find(t.text); m == mMacros.end()) {
      } else if (mActive.count(t.text)) {
        contextual = true; // painted: it stays one token here, maybe not elsewhere
      } else if (!m->second.functionLike) {
        here = Object(t.text, m->second, contextual);
      } else if (i + 1 >= end || list[i + 1].text != "(") {
        here.tail = t.text; // a call only if what follows the range opens one
      } else {
        here = Call(t.text, &m->second, list, i, end, params, inBody, contextual);
      }
      if (pasteNext) {
        here.tail = kPasted;
        pasteNext = false;
      }
      // An expansion that ends in a function-like name takes the "(" after it, as the rescan does.
      while (!here.tail.empty() && i + 1 < end && list[i + 1].text == "(" && here.tokens <= mLimit) {
        if (here.tail != kPasted && (mActive.count(here.tail) || !mMacros.count(here.tail))) {
          if (mActive.count(here.tail)) contextual = true;
          break;
        }
        const Macro* macro = here.tail == kPasted ? nullptr : &mMacros.at(here.tail);
        const Expansion called = Call(here.tail, macro, list, i, end, params, inBody, contextual);
        here = {Add(here.tokens > 0 ? here.tokens - 1 : 0, called.tokens), called.tail};
      }
      total = Add(total, here.tokens);
      tail = here.tail;
    }
    return {std::min(total, mLimit + 1), tail};
  }

private:
  uint64_t Add(uint64_t a, uint64_t b) const { return std::min(a + std::min(b, mLimit + 1), mLimit + 1); }
  bool Step()
  {
    if (mStepsLeft == 0) return false;
    --mStepsLeft;
    return true;
  }
  void Forget()
  {
    mObjects.clear();
    mFunctions.clear();
    mHeaviest = -1;
  }

  // A call of `name` whose "(" is list[i + 1]: its arguments, split on top-level commas and
  // each expanded before substitution. Leaves i on the closing parenthesis. A null macro
  // stands for whichever function-like macro a paste formed: the heaviest with these arguments.
  Expansion Call(std::string_view name, const Macro* macro, const std::vector<Token>& list, size_t& i, size_t end,
                 const Params* params, bool inBody, bool& contextual)
  {
    std::vector<Expansion> args;
    size_t j = i + 2;
    size_t argStart = j;
    int depth = 0;
    for (; j < end; ++j) {
      const std::string_view x = list[j].text;
      if (x == "(") ++depth;
      else if (x == ")" && depth-- == 0) break;
      else if (x == "," && depth == 0) {
        args.push_back(Sequence(list, argStart, j, params, inBody, contextual));
        argStart = j + 1;
      }
    }
    args.push_back(Sequence(list, argStart, std::min(j, end), params, inBody, contextual));
    i = std::min(j, end);
    if (macro) return Function(name, *macro, args, contextual);
    Expansion heaviest{1, {}};
    for (const auto& [other, m] : mMacros) {
      if (!m.functionLike || mActive.count(other)) continue;
      const Expansion e = Function(other, m, args, contextual);
      heaviest.tokens = std::max(heaviest.tokens, e.tokens);
      if (!e.tail.empty()) heaviest.tail = kPasted;
      if (heaviest.tokens > mLimit || Exhausted()) break;
    }
    return heaviest;
  }

  Expansion Object(std::string_view name, const Macro& macro, bool& contextual)
  {
    if (auto it = mObjects.find(name); it != mObjects.end()) return it->second;
    mActive.insert(name);
    bool inner = false;
    const Expansion weight = Sequence(macro.body, 0, macro.body.size(), nullptr, true, inner);
    mActive.erase(name);
    if (inner) contextual = true;
    else mObjects[name] = weight;
    return weight;
  }

  Expansion Function(std::string_view name, const Macro& macro, const std::vector<Expansion>& args, bool& contextual)
  {
    std::string key(name);
    for (const Expansion& a : args) {
      key += "," + std::to_string(a.tokens);
      if (!a.tail.empty()) (key += ":") += a.tail;
    }
    if (auto it = mFunctions.find(key); it != mFunctions.end()) return it->second;
    Params params;
    for (size_t k = 0; k < macro.params.size(); ++k) params[macro.params[k]] = k < args.size() ? args[k] : Expansion{};
    mActive.insert(name);
    bool inner = false;
    const Expansion weight = Sequence(macro.body, 0, macro.body.size(), &params, true, inner);
    mActive.erase(name);
    if (inner) contextual = true;
    else mFunctions[std::move(key)] = weight;
    return weight;
  }

  uint64_t HeaviestMacro(bool& contextual)
  {
    if (mHeaviest >= 0) return static_cast<uint64_t>(mHeaviest);
    uint64_t heaviest = 1;
    bool inner = false;
    for (const auto& [name, macro] : mMacros) {
      if (mActive.count(name)) continue;
      // A pasted function-like name counts as its body with each argument one token.
      const Expansion weight =
        macro.functionLike ? Function(name, macro, std::vector<Expansion>(macro.params.size(), Expansion{1, {}}), inner)
                           : Object(name, macro, inner);
      heaviest = std::max(heaviest, weight.tokens);
    }
    if (inner) contextual = true;
    else mHeaviest = static_cast<int64_t>(heaviest);
    return heaviest;
  }

  uint64_t mLimit;
  uint64_t mStepsLeft;
  int mDepth = 0;
  std::map<std::string_view, Macro> mMacros;
  std::unordered_set<std::string_view> mActive;
  std::unordered_map<std::string_view, Expansion> mObjects;
  std::unordered_map<std::string, Expansion> mFunctions;
  int64_t mHeaviest = -1;
};

// One pass over plain code (or one directive line) for ShaderExpressionDepth: a stack of
// the brackets open, each with the operators of its current element and the depth of the
// brackets closed inside that element.
class DepthWalker
{
public:
  DepthWalker(const std::vector<Token>& tokens, Counter& counter) : mTokens(tokens), mCounter(counter)
  {
    mFrames.push_back({Kind::Block, 0, 0, 0, 0});
  }

  void Walk(size_t begin, size_t end)
  {
    mStatementStart = begin; // what came before of an open statement is in its weight
    for (size_t i = begin; i < end && mDeepest <= kMaxShaderExpressionDepth; ++i) {
      const Token& t = mTokens[i];
      const std::string_view x = t.text;
      if (t.identifier) {
        if (mCounter.IsMacro(x)) mStatementUsesMacro = true;
      } else if (x == "(" || x == "[" || x == "{") {
        if (x == "{") EndStatement(i);
        Open(x[0] == '(' ? (CallsBefore(i) ? Kind::List : Kind::Group)
                         : x[0] == '[' ? Kind::Group
                                       : (InitialiserBefore(i) ? Kind::List : Kind::Block));
        if (x == "{") mStatementStart = i + 1;
      } else if (x == ")" || x == "]" || x == "}") {
        if (x == "}") EndStatement(i);
        Close();
        if (x == "}") mStatementStart = i + 1;
      } else if (x == ";") {
        EndStatement(i);
        EndElement();
        mStatementStart = i + 1;
      } else if (x == ",") {
        if (mFrames.back().kind == Kind::List) EndElement();
        else Operator(); // the comma operator nests as the others do
      } else if (x.size() == 1 && std::string_view("+-*/%<>=!~&|^?:.").find(x[0]) != std::string_view::npos) {
        Operator();
      }
    }
    // A statement may go on past a directive: its weight so far stays with it.
    WeighPiece(end);
  }

  uint64_t Deepest() const { return mCounter.Exhausted() ? kMaxShaderExpressionDepth + 1 : mDeepest; }

private:
  // List: a call's arguments or an initialiser's elements, which the tree holds side by
  // side; Group: grouping or index brackets, inside which a comma is an operator; Block: a
  // block of statements.
  enum class Kind : uint8_t { List, Group, Block };
  struct Frame
  {
    Kind kind;
    uint64_t base;  // depth at which the bracket opened
    uint64_t chain; // operators of the current element
    uint64_t inner; // deepest bracket closed inside the current element
    uint64_t best;  // deepest element so far
  };

  bool CallsBefore(size_t i) const
  {
    if (i == 0) return false;
    const Token& p = mTokens[i - 1];
    if (p.text == "]") return true; // an array constructor
    return p.identifier && p.text != "if" && p.text != "while" && p.text != "for" && p.text != "switch" &&
           p.text != "return";
  }
  bool InitialiserBefore(size_t i) const
  {
    if (i == 0) return false;
    const std::string_view p = mTokens[i - 1].text;
    return p == "=" || p == "," || p == "{" || p == "(";
  }
  void Note(const Frame& f) { mDeepest = std::max(mDeepest, f.base + f.chain + f.inner); }
  void Operator()
  {
    ++mFrames.back().chain;
    Note(mFrames.back());
  }
  void EndElement()
  {
    Frame& f = mFrames.back();
    f.best = std::max(f.best, f.chain + f.inner);
    f.chain = f.inner = 0;
  }
  void Open(Kind kind)
  {
    const Frame& outer = mFrames.back();
    mFrames.push_back({kind, outer.base + outer.chain + 1, 0, 0, 0});
    Note(mFrames.back());
  }
  void Close()
  {
    if (mFrames.size() == 1) return; // a bracket the text never opened
    const Frame inner = mFrames.back();
    mFrames.pop_back();
    Frame& outer = mFrames.back();
    outer.inner = std::max(outer.inner, std::max(inner.best, inner.chain + inner.inner) + 1);
    Note(outer);
    if (inner.kind == Kind::Block) EndElement();
  }
  // A statement that uses a macro is as deep as it may expand, on top of where it stands.
  void WeighPiece(size_t end)
  {
    if (mStatementUsesMacro && end > mStatementStart) {
      bool contextual = false;
      mStatementWeight += mCounter.Sequence(mTokens, mStatementStart, end, nullptr, false, contextual).tokens;
      mDeepest = std::max(mDeepest, mFrames.back().base + mStatementWeight);
    }
    mStatementStart = end;
  }
  void EndStatement(size_t end)
  {
    WeighPiece(end);
    mStatementUsesMacro = false;
    mStatementWeight = 0;
  }

  const std::vector<Token>& mTokens;
  Counter& mCounter;
  std::vector<Frame> mFrames;
  uint64_t mDeepest = 0;
  size_t mStatementStart = 0;
  uint64_t mStatementWeight = 0; // of the statement's pieces before the last directive
  bool mStatementUsesMacro = false;
};

// The #define at tokens[i] (a directive line up to lineEnd), as a macro.
Macro ParseDefine(const std::vector<Token>& tokens, size_t i, size_t lineEnd)
{
  Macro macro;
  size_t k = i + 3;
  if (k < lineEnd && tokens[k].text == "(" && !tokens[k].spaceBefore) {
    macro.functionLike = true;
    for (++k; k < lineEnd && tokens[k].text != ")"; ++k)
      if (tokens[k].identifier) macro.params.push_back(tokens[k].text);
    ++k;
  }
  if (k < lineEnd)
    macro.body.assign(tokens.begin() + static_cast<std::ptrdiff_t>(k), tokens.begin() + static_cast<std::ptrdiff_t>(lineEnd));
  return macro;
}

} // namespace

uint64_t ShaderExpressionDepth(std::string_view text)
{
  const std::vector<Token> tokens = Lex(text);
  // The counter only weighs statements that use a macro: its limit is the depth bound.
  Counter counter(kMaxShaderExpressionDepth, std::max(kMinSteps, tokens.size() * kStepsPerToken));
  DepthWalker code(tokens, counter);
  uint64_t deepest = 0;
  size_t i = 0;
  while (i < tokens.size() && deepest <= kMaxShaderExpressionDepth) {
    size_t lineEnd = i + 1;
    while (lineEnd < tokens.size() && !tokens[lineEnd].lineStart) ++lineEnd;
    const bool directive = tokens[i].text == "#" && tokens[i].lineStart;
    const std::string_view keyword = directive && i + 1 < lineEnd ? tokens[i + 1].text : std::string_view();
    if (keyword == "define" && i + 2 < lineEnd && tokens[i + 2].identifier) {
      counter.Define(tokens[i + 2].text, ParseDefine(tokens, i, lineEnd));
    } else if (keyword == "undef" && i + 2 < lineEnd) {
      counter.Undefine(tokens[i + 2].text);
    } else if (directive) {
      // A conditional's expression is evaluated by a recursive descent of its own.
      DepthWalker line(tokens, counter);
      line.Walk(i + 1, lineEnd);
      deepest = std::max(deepest, line.Deepest());
    } else {
      // Plain code is one walk: brackets stay open across the directives between its lines.
      while (lineEnd < tokens.size() && !(tokens[lineEnd].lineStart && tokens[lineEnd].text == "#")) ++lineEnd;
      code.Walk(i, lineEnd);
      deepest = std::max(deepest, code.Deepest());
    }
    i = lineEnd;
  }
  return std::min(deepest, kMaxShaderExpressionDepth + 1);
}

uint64_t ShaderExpansionLimit(uint64_t sourceTokens)
{
  return std::min(kShaderExpansionCap, std::max(kShaderExpansionFloor, sourceTokens * kShaderExpansionMultiple));
}

ShaderExpansionCount CountShaderExpansion(std::string_view text)
{
  const std::vector<Token> tokens = Lex(text);
  ShaderExpansionCount count;
  count.sourceTokens = tokens.size();
  count.limit = ShaderExpansionLimit(tokens.size());
  Counter counter(count.limit, std::max(kMinSteps, tokens.size() * kStepsPerToken));
  uint64_t total = 0;
  size_t i = 0;
  while (i < tokens.size() && total <= count.limit) {
    size_t lineEnd = i + 1;
    while (lineEnd < tokens.size() && !tokens[lineEnd].lineStart) ++lineEnd;
    const bool directive = tokens[i].text == "#" && tokens[i].lineStart;
    const std::string_view keyword = directive && i + 1 < lineEnd ? tokens[i + 1].text : std::string_view();
    if (keyword == "define" && i + 2 < lineEnd && tokens[i + 2].identifier) {
      total += lineEnd - i;
      counter.Define(tokens[i + 2].text, ParseDefine(tokens, i, lineEnd));
    } else if (keyword == "undef" && i + 2 < lineEnd) {
      total += lineEnd - i;
      counter.Undefine(tokens[i + 2].text);
    } else if (directive) {
      // Any other directive, a conditional's expression included, is expanded.
      bool contextual = false;
      total += counter.Sequence(tokens, i, lineEnd, nullptr, false, contextual).tokens;
    } else {
      // Plain lines up to the next directive are one run: a call's arguments may span lines.
      while (lineEnd < tokens.size() && !(tokens[lineEnd].lineStart && tokens[lineEnd].text == "#")) ++lineEnd;
      bool contextual = false;
      total += counter.Sequence(tokens, i, lineEnd, nullptr, false, contextual).tokens;
    }
    i = lineEnd;
  }
  count.expandedTokens = counter.Exhausted() ? count.limit + 1 : std::min(total, count.limit + 1);
  return count;
}

} // namespace ke::render
