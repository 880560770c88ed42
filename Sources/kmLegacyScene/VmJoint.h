// The transform records of legacy scene objects (VmJointf), the mesh objects
// they carry and the mesh records of the scene's mesh table. A record composes
// its local transform from a stored matrix, a rotation of three angles and a
// translation (flags bits 2-4), may hang below a parent and carries the
// object's mesh objects, whose spheres the cell tree places mesh-tree objects
// by. Matrices are 4 x 4 floats by columns, translation in values 12-14.
#pragma once

#include "km_t/TCont.h"

#include <cstdint>

struct _VmMesh_;
using VmMesh = _VmMesh_;

// A mesh object: its meshes and its bounding sphere, in the coordinates of the
// record that carries it unless bit 24 is set.
struct VmMeshObject
{
  static constexpr uint32_t kWorldSphere = 1u << 24;
  static constexpr uint32_t kCreated = 1u << 25;

  uint32_t flags;
  _TSimpleChain_<VmMesh*>* meshes;
  float sphere[4];

  // Frees the meshes' arrays (toPool: the records go back too) and the nodes;
  // the mesh object itself stays.
  static void ReleaseMeshes(VmMeshObject* meshObject, bool toPool);
};

struct VmJointf
{
  static constexpr uint32_t kCreated = 3;         // bits 0 and 1
  static constexpr uint32_t kUsesLocal = 1u << 2;
  static constexpr uint32_t kUsesAngles = 1u << 3;
  static constexpr uint32_t kUsesTranslation = 1u << 4;
  static constexpr uint32_t kWorldValid = 1u << 5;

  uint32_t flags;
  float local[16];
  float world[16];
  float translation[3];
  float angles[3];
  VmJointf* parent;
  _TSimpleChain_<VmJointf*>* children;
  _TSimpleChain_<VmMeshObject*>* meshObjects;

  // Bits 2-4: which of local, angles and translation make up the transform.
  uint32_t Composition() const { return (flags >> 2) & 7; }

  static float* GetLocalMatrix(const VmJointf* record, float out[16]);
  static float* TransformPoint(const VmJointf* record, float out[3], const float p[3]);
  static float* ToWorld(const VmJointf* record, float out[3], const float p[3]);
  // Whether a mesh object of the record or of a descendant touches the
  // integer box (min x, y, z, max x, y, z): the minimum face counts, the
  // maximum face does not.
  static bool MeshTreeOverlapsBox(const VmJointf* record, const int32_t box[6]);
};

// A mesh record of the scene's mesh table: two element arrays and a vector.
// The mesh pool is thread-safe; each thread keeps its own cache of records.
struct _VmMesh_
{
  struct Array
  {
    uint32_t format;
    uint32_t count;
    uint32_t capacity;
    void* data;
  };
  struct Vector
  {
    uint32_t count;
    uint32_t capacity;
    float* data;
  };

  uint64_t poolLink = 0; // the pool's free-list link while the record is free
  Array first = {};
  Array second = {21, 0, 0, nullptr};
  Vector vector = {};

  _VmMesh_() = default;
  ~_VmMesh_() { FreeArrays(); }
  _VmMesh_(const _VmMesh_&) = delete;
  _VmMesh_& operator=(const _VmMesh_&) = delete;

  // An empty mesh: no elements, formats 3 and 21.
  void InitEmpty();
  void FreeArrays();
  // Frees the arrays; with toPool the record goes back to the calling thread's cache.
  static void Release(_VmMesh_* mesh, bool toPool);
};
