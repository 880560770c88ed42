// The type table the studio registers, every id with the slots its handler set fills,
// checked in a fresh process (the registry fills once per process).
#include "EngineTypes.h"

#include "Core/KEType.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ke::studio {
namespace {

// The slots in record order: Create Destroy Clone XSave XLoad XSer ToLua FromLua Reset
// XLoadInto FromLuaInto CollectAssetLinks SetAssetName GetFootprint.
std::string SlotPattern(const KETypeInfo& i)
{
  // The casts bring handlers of differing signatures to one pointer type, so they can share an
  // array and be tested for null alike. Position is what counts: Expected patches characters 6, 7,
  // 11, 12 and 13 by number, and the set patterns are written in this order. A handler added to
  // KETypeInfo goes unchecked until it is listed here, and the patterns and indices must then grow
  // with it.
  const void* slots[14] = {(void*)i.Create, (void*)i.Destroy,   (void*)i.Clone,       (void*)i.XSave,
                           (void*)i.XLoad,  (void*)i.XSer,      (void*)i.ToLua,       (void*)i.FromLua,
                           (void*)i.Reset,  (void*)i.XLoadInto, (void*)i.FromLuaInto, (void*)i.CollectAssetLinks,
                           (void*)i.SetAssetName, (void*)i.GetFootprint};
  std::string out;
  // A null handler gives 0 and a set one 1, whatever function it points to. A type with just
  // Destroy, Clone, ToLua and FromLua reads 01100011000000, which is kReference.
  for (const void* s : slots) out += s ? '1' : '0';
  return out;
}

// The handler sets, as slot patterns.
constexpr const char* kInline = "11111111111000";
// As kInline but without Reset, XLoadInto and FromLuaInto, the three that work on an existing
// value.
constexpr const char* kHeap = "11111111000000";
// Create, Destroy, Clone and XSer only: neither the XSave and XLoad pair nor the Lua pair is
// filled.
constexpr const char* kBuffer = "11100100000000";
// The same text as kHeap, so the check cannot tell the two sets apart; the separate name only
// informs the reader of the table.
constexpr const char* kShared = "11111111000000"; // shared class, node form only, no file form, record value
// No Create and none of the X handlers: such a type can be cloned, destroyed and passed to and
// from Lua.
constexpr const char* kReference = "01100011000000";
// The first eight slots plus CollectAssetLinks and GetFootprint, so rows of this set need neither
// Ids nor Foot.
constexpr const char* kComponent = "11111111000101"; // component and widget
// kComponent without XSave, XLoad and XSer.
constexpr const char* kWindow = "11100011000101";
// An enum is registered with its id and byRef but no handler at all, so those two fields are all
// its row really checks.
constexpr const char* kEnum = "00000000000000";

// NoLua: the registry's stand-in for the renderer's context, which has no script class to
// push. The sides and the shell object (800, 801, 803) have their script classes' slots.
enum Extra : unsigned { None = 0, Ids = 1, Name = 2, Foot = 4, NoLua = 8 };

// One expected registry entry. Expected turns set and extra into the full pattern, while id and
// byRef are compared as they stand.
struct Row
{
  // Also the index into the listed array of TableDifferences, so it must be below KETYPE_COUNT.
  uint16_t id;
  // Stated per row because it does not follow from the set: kShared occurs with 1 (id 121) and
  // with 0 (id 318).
  uint16_t byRef;
  // One of the patterns above. It needs all 14 characters, since Expected writes up to index 13.
  const char* set;
  // Extra flags joined with |. The field is unsigned because Ids | Foot yields an integer, which
  // does not convert back to Extra implicitly.
  unsigned extra;
};

// Every registered id with its byRef, its set and the slots its remarks add.
constexpr Row kTable[] = {
    // scalars and string
    {1, 0, kInline, None}, {2, 0, kInline, None}, {3, 0, kInline, None}, {4, 0, kInline, None},
    {5, 0, kInline, None}, {6, 0, kInline, None}, {7, 0, kInline, None}, {8, 0, kInline, None},
    {9, 0, kInline, None}, {10, 0, kInline, None}, {11, 0, kInline, None}, {12, 0, kHeap, None},
    // core values and classes
    {100, 0, kInline, None}, {101, 0, kHeap, None}, {102, 0, kHeap, None}, {103, 0, kInline, None},
    {104, 0, kInline, None}, {105, 0, kInline, None}, {106, 0, kHeap, None}, {107, 0, kHeap, None},
    {108, 0, kHeap, None}, {109, 0, kHeap, None}, {110, 0, kHeap, None}, {111, 0, kHeap, None},
    {112, 0, kHeap, None}, {113, 0, kHeap, None}, {114, 0, kHeap, None}, {115, 0, kHeap, None},
    {116, 0, kHeap, None}, {117, 0, kHeap, None}, {118, 0, kInline, None}, {119, 1, kShared, Ids},
    {120, 0, kHeap, None}, {121, 1, kShared, None}, {122, 0, kHeap, None}, {123, 0, kHeap, None},
    {124, 0, kHeap, None}, {125, 1, kShared, None}, {126, 1, kShared, None}, {127, 1, kShared, Foot},
    {130, 1, kReference, Foot}, {133, 0, kInline, None}, {134, 0, kInline, None}, {135, 0, kInline, None},
    {136, 0, kHeap, Ids}, {137, 0, kBuffer, Ids}, {138, 0, kBuffer, None}, {139, 0, kBuffer, None},
    {140, 0, kBuffer, None}, {141, 1, kReference, Foot}, {142, 1, kReference, Foot}, {143, 0, kHeap, None},
    {144, 0, kHeap, None}, {145, 0, kHeap, None}, {146, 0, kHeap, None}, {147, 0, kInline, None},
    {148, 0, kInline, None}, {149, 0, kInline, None}, {150, 1, kShared, None}, {154, 0, kHeap, None},
    {155, 0, kHeap, None}, {156, 0, kHeap, None},
    // platform enums
    {200, 1, kEnum, None}, {201, 1, kEnum, None}, {202, 1, kEnum, None}, {203, 1, kEnum, None},
    {204, 1, kEnum, None}, {205, 1, kEnum, None}, {206, 1, kEnum, None}, {207, 1, kEnum, None},
    {208, 1, kEnum, None}, {209, 1, kEnum, None}, {210, 1, kEnum, None},
    // UI objects and widgets
    {300, 1, kComponent, None}, {301, 1, kComponent, None}, {302, 1, kWindow, None}, {303, 1, kComponent, None},
    {304, 1, kComponent, None}, {305, 1, kComponent, None}, {306, 1, kComponent, None}, {307, 1, kComponent, None},
    {308, 1, kComponent, None}, {309, 1, kComponent, None}, {310, 1, kComponent, None}, {311, 1, kComponent, None},
    {312, 1, kComponent, None}, {314, 1, kReference, None}, {316, 1, kShared, Foot}, {317, 1, kShared, Ids | Foot},
    {318, 0, kShared, Foot}, {320, 1, kReference, None}, {321, 1, kReference, None}, {322, 1, kReference, None},
    {323, 1, kReference, None}, {324, 1, kShared, None}, {325, 1, kShared, None}, {326, 0, kShared, None},
    {327, 1, kReference, None}, {331, 1, kEnum, None}, {334, 1, kComponent, None}, {335, 1, kComponent, None},
    {336, 1, kComponent, None},
    // UI enums
    {400, 1, kEnum, None}, {401, 1, kEnum, None}, {402, 1, kEnum, None}, {403, 1, kEnum, None},
    {404, 1, kEnum, None}, {405, 1, kEnum, None}, {406, 1, kEnum, None}, {407, 1, kEnum, None},
    {408, 1, kEnum, None}, {409, 1, kEnum, None}, {410, 1, kEnum, None}, {411, 1, kEnum, None},
    {412, 1, kEnum, None}, {413, 1, kEnum, None},
    // audio
    {500, 1, kShared, None}, {501, 1, kShared, None}, {502, 1, kReference, Foot}, {503, 1, kReference, None},
    // scene records, physics queries, script variables
    {600, 1, kShared, Ids | Foot}, {601, 1, kShared, None}, {602, 0, kShared, None}, {603, 1, kShared, None},
    {606, 1, kShared, None}, {607, 1, kShared, None}, {609, 1, kShared, Ids}, {610, 1, kShared, None},
    {612, 1, kShared, None}, {613, 1, kShared, Ids}, {614, 1, kShared, Foot}, {615, 0, kShared, None},
    {617, 1, kShared, Ids | Foot}, {618, 1, kShared, Ids | Foot}, {619, 1, kShared, Ids}, {620, 1, kShared, None},
    // components, shapes, particle parts
    {701, 1, kComponent, None}, {702, 1, kShared, None}, {703, 1, kComponent, None}, {704, 1, kComponent, None},
    {706, 1, kComponent, None}, {710, 1, kComponent, None}, {711, 1, kComponent, None}, {712, 1, kShared, None},
    {713, 1, kShared, None}, {715, 1, kShared, None}, {716, 1, kShared, None}, {717, 1, kShared, None},
    {718, 1, kShared, None}, {719, 1, kShared, None}, {720, 1, kShared, None}, {721, 1, kComponent, None},
    {722, 1, kReference, Foot}, {723, 1, kReference, Foot}, {724, 1, kReference, Foot}, {725, 1, kReference, Foot},
    {726, 1, kReference, Foot}, {727, 1, kReference, Foot}, {728, 1, kReference, Foot}, {729, 1, kReference, Foot},
    {730, 1, kReference, Foot}, {731, 1, kReference, Foot}, {732, 1, kReference, Foot}, {733, 1, kReference, Foot},
    {734, 1, kReference, Foot}, {735, 1, kReference, Foot}, {736, 1, kReference, Foot}, {737, 1, kReference, Foot},
    {738, 1, kReference, Foot},
    // application objects
    {800, 1, kShared, None}, {801, 1, kShared, None}, {803, 1, kShared, None},
    // render resources and parameter records
    {900, 1, kShared, Ids | Name | Foot}, {901, 1, kShared, Ids | Foot}, {902, 1, kShared, Ids | Foot},
    {903, 1, kShared, Foot}, {904, 0, kShared, None}, {905, 1, kEnum, None}, {906, 1, kShared, Ids | Foot},
    {907, 1, kShared, Ids | Foot}, {908, 1, kShared, Ids | Foot}, {909, 1, kShared, Ids | Foot},
    {911, 1, kShared, Ids | Foot}, {912, 1, kShared, NoLua}, {913, 1, kShared, Ids}, {915, 1, kShared, Ids | Foot},
    // render enums
    {1000, 1, kEnum, None}, {1001, 1, kEnum, None}, {1002, 1, kEnum, None}, {1003, 1, kEnum, None},
    {1004, 1, kEnum, None}, {1006, 1, kEnum, None}, {1007, 1, kEnum, None}, {1008, 1, kEnum, None},
    {1009, 1, kEnum, None}, {1010, 1, kEnum, None}, {1011, 1, kEnum, None},
    {1012, 1, kShared, Foot}, {1013, 1, kShared, Foot}, {1014, 0, kShared, None},
    {1015, 1, kEnum, None}, {1016, 1, kReference, Foot}, {1017, 1, kEnum, None}, {1018, 1, kEnum, None},
    {1019, 1, kEnum, None}, {1020, 1, kEnum, None}, {1021, 1, kEnum, None}, {1022, 1, kEnum, None},
    {1023, 1, kEnum, None}, {1024, 1, kEnum, None}, {1025, 1, kEnum, None}, {1026, 1, kEnum, None},
    {1027, 1, kEnum, None}, {1029, 1, kEnum, None}, {1030, 1, kEnum, None}, {1031, 1, kEnum, None},
    {1033, 1, kEnum, None}, {1034, 1, kEnum, None}, {1035, 1, kEnum, None}, {1036, 1, kEnum, None},
    {1037, 1, kEnum, None}, {1038, 1, kEnum, None}, {1041, 1, kEnum, None}, {1042, 1, kEnum, None},
    {1044, 1, kEnum, None}, {1045, 1, kEnum, None},
    // voxel editing, physics and server enums
    {1100, 1, kEnum, None}, {1101, 1, kEnum, None}, {1102, 1, kEnum, None}, {1103, 1, kEnum, None},
    {1104, 1, kEnum, None}, {1105, 1, kEnum, None}, {1200, 1, kEnum, None},
};

// Builds the pattern a row asks for. Id 900, kShared with Ids, Name and Foot, becomes
// 11111111000111; id 912, kShared with NoLua, becomes 11111100000000.
std::string Expected(const Row& row)
{
  // A copy, so the edits below leave the shared set constant alone.
  std::string slots = row.set;
  // The indices are positions in SlotPattern's array: 11 CollectAssetLinks, 12 SetAssetName, 13
  // GetFootprint, 6 and 7 the Lua pair. No two flags touch the same position, so the order of
  // these lines does not matter.
  if (row.extra & Ids) slots[11] = '1';
  if (row.extra & Name) slots[12] = '1';
  if (row.extra & Foot) slots[13] = '1';
  if (row.extra & NoLua) slots[6] = slots[7] = '0';
  return slots;
}

// Every difference between the registry and the table, one line each.
std::string TableDifferences()
{
  std::string out;
  // Marks the ids that have a row, for the reverse pass at the end.
  bool listed[KETYPE_COUNT] = {};
  for (const Row& row : kTable) {
    listed[row.id] = true;
    const KETypeInfo& info = *KETypeGetInfo(row.id);
    const std::string want = Expected(row);
    const std::string got = SlotPattern(info);
    // The whole pattern is compared, so a handler too many fails just like a missing one. The type
    // test catches an id that was never registered, whose entry holds type 0.
    if (info.type != row.id || info.byRef != row.byRef || got != want)
      out += std::to_string(row.id) + " " + info.name + ": type " + std::to_string(info.type) + " byRef " +
             std::to_string(info.byRef) + " slots " + got + ", want byRef " + std::to_string(row.byRef) + " slots " +
             want + "\n";
  }
  // The reverse direction: an id registered without a row would slip past the loop above. Type 0
  // marks an empty entry, which is why gaps such as 128 raise nothing while they stay
  // unregistered. KETYPE_COUNT has to fit in uint16_t for the loop to end.
  for (uint16_t id = 0; id < KETYPE_COUNT; ++id)
    if (!listed[id] && KETypeGetInfo(id)->type != 0) out += std::to_string(id) + " registered but not in the table\n";
  // Empty means that registry and table agree in both directions.
  return out;
}

// Registration and comparison both run in the child process of a death test; the parent sees only
// its exit code and its stderr.
TEST(EngineTypeTable, EveryIdFillsTheSlotsOfItsSet)
{
  // Adding or removing a row means changing this number too, so a row lost in an edit stops the
  // build.
  static_assert(std::size(kTable) == 233);
  // The threadsafe style runs the test binary anew for the child instead of only forking, so the
  // child does not inherit a registry filled by an earlier test. It must be set before
  // EXPECT_EXIT.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child must both exit with 0 and print the matching text. On a mismatch it prints the
  // differences instead, and gtest shows them in the failure message. _Exit ends the child at
  // once, without running static destructors or atexit handlers that could change the result.
  EXPECT_EXIT(
      {
        RegisterEngineTypes();
        const std::string differences = TableDifferences();
        std::fprintf(stderr, "%s", differences.empty() ? "table holds\n" : differences.c_str());
        std::_Exit(differences.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "table holds");
}

} // namespace
} // namespace ke::studio
