/*
 * Checks the slot tables that hold programs and shaders: what a release frees, when the high-water
 * mark falls and what a cleanup reports. A program takes a slot of its own, is registered with
 * three shader slots, and a flag on its release decides whether those go too. The tables are fresh
 * in each test that needs them, while the record pools behind them are shared by the whole
 * process.
 */
#include "ShaderPrograms.h"

#include "km_t/TCont.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

using namespace KE_GLSL_SHADERS;

namespace {

// The destructor cleans both tables even when a test has already done so, so both Cleanup calls
// have to accept an emptied table.
struct Tables
{
  _SlotTable programs, shaders;
  ~Tables()
  {
    _Program::Cleanup(programs);
    _Shader::Cleanup(shaders);
  }
  int32_t AddRegistered(const char* name)
  {
    const int32_t p = _Program::Create(programs, name);
    const int32_t v = _Shader::Create(shaders, 1), g = _Shader::Create(shaders, 2), f = _Shader::Create(shaders, 3);
    _Program::Register(*static_cast<_Program*>(programs.At(p)), v, g, f);
    return p;
  }
};

TEST(ShaderPrograms, ReleaseSlotFreesAndLowersTheMarkOnlyForTheTop)
{
  Tables t;
  const int32_t a = _Program::Create(t.programs, "a");
  const int32_t b = _Program::Create(t.programs, "b");
  const int32_t c = _Program::Create(t.programs, "c");
  ASSERT_EQ(t.programs.highWater, 3u);

  _Program::ReleaseSlot(t.programs, b, true, t.shaders); // a lower slot: the mark stays
  EXPECT_EQ(t.programs.highWater, 3u);
  EXPECT_EQ(t.programs.count, 2u);
  EXPECT_FALSE(t.programs.IsUsed(b));
  EXPECT_EQ(t.programs.firstFree, uint32_t(b));

  _Program::ReleaseSlot(t.programs, c, true, t.shaders); // the top slot: down by one
  // Slot b below is free as well, yet the mark stops at 2: a release lowers it by one step and
  // does not search for the highest used slot.
  EXPECT_EQ(t.programs.highWater, 2u);

  // Free, out of range and negative slots change nothing.
  for (int32_t slot : {b, c, 5000, -1}) {
    _Program::ReleaseSlot(t.programs, slot, true, t.shaders);
    EXPECT_EQ(t.programs.count, 1u) << slot;
    EXPECT_EQ(t.programs.highWater, 2u) << slot;
  }
  EXPECT_STREQ(static_cast<_Program*>(t.programs.At(a))->name.Get(), "a");
  // The freed slot is reused first.
  EXPECT_EQ(_Program::Create(t.programs, "d"), c);
}

TEST(ShaderPrograms, UnregisterDecidesWhetherTheShaderSlotsGo)
{
  Tables t;
  const int32_t kept = t.AddRegistered("kept");
  const int32_t dropped = t.AddRegistered("dropped");
  ASSERT_EQ(t.shaders.count, 6u);
  // Copied before the release, because the program's slot can no longer be asked for them
  // afterwards.
  const uint32_t keptShaders[3] = {static_cast<_Program*>(t.programs.At(kept))->shaders[0],
                                   static_cast<_Program*>(t.programs.At(kept))->shaders[1],
                                   static_cast<_Program*>(t.programs.At(kept))->shaders[2]};

  _Program::ReleaseSlot(t.programs, kept, false, t.shaders);
  EXPECT_EQ(t.shaders.count, 6u);
  for (uint32_t s : keptShaders) EXPECT_TRUE(t.shaders.IsUsed(int32_t(s)));

  _Program::ReleaseSlot(t.programs, dropped, true, t.shaders);
  // 6 shaders less the 3 of this program; the 3 left belong to the program released with false.
  EXPECT_EQ(t.shaders.count, 3u);
  EXPECT_EQ(t.programs.count, 0u);
}

TEST(ShaderPrograms, CleanupReportsProgramsStillRegistered)
{
  auto* pool = TCont::Instance<_Program>();
  const uint32_t before = pool->GetNumUsed();
  // Stands outside the inner scope so that it also hears the cleanup run by the destructor of
  // Tables; a count of 1 below then means the second pass repeats no error.
  kmtest::GLogCapture log;
  {
    Tables t;
    t.AddRegistered("water");
    t.AddRegistered("");
    _Program::Create(t.programs, "unregistered");
    _Program::Cleanup(t.programs);
    EXPECT_EQ(t.programs.capacity, 0u);
    EXPECT_EQ(t.programs.count, 0u);
    _Shader::Cleanup(t.shaders);
    EXPECT_EQ(t.shaders.capacity, 0u);
  }
  EXPECT_EQ(log.Count("Error: Program \"water\" was not removed prior to calling _Program::Cleanup().\n"), 1u);
  EXPECT_EQ(log.Count("Error: Program \"?\" was not removed"), 1u);
  EXPECT_EQ(log.Count("unregistered"), 0u);
  EXPECT_EQ(pool->GetNumUsed(), before);
  // An absolute zero, so it also needs every earlier test in the process to have returned its
  // shaders.
  EXPECT_EQ(TCont::Instance<_Shader>()->GetNumUsed(), 0u);
}

TEST(ShaderPrograms, AddUseCountsOnlyALiveProgram)
{
  Tables t;
  const int32_t p = _Program::Create(t.programs, "p");
  _MaterialBindings m;
  m.programSlot = p;
  _Program::AddUse(t.programs, m);
  _Program::AddUse(t.programs, m);
  m.programSlot = p + 1;
  _Program::AddUse(t.programs, m); // free slot
  m.programSlot = -1;
  _Program::AddUse(t.programs, m);
  EXPECT_EQ(static_cast<_Program*>(t.programs.At(p))->useCount, 2u);
}

TEST(ShaderPrograms, BindingLookups)
{
  _MaterialBindings m;
  // Key first, then value. Key 2 with n = 0 gives 9; n = 1 would need the pair at index 3, which
  // the pair of zeros before it cuts off, hence -1.
  m.pairs[0] = {1, 7};
  m.pairs[1] = {2, 9};
  m.pairs[2] = {0, 0};
  m.pairs[3] = {2, 11}; // behind the end mark
  struct Case
  {
    uint32_t key;
    int32_t n;
    int32_t want;
  };
  for (const Case& c : {Case{2, 0, 9}, Case{2, 1, -1}, Case{1, 0, 7}, Case{3, 0, -1}})
    EXPECT_EQ(FindBindingValue(m, c.key, c.n), c.want) << c.key << "," << c.n;
  EXPECT_EQ(GetBindingValue(m, 1), 9);
  EXPECT_EQ(GetBindingValue(m, 2), -1);
  EXPECT_EQ(GetBindingValue(m, 16), -1);

  _MaterialBindings full; // no end mark: the scan stops after 16 pairs
  for (uint32_t i = 0; i < 16; ++i) full.pairs[i] = {2, 100 + i};
  EXPECT_EQ(FindBindingValue(full, 2, 15), 115);
  EXPECT_EQ(FindBindingValue(full, 2, 16), -1);
  EXPECT_EQ(GetBindingValue(full, 15), 115);
}

} // namespace
