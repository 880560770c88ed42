// The ".km" scene file writer: the block encoder (KmEncExporter) that packs
// whole atomic parts (a tag with its value, or one packed element) into raw,
// LZMA or zstd blocks, the section writers (KmEncVSceneExporter) and the
// file-level driver that writes beside the target and renames over it only
// when everything reached the disk.
#pragma once

#include "km_t/KmBase.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct ZSTD_CCtx_s;

namespace ke::database {

class ILayerManager;
class ILayer;
class BtMaskStore;

// The caller's export settings. Other callers know the fields by their older
// names (encoding, enc_block_max_size, quality, one i64 over both LOD bounds,
// region); those are aliases over the same bytes.
struct KmExportSettings
{
  union {
    uint32_t format; // 0 plain, 2 LZMA, 3 zstd
    int32_t encoding;
  };
  union {
    int64_t blockSize; // stream bytes per block; 0 or less: no compression
    uint64_t enc_block_max_size;
  };
  union {
    int32_t zstdQuality; // percent; level = quality * 9 / 100
    int32_t quality;
  };
  union {
    struct
    {
      int32_t firstLod; // LODs outside first..last are written without BTs
      int32_t lastLod;
    };
    int64_t lodRange;
  };
  Box3<int> exportBox; // level-0 voxels; on when min.x <= max.x

  KmExportSettings() : format(2), blockSize(65536), zstdQuality(87), firstLod(-1), lastLod(-1), exportBox(true) {}
  Box3<int>& region() { return exportBox; }

  // What KmIEKmExportVScene uses without settings.
  static KmExportSettings ExportDefaults()
  {
    KmExportSettings s;
    s.format = 3;
    s.blockSize = 1048576;
    return s;
  }
};
static_assert(sizeof(KmExportSettings) == 56);

// Section tags with their versions, as the writers use them.
struct KmSceneHeaderRecord
{
  struct Entry
  {
    float version;
    uint8_t tag[8];
  };
  Entry scene, voxelManager, layerManager, layer, lod;
  static KmSceneHeaderRecord Default();
};

class KmEncExporter
{
public:
  explicit KmEncExporter(const KmExportSettings& settings);
  ~KmEncExporter();
  KmEncExporter(const KmEncExporter&) = delete;
  KmEncExporter& operator=(const KmEncExporter&) = delete;

  // Creates a new temporary file beside target (a random name, the user's usual
  // mode, never through a link) and opens it; -1 with errno set when it cannot.
  int32_t OpenTemporary(const std::string& target);
  const std::string& GetTemporaryPath() const { return mTemporaryPath; }
  // Once the temporary file was renamed into place, or a failed export keeps it:
  // it is no longer ours to remove.
  void ReleaseTemporary() { mOwnsTemporary = false; }
  // The error number of the first failed write, flush, sync or close; 0 when none.
  int GetWriteError() const { return mWriteError; }
  // Closes without syncing and removes the temporary file; the destructor does
  // this for a file that was not released.
  void Discard();
  bool IsOpen() const { return mFile != nullptr; }
  int32_t StartEncoding(int32_t format);
  int32_t Write(const void* data, int64_t size);
  int32_t WritePart(const void* data, uint64_t size);
  // The LZMA block when its source holds data, else the zstd one.
  int32_t FlushPendingBlock();
  // Flushes, syncs the file to disk and closes it; -1 when any of it failed.
  int32_t Close();

  // Tag records: the tag and its value as one atomic part.
  int32_t WriteTag(uint32_t tag, uint32_t value);
  int32_t WriteTagF(uint32_t tag, float value);
  int32_t WriteSectionTag(const uint8_t tag[8]);
  int32_t WriteTag4(uint32_t tag);

  struct Counters
  {
    uint64_t sourceBytes = 0, writtenBytes = 0, encodedBlocks = 0, plainWrites = 0, failedEncodes = 0,
             encodeSkipped = 0;
  };
  const Counters& GetCounters() const { return mCounters; }
  void SetRawRatio(float ratio) { mRawRatio = ratio; }
  void SetOptions(uint32_t options) { mOptions = options; }

protected:
  struct Buffer
  {
    std::vector<uint8_t> data; // size() is the capacity
    size_t used = 0;
  };

  int32_t WriteFile(const void* data, size_t size);
  int32_t WriteBlock(uint32_t tag, const Buffer& source, const uint8_t* encoded, uint64_t encodedSize);
  int32_t FlushLzmaBlock();
  int32_t FlushZstdBlock();

  FILE* mFile = nullptr;
  KmExportSettings mSettings;
  int32_t mFormat = 0;
  float mRawRatio = 0.96f;
  uint32_t mOptions = 3; // bit 0 ratio test, bit 1 oversize parts plain
  Buffer mAtom;
  Buffer mLzmaSource, mLzmaDest, mZstdSource, mZstdDest;
  ZSTD_CCtx_s* mZstd = nullptr;
  uint32_t mVerbose = 1;
  bool mWriteFailed = false;
  bool mOwnsTemporary = false;
  int mWriteError = 0;
  std::string mTemporaryPath;
  Counters mCounters;
};

class KmEncVSceneExporter : public KmEncExporter
{
public:
  using KmEncExporter::KmEncExporter;

  int32_t WriteVMan(const BtMaskStore& dictionary, const KmSceneHeaderRecord& header, bool sceneHeader,
                    bool vmanHeader, bool templateBts, bool endOfFile);
  int32_t WriteLayer(ILayerManager& manager, int32_t id);

private:
  int32_t WriteLod(ILayer& layer, uint32_t index, bool withBts);
};

// The scene file of a manager (an in-memory or paged LayerManager) at path:
// written to a new temporary file beside it, synced, then renamed over path
// (a link at path is replaced, not followed). 0 on success; -1 on any failure,
// with the previous file at path untouched and the temporary file kept as far as
// it was written.
int32_t KmIEKmExportVScene(ILayerManager& manager, const char* path, const KmSceneHeaderRecord* header,
                           const KmExportSettings* settings);

// Times KmIEKmExportVScene; true on success.
bool ExportSceneFile(ILayerManager& manager, const char* path, const KmExportSettings* settings, float* seconds);

// Scales an extent by the cell factors of n elements per BT cell count.
void ScaleExtentByCellCount(int32_t out[3], const int32_t in[3], int32_t n);

} // namespace ke::database
