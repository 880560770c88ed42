// The tsegm manager: bookkeeping of the cells ("tsegms") of the framework
// textures that hold the surface samples of loaded R-atoms. The world driver
// registers each texture ("material") with AddMat; the load phase takes,
// stamps and releases cells; the draw code asks which texture to bind. No
// texel data passes through here. The manager's operations take no lock; the
// two mutexes are for callers that share it between threads.
#pragma once

#include "km_t/KmSlotTable.h"

#include <cstdint>
#include <mutex>

namespace KERendVolume {

struct _KmRendVPostrenderRec;

enum FrameworkTextureFormat : int32_t {
  TEXTURE_NOT_SET = -1,
  TEXTURE_RGBA8888 = 0,
  TEXTURE_DXT1_with_ALPHA = 1,
  TEXTURE_PBR_FMT0 = 2,
  TEXTURE_ETC2_PTALPHA = 3,
};

constexpr uint32_t kTSegmNone = 0xFFFFFFFFu;
constexpr int32_t kTSegmTexels = 64; // texel pitch of a cell's column and row

struct TSegmInt3
{
  int32_t x, y, z;
};
struct TSegmFloat3
{
  float x, y, z;
};

// One texture cell.
struct _RAtomTSegm
{
  static constexpr uint32_t FLAG_IN_USE = 1u << 2;

  uint32_t flags;
  uint16_t material;
  uint16_t column;  // bits 0-8 x
  uint32_t rowLayer; // bits 0-8 y, 9-22 z
  int32_t prevOfOwner;
  int32_t owner;
  int32_t stamp;
  uint32_t lruPrev, lruNext;

  int32_t X() const { return column & 0x1FF; }
  int32_t Y() const { return int32_t(rowLayer & 0x1FF); }
  int32_t Z() const { return int32_t((rowLayer >> 9) & 0x3FFF); }
  bool InUse() const { return (flags & FLAG_IN_USE) != 0; }
  // Texel origin of the cell in its texture.
  int32_t TexelX() const { return X() * kTSegmTexels; }
  int32_t TexelY() const { return Y() * kTSegmTexels; }
};

class _RAtomTSegmMan
{
public:
  struct _Mat
  {
    static constexpr uint32_t kChains = 16;
    struct Chain
    {
      uint32_t head, tail, count;
    };
    void* poolLink;
    _RAtomTSegmMan* manager;
    int32_t texture;
    int32_t format;
    int32_t reserved[3];
    int32_t width, height, depth;
    int32_t cellWidth, cellHeight, cellDepth;
    Chain chains[kChains]; // chain 0: LRU of all cells, head = next to reuse
    uint32_t total;
    uint32_t used;
    int32_t lastLoadedLevelDelta;
    uint32_t lastQuadBufferIdx;
    // Per active quad buffer, two chains of queued draws (the render phase
    // pushes on the first).
    struct PostRender
    {
      struct _KmRendVPostrenderRec* chains[2];
    } postRender[32];

    uint32_t FreeCount() const { return total - used; }
  };

  _RAtomTSegmMan() { Init(); }
  ~_RAtomTSegmMan();
  _RAtomTSegmMan(const _RAtomTSegmMan&) = delete;
  _RAtomTSegmMan& operator=(const _RAtomTSegmMan&) = delete;

  // Empties both tables (a fresh manager).
  void Init();
  // Frees all materials with their cells, then the remaining cell slots.
  void Clear();

  int32_t AddMat(int32_t texture, int32_t format, TSegmFloat3 textureSize, TSegmInt3 cellSize);
  // The cells-first form of the world driver's VRAM loader.
  int32_t AddTextureMaterial(TSegmInt3 cellSize, int32_t texture, int32_t format, TSegmFloat3 textureSize)
  {
    return AddMat(texture, format, textureSize, cellSize);
  }
  int32_t BuildTSegmGrid(int32_t material, TSegmInt3 textureSize, TSegmInt3 cellSize);
  void FreeMatSlot(int32_t material);

  int32_t FindFirstUsableMat() const;
  int32_t FindFirstValidTSegmMaterial() const { return FindFirstUsableMat(); }
  int32_t FindMatWithFreeTSegms(uint32_t n) const;
  int32_t FindMatWithMostFreeTSegms() const;
  bool MatHasFreeTSegms(int32_t material, uint32_t n) const;

  int32_t TakeTSegm(int32_t material, int32_t stampLimit, bool force);
  void TouchTSegm(uint32_t cell, int32_t stamp);
  void ReleaseTSegm(uint32_t cell);

  // Checked lookups: null for an index outside the tables or a free slot.
  _Mat* Mat(int32_t material) const
  {
    return mats.IsValid(material) ? static_cast<_Mat*>(mats.At(material)) : nullptr;
  }
  _RAtomTSegm* TSegm(int64_t cell) const
  {
    return cell >= 0 && cell <= INT32_MAX && tsegms.IsValid(int32_t(cell))
               ? static_cast<_RAtomTSegm*>(tsegms.At(int32_t(cell)))
               : nullptr;
  }

  static const char* FormatName(int32_t format, bool shortName);
  static int32_t FormatBitsPerTexel(int32_t format);

  KmSlotTable tsegms;
  std::mutex tsegmMutex;
  KmSlotTable mats;
  std::mutex matMutex;
  int32_t currentMat = 0;

private:
  void ClearMatTSegms(int32_t material, bool freeRecord);
  void Unlink(_Mat& m, uint32_t cell);
  void AppendTail(_Mat& m, uint32_t cell);
  void InsertHead(_Mat& m, uint32_t cell);
};

} // namespace KERendVolume
