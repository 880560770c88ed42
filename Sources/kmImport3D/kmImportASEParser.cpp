/*
 * Turns static tables of ASE keywords into grammars of tags, and reads the line lists of an ASE
 * file into typed arrays. Build looks up the rows of a block kind, takes tags from a shared pool
 * and links each to a child grammar or a list reader by number. A reader takes an open file just
 * after the list's opening line, appends one element per accepted line or group of lines, and
 * returns a result that the caller frees with Destroy. Its status is 3 at the closing brace, 2
 * when the list stops without one, and 1 when an element is refused.
 */
#include "kmImportASEParser.h"

#include "km_t/TCont.h"
#include "km_t/TLogStream.h"
#include "km_t/TmpStr.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Written into the bad-vertex messages, where the tests look for exactly this text.
constexpr const char* kModulePath = "Sources/kmImport3D/kmImportASEParser.cpp";

// One row of a block kind's grammar.
struct TagRow
{
  // Without the leading '*', which _KmImportAseTag::Set puts in front.
  const char* keyword;
  uint16_t type;
  uint32_t count;
  // Block kinds and list kinds are separate numberings: child goes through KmAseGrammarOfKind,
  // reader through ReaderOfKind.
  uint32_t child;  // block kind of the inner grammar, 0 none
  uint32_t reader; // list kind read, 0 none
  int option;      // index into the options bytes, -1 none
};

// Short names that keep the tables readable. They are visible in the rest of the file, where
// locals such as f, b or n hide them.
constexpr uint16_t i = KM_ASE_INT, f = KM_ASE_FLOAT, s = KM_ASE_STRING, b = KM_ASE_BLOCK, n = KM_ASE_NAMED_BLOCK,
                   x = KM_ASE_INDEXED_BLOCK, L = KM_ASE_LIST, X = KM_ASE_INDEXED_LIST;

// The top level of a file. Row order matters in every table, since Build adds tags in this order
// and a tag's index is its row's index.
const TagRow kFile[] = {{"3DSMAX_ASCIIEXPORT", i, 1, 0, 0, -1}, {"COMMENT", s, 1, 0, 0, -1},
                        {"SCENE", b, 1, 2, 0, -1},              {"MATERIAL_LIST", b, 1, 4, 0, -1},
                        {"GROUP", n, 1, 10, 0, -1},             {"GEOMOBJECT", b, 1, 13, 0, -1},
                        {"SHAPEOBJECT", b, 1, 30, 0, -1},       {"CAMERAOBJECT", b, 1, 27, 0, -1}};
const TagRow kScene[] = {{"SCENE_FILENAME", s, 1, 0, 0, -1},        {"SCENE_FIRSTFRAME", i, 1, 0, 0, -1},
                         {"SCENE_LASTFRAME", i, 1, 0, 0, -1},       {"SCENE_FRAMESPEED", i, 1, 0, 0, -1},
                         {"SCENE_TICKSPERFRAME", i, 1, 0, 0, -1},   {"SCENE_ENVMAP", b, 1, 3, 0, -1},
                         {"SCENE_BACKGROUND_STATIC", f, 3, 0, 0, -1}, {"SCENE_AMBIENT_STATIC", f, 3, 0, 0, -1}};
// MATERIAL leads to kind 5, whose SUBMATERIAL row leads to kind 6.
const TagRow kMaterialList[] = {{"MATERIAL_COUNT", i, 1, 0, 0, -1}, {"MATERIAL", x, 2, 5, 0, -1}};
// Shared by kinds 5 and 6. In kind 6 the SUBMATERIAL row points back to kind 6 itself, so
// submaterials can nest without further tables.
const TagRow kMaterial[] = {
    {"MATERIAL_NAME", s, 1, 0, 0, -1},     {"MATERIAL_CLASS", s, 1, 0, 0, -1},
    {"MATERIAL_AMBIENT", f, 3, 0, 0, -1},  {"MATERIAL_DIFFUSE", f, 3, 0, 0, -1},
    {"MATERIAL_SPECULAR", f, 3, 0, 0, -1}, {"MATERIAL_SHINE", f, 1, 0, 0, -1},
    {"MATERIAL_SHINESTRENGTH", f, 1, 0, 0, -1}, {"MATERIAL_TRANSPARENCY", f, 1, 0, 0, -1},
    {"MATERIAL_WIRESIZE", f, 1, 0, 0, -1}, {"MATERIAL_SHADING", s, 1, 0, 0, -1},
    {"MATERIAL_XP_FALLOFF", f, 1, 0, 0, -1}, {"MATERIAL_SELFILLUM", f, 1, 0, 0, -1},
    {"MATERIAL_TWOSIDED", KM_ASE_BARE, 0, 0, 0, -1}, {"MATERIAL_FALLOFF", s, 1, 0, 0, -1},
    {"MATERIAL_XP_TYPE", s, 1, 0, 0, -1},  {"MAP_DIFFUSE", b, 1, 7, 0, -1},
    {"MAP_GENERIC", b, 1, 8, 0, -1},       {"MAP_OPACITY", b, 1, 9, 0, -1},
    {"NUMSUBMTLS", i, 1, 0, 0, -1},        {"SUBMATERIAL", x, 1, 6, 0, -1}};
// Serves four kinds: the scene's environment map (3) and the diffuse, generic and opacity maps of
// a material (7, 8, 9).
const TagRow kMap[] = {{"MAP_NAME", s, 1, 0, 0, -1},        {"MAP_CLASS", s, 1, 0, 0, -1},
                       {"MAP_SUBNO", i, 1, 0, 0, -1},       {"MAP_AMOUNT", f, 1, 0, 0, -1},
                       {"BITMAP", s, 1, 0, 0, -1},          {"MAP_TYPE", s, 1, 0, 0, -1},
                       {"UVW_U_OFFSET", f, 1, 0, 0, -1},    {"UVW_V_OFFSET", f, 1, 0, 0, -1},
                       {"UVW_U_TILING", f, 1, 0, 0, -1},    {"UVW_V_TILING", f, 1, 0, 0, -1},
                       {"UVW_ANGLE", f, 1, 0, 0, -1},       {"UVW_BLUR", f, 1, 0, 0, -1},
                       {"UVW_BLUR_OFFSET", f, 1, 0, 0, -1}, {"UVW_NOUSE_AMT", f, 1, 0, 0, -1},
                       {"UVW_NOISE_SIZE", f, 1, 0, 0, -1},  {"UVW_NOISE_LEVEL", i, 1, 0, 0, -1},
                       {"UVW_NOISE_PHASE", f, 1, 0, 0, -1}, {"BITMAP_FILTER", s, 1, 0, 0, -1}};
// GROUP names its own kind, 10, so groups nest to any depth through one grammar.
const TagRow kGroup[] = {{"HELPEROBJECT", b, 1, 11, 0, -1}, {"GEOMOBJECT", b, 1, 13, 0, -1}, {"GROUP", n, 1, 10, 0, -1}};
const TagRow kHelper[] = {{"NODE_NAME", s, 1, 0, 0, -1},        {"NODE_PARENT", s, 1, 0, 0, -1},
                          {"HELPER_CLASS", s, 1, 0, 0, -1},     {"NODE_TM", b, 1, 12, 0, -1},
                          {"BOUNDINGBOX_MIN", f, 3, 0, 0, -1},  {"BOUNDINGBOX_MAX", f, 3, 0, 0, -1}};
// The child of every NODE_TM row: helpers, geometry, cameras and shapes.
const TagRow kNodeTm[] = {{"NODE_NAME", s, 1, 0, 0, -1},   {"INHERIT_POS", f, 3, 0, 0, -1},
                          {"INHERIT_ROT", f, 3, 0, 0, -1}, {"INHERIT_SCL", f, 3, 0, 0, -1},
                          {"TM_ROW0", f, 3, 0, 0, -1},     {"TM_ROW1", f, 3, 0, 0, -1},
                          {"TM_ROW2", f, 3, 0, 0, -1},     {"TM_ROW3", f, 3, 0, 0, -1},
                          {"TM_POS", f, 3, 0, 0, -1},      {"TM_ROTAXIS", f, 3, 0, 0, -1},
                          {"TM_ROTANGLE", f, 1, 0, 0, -1}, {"TM_SCALE", f, 3, 0, 0, -1},
                          {"TM_SCALEAXIS", f, 3, 0, 0, -1}, {"TM_SCALEAXISANG", f, 1, 0, 0, -1}};
const TagRow kGeom[] = {{"NODE_NAME", s, 1, 0, 0, -1},         {"NODE_PARENT", s, 1, 0, 0, -1},
                        {"NODE_TM", b, 1, 12, 0, -1},          {"MESH", b, 1, 18, 0, -1},
                        {"PROP_MOTIONBLUR", i, 1, 0, 0, -1},   {"PROP_CASTSHADOW", i, 1, 0, 0, -1},
                        {"PROP_RECVSHADOW", i, 1, 0, 0, -1},   {"MATERIAL_REF", i, 1, 0, 0, -1},
                        {"WIREFRAME_COLOR", f, 3, 0, 0, -1},   {"TM_ANIMATION", b, 1, 14, 0, -1},
                        {"NODE_VISIBILITY_TRACK", b, 1, 26, 0, -1}};
const TagRow kTmAnim[] = {{"NODE_NAME", s, 1, 0, 0, -1},
                          {"CONTROL_ROT_TRACK", L, 1, 0, 3, -1},
                          {"CONTROL_POS_TRACK", L, 1, 0, 4, -1},
                          {"CONTROL_SCALE_TRACK", L, 1, 0, 5, -1}};
// The last column picks one of three option bytes: 0 for normals, 1 for texture vertices and
// faces, 2 for faces and colour faces. MESH_NUMCVERTEX appears twice, and the second row alone
// carries reader 13, which consumes one line. Removing either row would shift the indices of the
// tags after it.
const TagRow kMesh[] = {{"TIMEVALUE", i, 1, 0, 0, -1},        {"MESH_NUMVERTEX", i, 1, 0, 0, -1},
                        {"MESH_NUMFACES", i, 1, 0, 0, -1},    {"MESH_VERTEX_LIST", L, 1, 0, 6, -1},
                        {"MESH_FACE_LIST", L, 1, 0, 7, 2},    {"MESH_NUMTVERTEX", i, 1, 0, 0, -1},
                        {"MESH_TVERTLIST", L, 1, 0, 8, 1},    {"MESH_NUMTVFACES", i, 1, 0, 0, -1},
                        {"MESH_TFACELIST", L, 1, 0, 9, 1},    {"MESH_NUMCVERTEX", i, 1, 0, 0, -1},
                        {"MESH_CVERTLIST", L, 1, 0, 10, -1},  {"MESH_NUMCVFACES", i, 1, 0, 0, -1},
                        {"MESH_CFACELIST", L, 1, 0, 11, 2},   {"MESH_NUMCVERTEX", i, 1, 0, 13, -1},
                        {"MESH_NORMALS", L, 1, 0, 12, 0}};
const TagRow kVisibility[] = {{"CONTROL_FLOAT_BEZIER", L, 1, 0, 1, -1}};
const TagRow kCamera[] = {{"NODE_NAME", s, 1, 0, 0, -1},        {"CAMERA_TYPE", s, 1, 0, 0, -1},
                          {"NODE_TM", b, 1, 12, 0, -1},         {"CAMERA_SETTINGS", b, 1, 28, 0, -1},
                          {"CAMERA_ANIMATION", b, 1, 29, 0, -1}, {"TM_ANIMATION", b, 1, 14, 0, -1}};
const TagRow kCameraSettings[] = {{"TIMEVALUE", i, 1, 0, 0, -1},  {"CAMERA_NEAR", f, 1, 0, 0, -1},
                                  {"CAMERA_FAR", f, 1, 0, 0, -1}, {"CAMERA_FOV", f, 1, 0, 0, -1},
                                  {"CAMERA_TDIST", f, 1, 0, 0, -1}};
const TagRow kCameraAnim[] = {{"CAMERA_SETTINGS", b, 1, 28, 0, -1}};
// SHAPE_LINE is an indexed list, so it has a reader (list kind 2) and no child grammar.
const TagRow kShape[] = {{"NODE_NAME", s, 1, 0, 0, -1}, {"NODE_TM", b, 1, 12, 0, -1},
                         {"SHAPE_LINECOUNT", i, 1, 0, 0, -1}, {"SHAPE_LINE", X, 1, 0, 2, -1}};

struct KindRows
{
  const TagRow* rows;
  size_t count;
};
// Takes the row count from the array type, so a table can gain rows without a count to update.
template <size_t N> constexpr KindRows Rows(const TagRow (&r)[N]) { return {r, N}; }

// Kinds 0, 15 to 17, 19 to 25 and everything above 30 have no rows. They give an empty range,
// which Build treats as success.
KindRows RowsOfKind(uint32_t kind)
{
  switch (kind) {
  case 1: return Rows(kFile);
  case 2: return Rows(kScene);
  case 3: case 7: case 8: case 9: return Rows(kMap);
  case 4: return Rows(kMaterialList);
  case 5: case 6: return Rows(kMaterial);
  case 10: return Rows(kGroup);
  case 11: return Rows(kHelper);
  case 12: return Rows(kNodeTm);
  case 13: return Rows(kGeom);
  case 14: return Rows(kTmAnim);
  case 18: return Rows(kMesh);
  case 26: return Rows(kVisibility);
  case 27: return Rows(kCamera);
  case 28: return Rows(kCameraSettings);
  case 29: return Rows(kCameraAnim);
  case 30: return Rows(kShape);
  default: return {nullptr, 0};
  }
}

// The index is the list kind that SetKind and InfoOfKind also use, so the three must be changed
// together. Entry 0 is null because 0 means no reader in a row.
KmAseListReader ReaderOfKind(uint32_t kind)
{
  static constexpr KmAseListReader kReaders[14] = {
      nullptr,           KmAseReadFloatBezierKeys, KmAseReadShapeLine, KmAseReadRotSamples, KmAseReadPosSamples,
      KmAseReadScaleSamples, KmAseReadVertices,    KmAseReadFaces,     KmAseReadTVertices,  KmAseReadTFaces,
      KmAseReadCVertices, KmAseReadCFaces,         KmAseReadNormals,   KmAseSkipLine};
  return kind < 14 ? kReaders[kind] : nullptr;
}

struct KindInfo
{
  uint32_t elementBytes;
  // Elements added each time the list is full.
  uint32_t step;
};
// Kinds 6, 8 and 10 share one element type and 9 and 11 another; they differ in growth step. Kind
// 13 falls to the default, and its element size of 0 makes Append refuse it.
KindInfo InfoOfKind(uint32_t kind)
{
  switch (kind) {
  case 1: return {sizeof(KmAseBezierKey), 64};
  case 2: return {sizeof(KmAseShapeVertex), 64};
  case 3: return {sizeof(KmAseRotSample), 4096};
  case 4: return {sizeof(KmAsePosSample), 4096};
  case 5: return {sizeof(KmAseScaleSample), 64};
  case 6: return {sizeof(KmAseVertex), 16384};
  case 7: return {sizeof(KmAseFace), 32768};
  case 8: return {sizeof(KmAseVertex), 8192};
  case 9: return {sizeof(KmAseTFace), 8192};
  case 10: return {sizeof(KmAseVertex), 4096};
  case 11: return {sizeof(KmAseTFace), 4096};
  case 12: return {sizeof(KmAseNormal), 16384};
  default: return {0, 0};
  }
}

} // namespace

TLogStream& KmAseLog()
{
  // Built on the first call, so the log can be used from other static initialisers whatever their
  // order.
  static TLogStream sLog;
  return sLog;
}

// Each character is rotated right by its position modulo 32 and XORed in, so order and letter case
// count. "ab" gives 0x61 ^ 0x31 = 0x50, while "ba" gives 0x62 ^ 0x80000030 = 0x80000052. Different
// names can share a hash, so equal hashes alone do not prove equal names.
uint32_t _KmImportAseTag::Hash(const char* name)
{
  uint32_t h = 0;
  if (!name) return 0;
  for (uint32_t k = 0; name[k]; ++k) {
    // Through unsigned char, or a byte above 127 would be sign-extended where char is signed.
    const uint32_t c = static_cast<unsigned char>(name[k]);
    const uint32_t r = k % 32;
    // At positions 0, 32 and so on the rotation is 0, and a shift by 32 - 0 bits would be
    // undefined for a 32-bit value.
    h ^= r ? (c >> r) | (c << (32 - r)) : c;
  }
  return h;
}

// Clears child and reader first, so links must be set after this call. If the name cannot be
// stored it returns -1 and leaves hash, type, options and count as they were.
int32_t _KmImportAseTag::Set(const char* keyword, uint16_t newType, uint32_t newCount, uint8_t newOptions)
{
  child = nullptr;
  reader = nullptr;
  if (name.SetConcat("*", keyword ? keyword : "") != 0) return -1;
  // Hashed with the '*' in front, so a name to be compared needs it as well.
  hash = Hash(name.Get());
  type = newType;
  options = newOptions;
  count = newCount;
  return 0;
}

_KmImportAseGrammar* KmAseGrammarOfKind(uint32_t kind)
{
  // One fixed slot per kind for the whole run, so a tag can point at a grammar before that grammar
  // is built, or at the one that contains it. Fetching a slot does not build it.
  static _KmImportAseGrammar sGrammars[31];
  return kind < 31 ? &sGrammars[kind] : nullptr;
}

// Takes a tag from the shared pool and appends its pointer. With clear false the fields keep
// whatever the pool hands out. Returns null when the pool, the tag or a larger array cannot be
// had, with the grammar unchanged.
_KmImportAseTag* _KmImportAseGrammar::AddTag(bool clear)
{
  auto* pool = TCont::Instance<_KmImportAseTag>();
  if (!pool) return nullptr;
  _KmImportAseTag* tag = pool->Alloc();
  if (!tag) return nullptr;
  if (clear) {
    tag->poolLink = 0;
    tag->name.Release();
    tag->hash = 0;
    tag->type = 0;
    tag->options = 0;
    tag->count = 0;
    tag->child = nullptr;
    tag->reader = nullptr;
  }
  // Only the pointer array moves when it grows; the tags stay where they are, so pointers to them
  // remain valid.
  if (count + 1 > capacity) {
    const uint32_t grown = capacity + 32;
    auto** next = static_cast<_KmImportAseTag**>(std::calloc(grown, sizeof(_KmImportAseTag*)));
    if (!next) {
      // Without this the tag would stay in use with no owner, and the pool refuses to clear while
      // tags are in use.
      pool->Free(tag);
      return nullptr;
    }
    // On the first growth there is no old array, and memcpy must not be given a null source.
    if (tags) std::memcpy(next, tags, sizeof(_KmImportAseTag*) * count);
    std::free(tags);
    tags = next;
    capacity = grown;
  }
  tags[count++] = tag;
  return tag;
}

// Appends to what the grammar already holds, so a second call without Clear adds the rows again.
// For kind 18, optionBytes must be null or hold at least three bytes.
int32_t _KmImportAseGrammar::Build(uint32_t kind, const uint8_t* optionBytes)
{
  const KindRows rows = RowsOfKind(kind);
  int32_t result = 0;
  for (size_t r = 0; r < rows.count; ++r) {
    const TagRow& row = rows.rows[r];
    _KmImportAseTag* tag = AddTag(true);
    if (!tag) {
      // A failed row is remembered and the loop goes on. ORing in -1 sets all bits, so no later
      // success can hide it; a missing tag moves the following tags down by one index.
      result |= -1;
      continue;
    }
    // Rows without an option index, and builds without option bytes, get 0.
    const uint8_t option = (optionBytes && row.option >= 0) ? optionBytes[row.option] : 0;
    const int32_t set = tag->Set(row.keyword, row.type, row.count, option);
    result |= set;
    // After Set, which has just nulled both links.
    if (row.child) tag->child = KmAseGrammarOfKind(row.child);
    if (row.reader) tag->reader = ReaderOfKind(row.reader);
  }
  return result;
}

// Returns each tag to the pool, last added first, and frees the pointer array, leaving the grammar
// ready for another Build. Child grammars are only unlinked, since they belong to the static
// table.
void _KmImportAseGrammar::Clear()
{
  auto* pool = TCont::Instance<_KmImportAseTag>();
  for (uint32_t k = count; k-- > 0;) {
    _KmImportAseTag* tag = tags[k];
    if (!tag) continue;
    tag->name.Release();
    tag->child = nullptr;
    tag->reader = nullptr;
    if (pool) pool->Free(tag);
  }
  std::free(tags);
  tags = nullptr;
  capacity = count = 0;
}

// Adds one zeroed element and returns its index, or -1 for a kind without elements, at the cap or
// without memory. The list does not record its element size, so every call on one list must pass
// the same kind. Growth moves the array, so element pointers taken earlier become stale.
int32_t KmAseList::Append(uint32_t kind)
{
  const KindInfo info = InfoOfKind(kind);
  if (info.elementBytes == 0) return -1;
  if (count >= kKmAseMaxElements) return -1;
  if (count + 1 > capacity) {
    // Added in 64 bits so the sum cannot wrap. A vertex list (kind 6) goes from 0 to 16384
    // elements, then to 32768 at the 16385th append.
    const uint64_t grown = uint64_t(capacity) + info.step;
    // calloc zeroes the new slots, which readers rely on for elements they fill only in part.
    void* next = std::calloc(size_t(grown), info.elementBytes);
    // The old array has not been touched yet, so the elements read so far survive the failure.
    if (!next) return -1;
    if (elements) {
      std::memcpy(next, elements, size_t(count) * info.elementBytes);
      std::memset(elements, 0, size_t(capacity) * info.elementBytes);
      std::free(elements);
    }
    elements = next;
    capacity = uint32_t(grown);
  }
  return int32_t(count++);
}

// Drops the current list before looking at the new kind, so a failure leaves no list but does
// leave newKind recorded. Kind 13 is accepted and gets a list that stays empty.
int32_t KmAseListResult::SetKind(uint32_t newKind)
{
  Free();
  kind = newKind;
  if (newKind < 1 || newKind > 13) return -1;
  list = new (std::nothrow) KmAseList;
  return list ? 0 : -1;
}

// Can be called repeatedly. The elements came from calloc and the list from new, hence the two
// ways of freeing. The status is left alone, so it can still be read afterwards.
void KmAseListResult::Free()
{
  if (list) {
    std::free(list->elements);
    delete list;
    list = nullptr;
  }
  kind = 0;
}

// For results made with new, as the readers return them; one that lives on the stack is emptied
// with Free instead.
void KmAseListResult::Destroy(KmAseListResult* result)
{
  if (!result) return;
  result->Free();
  delete result;
}

namespace {

// A list line of at most 255 characters. 1 read, 0 no line (end of file), -1
// a longer line, whose rest is consumed so it is never read as a line.
int ReadLine(FILE* file, char (&line)[kKmAseMaxLine + 2])
{
  // A null file acts like the end of a file, so a reader then returns an empty list with status 2.
  if (!file) return 0;
  // Counted byte by byte: a NUL inside the line must not hide how long it is.
  size_t len = 0;
  // The buffer holds 255 characters, a newline and the terminator. The room test comes before
  // getc, so no byte is taken from the file and then lost when the buffer is full.
  for (int c; len < sizeof line - 1 && (c = std::getc(file)) != EOF;) {
    line[len++] = char(c);
    if (c == '\n') break;
  }
  line[len] = '\0';
  if (len == 0) return 0;
  // 256 bytes with the newline last is still a full 255-character line; 256 without one is too
  // long. A short last line without a newline is accepted.
  if (len > size_t(kKmAseMaxLine) && line[len - 1] != '\n') {
    int c;
    while ((c = std::fgetc(file)) != EOF && c != '\n') {
    }
    // Warns once per run, so a file full of long lines cannot flood the log.
    static bool sReported = false;
    if (!sReported) {
      sReported = true;
      gLog.SetAttr(KM_ATTR_YELLOW) << "Warning: ASE import: a list line is longer than " << int32_t(kKmAseMaxLine)
                                   << " characters; the list ends there.\n";
      gLog.SetAttr(KM_ATTR_GREY);
    }
    return -1;
  }
  return 1;
}

using Token = char[kKmAseMaxLine + 1];

// Does not check the index, so pass one that Append returned. The pointer holds only until the
// next Append on that list.
template <typename T> T* At(KmAseList* list, int32_t index) { return static_cast<T*>(list->elements) + index; }

void Progress(const char* what, uint32_t count, uint32_t kind)
{
  // Reports every 131072 elements, and only for the mesh lists, kinds 6 to 12.
  if (count % 0x20000u != 0 || kind < 6 || kind > 12) return;
  const char* text = TmpStrCat2(TmpStrCat2(what, TmpStrInt(int32_t(count), 0, ' ', ',')), "  ");
  gLog << TmpStrWithBackspaces(text);
}

const char* ProgressName(uint32_t kind)
{
  switch (kind) {
  case 6: return "Vertex ";
  case 7: return "Face ";
  case 8: return "TVertex ";
  case 9: return "TFace ";
  case 10: return "CVertex ";
  case 11: return "CFace ";
  case 12: return "Normal ";
  default: return "";
  }
}

// Gives either a result with an empty list or null, so readers need only one check before using
// result->list.
KmAseListResult* NewResult(uint32_t kind)
{
  auto* result = new (std::nothrow) KmAseListResult;
  if (!result) return nullptr;
  if (result->SetKind(kind) != 0) {
    KmAseListResult::Destroy(result);
    return nullptr;
  }
  return result;
}

// Looks at the first character of the first token. Scanning with %s skips leading blanks, so an
// indented brace closes the list too.
bool IsClose(const char* token) { return token[0] == '}'; }

// The vertex-like lists: keyword, index, three floats.
KmAseListResult* ReadTriples(FILE* file, uint32_t kind, const char* keyword, bool vertices)
{
  // Any line that ends the list has already been consumed, so the file stands after it. Elements
  // read before that are kept whatever the status is.
  KmAseListResult* result = NewResult(kind);
  if (!result) return nullptr;
  char line[kKmAseMaxLine + 2];
  for (;;) {
    const int got = ReadLine(file, line);
    // End of file and an overlong line both end the list with status 2.
    if (got <= 0) break;
    Token key = {};
    // Zeroed for each line, so a message about a line with no fields reports index 0 and not the
    // previous vertex's.
    KmAseVertex v = {};
    const int fields = std::sscanf(line, "%255s%d%f%f%f", key, &v.index, &v.x, &v.y, &v.z);
    if (fields <= 0) {
      if (vertices)
        KmAseLog() << "ASE import file read error in " << kModulePath << " : " << int32_t(__LINE__)
                   << "; bad vertex #" << v.index << "\n";
      break;
    }
    if (IsClose(key)) {
      result->status = 3;
      return result;
    }
    // The whole token must match, so *MESH_VERTEXNORMAL is not taken for *MESH_VERTEX.
    if (std::strcmp(key, keyword) != 0) break;
    if (fields < 5) {
      // Texture and colour vertices end the list on a short line. A mesh vertex is kept with zero
      // coordinates, so the vertices after it keep their positions in the list.
      if (!vertices) break;
      KmAseLog() << "ASE import file read error in " << kModulePath << " : " << int32_t(__LINE__)
                 << "; bad vertex #" << v.index << "\n";
      v.x = v.y = v.z = 0.0f;
    }
    // The position comes from the order of lines; the index in the file is stored without being
    // compared with it.
    const int32_t index = result->list->Append(kind);
    if (index < 0) {
      result->status = 1;
      return result;
    }
    *At<KmAseVertex>(result->list, index) = v;
    Progress(ProgressName(kind), result->list->count, kind);
  }
  result->status = 2;
  return result;
}

// The samples and keys: keyword, time and values, checked against the line count.
template <typename TElement, typename TScan>
KmAseListResult* ReadSamples(FILE* file, uint32_t kind, const char* keyword, int minFields, TScan scan)
{
  // scan returns the number of fields sscanf filled, and minFields counts the keyword among them.
  // A short line ends the list.
  KmAseListResult* result = NewResult(kind);
  if (!result) return nullptr;
  char line[kKmAseMaxLine + 2];
  for (;;) {
    if (ReadLine(file, line) <= 0) break;
    Token key = {};
    // Zeroed first, so optional fields missing from a line stay 0 unless scan sets another
    // default.
    TElement e = {};
    const int fields = scan(line, key, e);
    if (fields <= 0) break;
    if (IsClose(key)) {
      result->status = 3;
      return result;
    }
    if (std::strcmp(key, keyword) != 0 || fields < minFields) break;
    const int32_t index = result->list->Append(kind);
    if (index < 0) {
      result->status = 1;
      return result;
    }
    *At<TElement>(result->list, index) = e;
    Progress(ProgressName(kind), result->list->count, kind);
  }
  result->status = 2;
  return result;
}

} // namespace

// Only this list passes true, which turns on the bad-vertex messages and the zeroed short vertex.
KmAseListResult* KmAseReadVertices(FILE* file) { return ReadTriples(file, 6, "*MESH_VERTEX", true); }
KmAseListResult* KmAseReadTVertices(FILE* file) { return ReadTriples(file, 8, "*MESH_TVERT", false); }
KmAseListResult* KmAseReadCVertices(FILE* file) { return ReadTriples(file, 10, "*MESH_VERTCOL", false); }

KmAseListResult* KmAseReadFloatBezierKeys(FILE* file)
{
  // All six fields are required, the integer flags included.
  return ReadSamples<KmAseBezierKey>(file, 1, "*CONTROL_BEZIER_FLOAT_KEY", 6,
                                     [](const char* line, Token& key, KmAseBezierKey& e) {
                                       return std::sscanf(line, "%255s%d%f%f%f%d", key, &e.time, &e.value,
                                                          &e.inTangent, &e.outTangent, &e.flags);
                                     });
}

KmAseListResult* KmAseReadRotSamples(FILE* file)
{
  return ReadSamples<KmAseRotSample>(file, 3, "*CONTROL_ROT_SAMPLE", 6,
                                     [](const char* line, Token& key, KmAseRotSample& e) {
                                       return std::sscanf(line, "%255s%d%f%f%f%f", key, &e.time, &e.axis[0],
                                                          &e.axis[1], &e.axis[2], &e.angle);
                                     });
}

KmAseListResult* KmAseReadPosSamples(FILE* file)
{
  return ReadSamples<KmAsePosSample>(file, 4, "*CONTROL_POS_SAMPLE", 5,
                                     [](const char* line, Token& key, KmAsePosSample& e) {
                                       return std::sscanf(line, "%255s%d%f%f%f", key, &e.time, &e.x, &e.y, &e.z);
                                     });
}

KmAseListResult* KmAseReadScaleSamples(FILE* file)
{
  // Five of nine fields are enough: keyword, time and the three scale values. Without the others,
  // axis and angle stay 0.
  return ReadSamples<KmAseScaleSample>(file, 5, "*CONTROL_SCALE_SAMPLE", 5,
                                       [](const char* line, Token& key, KmAseScaleSample& e) {
                                         return std::sscanf(line, "%255s%d%f%f%f%f%f%f%f", key, &e.time,
                                                            &e.scale[0], &e.scale[1], &e.scale[2], &e.axis[0],
                                                            &e.axis[1], &e.axis[2], &e.angle);
                                       });
}

KmAseListResult* KmAseReadTFaces(FILE* file)
{
  return ReadSamples<KmAseTFace>(file, 9, "*MESH_TFACE", 5, [](const char* line, Token& key, KmAseTFace& e) {
    // The face number is read as text, so "0" and "0:" both pass. It is dropped, and a face is
    // known by its position in the list.
    Token index;
    return std::sscanf(line, "%255s%255s%d%d%d", key, index, &e.a, &e.b, &e.c);
  });
}

KmAseListResult* KmAseReadCFaces(FILE* file)
{
  return ReadSamples<KmAseTFace>(file, 11, "*MESH_CFACE", 5, [](const char* line, Token& key, KmAseTFace& e) {
    Token index;
    return std::sscanf(line, "%255s%255s%d%d%d", key, index, &e.a, &e.b, &e.c);
  });
}

KmAseListResult* KmAseReadFaces(FILE* file)
{
  return ReadSamples<KmAseFace>(file, 7, "*MESH_FACE", 8, [](const char* line, Token& key, KmAseFace& e) {
    // -1 marks a smoothing group or material the line does not give, since 0 could be a real
    // value. This must come before the scan.
    for (int32_t& g : e.smoothing) g = -1;
    for (int32_t& g : e.spare) g = -1;
    e.materialId = -1;
    Token index, la, lb, lc, lab, lbc, lca;
    Token extra[6] = {};
    int fields, base;
    // The edge flags are optional, and their labels decide which layout to scan. base is the
    // number of fields before the smoothing and material tokens; at least 8, up to the third
    // corner, are needed for the line to be accepted.
    if (std::strstr(line, "AB:")) {
      base = 14;
      fields = std::sscanf(line, "%255s%255s%255s%d%255s%d%255s%d%255s%d%255s%d%255s%d%255s%255s%255s%255s%255s%255s",
                           key, index, la, &e.a, lb, &e.b, lc, &e.c, lab, &e.ab, lbc, &e.bc, lca, &e.ca, extra[0],
                           extra[1], extra[2], extra[3], extra[4], extra[5]);
    } else {
      // Without edge flags ab, bc and ca keep the 0 they started with.
      base = 8;
      fields = std::sscanf(line, "%255s%255s%255s%d%255s%d%255s%d%255s%255s%255s%255s%255s%255s", key, index, la,
                           &e.a, lb, &e.b, lc, &e.c, extra[0], extra[1], extra[2], extra[3], extra[4], extra[5]);
    }
    // Signed on purpose: a line cut off among the edge flags gives a negative number, and the loop
    // is skipped.
    const int extras = fields - base;
    // Each keyword takes its value from the next token, so the last token is not tested as a
    // keyword. With "*MESH_SMOOTHING 1 *MESH_MTLID 3" extras is 4, and k = 0 reads the group and k
    // = 2 the material. With no smoothing value, %d fails on the next keyword, the groups stay -1,
    // and k = 1 finds the material.
    for (int k = 0; k < extras - 1 && k < 3; ++k) {
      if (!std::strcmp(extra[k], "*MESH_SMOOTHING"))
        std::sscanf(extra[k + 1], "%d,%d,%d,%d,%d,%d", &e.smoothing[0], &e.smoothing[1], &e.smoothing[2],
                    &e.smoothing[3], &e.smoothing[4], &e.smoothing[5]);
      else if (!std::strcmp(extra[k], "*MESH_MTLID"))
        std::sscanf(extra[k + 1], "%d", &e.materialId);
    }
    return fields;
  });
}

KmAseListResult* KmAseReadShapeLine(FILE* file)
{
  // Stricter than the mesh vertices: every index must equal the element's position, counting from
  // 0.
  KmAseListResult* result = NewResult(2);
  if (!result) return nullptr;
  char line[kKmAseMaxLine + 2];
  for (;;) {
    if (ReadLine(file, line) <= 0) break;
    Token key = {};
    KmAseShapeVertex v = {};
    const int fields = std::sscanf(line, "%255s%d%f%f%f", key, &v.index, &v.x, &v.y, &v.z);
    if (fields <= 0) break;
    if (IsClose(key)) {
      result->status = 3;
      return result;
    }
    if (!std::strcmp(key, "*SHAPE_VERTEXCOUNT")) {
      // The announced count only has to be a number. It is not compared with the vertices that
      // follow.
      if (fields < 2) break;
      continue;
    }
    if ((std::strcmp(key, "*SHAPE_VERTEX_KNOT") && std::strcmp(key, "*SHAPE_VERTEX_INTERP")) || fields < 5) break;
    const int32_t index = result->list->Append(2);
    // The slot is already appended here, so on a mismatch the list ends with one zeroed element
    // that is included in the count.
    if (index < 0 || index != v.index) {
      result->status = 1;
      return result;
    }
    *At<KmAseShapeVertex>(result->list, index) = v;
  }
  result->status = 2;
  return result;
}

KmAseListResult* KmAseReadNormals(FILE* file)
{
  KmAseListResult* result = NewResult(12);
  if (!result) return nullptr;
  char line[kKmAseMaxLine + 2];
  // Counts accepted lines only. One element is built from four of them: a face normal and then
  // three vertex normals.
  uint32_t lines = 0;
  for (;;) {
    if (ReadLine(file, line) <= 0) break;
    Token key = {};
    int32_t index = 0;
    float v[3] = {};
    const int fields = std::sscanf(line, "%255s%d%f%f%f", key, &index, &v[0], &v[1], &v[2]);
    if (fields <= 0) break;
    if (IsClose(key)) {
      result->status = 3;
      return result;
    }
    if ((std::strcmp(key, "*MESH_FACENORMAL") && std::strcmp(key, "*MESH_VERTEXNORMAL")) || fields < 5) break;
    // The place in the group of four selects the slot; both keywords are accepted at any place.
    // The line with lines = 7 has slot 3 and fills vertexIndex[2] of element 1.
    const uint32_t slot = lines % 4;
    if (slot == 0) {
      const int32_t e = result->list->Append(12);
      // Holds while each group adds exactly one element; it also catches Append's -1.
      if (e < 0 || uint32_t(e) != lines / 4) {
        result->status = 1;
        return result;
      }
      KmAseNormal& n = *At<KmAseNormal>(result->list, e);
      n.faceIndex = index;
      std::memcpy(n.faceNormal, v, sizeof v);
      Progress("Normal ", result->list->count, 12);
    } else {
      // Slot 0 of this group has already appended, so the count is at least 1 and the last element
      // is the current face. If the list ends inside a group, the remaining vertex normals stay
      // zero.
      KmAseNormal& n = *At<KmAseNormal>(result->list, int32_t(result->list->count - 1));
      n.vertexIndex[slot - 1] = index;
      std::memcpy(n.vertexNormal[slot - 1], v, sizeof v);
    }
    ++lines;
  }
  result->status = 2;
  return result;
}

KmAseListResult* KmAseSkipLine(FILE* file)
{
  // Kind 13 carries no elements; the result only tells the caller that the reader ran.
  KmAseListResult* result = NewResult(13);
  if (!result) return nullptr;
  char line[kKmAseMaxLine + 2];
  // The outcome is not looked at, so the end of the file gives the same empty result as a line,
  // and the status stays as constructed.
  ReadLine(file, line);
  return result;
}
