/*
 * Finds the update frequency of a constant block by searching its name for a fixed list of words
 * in order.
 */
#include "Render/Backend/Common/ConstantUpdateFrequency.h"

#include <array>
#include <utility>

namespace ke::render {

namespace {

using Word = std::pair<std::string_view, GfxUpdateFrequency>;

// Longer words first: "ObjectFrame" also contains "Frame".
const std::array<Word, 4>& Words()
{
  static const std::array<Word, 4> words = {{{"ObjectFrame", GfxUpdateFrequency::ObjectFrame},
                                             {"ObjectDraw", GfxUpdateFrequency::ObjectDraw},
                                             {"Once", GfxUpdateFrequency::Once},
                                             {"Frame", GfxUpdateFrequency::Frame}}};
  return words;
}

} // namespace

uint32_t ConstantUpdateFrequencyFromName(std::string_view name)
{
  // The search is case-sensitive and the first hit decides: "ObjectFrameData" also contains
  // "Frame" but gives ObjectFrame (2), "PerFrame" gives Frame (1), and "frame" matches nothing and
  // falls to ObjectDraw (3).
  for (const Word& word : Words())
    if (name.find(word.first) != std::string_view::npos) return static_cast<uint32_t>(word.second);
  return static_cast<uint32_t>(GfxUpdateFrequency::ObjectDraw);
}

} // namespace ke::render
