// How far a GLSL text grows under its own macros, counted without expanding it: a server
// checks a text it was sent before the front end compiles it, since a few hundred bytes of
// doubling macros can expand to gigabytes. The count follows #define and #undef in order,
// expands object-like and function-like macros by weight (a macro's expansion is memoised
// as a number), counts both sides of every conditional and counts a token paste as the
// heaviest macro it could form, so it never counts less than the preprocessor makes.
#pragma once

#include <cstdint>
#include <string_view>

namespace ke::render {

inline constexpr uint64_t kShaderExpansionMultiple = 16;       // of the text's own tokens
inline constexpr uint64_t kShaderExpansionFloor = 1u << 18;      // tokens any text may reach
inline constexpr uint64_t kShaderExpansionCap = 1u << 22;        // tokens no text may pass

struct ShaderExpansionCount
{
  uint64_t sourceTokens = 0;
  uint64_t limit = 0; // ShaderExpansionLimit(sourceTokens)
  // Saturates just past the limit; a text whose count could not be finished within its
  // step budget (macros that refer to each other) reads as over it.
  uint64_t expandedTokens = 0;
  bool Over() const { return expandedTokens > limit; }
};

ShaderExpansionCount CountShaderExpansion(std::string_view text);

// Expressions nested deeper than this are refused before the front end sees them: it walks
// an expression's tree recursively (a 30,000-term sum ran a thread's stack out), and the
// translation thread's stack is sized for this depth. Real shaders stay below a hundred.
inline constexpr uint64_t kMaxShaderExpressionDepth = 4096;

// How deep the text's expressions may nest, counted on its tokens without parsing it: each
// operator of a chain one level and each bracket one (a call's arguments and an initialiser's
// elements side by side); a statement that uses a macro as deep as the tokens it expands to.
// Saturates just past kMaxShaderExpressionDepth; a text whose macros cannot be counted reads
// as past it.
uint64_t ShaderExpressionDepth(std::string_view text);

// The most tokens a text of `sourceTokens` tokens may expand to: a multiple of its own
// size, never under a floor that every real shader stays inside, never over a cap.
uint64_t ShaderExpansionLimit(uint64_t sourceTokens);

} // namespace ke::render
