// The ".km" scene file reader: the record parser (KmEncVSceneImporter) over
// the block reader, and the entry point ImportSceneFile, which loads a file
// into an existing layer manager. Files travel with plexas: every count,
// index, length and level is checked against its cap and the bytes left
// before it sizes or indexes anything, and a hostile file ends the import
// with -1 and its message, never a crash. A failed import leaves what it had
// already written in the manager.
#pragma once

#include "Database/Private/BtStorage/BtStorage.h"
#include "KmEncImporter.h"
#include "km_t/KmBase.h"

#include <array>
#include <cstdint>
#include <vector>

namespace ke {
class ThreadPool;
}

namespace ke::database {

class ILayerManager;
class ILayer;
class LayerLod;
class BtHandle;
class MemoryBtStorage;

struct KmImportOptions
{
  const char* openMode = "rbS";
  Box3<int> constraintBox{true}; // level-0 voxels; off when max.x < min.x
  uint8_t skipInside = 0;        // 0: BTs outside the box are skipped; 1: those inside
  int32_t targetLayer = -1;      // Layer ID whose loaded BTs grow the content box
};

struct KmImportResult
{
  Box3<int> contentBox{true}; // only grown
  float loadSeconds = 0;
};

class KmEncVSceneImporter : public KmEncImporter
{
public:
  // Template masks and indices stay below the dictionary's cap.
  static constexpr uint32_t kMaxTemplates = 16777216;

  KmEncVSceneImporter(ILayerManager& manager, const KmImportOptions& options, ke::ThreadPool* pool = nullptr);

  int32_t ImportFile(const char* path, const char* openMode, Box3<int>* contentBox);
  int32_t ImportScene(FILE* file, Box3<int>* contentBox);
  int32_t ImportVMan(ILayerManager& manager);
  int32_t ImportVLayMan(ILayerManager& manager, Box3<int>* contentBox);
  int32_t ImportVLayManLayerName(ILayerManager& manager, int32_t& layerId, ILayer*& layer);
  int32_t ImportVLod(ILayer* layer, Box3<int>* contentBox);
  int32_t SetBTRef(ILayer& layer, LayerLod& lod, BtHandle& cursor, uint32_t tag, int32_t btAction,
                   Box3<int>* contentBox);

  uint64_t GetConstraintSkips() const { return mConstraintSkips; }
  uint32_t GetSceneCount() const { return mScenes; }

  // Option bits: 0 version rule for LOD actions, 1 for BT actions, 3 quiet template note.
  uint32_t mOptionFlags = 3;

private:
  struct Keys
  {
    bool on = false;
    int32_t min[3] = {}, max[3] = {};
  };
  bool ReadU32(uint32_t& v) { return Read(&v, 4) == 0; }
  bool ReadI32(int32_t& v) { return Read(&v, 4) == 0; }
  bool CheckSectionSecond(uint32_t expected);
  Keys ConstraintKeys(const LayerLod& lod) const;
  int32_t ReadElement(bool withFlags, KmPackedElement& copy, KmPackedElementView& element);
  bool Skipped(const Keys& keys, const BtKey& key);
  int32_t ApplyBtAction(ILayer& layer, IWriteBt& bt, int32_t action, const uint8_t* incoming);
  // The once-per-process note that every BT action prints first.
  void NoteImportedBts();
  void GrowContent(Box3<int>* box, const LayerLod& lod, const BtKey& key, const IReadBt& bt);
  void SeedFixedTemplates();
  int32_t AddTemplate(uint32_t index, const uint8_t* mask);
  int32_t MapTemplate(uint32_t index, const char* what) const;

  ILayerManager* mManager;
  float mFileVersion = 0;
  Box3<int> mConstraint;
  uint8_t mSkipInside;
  int32_t mTargetLayer;
  // The dictionary being built: empty, full, then the file's other masks.
  std::vector<std::array<uint8_t, 64>> mTemplates;
  std::vector<int32_t> mTemplateMap; // file template index -> entry in mTemplates, -1 unmapped
  Keys mLodKeys; // the current LOD's constraint keys
  KmPackedElement mElementCopy; // an element that spans two blocks, read piecewise
  KmPackedElementView mElement;  // the element in hand, reused: clearing one per element shows in the import
  MemoryBtStorage* mFastStorage = nullptr; // the current LOD's storage when it takes bulk writes
  size_t mDictionarySize = 0;              // entries of the dictionary this import handed over
  uint64_t mConstraintSkips = 0;
  uint32_t mScenes = 0;
};

// Imports the file at path into the manager; true on success. options and
// result may be null.
bool ImportSceneFile(ILayerManager& manager, const char* path, const KmImportOptions* options,
                     KmImportResult* result, ke::ThreadPool* pool = nullptr);
// The two-box form: each given box receives the result's content box.
bool ImportSceneFile(ILayerManager& manager, const char* path, Box3<int>* contentBox, Box3<int>* secondBox);

} // namespace ke::database
