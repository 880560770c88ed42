/*
 * Feeds PatchSpirvDecorations two kinds of input: a real module, compiled from one shared fragment
 * shader while the test runs, and short hand-built word streams that break the format. The
 * compiled cases look up ids by name, patch the words, then parse the result again with SpirvFacts
 * and run the validator on it. They are skipped without the command-line tools, while the
 * malformed streams need none.
 */
#include "Render/Backend/Common/SpirvPatch.h"

#include "SpirvTestTools.h"

#include <gtest/gtest.h>

using namespace ke::render;
using namespace ke::render::test;

namespace {

// The two bindings differ (7 and 2), so a search by binding value finds exactly one variable.
const char* kFragment = R"(#version 450
layout(set = 3, binding = 7) uniform Block { vec4 tint; };
layout(set = 1, binding = 2) uniform sampler2D albedo;
layout(location = 4) in vec2 uv;
layout(location = 0) out vec4 color;
void main() { color = texture(albedo, uv) * tint; }
)";

// Ids are visited in ascending order and the first match wins. SPIR-V never uses id 0, so 0 can
// mean "not found".
uint32_t IdNamed(const SpirvFacts& facts, const std::string& name)
{
  for (const auto& [id, n] : facts.names)
    if (n == name) return id;
  return 0;
}

} // namespace

TEST(SpirvPatch, RewritesBindingsSetsAndLocationsIntoValidModules)
{
  if (!HaveSpirvTools()) GTEST_SKIP() << "glslangValidator or spirv-val missing";
  ScratchDir dir;
  std::vector<uint32_t> words = CompileGlsl(dir, "frag", kFragment);
  ASSERT_FALSE(words.empty());
  // Validating before the patch ties a later validation failure to the patch itself.
  ASSERT_TRUE(SpirvValidates(dir, words));
  const SpirvFacts before(words);
  const uint32_t albedo = IdNamed(before, "albedo"), uv = IdNamed(before, "uv");
  ASSERT_NE(albedo, 0u);
  ASSERT_NE(uv, 0u);
  // The anonymous block's variable has an empty name; find it by its binding instead.
  uint32_t blockVar = 0;
  for (const auto& [key, value] : before.decorations)
    if (key.second == kSpirvDecorationBinding && value == 7) blockVar = key.first;
  ASSERT_NE(blockVar, 0u);
  const size_t size = words.size();

  const SpirvDecorationEdit edits[] = {
      {blockVar, kSpirvDecorationBinding, 15}, {blockVar, kSpirvDecorationDescriptorSet, 0},
      {albedo, kSpirvDecorationBinding, 22},   {albedo, kSpirvDecorationDescriptorSet, 0},
      {uv, kSpirvDecorationLocation, 1}};
  std::string error;
  ASSERT_TRUE(PatchSpirvDecorations(words, edits, error)) << error;
  EXPECT_TRUE(SpirvValidates(dir, words));
  const SpirvFacts after(words);
  // Of returns -1 for a missing decoration, so a lost one cannot pass for the expected 0.
  EXPECT_EQ(after.Of("albedo", kSpirvDecorationBinding), 22);
  EXPECT_EQ(after.Of("albedo", kSpirvDecorationDescriptorSet), 0);
  EXPECT_EQ(after.Of("uv", kSpirvDecorationLocation), 1);
  EXPECT_EQ((after.decorations.at({blockVar, kSpirvDecorationBinding})), 15u);
  EXPECT_EQ(words.size(), size); // every decoration existed: rewritten in place
}

TEST(SpirvPatch, AddsAMissingDecoration)
{
  if (!HaveSpirvTools()) GTEST_SKIP() << "glslangValidator or spirv-val missing";
  ScratchDir dir;
  std::vector<uint32_t> words = CompileGlsl(dir, "frag", kFragment);
  ASSERT_FALSE(words.empty());
  const size_t size = words.size();
  const uint32_t color = IdNamed(SpirvFacts(words), "color");
  // An output has no binding; adding one grows the module by one OpDecorate.
  const SpirvDecorationEdit edit{color, kSpirvDecorationLocation, 0};
  const SpirvDecorationEdit index{color, 32 /* Index */, 0};
  std::string error;
  ASSERT_TRUE(PatchSpirvDecorations(words, std::span(&edit, 1), error));
  // The shader already gives color location 0, so this edit rewrites an existing literal and the
  // size stays.
  EXPECT_EQ(words.size(), size);
  ASSERT_TRUE(PatchSpirvDecorations(words, std::span(&index, 1), error));
  // One OpDecorate with a literal takes four words: count and opcode, target id, decoration,
  // literal.
  EXPECT_EQ(words.size(), size + 4);
  EXPECT_TRUE(SpirvValidates(dir, words));
  EXPECT_EQ(SpirvFacts(words).Of("color", 32), 0);
}

TEST(SpirvPatch, MalformedStreamsAreRefusedUnchanged)
{
  // The SPIR-V header is five words: magic, version, generator, id bound and schema. The first
  // instruction therefore sits at word 5, the position named in the expected errors.
  const std::vector<uint32_t> header = {0x07230203, 0x10300, 0, 10, 0};
  struct Case
  {
    // In order: no words at all, the magic number with its bytes swapped, an OpDecorate that
    // claims four words where two remain, and an instruction of length zero, which would never
    // move a reader forward.
    std::vector<uint32_t> words;
    const char* error;
  } cases[] = {
      {{}, "not a SPIR-V module"},
      {{0x03022307, 0, 0, 0, 0}, "not a SPIR-V module"},
      {[&] { auto w = header; w.push_back((4u << 16) | 71); w.push_back(1); return w; }(),
       "malformed SPIR-V instruction at word 5"},
      {[&] { auto w = header; w.push_back(0); return w; }(), "malformed SPIR-V instruction at word 5"},
  };
  const SpirvDecorationEdit edit{1, kSpirvDecorationBinding, 3};
  for (const Case& c : cases)
  {
    std::vector<uint32_t> words = c.words;
    std::string error;
    EXPECT_FALSE(PatchSpirvDecorations(words, std::span(&edit, 1), error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(words, c.words);
  }
}
