// kmImport3D: the reader of ASCII Scene Export files (text that starts with
// 3DSMAX_ASCIIEXPORT): lines of an asterisk, a keyword and its values, some
// keywords opening a block closed by "}". It holds the per-block grammars
// (one tag per allowed keyword with its value type and count, the inner
// block's grammar, the list reader of a list tag) and the list readers that
// parse a mesh's or a track's long numeric lists from the open file into
// growable arrays. No walker over a whole file is part of it.
//
// ASE files travel with plexas: a list line is at most 255 characters (a
// longer one ends the list), and a list holds at most kMaxElements elements.
// Depends on the engine library only (pools, text handles, the text log).
#pragma once

#include "km_t/TObjRef.h"

#include <cstdint>
#include <cstdio>

class TLogStream;
struct _KmImportAseGrammar;
struct KmAseListResult;

using KmAseListReader = KmAseListResult* (*)(FILE* file);

// Value types of a tag.
enum : uint16_t {
  KM_ASE_BARE = 0,
  KM_ASE_INT = 1,
  KM_ASE_FLOAT = 2,
  KM_ASE_STRING = 3,
  KM_ASE_BLOCK = 4,
  KM_ASE_NAMED_BLOCK = 5,   // GROUP
  KM_ASE_INDEXED_BLOCK = 6, // MATERIAL, SUBMATERIAL
  KM_ASE_LIST = 7,
  KM_ASE_INDEXED_LIST = 8,  // SHAPE_LINE
};

struct _KmImportAseTag
{
  uint64_t poolLink = 0; // the pool's free-list link while the tag is free
  TObjRef name;          // "*" and the keyword
  uint32_t hash = 0;
  uint16_t type = 0;
  uint8_t options = 0;
  uint32_t count = 0;    // values: 1 for blocks and lists, 3 for triples, 0 for a bare flag
  _KmImportAseGrammar* child = nullptr;
  KmAseListReader reader = nullptr;

  // 0, or -1 when the name cannot be stored.
  int32_t Set(const char* keyword, uint16_t type, uint32_t count, uint8_t options);
  // XOR of each byte rotated right by its position.
  static uint32_t Hash(const char* name);
};

struct _KmImportAseGrammar
{
  uint32_t capacity = 0;
  uint32_t count = 0;
  _KmImportAseTag** tags = nullptr;

  // Adds the tags of a block kind (1 file, 2 SCENE, ... 30 SHAPEOBJECT);
  // options: the option bytes of the mesh lists (may be null). 0, or the OR
  // of the failed tags' results; kind 0 and unknown kinds add nothing.
  int32_t Build(uint32_t kind, const uint8_t* options = nullptr);
  // A tag from the pool appended to the grammar; null when none can be had.
  _KmImportAseTag* AddTag(bool clear);
  // Every tag back to the pool, last first; the grammar ends empty.
  void Clear();
};

// The grammar object that a child pointer names for a block kind (0..30);
// built empty at start, null for other kinds.
_KmImportAseGrammar* KmAseGrammarOfKind(uint32_t kind);

struct KmAseList
{
  uint32_t capacity = 0;
  uint32_t count = 0;
  void* elements = nullptr;

  // The new element's index, or -1 when the array cannot grow.
  int32_t Append(uint32_t kind);
};

struct KmAseListResult
{
  uint32_t status = 0; // 1 out of sequence or full, 2 ended without "}", 3 closed
  uint32_t kind = 0;
  KmAseList* list = nullptr;

  // Frees the old payload; kinds 1..13 get a new empty one. 0, or -1.
  int32_t SetKind(uint32_t newKind);
  void Free();
  // Frees a reader's result and its payload.
  static void Destroy(KmAseListResult* result);
};

// Elements of the list kinds.
struct KmAseBezierKey { float value, inTangent, outTangent; int32_t time, flags; };          // 1
struct KmAseShapeVertex { float x, y, z; int32_t index; };                                  // 2
struct KmAseRotSample { float axis[3]; float angle; int32_t time; };                        // 3
struct KmAsePosSample { float x, y, z; int32_t time; };                                     // 4
struct KmAseScaleSample { float scale[3]; float axis[3]; float angle; int32_t time; };      // 5
struct KmAseVertex { float x, y, z; int32_t index; };                                       // 6, 8, 10
struct KmAseFace
{
  int32_t a, b, c, ab, bc, ca;
  int32_t smoothing[6];
  int32_t spare[3];
  int32_t materialId;
};                                                                                          // 7
struct KmAseTFace { int32_t a, b, c; };                                                     // 9, 11
struct KmAseNormal
{
  float faceNormal[3];
  int32_t faceIndex;
  int32_t vertexIndex[3];
  float vertexNormal[3][3];
};                                                                                          // 12

inline constexpr uint32_t kKmAseMaxElements = 1u << 24;
inline constexpr int kKmAseMaxLine = 255;

KmAseListResult* KmAseReadFloatBezierKeys(FILE* file);
KmAseListResult* KmAseReadShapeLine(FILE* file);
KmAseListResult* KmAseReadRotSamples(FILE* file);
KmAseListResult* KmAseReadPosSamples(FILE* file);
KmAseListResult* KmAseReadScaleSamples(FILE* file);
KmAseListResult* KmAseReadVertices(FILE* file);
KmAseListResult* KmAseReadFaces(FILE* file);
KmAseListResult* KmAseReadTVertices(FILE* file);
KmAseListResult* KmAseReadTFaces(FILE* file);
KmAseListResult* KmAseReadCVertices(FILE* file);
KmAseListResult* KmAseReadCFaces(FILE* file);
KmAseListResult* KmAseReadNormals(FILE* file);
KmAseListResult* KmAseSkipLine(FILE* file);

// The importer's own text log (console output on).
TLogStream& KmAseLog();
