/*
 * Fills the built-in material table and the metal palette, and codes 32-bit material words.
 * TablesInit runs during static initialisation: it fills gBaseMatTable first, then appends 16
 * shades per metal to gMetalPalette, in an order that has to agree with the metal slots in the
 * material table. DecodeMaterialWord looks up the palette for words with bit 31 set and unpacks a
 * 15-bit colour from the others; PackColor555 builds the second kind. Neither table takes a lock,
 * so both must stay unchanged while other threads read them.
 */
#include "VoxelMaterials.h"

#include "Core/Log/Log.h"
#include "LayerManager.h"
#include "km_t/tSampleAttr.h"

#include <algorithm>
#include <cmath>
#include <cstring>

uint32_t PackColorToRGBA8(float r, float g, float b, float a)
{
  // Rounds to the nearest step and clamps: 0.5 gives 128, and 1.2 gives 255.
  auto channel = [](float v) { return uint32_t(std::clamp(int32_t(v * 255.0f + 0.5f), 0, 255)); };
  const uint32_t packed = channel(r) | channel(g) << 8 | channel(b) << 16 | channel(a) << 24;
  // Alpha counts as well as colour here. With 0.001 in one channel and 0 in the rest, each rounds
  // to 0, and the result becomes 1, the faintest red.
  if (packed == 0 && std::max({r, g, b, a}) > 0.0f) return 1;
  return packed;
}

namespace KE_VOLUME_MAT {

namespace {

// Quantises to the nearest of steps + 1 levels: 0.8 gives 12 with 15 steps and 6 with 7 steps.
int32_t Level(float v, float steps, int32_t max) { return std::clamp(int32_t(v * steps + 0.5f), 0, max); }

void CopyName(char* dst, size_t size, const char* src)
{
  // Names longer than the slot are cut; every built-in name is far shorter.
  const size_t n = std::min(std::strlen(src), size - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

} // namespace

void _BaseMatTable::MatLayerReplacementTable::Add(const char* from, const char* to)
{
  KE_LOG_INFO("_BaseMatTable::MatLayerReplacementTable::Add: Adding layer name replacemenet entry: '{}' -> '{}'",
              from, to);
  // Duplicates are not rejected; Find returns the first match, so an earlier entry wins over a
  // later one with the same name.
  mPairs.emplace_back(from, to);
}

// The pointer returned belongs to the table's own string, so a later Add or Clear can invalidate
// it. Null means that no replacement is registered.
const char* _BaseMatTable::MatLayerReplacementTable::Find(const char* name) const
{
  if (!name) return nullptr;
  for (const auto& [from, to] : mPairs)
    if (from == name) return to.c_str();
  return nullptr;
}

int32_t _BaseMatTable::AddMaterial(const char* name, const float* colour, const float* reflectance,
                                   float surfaceValue, int32_t metalSlot)
{
  MaterialRecord r{};
  CopyName(r.name, sizeof(r.name), name);
  // Measured on the stored copy, after any cut, so that it matches the bytes FindMaterial
  // compares.
  r.nameLength = int32_t(std::strlen(r.name));
  std::memcpy(r.colour, colour, sizeof(r.colour));
  std::memcpy(r.reflectance, reflectance, sizeof(r.reflectance));
  r.reflectanceLevel = Level(reflectance[3], 15.0f, 15);
  r.surfaceValue = surfaceValue;
  r.surfaceLevel4 = Level(surfaceValue, 15.0f, 15);
  // Both surface fields are already shifted to where DecodeMaterialWord reads them: bits 13-15 of
  // a plain word, bits 14-17 of a palette word. A surface value of 0.8 gives 6 << 13 and 12 << 14.
  r.surfaceBitsPlain = Level(surfaceValue, 7.0f, 7) << 13;
  r.surfaceBitsPalette = r.surfaceLevel4 << 14;
  r.metalSlot = metalSlot;
  mRecords.push_back(r);
  return int32_t(mRecords.size() - 1);
}

// Searches only the first GetMaterialCount() records, so the default record is not found by its
// name once it is marked; use GetDefaultIndex for it. The match is exact and case-sensitive, and
// comparing lengths first rules out prefixes.
int32_t _BaseMatTable::FindMaterial(const char* name) const
{
  if (!name) return -1;
  const int32_t n = int32_t(std::strlen(name));
  for (int32_t i = 0; i < GetMaterialCount(); ++i)
    if (mRecords[size_t(i)].nameLength == n && std::memcmp(mRecords[size_t(i)].name, name, size_t(n)) == 0) return i;
  return -1;
}

const MaterialRecord* _BaseMatTable::GetMaterial(int32_t index) const
{
  // The unsigned cast turns a negative index, such as FindMaterial's -1, into a huge one, so a
  // single comparison rejects both ends. The default record's index gives null too.
  return uint32_t(index) < uint32_t(GetMaterialCount()) ? &mRecords[size_t(index)] : nullptr;
}

// Returns the position in the precedence list, not the material index that is stored there. An
// unknown or repeated name is logged and leaves the list unchanged.
int32_t _BaseMatTable::AddRendPrecedenceMat(const char* name)
{
  const int32_t index = FindMaterial(name);
  if (index == -1) {
    KE_LOG_ERROR("_BaseMatTable::AddRendPrecedenceMat: material '{}' not found in base mat table", name);
    return -1;
  }
  if (std::find(mRenderPrecedence.begin(), mRenderPrecedence.end(), index) != mRenderPrecedence.end()) {
    KE_LOG_ERROR("_BaseMatTable::AddRendPrecedenceMat: material '{}' already found in base mat table (first reset "
                 "precedence array, then add all materials)",
                 name);
    return -1;
  }
  mRenderPrecedence.push_back(index);
  return int32_t(mRenderPrecedence.size() - 1);
}

// Entry i of out belongs to material i: a material without a layer still gets an entry, with null
// layer and lod, so the indices stay aligned. The layers are looked up by the material's name.
void _BaseMatTable::GetMaterialLayers(ke::database::ILayerManager* manager, uint32_t lod,
                                      std::vector<MaterialLayer>& out) const
{
  out.clear();
  for (int32_t i = 0; i < GetMaterialCount(); ++i) {
    const int32_t id = manager->FindLayerId(mRecords[size_t(i)].name, ke::database::kMatchWord);
    ke::database::ILayer* layer = manager->GetLayerSafe(id);
    out.push_back({id, layer, layer ? layer->GetLod(lod) : nullptr});
  }
}

void _BaseMatTable::InitBuiltIn()
{
  struct BuiltIn
  {
    const char* name;
    float colour[4];
    float reflectance[4];
    float surface;
    // First palette entry of the metal's 16 shades, or -1 for a non-metal. Copper's 16 follows
    // gold's entries 0-15, so this column depends on the order of the metals in TablesInit.
    int32_t metalSlot;
  };
  float bedrock[4];
  // Given as float bit patterns, so the colour is exact to the bit and does not depend on decimal
  // conversion.
  const uint32_t bedrockBits[4] = {0x3F3C01A3, 0x3F19652C, 0x3F096BBA, 0x3F800000};
  std::memcpy(bedrock, bedrockBits, sizeof(bedrock));
  const BuiltIn builtIn[] = {
    {"bedrock mask", {bedrock[0], bedrock[1], bedrock[2], bedrock[3]}, {1, 1, 1, 0}, 0.8f, -1},
    {"sand mask", {0.999f, 0.83f, 0.69f, 1}, {1, 1, 1, 0}, 0.8f, -1},
    {"stone mask", {0.4f, 0.3f, 0.2f, 1}, {1, 1, 1, 0}, 0.8f, -1},
    {"concrete mask", {0.7f, 0.7f, 0.7f, 1}, {1, 1, 1, 0}, 0.7f, -1},
    {"brick mask", {0.7f, 0.5f, 0.3f, 1}, {1, 1, 1, 0}, 0.9f, -1},
    {"mortar mask", {0.6f, 0.6f, 0.6f, 1}, {1, 1, 1, 0}, 0.8f, -1},
    {"paint mask", {0.7f, 0.7f, 0.8f, 1}, {1, 1, 1, 0}, 0.6f, -1},
    {"flesh mask", {0.65f, 0.15f, 0.1f, 1}, {1, 1, 1, 0}, 0.1f, -1},
    {"bone mask", {0.85f, 0.85f, 0.85f, 1}, {1, 1, 1, 0}, 0.4f, -1},
    {"soil mask", {0.55f, 0.55f, 0.3f, 1}, {1, 1, 1, 0}, 0.9f, -1},
    {"vegetation mask", {0.25f, 0.75f, 0.2f, 1}, {1, 1, 1, 0}, 0.3f, -1},
    {"fruit mask", {0.75f, 0.55f, 0.1f, 1}, {1, 1, 1, 0}, 0.15f, -1},
    {"food mask", {0.7f, 0.45f, 0.2f, 1}, {1, 1, 1, 0}, 0.4f, -1},
    {"poop mask", {0.55f, 0.35f, 0.1f, 1}, {1, 1, 1, 0}, 0.3f, -1},
    {"plastic mask", {0.65f, 0.75f, 0.65f, 1}, {1, 1, 1, 0}, 0.1f, -1},
    {"ceramic mask", {0.75f, 0.75f, 0.85f, 1}, {1, 1, 1, 0}, 0.1f, -1},
    {"fabric mask", {0.75f, 0.55f, 0.65f, 1}, {1, 1, 1, 0}, 0.1f, -1},
    {"leather mask", {0.65f, 0.55f, 0.45f, 1}, {1, 1, 1, 0}, 0.1f, -1},
    {"rubber mask", {0.15f, 0.15f, 0.15f, 1}, {1, 1, 1, 0}, 0.1f, -1},
    {"wood mask", {0.75f, 0.65f, 0.45f, 1}, {1, 1, 1, 0}, 0.7f, -1},
    {"snow mask", {1, 1, 1, 1}, {1, 1, 1, 0}, 0.9f, -1},
    {"ice mask", {0.9f, 0.9f, 1, 1}, {1, 1, 1, 0}, 0.4f, -1},
    {"gold mask", {0, 0, 0, 1}, {1.0f, 0.766f, 0.336f, 1}, 0.1f, 0},
    {"copper mask", {0, 0, 0, 1}, {0.955f, 0.637f, 0.538f, 1}, 0.15f, 16},
    {"bronze mask", {0, 0, 0, 1}, {0.35f, 0.35f, 0.35f, 1}, 0.25f, 32},
    {"steel mask", {0, 0, 0, 1}, {0.955f, 0.637f, 0.538f, 1}, 0.15f, 48},
    {"nickel mask", {0, 0, 0, 1}, {1.0f, 0.766f, 0.336f, 1}, 0.1f, 64},
    {"aluminium mask", {0, 0, 0, 1}, {0.72f, 0.72f, 0.76f, 1}, 0.1f, 80},
    {"chromium mask", {0, 0, 0, 1}, {0.35f, 0.35f, 0.35f, 1}, 0.25f, 96},
    {"default", {0, 0, 0.5f, 1}, {1, 1, 1, 0}, 0.6f, -1},
  };
  mRecords.clear();
  mHasDefault = 0;
  mDefaultIndex = -1;
  for (const BuiltIn& b : builtIn) AddMaterial(b.name, b.colour, b.reflectance, b.surface, b.metalSlot);
  // The default has to stay the last record: GetMaterialCount leaves it out by subtracting one,
  // giving 29 of the 30 records here.
  mRecords.back().isDefault = 1;
  mHasDefault = 1;
  mDefaultIndex = int32_t(mRecords.size() - 1);
  mRenderPrecedence.clear();
  // Runs after the records are in, because the names are resolved to indices at once.
  for (const char* n : {"sand mask", "concrete mask", "gold mask", "copper mask", "bronze mask", "steel mask",
                        "nickel mask", "aluminium mask", "chromium mask"})
    AddRendPrecedenceMat(n);
  mReplacements.Clear();
  mReplacements.Add("rock mask", "bedrock mask");
  mReplacements.Add("wall_paint mask", "flesh mask");
  mReplacements.Add("plaster mask", "bone mask");
  mReplacements.Add("silver mask", "steel mask");
}

// Adds 16 consecutive entries that differ only in alpha, from 0 to 1 in steps of 1/15; entry 5
// stores alpha 85. The low four bits of a palette index therefore select the shade, as long as the
// palette's size was a multiple of 16 before the call.
void MetalPalette::AddMetal(const char* name, const float* rgb, const float* second)
{
  for (int i = 0; i < 16; ++i) AddEntry(name, float(i) / 15.0f, rgb, second);
}

// Appending may move the entries, so pointers obtained earlier from GetEntry do not survive this
// call.
uint32_t MetalPalette::AddEntry(const char* name, float alpha, const float* rgb, const float* second)
{
  Entry e{};
  e.words[0] = PackColorToRGBA8(rgb[0], rgb[1], rgb[2], alpha);
  e.words[1] = PackColorToRGBA8(second[0], second[1], second[2], second[3]);
  CopyName(e.name, sizeof(e.name), name);
  mEntries.push_back(e);
  return uint32_t(mEntries.size() - 1);
}

namespace {

// The material table first, then the palette: both before main, in this order.
struct TablesInit
{
  TablesInit()
  {
    gBaseMatTable.InitBuiltIn();
    const float zero[4] = {0, 0, 0, 0};
    struct Metal
    {
      const char* name;
      float rgb[3];
    };
    const Metal metals[] = {{"gold", {1.0f, 0.766f, 0.336f}},     {"copper", {0.955f, 0.637f, 0.538f}},
                            {"bronze", {0.554f, 0.554f, 0.554f}}, {"steel", {0.56f, 0.57f, 0.58f}},
                            {"nickel", {0.913f, 0.921f, 0.925f}}, {"aluminuim", {0.913f, 0.921f, 0.925f}},
                            {"chromium", {0.55f, 0.556f, 0.554f}}};
    for (const Metal& m : metals) gMetalPalette.AddMetal(m.name, m.rgb, zero);
    const float magenta[3] = {1, 0, 1};
    // Seven metals fill entries 0-111; the magenta fillers dummy_mat0 to dummy_mat15 bring the
    // palette to 128.
    for (int i = 0; gMetalPalette.GetEntryCount() < 128; ++i)
      gMetalPalette.AddEntry(("dummy_mat" + std::to_string(i)).c_str(), 1.0f, magenta, zero);
  }
};

} // namespace

_BaseMatTable gBaseMatTable;
MetalPalette gMetalPalette;
// Must stay below the two tables: objects in one source file are initialised in order of
// definition, so here their vectors are constructed before they are filled.
static TablesInit sTablesInit;

void DecodeMaterialWord(DecodedMaterial& out, uint32_t word)
{
  out = {};
  uint32_t sample = 0;
  // Palette word: bits 18-30 hold the entry, 14-17 the surface level, 0-13 the direction. Entry 17
  // with surface level 12 decodes to copper with alpha 17/255 and surface value 0.8.
  if (word & 0x80000000u) {
    out.paletteIndex = int32_t((word >> 18) & 0x1FFF);
    const MetalPalette::Entry* e = gMetalPalette.GetEntry(uint32_t(out.paletteIndex));
    // An index past the end of the palette decodes as zero colours and zero weight instead of
    // failing.
    const uint32_t w1 = e ? e->words[0] : 0, w2 = e ? e->words[1] : 0;
    out.firstAlpha = float(w1 >> 24) / 255.0f;
    for (int c = 0; c < 3; ++c) {
      out.firstColour[c] = float((w1 >> (8 * c)) & 0xFF) / 255.0f;
      out.secondColour[c] = float((w2 >> (8 * c)) & 0xFF) / 255.0f;
    }
    out.surfaceLevel = (word >> 14) & 15;
    out.surfaceValue = float(out.surfaceLevel) / 15.0f;
    out.weight = out.firstAlpha + float(w2 >> 24) / 255.0f;
    out.directionIndex = word & 0x3FFF;
  } else {
    out.paletteIndex = -1;
    out.surfaceLevel = (word >> 13) & 7;
    out.surfaceValue = float(out.surfaceLevel) / 7.0f;
    // Plain word: red in bits 16-20, green in 21-25, blue in 26-30. firstColour and firstAlpha
    // keep the zeros set at the top.
    for (int c = 0; c < 3; ++c) out.secondColour[c] = float((word >> (16 + 5 * c)) & 31) / 31.0f;
    out.weight = word ? 1.0f : 0.0f;
    out.directionIndex = word & 0x1FFF;
  }
  sample = KE_SAMPLE_ATTR::_HUSet::sSamples[out.directionIndex];
  const float x = (float(sample & 0xFFFF) - 32767.0f) / 32767.0f;
  const float y = (float(sample >> 16) - 32767.0f) / 32767.0f;
  // The sample stores only x and y, 16 bits each and centred on 32767; z follows from unit length.
  // The max keeps rounding from putting a negative number under the root, and the index's lowest
  // bit picks the sign of z.
  float z = std::sqrt(std::max(0.0f, 1.0f - x * x - y * y));
  if (out.directionIndex & 1) z = -z;
  out.direction[0] = x;
  out.direction[1] = y;
  out.direction[2] = z;
}

// Keeps the top five bits of each channel and leaves bit 31 clear, which marks a plain word. The
// fields are added without masking, so surfaceLevel must be within 0-7 and directionIndex within
// 0-0x1FFF, or they spill into their neighbours. Opaque red 0xFF0000FF with level 6 and direction
// 5 gives 0x001FC005.
uint32_t PackColor555(uint32_t c, uint32_t surfaceLevel, uint32_t directionIndex)
{
  // Zero alpha gives the empty word, which DecodeMaterialWord reads back with weight 0.
  if ((c >> 24) == 0) return 0;
  return ((c & 0xF8) << 13) + ((c & 0xF800) << 10) + ((c & 0xF80000) << 7) + (surfaceLevel << 13) + directionIndex;
}

} // namespace KE_VOLUME_MAT
