/*
 * Works on a copy of the module in one walk over its instructions: matching decorations are
 * overwritten in place, and the walk notes where annotations end. Edits that matched nothing
 * become new instructions at that point. The caller's words are replaced only at the end, so a
 * failure leaves them as they were.
 */
#include "Render/Backend/Common/SpirvPatch.h"

#include <fmt/format.h>

namespace ke::render {

namespace {

constexpr uint32_t kSpirvMagic = 0x07230203;
constexpr size_t kHeaderWords = 5;
constexpr uint32_t kOpDecorate = 71;

bool IsAnnotation(uint32_t opcode)
{
  // OpDecorate .. OpGroupMemberDecorate, OpDecorateId, OpDecorateString, OpMemberDecorateString.
  return (opcode >= 71 && opcode <= 75) || opcode == 332 || opcode == 5632 || opcode == 5633;
}

bool IsTypeOrGlobal(uint32_t opcode)
{
  // Types, constants and global variables follow the annotations.
  return (opcode >= 19 && opcode <= 46) || opcode == 59;
}

} // namespace

bool PatchSpirvDecorations(std::vector<uint32_t>& words, std::span<const SpirvDecorationEdit> edits,
                           std::string& error)
{
  if (words.size() < kHeaderWords || words[0] != kSpirvMagic)
  {
    error = "not a SPIR-V module";
    return false;
  }
  std::vector<uint32_t> out = words;
  std::vector<bool> applied(edits.size(), false);
  size_t annotationsEnd = 0; // word index after the last annotation, or before the first type
  size_t firstType = 0;
  for (size_t at = kHeaderWords; at < out.size();)
  {
    // The first word packs the length in words (high half) and the opcode (low half). A zero
    // length would loop forever, and one past the end would read outside the module.
    const uint32_t count = out[at] >> 16;
    const uint32_t opcode = out[at] & 0xFFFFu;
    if (count == 0 || at + count > out.size())
    {
      error = fmt::format("malformed SPIR-V instruction at word {}", at);
      return false;
    }
    if (IsAnnotation(opcode)) annotationsEnd = at + count;
    // Zero can mean "not found" here, since real positions start after the five header words.
    if (!firstType && IsTypeOrGlobal(opcode)) firstType = at;
    // OpDecorate <target> <decoration> <literal>: exactly four words for our decorations.
    if (opcode == kOpDecorate && count == 4)
      for (size_t e = 0; e < edits.size(); ++e)
        if (out[at + 1] == edits[e].id && out[at + 2] == edits[e].decoration)
        {
          out[at + 3] = edits[e].value;
          applied[e] = true;
        }
    at += count;
  }
  std::vector<uint32_t> added;
  for (size_t e = 0; e < edits.size(); ++e)
    if (!applied[e]) added.insert(added.end(), {(4u << 16) | kOpDecorate, edits[e].id, edits[e].decoration, edits[e].value});
  // Inserted after the walk, because growing the vector earlier would shift the recorded
  // positions.
  if (!added.empty())
  {
    const size_t insertAt = annotationsEnd ? annotationsEnd : firstType;
    if (!insertAt)
    {
      error = "SPIR-V module has no place for a decoration";
      return false;
    }
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(insertAt), added.begin(), added.end());
  }
  words = std::move(out);
  return true;
}

} // namespace ke::render
