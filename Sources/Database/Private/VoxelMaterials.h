// The built-in voxel material table (30 records, render precedence and the
// deprecated layer-name replacements), the metal palette that palette
// material words index, and the coding of the 32-bit material word. Both
// tables are built by static initialisers and read-only afterwards. Also the
// world driver's RGBA8 colour packing, which the tables pack their colours with.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ke::database {
class ILayer;
class ILayerManager;
class LayerLod;
} // namespace ke::database

// Red in bits 0-7, green 8-15, blue 16-23, alpha 24-31; a visible colour
// never packs to 0.
uint32_t PackColorToRGBA8(float r, float g, float b, float a);

namespace KE_VOLUME_MAT {

struct MaterialRecord
{
  char name[100];
  int32_t nameLength;
  float colour[4];
  float reflectance[4];
  int32_t reflectanceLevel;
  float surfaceValue;
  int32_t surfaceLevel4;
  int32_t surfaceBitsPlain;
  int32_t surfaceBitsPalette;
  int32_t metalSlot;
  uint8_t isDefault;
};

struct MaterialLayer
{
  int32_t id;
  ke::database::ILayer* layer;
  ke::database::LayerLod* lod;
};

class _BaseMatTable
{
public:
  class MatLayerReplacementTable
  {
  public:
    void Add(const char* from, const char* to);
    const char* Find(const char* name) const;
    void Clear() { mPairs.clear(); }

  private:
    std::vector<std::pair<std::string, std::string>> mPairs;
  };

  void InitBuiltIn();
  int32_t AddMaterial(const char* name, const float* colour, const float* reflectance, float surfaceValue,
                      int32_t metalSlot);
  int32_t FindMaterial(const char* name) const;
  const MaterialRecord* GetMaterial(int32_t index) const;
  int32_t AddRendPrecedenceMat(const char* name);
  void GetMaterialLayers(ke::database::ILayerManager* manager, uint32_t lod, std::vector<MaterialLayer>& out) const;

  // Records without the default one.
  int32_t GetMaterialCount() const { return int32_t(mRecords.size()) - (mHasDefault ? 1 : 0); }
  const std::vector<int32_t>& GetRenderPrecedence() const { return mRenderPrecedence; }
  int32_t GetDefaultIndex() const { return mDefaultIndex; }
  const MatLayerReplacementTable& GetReplacements() const { return mReplacements; }

private:
  std::vector<MaterialRecord> mRecords;
  uint8_t mHasDefault = 0;
  int32_t mDefaultIndex = -1;
  std::vector<int32_t> mRenderPrecedence;
  MatLayerReplacementTable mReplacements;
};

class MetalPalette
{
public:
  struct Entry
  {
    uint32_t words[2];
    char name[256];
  };

  void AddMetal(const char* name, const float* rgb, const float* second);
  uint32_t AddEntry(const char* name, float alpha, const float* rgb, const float* second);
  const Entry* GetEntry(uint32_t index) const { return index < mEntries.size() ? &mEntries[index] : nullptr; }
  uint32_t GetEntryCount() const { return uint32_t(mEntries.size()); }

private:
  std::vector<Entry> mEntries;
};

extern _BaseMatTable gBaseMatTable;
extern MetalPalette gMetalPalette;

struct DecodedMaterial
{
  int32_t paletteIndex;
  float firstAlpha;
  float firstColour[3];
  uint32_t surfaceLevel;
  float surfaceValue;
  float secondColour[3];
  float weight;
  uint32_t directionIndex;
  float direction[3];
};

void DecodeMaterialWord(DecodedMaterial& out, uint32_t word);
uint32_t PackColor555(uint32_t rgba8, uint32_t surfaceLevel, uint32_t directionIndex);

} // namespace KE_VOLUME_MAT
