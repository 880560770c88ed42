/*
 * Reads a ".km" scene stream into a layer manager by walking nested tagged sections: the scene,
 * its template dictionary, its layers and their LODs. ImportSceneFile runs one parser per file,
 * and each section method loops over tags until its end tag or an error. The dictionary section
 * has to come before the LOD data that refers to it, because it fills the map from file template
 * indices to dictionary entries. LOD data arrives as single BTs or as 2x2x2 groups, which go in by
 * a bulk write where possible and otherwise child by child through a handle. A negative code ends
 * the import at once, and what was stored before it stays in the manager.
 */
#include "KmSceneImport.h"

#include "Core/Log/Log.h"
#include "KmPrint.h"
#include "KmSceneExport.h"
#include "Database/Private/BtStorage/MemoryBtStorage.h"
#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelMaterials.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>

namespace ke::database {

namespace {

// Process-wide print-once flags: exchange(true) returns the old value, so only the first caller
// prints, whichever thread or import it belongs to.
std::atomic<bool> gModifyTemplateWarned{false}, gTemplateNote{false}, gHashCNote{false}, gHashGenNote{false},
  gModifyNote1{false}, gModifyNote2{false};

// The open mode without letters this platform's fopen does not know.
std::string PlatformMode(const char* mode)
{
  // Keeps only the letters r, w, a, b and +, so "rbS" becomes "rb". A null mode, or one with no
  // known letter, also ends as "rb".
  std::string m;
  for (const char* p = mode ? mode : "rb"; *p; ++p)
    if (std::strchr("rwab+", *p)) m += *p;
  return m.empty() ? "rb" : m;
}

bool IsBlockTag(uint32_t tag) { return KmBlockEncodingOf(tag) != KmBlockEncoding::None; }

// Saturates instead of wrapping, so a box edge beyond the int range stays at the proper end of it.
int32_t Clamp32(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

} // namespace

// The manager is kept by pointer and must outlive the importer.
KmEncVSceneImporter::KmEncVSceneImporter(ILayerManager& manager, const KmImportOptions& options,
                                         ke::ThreadPool* pool)
  : KmEncImporter(pool),
    mManager(&manager),
    mConstraint(options.constraintBox),
    mSkipInside(options.skipInside),
    mTargetLayer(options.targetLayer)
{
}

// Checks the second word of a section tag whose first word the caller has already consumed, as
// with "KMSC" followed by "ENE" and a zero byte. A short read counts as a mismatch.
bool KmEncVSceneImporter::CheckSectionSecond(uint32_t expected)
{
  uint32_t v = 0;
  return ReadU32(v) && v == expected;
}

// Owns the FILE for the whole parse and closes it whether the parse succeeds or not. A null path
// fails like a file that cannot be opened.
int32_t KmEncVSceneImporter::ImportFile(const char* path, const char* openMode, Box3<int>* contentBox)
{
  FILE* file = path ? std::fopen(path, PlatformMode(openMode).c_str()) : nullptr;
  if (!file) {
    KmPrint(12, "\nERR: failed opening .km file '{}'\n", path ? path : "?");
    KE_LOG_ERROR("Failed to open .km file {}", path ? path : "?");
    return -1;
  }
  const int32_t r = ImportScene(file, contentBox);
  std::fclose(file);
  return r;
}

// Accepts several scenes one after another, all imported into the same manager. The inner loop
// ends only at the scene's end tag or with an error.
int32_t KmEncVSceneImporter::ImportScene(FILE* file, Box3<int>* contentBox)
{
  SetFile(file);
  for (;;) {
    uint32_t tag = 0;
    // Running out of input is the normal end only here, between scenes and after at least one was
    // begun. Inside a scene the same failed read is an error.
    if (!ReadU32(tag)) return mScenes ? 0 : -1;
    if (tag != kKmScene.first || !CheckSectionSecond(kKmScene.second)) {
      KE_LOG_ERROR("KmEncVSceneImporter::ImportScene: not a scene file (no \"KMSCENE\" where a scene starts)");
      return -1;
    }
    ++mScenes;
    uint32_t prev = 0;
    for (bool sceneOpen = true; sceneOpen;) {
      if (!ReadU32(tag)) return -1;
      if (tag == 1) {
        // Four raw bytes of a float; ImportVLod compares it with 1.0f, so this record must precede
        // the layers to have an effect there.
        if (Read(&mFileVersion, 4) != 0) return -1;
      } else if (tag >= 2 && tag <= 6) {
        // The value is not used, but it must be consumed or the next read would take it for a tag.
        uint32_t v;
        if (!ReadU32(v)) return -1;
      } else if (IsBlockTag(tag)) {
        // A block tag may stand between records at any nesting level, so all four section loops
        // have this branch.
        if (const int32_t r = NextBlock(tag); r < 0) return r;
      } else if (tag == kKmVoxelManager.first) {
        if (!CheckSectionSecond(kKmVoxelManager.second)) return -1;
        if (const int32_t r = ImportVMan(*mManager); r < 0) return r;
      } else if (tag == kKmLayerManager.first) {
        if (!CheckSectionSecond(kKmLayerManager.second)) return -1;
        if (const int32_t r = ImportVLayMan(*mManager, contentBox); r < 0) return r;
      } else if (tag == kKmEndScene) {
        sceneOpen = false;
      } else {
        KmPrint(12, "ERROR: Invalid tag in _KmIEKmImportFile, tag={} (prev tag was {})\n", tag, prev);
        KE_LOG_ERROR("ERROR: Invalid tag in _KmIEKmImportFile, tag={} (prev tag was {}", tag, prev);
        return -1;
      }
      prev = tag;
    }
  }
}

// Does nothing once the list has entries. It runs before the first template and again at the
// section's end, so even a section without templates yields a dictionary with both fixed entries.
void KmEncVSceneImporter::SeedFixedTemplates()
{
  // Entries 0 and 1 of a dictionary are the empty and full masks whatever the
  // file's order: BT state words 0 and 1 mean exactly that.
  if (!mTemplates.empty()) return;
  mTemplates.emplace_back().fill(0);
  mTemplates.emplace_back().fill(0xFF);
}

// Stores one mask and records which dictionary entry the file's index stands for. If file index 5
// comes first with a mask neither empty nor full, it becomes entry 2, and the map grows to 6 slots
// with -1 in slots 0 to 4. An index given twice maps to its latest mask.
int32_t KmEncVSceneImporter::AddTemplate(uint32_t index, const uint8_t* mask)
{
  // The index comes from the file and sizes mTemplateMap below, so the cap has to be tested before
  // the resize.
  if (index >= kMaxTemplates) {
    KE_LOG_ERROR("KmEncVSceneImporter::ImportVMan: template #{} beyond the cap of {} templates", index, kMaxTemplates);
    return -1;
  }
  SeedFixedTemplates();
  int32_t entry = -1;
  // Only the two fixed masks are matched; other equal masks each get an entry of their own.
  for (int32_t fixed = 0; fixed < 2 && entry < 0; ++fixed)
    if (std::memcmp(mTemplates[size_t(fixed)].data(), mask, 64) == 0) entry = fixed;
  if (entry < 0) {
    // The index cap alone does not bound this list, because a repeated index adds a mask each time
    // without growing the map.
    if (mTemplates.size() >= kMaxTemplates) {
      KE_LOG_ERROR("KmEncVSceneImporter::ImportVMan: template #{} beyond the cap of {} templates", index,
                   kMaxTemplates);
      return -1;
    }
    entry = int32_t(mTemplates.size());
    std::array<uint8_t, 64> m;
    std::memcpy(m.data(), mask, 64);
    mTemplates.push_back(m);
  }
  if (mTemplateMap.size() <= index) mTemplateMap.resize(size_t(index) + 1, -1);
  mTemplateMap[index] = entry;
  return 0;
}

// Collects templates until the end tag, then hands the whole list to the manager in one call.
// Nothing reaches the manager's dictionary if the section fails earlier.
int32_t KmEncVSceneImporter::ImportVMan(ILayerManager& manager)
{
  uint32_t action = 1;
  // 64 bits wide so that -1, meaning no index record is waiting, differs from every 32-bit index
  // in the file.
  int64_t index = -1;
  uint32_t prev = ~0u;
  int32_t status = 0;
  for (;;) {
    uint32_t tag = 0, v = 0;
    if (!ReadU32(tag)) return -1;
    switch (tag) {
    case 1:
    case 3:
      if (!ReadU32(v)) return -1;
      break;
    case 2:
      // Exponent 3 means an edge of 8 voxels, so 8 * 8 * 8 = 512 bits, which is the 64-byte mask
      // read everywhere in this importer.
      if (!ReadU32(v)) return -1;
      if (v != 3) {
        KmPrint(12, "ERROR: BTs of invalid type (pow) being imported, valid type is {}; the imported type is {}!\n",
                3, v);
        KE_LOG_ERROR("KmEncVSceneImporter::ImportVMan: BT edge exponent {} (only 3)", v);
        return -1;
      }
      break;
    case 4:
      // The value is judged only when a single mask (record 6) arrives; the run of masks in record
      // 7 does not consult it. ADD and SET have the same effect on templates.
      if (!ReadU32(action)) return -1;
      break;
    case 5:
      if (!ReadU32(v)) return -1;
      index = v;
      break;
    case 6: {
      if (action == 3) {
        if (!gModifyTemplateWarned.exchange(true))
          KmPrint(12, "WARN: Untested code in tBT ACTION_MODIFY branch! Does this even have any sense?\n");
        KE_LOG_ERROR("KmEncVSceneImporter::ImportVMan: template masks with ACTION_MODIFY are not supported");
        return -1;
      }
      if (action != 1 && action != 2) {
        KmPrint(12, "ERROR: Invalid BT action ({}) specified when loading a BT.!\n", action);
        KE_LOG_ERROR("KmEncVSceneImporter::ImportVMan: template action {} is not ADD or SET", action);
        return -1;
      }
      // A mask without its index record would land at index -1.
      if (index < 0) {
        KE_LOG_ERROR("KmEncVSceneImporter::ImportVMan: template mask without a preceding index record");
        return -1;
      }
      uint8_t mask[64];
      if (Read(mask, 64) != 0) return -1;
      if (AddTemplate(uint32_t(index), mask) != 0) return -1;
      // The index is used up, so each single mask needs its own index record.
      index = -1;
      break;
    }
    case 7: {
      uint32_t first = 0, count = 0;
      if (!ReadU32(first) || !ReadU32(count)) return -1;
      // The sum is formed in 64 bits: first 0xFFFFFFFF with count 2 would wrap to 1 in 32 bits and
      // pass. Testing the whole run here refuses it before any of its masks is read.
      if (uint64_t(first) + count > kMaxTemplates || mTemplates.size() + count > kMaxTemplates) {
        KE_LOG_ERROR("KmEncVSceneImporter::ImportVMan: {} templates from #{} beyond the cap of {}", count, first,
                     kMaxTemplates);
        return -1;
      }
      for (uint32_t i = 0; i < count; ++i) {
        uint8_t mask[64];
        if (Read(mask, 64) != 0) return -1;
        if (AddTemplate(first + i, mask) != 0) return -1;
      }
      break;
    }
    case kKmEndVoxelManager: {
      auto* lm = dynamic_cast<LayerManager*>(&manager);
      if (!lm) {
        KE_LOG_ERROR("KmEncVSceneImporter::ImportVMan: the manager takes no BT dictionary");
        return -1;
      }
      SeedFixedTemplates();
      // mTemplates keeps its contents after this call, since SetBTRef later merges masks from it
      // into existing BTs.
      lm->ReplaceBtDictionary(mTemplates);
      // The number of entries the manager has been given. SetBTRef sends no entry at or above it
      // to the bulk write.
      mDictionarySize = mTemplates.size();
      return status;
    }
    default:
      if (IsBlockTag(tag)) {
        status = NextBlock(tag);
        if (status < 0) return status;
        break;
      }
      KmPrint(12, "ERROR: Invalid tag in _KmIEKmImportVMan, tag={} (prev tag was {})\n", tag, prev);
      KE_LOG_ERROR("KmEncVSceneImporter::ImportVMan: invalid tag {} (prev tag was {})", tag, prev);
      return -1;
    }
    prev = tag;
  }
}

// Keeps a current layer, chosen by an id record, a name record or both, and applies the records
// that follow to it. The layer's end tag or a new layer section clears the choice.
int32_t KmEncVSceneImporter::ImportVLayMan(ILayerManager& manager, Box3<int>* contentBox)
{
  int32_t layerId = -1;
  ILayer* layer = nullptr;
  int32_t status = 0;
  uint32_t prev = ~0u;
  for (;;) {
    uint32_t tag = 0, v = 0;
    if (!ReadU32(tag)) return -1;
    // One guard for the four records that dereference the layer below; a new record that uses the
    // layer needs to be covered here too.
    if (tag >= 6 && tag <= 9 && !layer) {
      if (tag == 9) KmPrint(12, "ERROR: no volume layer to set voxel attrib bit count!\n");
      else KmPrint(12, "ERROR: no volume layer to set LOD gen method!\n");
      KE_LOG_ERROR("KmEncVSceneImporter::ImportVLayMan: layer record {} without a current layer", tag);
      return -1;
    }
    switch (tag) {
    case 1:
    case 2:
    case 3:
      if (!ReadU32(v)) return -1;
      break;
    case 4: {
      int32_t id;
      if (!ReadI32(id)) return -1;
      layerId = id;
      // May give null for an id the manager does not have. That is no error yet, as a following
      // name record can still find or add the layer.
      layer = manager.GetLayerSafe(id);
      break;
    }
    case 5:
      if (const int32_t r = ImportVLayManLayerName(manager, layerId, layer); r != 0) return r;
      status = 0;
      break;
    case 6:
      if (!ReadU32(v)) return -1;
      // The two methods are set together but stored in separate records, so the other one is read
      // back and passed unchanged.
      layer->SetLodMethods(v, layer->GetLodMethodB());
      break;
    case 7:
      if (!ReadU32(v)) return -1;
      layer->SetLodMethods(layer->GetLodMethodA(), v);
      break;
    case 8:
      if (!ReadU32(v)) return -1;
      layer->SetDataType(v, false);
      break;
    case 9:
      if (!ReadU32(v)) return -1;
      if (!layer->SetAttribBitExponent(v)) return -1;
      break;
    case 10:
      if (!ReadU32(v)) return -1;
      if (v != 3) {
        KmPrint(12, "ERROR: BTs of invalid type (pow) to be imported, valid type is {}; the imported type is {}!\n",
                3, v);
        KE_LOG_ERROR("KmEncVSceneImporter::ImportVLayMan: BT edge exponent {} (only 3)", v);
        return -1;
      }
      break;
    case kKmEndLayer:
      layer = nullptr;
      layerId = -1;
      break;
    case kKmEndLayerManager:
      KmPrint(7, "VMAN load stats: tbt_reused_c={}, tbt_added_c={}, tbt_placeholder_c={}\nLOD data load stats:, "
                 "added tBTs={}\n                    placeholders removed={}, AABB constr skipped={}\n",
              0, 0, 0, 0, 0, KmSep(mConstraintSkips));
      return status;
    default:
      if (tag == kKmLayer.first) {
        if (!CheckSectionSecond(kKmLayer.second)) return -1;
        layer = nullptr;
        layerId = -1;
      } else if (tag == kKmLod.first) {
        if (!CheckSectionSecond(kKmLod.second)) return -1;
        if (!layer) {
          KmPrint(12, "ERROR: no volume layer to load a volume LOD into!\n");
          KE_LOG_ERROR("KmEncVSceneImporter::ImportVLayMan: LOD section without a current layer");
          return -1;
        }
        // The flag is 0 while the LOD section is read and goes back to 1 before the result is
        // tested, so a failed section does not leave it at 0.
        layer->SetStorageFlag(0);
        // Only the target layer adds to the content box; for others the null pointer makes
        // GrowContent return at once.
        const int32_t r = ImportVLod(layer, layerId == mTargetLayer ? contentBox : nullptr);
        layer->SetStorageFlag(1);
        // A broken LOD section ends the import: its stream position is lost.
        if (r < 0) return r;
        status |= r;
      } else if (IsBlockTag(tag)) {
        status = NextBlock(tag);
        if (status < 0) return status;
      } else {
        KmPrint(12, "ERROR: Invalid tag in _KmIEKmImportVLayMan, tag={} (prev tag was {})\n", tag, prev);
        KE_LOG_ERROR("KmEncVSceneImporter::ImportVLayMan: invalid tag {} (prev tag was {})", tag, prev);
        return -1;
      }
    }
    prev = tag;
  }
}

// Reads the name, then settles the current layer in this order: a layer already found by id is
// renamed, else a layer of exactly that name is taken, else a new one is added. Both layerId and
// layer are updated for the caller.
int32_t KmEncVSceneImporter::ImportVLayManLayerName(ILayerManager& manager, int32_t& layerId, ILayer*& layer)
{
  int32_t length = 0;
  if (!ReadI32(length)) return -1;
  std::string name;
  if (length >= 0) {
    // Inside a block the bytes left in the file do not bound the decoded data, so only the fixed
    // cap applies there and a name that runs short fails in Read. The check comes before the
    // string is sized.
    if (KmCheckNameLength(length, InBlock() ? ~0ull : FileBytesLeft()) != 0) return -1;
    name.resize(size_t(length));
    if (length && Read(name.data(), uint64_t(length)) != 0) return -1;
    // Layer names are zero-terminated texts: lookups and the saved collection see
    // only the bytes before a NUL.
    name.resize(std::strlen(name.c_str()));
  }
  // Done before the lookup, so that a file with an old name lands in the layer that bears the new
  // one.
  if (const char* replacement = KE_VOLUME_MAT::gBaseMatTable.GetReplacements().Find(name.c_str())) {
    KE_LOG_DEBUG("KmEncVSceneImporter::ImportVLayManLayerName: Replacing a depreciated layer name '{}' with a new "
                 "name '{}'",
                 name, replacement);
    name = replacement;
  }
  // With no id record before the name, layerId is still -1 and the search by name decides.
  layer = manager.GetLayerSafe(layerId);
  if (layer) {
    layer->SetName(name);
    return 0;
  }
  layerId = manager.FindLayerId(name.c_str(), kMatchExact);
  layer = manager.GetLayerSafe(layerId);
  if (layer) return 0;
  layerId = int32_t(manager.AddLayer());
  layer = manager.GetLayerSafe(layerId);
  if (!layer) {
    KmPrint(12, "ERROR: Failed to add layer '{}'!\n", name);
    KE_LOG_ERROR("KmEncVSceneImporter::ImportVLayManLayerName: failed to add layer '{}'", name);
    layerId = -1;
    return -1;
  }
  layer->SetName(name);
  return 0;
}

// Turns the constraint box from voxels into a range of BT keys for one LOD. It depends on the
// LOD's attribute width and edge exponent, so it is computed anew for each LOD.
KmEncVSceneImporter::Keys KmEncVSceneImporter::ConstraintKeys(const LayerLod& lod) const
{
  Keys k;
  // A box whose max.x lies below its min.x means no constraint, and Skipped then lets every BT
  // through.
  if (mConstraint.max.x < mConstraint.min.x) return k;
  k.on = true;
  const int32_t n = 1 << lod.GetAttribBitExponent();
  int32_t mn[3] = {mConstraint.min.x, mConstraint.min.y, mConstraint.min.z};
  int32_t mx[3] = {mConstraint.max.x, mConstraint.max.y, mConstraint.max.z};
  // Cell widths 2, 16 and 128 are attribute exponents 1, 4 and 7; for these y and z trade places
  // in both corners before the scaling.
  if (n == 2 || n == 16 || n == 128) std::swap(mn[1], mn[2]), std::swap(mx[1], mx[2]);
  ScaleExtentByCellCount(k.min, mn, n);
  ScaleExtentByCellCount(k.max, mx, n);
  // Shifting a 32-bit value by 32 or more is undefined, hence the limit of 31.
  const uint32_t s = std::min<uint32_t>(lod.GetBtEdgeExponent(), 31);
  // A scaled range of 0 to 16 with edge exponent 3 becomes keys 0 to 2. Skipped treats the upper
  // key as exclusive, so BTs 0 and 1 lie inside.
  for (int i = 0; i < 3; ++i) k.min[i] >>= s, k.max[i] >>= s;
  return k;
}

// Tells whether the constraint drops this BT and counts it if so; each call can raise the count,
// so ask once per BT.
bool KmEncVSceneImporter::Skipped(const Keys& keys, const BtKey& key)
{
  if (!keys.on) return false;
  const bool inside = keys.min[0] <= key.x && key.x < keys.max[0] && keys.min[1] <= key.y && key.y < keys.max[1] &&
                      keys.min[2] <= key.z && key.z < keys.max[2];
  // With mSkipInside off, a BT outside the box is dropped; with it on, a BT inside is. The BT is
  // kept when the two values differ.
  if (inside != bool(mSkipInside)) return false;
  ++mConstraintSkips;
  return true;
}

// Widens the box to hold one BT's voxels. The upper corner is exclusive: with an edge of 8, key x
// = 1 covers voxels 8 to 15 and needs min.x at most 8 and max.x at least 16.
void KmEncVSceneImporter::GrowContent(Box3<int>* box, const LayerLod& lod, const BtKey& key, const IReadBt& bt)
{
  if (!box) return;
  // In 64 bits: a coarse LOD's keys shifted by its edge exponent leave the 32-bit range.
  const uint32_t s = lod.GetBtEdgeExponent();
  const int64_t e = int64_t(1) << s;
  // Multiplied rather than shifted because keys can be negative.
  const int64_t p[3] = {int64_t(key.x) * e, int64_t(key.y) * e, int64_t(key.z) * e};
  const int64_t mn[3] = {box->min.x, box->min.y, box->min.z}, mx[3] = {box->max.x, box->max.y, box->max.z};
  bool inside = true;
  for (int i = 0; i < 3; ++i) inside &= mn[i] <= p[i] && p[i] + e - 1 < mx[i];
  if (inside) return;
  // On LODs other than 0, a BT for which HasBtOrChildren(true) holds does not widen the box.
  if (lod.GetLodIndex() != 0 && bt.HasBtOrChildren(true)) return;
  box->min = {Clamp32(std::min(mn[0], p[0])), Clamp32(std::min(mn[1], p[1])), Clamp32(std::min(mn[2], p[2]))};
  box->max = {Clamp32(std::max(mx[0], p[0] + e)), Clamp32(std::max(mx[1], p[1] + e)),
              Clamp32(std::max(mx[2], p[2] + e))};
}

void KmEncVSceneImporter::NoteImportedBts()
{
  // The plain load comes first so that, once the note is out, the many later calls only read the
  // flag. Option bit 8 silences it.
  if (!(mOptionFlags & 8) && !gTemplateNote.load(std::memory_order_relaxed) && !gTemplateNote.exchange(true))
    KmPrint(12, "NOTE: Imported BTs can be checked for having a tBT in the original scene's vman!\n");
}

// Combines 64 incoming bytes with the BT's mask. Action 2 overwrites, 1 merges cell by cell, 0
// picks between them, 3 leaves the mask alone, and any other value, such as the -1 of a LOD
// section that set no action, is an error.
int32_t KmEncVSceneImporter::ApplyBtAction(ILayer& layer, IWriteBt& bt, int32_t action, const uint8_t* incoming)
{
  NoteImportedBts();
  bool created = false;
  // Asking for the mask creates a missing BT and reports that in created, so the BT exists from
  // here on even if the action is then refused.
  uint8_t* mask = bt.GetMaskForWrite(created);
  if (!mask) {
    KmPrint(12, "ERROR: failed to allocate a new VMAN BT!\n");
    KE_LOG_ERROR("KmEncVSceneImporter::ApplyBtAction: the BT cannot be written");
    return -1;
  }
  // Action 0 overwrites a BT that was just created and merges into one that was already there.
  if (action == 0) action = created ? 2 : 1;
  if (action == 2) {
    std::memcpy(mask, incoming, 64);
    return 0;
  }
  if (action == 1) {
    // A new BT has nothing to merge with, so the incoming mask is taken whole.
    if (created) {
      std::memcpy(mask, incoming, 64);
      return 0;
    }
    // Bits per voxel attribute. The merge must work on whole cells of this width, as a bytewise OR
    // would mix two attribute values into a third.
    const uint32_t width = 1u << layer.GetAttribBitExponent();
    if (width == 1) {
      for (int i = 0; i < 64; ++i) mask[i] |= incoming[i];
    } else if (width == 2 || width == 4) {
      const uint32_t cellMask = (1u << width) - 1;
      for (int w = 0; w < 16; ++w) {
        uint32_t a, b;
        std::memcpy(&a, mask + 4 * w, 4);
        std::memcpy(&b, incoming + 4 * w, 4);
        // Nonzero incoming cells replace the stored ones and zero cells leave them. At width 4,
        // stored 0x21 with incoming 0x40 gives 0x41: the low cell keeps 1 and the high cell turns
        // from 2 into 4.
        for (uint32_t bit = 0; bit < 32; bit += width) {
          const uint32_t cell = (b >> bit) & cellMask;
          if (cell) a = (a & ~(cellMask << bit)) | cell << bit;
        }
        std::memcpy(mask + 4 * w, &a, 4);
      }
    } else if (width == 512) {
      // At 512 bits the 64 bytes are a single cell, so it is all or nothing.
      bool any = false;
      for (int i = 0; i < 64; ++i) any |= incoming[i] != 0;
      if (any) std::memcpy(mask, incoming, 64);
    } else {
      // Wider cells span whole bytes, and one nonzero byte makes the cell count. At width 16 the
      // incoming pair 00 05 replaces both stored bytes, including the one that meets the zero.
      const uint32_t bytes = width / 8;
      for (uint32_t c = 0; c < 64; c += bytes) {
        bool any = false;
        for (uint32_t i = 0; i < bytes; ++i) any |= incoming[c + i] != 0;
        if (any) std::memcpy(mask + c, incoming + c, bytes);
      }
    }
    return 0;
  }
  if (action == 3) {
    // What ACTION_MODIFY should do is not settled: the BT keeps its mask.
    std::atomic<bool>& note = gModifyNote1.load() ? gModifyNote2 : gModifyNote1;
    // The second flag is chosen once the first is set, so the note appears at most twice per
    // process.
    if (!note.exchange(true))
      KmPrint(12, "NOTE: BT loaded with ACTION_MODIFY - this action is not properly defined ATM and needs to be "
                  "fixed.\n");
    return 0;
  }
  KmPrint(12, "ERROR: invalid BT import action!\n");
  KE_LOG_ERROR("KmEncVSceneImporter::ApplyBtAction: invalid BT action {}", action);
  return -1;
}

// Translates a file template index into a dictionary entry, or -1 for an index past the map or one
// in a gap the dictionary section never filled. The text in what must have two placeholders, for
// the index and the map's size.
int32_t KmEncVSceneImporter::MapTemplate(uint32_t index, const char* what) const
{
  if (index >= mTemplateMap.size() || mTemplateMap[index] < 0) {
    KE_LOG_ERROR(fmt::runtime(what), index, mTemplateMap.size());
    return -1;
  }
  return mTemplateMap[index];
}

// Reads one LOD section. Records 1 to 3 choose and prepare the LOD, record 6 sets the BT action,
// and the BT records then write through that state, so a BT record before record 3 is an error.
int32_t KmEncVSceneImporter::ImportVLod(ILayer* layer, Box3<int>* contentBox)
{
  if (!layer) return -1;
  const bool v10 = mFileVersion == 1.0f;
  // In a version 1.0 file, option bits 1 and 2 fix the LOD and BT actions at 0, and the action
  // records below cannot change that. In other cases the LOD action starts at 2 and the BT action
  // at -1.
  int64_t lodAction = ((mOptionFlags & 1) && v10) ? 0 : 2;
  int32_t btAction = ((mOptionFlags & 2) && v10) ? 0 : -1;
  // All ones means that no LOD index has been read; only LOD action 3 can work without one.
  uint32_t lodIndex = ~0u;
  LayerLod* lod = nullptr;
  BtHandle cursor;
  Keys keys;
  bool flagPending = false;
  uint8_t pendingFlag = 0;
  uint64_t singlePos = 0;
  int32_t status = 0;
  uint32_t prev = ~0u;

  // The LOD pointer is set only by record 3, and the BT records dereference it, so each of them
  // asks here first.
  auto needLod = [&]() -> bool {
    if (lod) return true;
    KE_LOG_ERROR("KmEncVSceneImporter::ImportVLod: BT record {} before the LOD was set up", prev);
    return false;
  };
  auto keyInRange = [&](const BtKey& k) -> bool {
    if (IsBtKeyInRange(lod->GetLodIndex(), k)) return true;
    KE_LOG_ERROR("KmEncVSceneImporter::ImportVLod: BT ({}, {}, {}) outside LOD {}'s range", k.x, k.y, k.z,
                 lod->GetLodIndex());
    return false;
  };

  for (;;) {
    uint32_t tag = 0, v = 0;
    if (!ReadU32(tag)) return -1;
    switch (tag) {
    case 1:
      if (!ReadU32(v)) return -1;
      lodAction = v;
      if ((mOptionFlags & 1) && v10) lodAction = 0;
      break;
    case 2:
      if (!ReadU32(lodIndex)) return -1;
      if (lodIndex != layer->GetLodCount() && lodIndex % 5 == 0)
        KmPrint(12, "ERROR: (printed ~1x in 5) LOD index {} is not following a zero based sequence or LOD already "
                    "exists (layer lodC={})\n",
                lodIndex, layer->GetLodCount());
      break;
    case 3: {
      int32_t s = 0;
      if (!ReadI32(s)) return -1;
      lod = nullptr;
      // The level is the size power plus 13, so powers -13 to 15 give the accepted levels 0 to 28.
      // The sum is made in 64 bits because a power near INT_MAX would overflow an int.
      const int64_t level = int64_t(s) + 13;
      // The storage holds LODs 0..29 with levels that keep the BT edge exponent below 32.
      if (lodIndex >= kStorageLodCount && lodIndex != ~0u) {
        KE_LOG_ERROR("KmEncVSceneImporter::ImportVLod: LOD index {} outside the storage's {} LODs", lodIndex,
                     kStorageLodCount);
        return -1;
      }
      if (level < 0 || level > 28) {
        KE_LOG_ERROR("KmEncVSceneImporter::ImportVLod: voxel size power {} gives level {} outside 0..28", s, level);
        return -1;
      }
      const std::string& name = layer->GetName();
      LayerLod* existing = lodIndex == ~0u ? nullptr : layer->GetLod(lodIndex);
      if (lodAction == 0) {
        if (existing && lodIndex % 5 == 0)
          KmPrint(12, "Warning: (printed ~1x in 5) Lod {} with mSDP={} already exists, it will be cleared and "
                      "overwritten with mSDP={} (layer=\"{}\")\n",
                  lodIndex, int32_t(existing->GetLevel()) - 13, s, name);
      }
      // Actions 0 and 2 both empty an existing LOD and reuse it. A missing one can only be
      // appended: with 3 LODs present, index 3 is added but index 5 is refused, since it would
      // leave a gap.
      if (lodAction == 0 || lodAction == 2) {
        if (existing) {
          if (existing->GetBtCount() != 0)
            KmPrint(14, "Warning: Going to free LOD data from lod[{}] of layer \"{}\"!\n", lodIndex, name);
          existing->Clear();
          lod = existing;
        } else if (lodIndex == layer->GetLodCount()) {
          if (layer->AddLod(3, uint32_t(level)) == ~0u)
            KmPrint(12, "ERROR: cannot set volume LOD #{} or LOD with voxel metre POW {} respectively; OOM or bad "
                        "parameter!\n",
                    lodIndex, s);
          else
            lod = layer->GetLod(lodIndex);
        } else {
          KmPrint(12, "ERROR: cannot set volume LOD #{} or LOD with voxel metre POW {} respectively; previous LOD "
                      "not set!\n",
                  lodIndex, s);
        }
      } else if (lodAction == 1) {
        KmPrint(12, "ERROR: Cannot add volume LOD #{} or LOD with voxel mSDP {} respectively; operation not "
                    "supported yet!\n",
                lodIndex, s);
      } else if (lodAction == 3) {
        // Action 3 keeps the stored BTs and writes into them. It accepts an existing LOD only at
        // the same level, and without an index it takes the first LOD that has that level.
        if (existing) {
          if (existing->GetLevel() == uint32_t(level)) lod = existing;
          else
            KmPrint(14, "WARN: Cannot modify LOD #{}, branch not coded, yet: pre-existing lod sdp={}, incoming lod "
                        "spd={}!\n",
                    lodIndex, existing->GetLevel(), level);
        } else if (lodIndex == ~0u) {
          for (uint32_t i = 0; i < layer->GetLodCount() && !lod; ++i)
            if (layer->GetLod(i)->GetLevel() == uint32_t(level)) lod = layer->GetLod(i);
          if (!lod) KmPrint(12, "ERROR: cannot access LOD #{}/LOD with mSDP={} to be modified!\n", lodIndex, s);
        } else {
          KmPrint(14, "WARN: Cannot modify LOD #{}, lod hasn't been set up properly!\n", lodIndex);
        }
      } else {
        KmPrint(12, "ERROR: unsupported action {} on LOD #{}!\n", lodAction, lodIndex);
      }
      // The refusing branches above only print; this is where each of them turns into a failed
      // import.
      if (!lod) {
        KE_LOG_ERROR("KmEncVSceneImporter::ImportVLod: LOD {} of layer '{}' cannot be set up (action {})", lodIndex,
                     name, lodAction);
        return -1;
      }
      keys = ConstraintKeys(*lod);
      // SetBTRef gets the key range through this member, while the single BT records use the local
      // copy.
      mLodKeys = keys;
      // In-memory layers take the bulk write; other storages go through handles.
      mFastStorage = lod->GetLayer() ? dynamic_cast<MemoryBtStorage*>(&lod->GetLayer()->GetStorage()) : nullptr;
      // Ties the cursor to this LOD; SetBTRef afterwards only moves it from key to key.
      lod->GetBtForWrite(cursor, BtKey{0, 0, 0});
      break;
    }
    case 4: {
      if (!gHashCNote.exchange(true)) KE_LOG_INFO("File contains a deprecated tag VLOD_HASH_C, ignoring it");
      uint8_t skip[4];
      // The bytes are read although unused, to keep the stream in step.
      if (Read(skip, 4) != 0 || !needLod()) return -1;
      break;
    }
    case 5: {
      if (!gHashGenNote.exchange(true)) KE_LOG_INFO("File contains a deprecated tag VLOD_HASHGEN_CF, ignoring it");
      uint8_t skip[12];
      if (Read(skip, 12) != 0 || !needLod()) return -1;
      break;
    }
    case 6:
      if (!ReadU32(v)) return -1;
      // Action 0 cannot come from a file; it arises only from the option bit applied below.
      if (v < 1 || v > 3) {
        KmPrint(12, "ERROR: LOD BT action {} not supported yet; BTs must be imported via ACTION_SET or "
                    "ACTION_ADD!\n",
                v);
        KE_LOG_ERROR("KmEncVSceneImporter::ImportVLod: BT action {} is not supported", v);
        return -1;
      }
      btAction = int32_t(v);
      if ((mOptionFlags & 2) && v10) btAction = 0;
      break;
    case 7:
      // The position stays in force until the next record 7, and records 8 and 9 both take their
      // BT from it.
      if (Read(&singlePos, 8) != 0) return -1;
      break;
    case 8: {
      uint8_t incoming[64];
      if (Read(incoming, 64) != 0) {
        // Under ACTION_SET the bytes go straight to the mask, whose failed read says nothing.
        if (btAction != 2) KmPrint(12, "ERROR: failed reading BT data from file!\n");
        return -1;
      }
      if (!needLod()) return -1;
      BtKey k;
      KmUnpackBtPosition(singlePos, k.x, k.y, k.z);
      // Tested before the range check, so a BT that the constraint drops cannot fail the import by
      // its position.
      if (Skipped(keys, k)) break;
      if (!keyInRange(k)) return -1;
      BtHandle h;
      lod->GetBtForWrite(h, k);
      // SET copies straight into the mask; the other actions need to know whether the BT is new
      // and go through ApplyBtAction.
      if (btAction == 2) {
        uint8_t* mask = h.GetMaskForWrite();
        if (!mask) return -1;
        std::memcpy(mask, incoming, 64);
      } else if (ApplyBtAction(*layer, h, btAction, incoming) != 0) {
        return -1;
      }
      if (flagPending) h.SetFlags(pendingFlag), flagPending = false;
      GrowContent(contentBox, *lod, k, h);
      break;
    }
    case 9: {
      uint32_t index = 0;
      if (!ReadU32(index)) return -1;
      if (!needLod()) return -1;
      BtKey k;
      KmUnpackBtPosition(singlePos, k.x, k.y, k.z);
      if (Skipped(keys, k)) break;
      const int32_t entry = MapTemplate(index, "BT template #{} not present in VMAN; there are {} src templates!");
      if (entry < 0 || !keyInRange(k)) return -1;
      BtHandle h;
      lod->GetBtForWrite(h, k);
      bool created = false;
      // The BT takes the dictionary entry by number, not a copy of the mask. The third argument is
      // fixed to true, so the BT action plays no part in this record, unlike in SetBTRef.
      layer->SetBtSharedMask(h, uint32_t(entry), true, created);
      if (flagPending) h.SetFlags(pendingFlag), flagPending = false;
      GrowContent(contentBox, *lod, k, h);
      break;
    }
    case 10:
    case 12:
      if (!needLod()) return -1;
      status = SetBTRef(*layer, *lod, cursor, tag, btAction, contentBox);
      if (status < 0) return status;
      break;
    case 11:
      // Flags come ahead of their BT and are held until a later record 8 or 9 stores one. Group
      // records carry their own flags and leave this one waiting.
      if (Read(&pendingFlag, 1) != 0) return -1;
      flagPending = true;
      break;
    case kKmEndLod:
      return status;
    default:
      if (IsBlockTag(tag)) {
        status = NextBlock(tag);
        if (status < 0) return status;
        break;
      }
      KmPrint(12, "ERROR: Invalid tag in _KmIEKmImportVLod, tag={} (prev tag was {})\n", tag, prev);
      KE_LOG_ERROR("KmEncVSceneImporter::ImportVLod: invalid tag {} (prev tag was {})", tag, prev);
      return -1;
    }
    prev = tag;
  }
}

// Yields one element in the cheapest way the block allows: in place, or copied when it crosses a
// block's end. The mask pointers refer to block bytes or to copy, so use them before the next
// read.
int32_t KmEncVSceneImporter::ReadElement(bool withFlags, KmPackedElement& copy, KmPackedElementView& element)
{
  // Most elements stand whole inside one block: read them in place.
  const uint8_t* bytes = Peek(kKmPackedElementMaxSize - 4);
  // Close to a block's end the largest size, 530 bytes without the tag, may not be there although
  // this element is smaller. The first 10 bytes, 8 of position and 2 of child states, give the
  // exact size to ask for.
  if (!bytes)
    if (const uint8_t* head = Peek(10)) bytes = Peek(KmPackedElementSize(uint16_t(head[8] | head[9] << 8), withFlags));
  if (bytes) {
    const int32_t size = KmParsePackedElement(bytes, withFlags, element);
    if (size < 0) return -1;
    // Peek does not advance the stream, so exactly the parsed size is consumed here.
    Skip(uint64_t(size));
    return 0;
  }
  // Reached when the element is not whole in the current block; Read gathers it piece by piece
  // into the copy.
  if (KmReadPackedElement(*this, withFlags, copy) != 0) return -1;
  element.x = copy.x, element.y = copy.y, element.z = copy.z;
  element.states = copy.states;
  for (int c = 0; c < 8; ++c) {
    element.templateIndex[c] = copy.templateIndex[c];
    element.masks[c] = copy.masks[c];
    element.flags[c] = copy.flags[c];
  }
  return 0;
}

// Stores one 2x2x2 group in two stages. The bulk write takes the children it can, and the loop at
// the end handles those left in slow, applying the BT action to BTs that already exist.
int32_t KmEncVSceneImporter::SetBTRef(ILayer& layer, LayerLod& lod, BtHandle& cursor, uint32_t tag,
                                      int32_t btAction, Box3<int>* contentBox)
{
  KmPackedElementView& element = mElement;
  if (ReadElement(tag == 12, mElementCopy, element) != 0) return -1;
  const Keys& keys = mLodKeys;
  // In 64 bits: a group at the top of the range has children beyond it.
  auto childKey = [&](int c) {
    // Bit 0 of the child number steps x, bit 1 y and bit 2 z, so child 5 is at (x + 1, y, z + 1).
    return BtKey{int32_t(int64_t(element.x) + (c & 1)), int32_t(int64_t(element.y) + ((c >> 1) & 1)),
                 int32_t(int64_t(element.z) + (c >> 2))};
  };
  uint8_t present = 0; // children with data that the constraint keeps
  for (int c = 0; c < 8; ++c) {
    const uint32_t state = element.ChildState(c);
    if (state == 0) continue;
    // Skipped is called before the state test so that dropped children are counted even when their
    // data was left unread (state 3).
    if (!Skipped(keys, childKey(c)) && state != 3) present |= uint8_t(1u << c);
  }

  // New BTs of an aligned group go in under one lock; BTs that exist already,
  // and every element the bulk write cannot take as it stands, take the
  // handle path below, child by child.
  uint8_t slow = present;
  if (MemoryBtStorage* fast = mFastStorage;
      fast && present && btAction >= 0 && btAction <= 2 && ((element.x | element.y | element.z) & 1) == 0) {
    // For a new BT, actions 0, 1 and 2 all come to storing the incoming mask, so one group write
    // can stand for them. The low bit of the three coordinates ORed together is 0 only if all are
    // even.
    MemoryBtStorage::NewGroup group;
    group.children = present;
    group.flags = tag == 12 ? element.flags : nullptr;
    // Children 0 and 7 are opposite corners of the group. If either is out of range, the group
    // goes to the loop below, which tests just the children that are present.
    bool ok = IsBtKeyInRange(lod.GetLodIndex(), childKey(0)) && IsBtKeyInRange(lod.GetLodIndex(), childKey(7));
    for (int c = 0; c < 8 && ok; ++c) {
      if (!((present >> c) & 1)) continue;
      if (element.ChildState(c) == 2) {
        group.masks[c] = element.masks[c];
        continue;
      }
      group.masks[c] = nullptr;
      const uint32_t index = element.templateIndex[c];
      // A template that cannot be resolved is not reported here; it sends the group to the slow
      // path, where MapTemplate logs the index and fails.
      ok = index < mTemplateMap.size() && mTemplateMap[index] >= 0 && uint32_t(mTemplateMap[index]) < mDictionarySize;
      if (ok) group.entries[c] = uint32_t(mTemplateMap[index]);
    }
    if (ok) {
      // Returns the children it did not write. With present 0x0F and a result of 0x02, children 0,
      // 2 and 3 are done and child 1 goes through the handle.
      slow = fast->WriteNewGroup(lod.GetLodIndex(), childKey(0), group);
      // The group write stands for the BT action of its children with masks.
      for (int c = 0; c < 8; ++c)
        if (((present & ~slow) >> c & 1) && element.ChildState(c) == 2) {
          NoteImportedBts();
          break;
        }
      if (contentBox)
        for (int c = 0; c < 8; ++c)
          if ((present & ~slow) >> c & 1) {
            // GrowContent asks the handle about the BT's content, so the cursor has to stand on
            // that child first.
            cursor.MoveTo(childKey(c));
            GrowContent(contentBox, lod, childKey(c), cursor);
          }
    }
  }

  for (int c = 0; c < 8; ++c) {
    if (!((slow >> c) & 1)) continue;
    const uint32_t state = element.ChildState(c);
    const BtKey k = childKey(c);
    // Checked per child before the cursor moves. Children stored earlier in the loop stay stored
    // when a later one fails.
    if (!IsBtKeyInRange(lod.GetLodIndex(), k)) {
      KE_LOG_ERROR("KmEncVSceneImporter::SetBTRef: BT ({}, {}, {}) outside LOD {}'s range",
                   int64_t(element.x) + (c & 1), int64_t(element.y) + ((c >> 1) & 1), int64_t(element.z) + (c >> 2),
                   lod.GetLodIndex());
      return -1;
    }
    cursor.MoveTo(k);
    if (state == 2) {
      if (ApplyBtAction(layer, cursor, btAction, element.masks[c]) != 0) return -1;
      if (tag == 12) cursor.SetFlags(element.flags[c]);
      GrowContent(contentBox, lod, k, cursor);
      continue;
    }
    if (tag == 12) cursor.SetFlags(element.flags[c]);
    const int32_t entry =
      MapTemplate(element.templateIndex[c], "Src tBT #{} invalid; there are {} src templates!");
    if (entry < 0) return -1;
    bool created = false;
    // Binds the child to the dictionary entry. The flag is true only for SET; under the other
    // actions a BT that already exists is dealt with by the merge below.
    layer.SetBtSharedMask(cursor, uint32_t(entry), btAction == 2, created);
    // Nothing was created and nothing was there before, so the entry did not take; going on would
    // lose the child without notice.
    if (!created && !cursor.Exists()) {
      KE_LOG_ERROR("KmEncVSceneImporter::SetBTRef: template #{} could not be bound (is the dictionary read?)",
                   element.templateIndex[c]);
      return -1;
    }
    GrowContent(contentBox, lod, k, cursor);
    // The BT existed and the action is not SET, so the template's mask is applied to it like an
    // explicit one. entry is valid in mTemplates because MapTemplate gives only entries
    // AddTemplate stored.
    if (btAction != 2 && !created) {
      if (ApplyBtAction(layer, cursor, btAction, mTemplates[size_t(entry)].data()) != 0) return -1;
      GrowContent(contentBox, lod, k, cursor);
    }
  }
  return 0;
}

// Runs one import and prints its statistics, on failure too. The content box in result is widened
// from whatever it holds on entry, so the caller must set it up first.
bool ImportSceneFile(ILayerManager& manager, const char* path, const KmImportOptions* options,
                     KmImportResult* result, ke::ThreadPool* pool)
{
  const auto start = std::chrono::steady_clock::now();
  const KmImportOptions o = options ? *options : KmImportOptions{};
  int32_t code;
  KmEncImporter::Statistics st;
  {
    // The inner scope destroys the parser before the time is taken, so the statistics are copied
    // out of it first.
    KmEncVSceneImporter parser(manager, o, pool);
    // Sets bits 1 and 2, which make version 1.0 files use action 0 for LODs and BTs. Bit 8 stays
    // clear, so the template note may be printed.
    parser.mOptionFlags = 3;
    code = parser.ImportFile(path, o.openMode, result ? &result->contentBox : nullptr);
    st = parser.GetStatistics();
  }
  if (code < 0) {
    KmPrint(12, "Importing from {} failed with error code {}\n", path ? path : "?", code);
    KE_LOG_ERROR("ImportSceneFile: importing '{}' failed with error code {}", path ? path : "?", code);
  }
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  KmPrint(7, "Loading from disk done in {:.3f}s. ", t);
  // Bytes per microsecond equal megabytes per second: 5,000,000 bytes in 2,000,000 us are 2.5
  // MB/s. The lower limits on the divisors keep an import that took no measurable time from
  // dividing by zero.
  KmPrint(7, "Read {}B (est {:.3f}MB/s, {:.3f}MB/total_s, fread took {:.3f}s) from file in {} read ops ({:.3f} "
             "op/total_s).\nBlocks {}; Compressed: {}; Non-compressed: {}\nDecompressed {}B ({:.3f}MB/s, took "
             "{:.3f}s) Processed {}B ({:.3f}MB/total_s)\n",
          KmSep(st.fileBytes), double(st.fileBytes) / double(std::max<uint64_t>(st.readTimeUs, 1)),
          double(st.fileBytes) * 1e-6 / std::max(t, 1e-6), double(st.readTimeUs) * 1e-6, KmSep(st.readOps),
          double(st.readOps) / std::max(t, 1e-9), KmSep(st.compressedBlocks + st.rawBlocks),
          KmSep(st.compressedBlocks), KmSep(st.rawBlocks), KmSep(st.decodedBytes),
          double(st.decodedBytes) / double(std::max<uint64_t>(st.decodeTimeUs, 1)), double(st.decodeTimeUs) * 1e-6,
          KmSep(st.served), double(st.served) * 1e-6 / std::max(t, 1e-9));
  if (result) result->loadSeconds = float(t);
  return code >= 0;
}

// Convenience form with default options. The import widens the box passed in contentBox, and both
// outputs then receive the same result, even after a failure; what secondBox held before is not
// read.
bool ImportSceneFile(ILayerManager& manager, const char* path, Box3<int>* contentBox, Box3<int>* secondBox)
{
  KmImportResult result;
  if (contentBox) result.contentBox = *contentBox;
  const bool ok = ImportSceneFile(manager, path, static_cast<const KmImportOptions*>(nullptr), &result);
  if (contentBox) *contentBox = result.contentBox;
  if (secondBox) *secondBox = result.contentBox;
  return ok;
}

} // namespace ke::database
