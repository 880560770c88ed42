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

  // The expansion of tokens [begin, end) of `list`, saturating past the limit.
  uint64_t Sequence(const std::vector<Token>& list, size_t begin, size_t end,
                    const std::unordered_map<std::string_view, uint64_t>* params, bool inBody, bool& contextual)
  {
    struct Depth {
      int& depth;
      explicit Depth(int& d) : depth(d) { ++depth; }
      ~Depth() { --depth; }
    } depth(mDepth);
    if (mDepth > kMaxDepth) {
      mStepsLeft = 0;
      return mLimit + 1;
    }
    uint64_t total = 0;
    for (size_t i = begin; i < end && total <= mLimit; ++i) {
      if (!Step()) return mLimit + 1;
      const Token& t = list[i];
      if (inBody && (t.text == "##" || t.text == "#")) {
        // A paste may form the name of any macro; a stringised argument is one token.
        if (t.text == "##") total = Add(total, HeaviestMacro(contextual));
        if (t.text == "#" && i + 1 < end) ++i;
        total = Add(total, 1);
        continue;
      }
      if (!t.identifier) {
        total = Add(total, 1);
        continue;
      }
      if (params) {
        auto p = params->find(t.text);
        if (p != params->end()) {
          total = Add(total, p->second);
          continue;
        }
      }
      auto m = mMacros.find(t.text);
      if (m == mMacros.end()) {
        total = Add(total, 1);
        continue;
      }
      if (mActive.count(t.text)) {
        contextual = true; // painted: it stays one token here, maybe not elsewhere
        total = Add(total, 1);
        continue;
      }
      const Macro& macro = m->second;
      if (!macro.functionLike) {
        total = Add(total, Object(t.text, macro, contextual));
        continue;
      }
      if (i + 1 >= end || list[i + 1].text != "(") {
        total = Add(total, 1);
        continue;
      }
      // The arguments, split on top-level commas; each is expanded before substitution.
      std::vector<uint64_t> args;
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
      total = Add(total, Function(t.text, macro, args, contextual));
      i = std::min(j, end);
    }
    return std::min(total, mLimit + 1);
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

  uint64_t Object(std::string_view name, const Macro& macro, bool& contextual)
  {
    if (auto it = mObjects.find(name); it != mObjects.end()) return it->second;
    mActive.insert(name);
    bool inner = false;
    const uint64_t weight = Sequence(macro.body, 0, macro.body.size(), nullptr, true, inner);
    mActive.erase(name);
    if (inner) contextual = true;
    else mObjects[name] = weight;
    return weight;
  }

  uint64_t Function(std::string_view name, const Macro& macro, const std::vector<uint64_t>& args, bool& contextual)
  {
    std::string key(name);
    for (uint64_t a : args) key += "," + std::to_string(a);
    if (auto it = mFunctions.find(key); it != mFunctions.end()) return it->second;
    std::unordered_map<std::string_view, uint64_t> params;
    for (size_t k = 0; k < macro.params.size(); ++k) params[macro.params[k]] = k < args.size() ? args[k] : 0;
    mActive.insert(name);
    bool inner = false;
    const uint64_t weight = Sequence(macro.body, 0, macro.body.size(), &params, true, inner);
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
      const uint64_t weight =
        macro.functionLike ? Function(name, macro, std::vector<uint64_t>(macro.params.size(), 1), inner)
                           : Object(name, macro, inner);
      heaviest = std::max(heaviest, weight);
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
  std::unordered_map<std::string_view, uint64_t> mObjects;
  std::unordered_map<std::string, uint64_t> mFunctions;
  int64_t mHeaviest = -1;
};

} // namespace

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
      Macro macro;
      size_t k = i + 3;
      if (k < lineEnd && tokens[k].text == "(" && !tokens[k].spaceBefore) {
        macro.functionLike = true;
        for (++k; k < lineEnd && tokens[k].text != ")"; ++k)
          if (tokens[k].identifier) macro.params.push_back(tokens[k].text);
        ++k;
      }
      if (k < lineEnd)
        macro.body.assign(tokens.begin() + static_cast<std::ptrdiff_t>(k),
                          tokens.begin() + static_cast<std::ptrdiff_t>(lineEnd));
      total += lineEnd - i;
      counter.Define(tokens[i + 2].text, std::move(macro));
    } else if (keyword == "undef" && i + 2 < lineEnd) {
      total += lineEnd - i;
      counter.Undefine(tokens[i + 2].text);
    } else if (directive) {
      // Any other directive, a conditional's expression included, is expanded.
      bool contextual = false;
      total += counter.Sequence(tokens, i, lineEnd, nullptr, false, contextual);
    } else {
      // Plain lines up to the next directive are one run: a call's arguments may span lines.
      while (lineEnd < tokens.size() && !(tokens[lineEnd].lineStart && tokens[lineEnd].text == "#")) ++lineEnd;
      bool contextual = false;
      total += counter.Sequence(tokens, i, lineEnd, nullptr, false, contextual);
    }
    i = lineEnd;
  }
  count.expandedTokens = counter.Exhausted() ? count.limit + 1 : std::min(total, count.limit + 1);
  return count;
}

} // namespace ke::render
