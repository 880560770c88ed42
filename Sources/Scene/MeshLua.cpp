// The script class "Mesh": topology, usage and material, geometry built vertex by
// vertex, index by index or from shapes, and its documentation.
#include "Scene/Mesh.h"

#include "Core/Asset/Asset.h"
#include "Scene/ComponentLua.h"
#include "Scene/Shape.h"

#include <cmath>
#include <span>
#include <stdexcept>

namespace ke::scene {

namespace {

using V3 = const TVector3<float>&;
using V2 = const TVector2<float>&;
using C = const Colorf&;

// An enum from a script number; a value no integer holds (NaN, out of range) gives 0.
template <typename E>
E EnumFromNumber(double v)
{
  if (!(v > -2147483649.0 && v < 2147483648.0)) return E(0);
  return E(static_cast<int32_t>(v));
}

// The steps every geometry change starts with.
Mesh& Changing(Mesh& m)
{
  m.ThrowIfDestroyed();
  m.MarkGeometryChanged();
  return m;
}

const LuaDocPropLine kMeshProperties[] = {
    {"resourceUsageMode : ResourceUsage", "Gets or sets the resource usage mode of the mesh data."},
    {"topology : PrimitiveTopology", "Gets or sets the primitive topology of the mesh data."},
    {"vertexCount : int", "Read-only. Number of vertices in the mesh."},
    {"indexCount : int", "Read-only. Number of indices in the mesh (0 if unindexed)."},
    {"material : Material",
     "The material used to render this mesh (formerly on the MeshRenderer component). Setting nil clears it; "
     "anything else must be a Material Asset or AssetLink (a Lua error otherwise)."},
    {"assetMissing : boolean : readonly", "True when a material is referenced but can't be resolved (broken reference)."},
};

const LuaDocFnLine kMeshFunctions[] = {
    {"ClearShape", "topology : PrimitiveTopology?", "", "Clears shape data and optionally sets primitive topology."},
    {"AddVertex", "pos : Vec3, uv : Vec2?, color : Color?", "int",
     "Adds a vertex with optional UV and color. Returns its index."},
    {"AddVertex", "pos : Vec3, color : Color", "int", "Adds a vertex with color but no UV. Returns its index."},
    {"AddIndex", "a : int, b : int?, c : int?", "", "Adds one, two, or three indices to the mesh."},
    {"AddShape", "shape : Shape, color : Color", "", "Adds a shape to the mesh with the specified color."},
};

const LuaDocFnLine kMeshOperators[] = {
    {"__eq", "a: Mesh, b: Mesh", "bool", "True if both reference the same instance."},
};

} // namespace

void Mesh::PushToLua(lua_State* L) const { lb::Push(L, std::static_pointer_cast<Mesh>(mSelf)); }

void Mesh::LuaReg(lua_State* L)
{
  auto ut = LuaBindComponent<Mesh>(L, "Mesh", kType);
  ut.Prop(
        "resourceUsageMode",
        +[](const Mesh& m) {
          m.ThrowIfDestroyed();
          return int32_t(m.GetResourceUsage());
        },
        +[](Mesh& m, double v) {
          m.ThrowIfDestroyed();
          m.SetResourceUsage(EnumFromNumber<render::ResourceUsage>(v));
        })
    .Prop(
        "topology",
        +[](const Mesh& m) {
          m.ThrowIfDestroyed();
          return int32_t(m.GetTopology());
        },
        +[](Mesh& m, double v) {
          m.ThrowIfDestroyed();
          const auto t = EnumFromNumber<render::PrimitiveTopology>(v);
          if (t == m.GetTopology()) return;
          m.MarkGeometryChanged();
          m.SetTopology(t);
        })
    .Readonly("vertexCount", +[](const Mesh& m) { return m.GetVertexCount(); })
    .Readonly("indexCount", +[](const Mesh& m) { return m.GetIndexCount(); })
    .Prop(
        "material",
        +[](Mesh& m) {
          m.ThrowIfDestroyed();
          return m.mMaterial.Resolve().mAsset;
        },
        +[](Mesh& m, const lb::Object& value) {
          m.ThrowIfDestroyed();
          if (value.IsNil()) {
            m.ClearMaterial();
            return;
          }
          m.mMaterial = AssetLink(Lua::GetAssetArg(value, 902));
        })
    .Readonly("assetMissing", +[](Mesh& m) { return m.mMaterial.IsBroken(); })
    .Fn("ClearShape", lb::Overload(+[](Mesh& m) { Changing(m).mGeometry.ResetGeometry(); },
                                   +[](Mesh& m, double topology) {
                                     Changing(m).SetTopology(EnumFromNumber<render::PrimitiveTopology>(topology));
                                     m.mGeometry.ResetGeometry();
                                   }))
    .Fn("AddVertex", lb::Overload(+[](Mesh& m, V3 p) { return Changing(m).mGeometry.AddVertex(p); },
                                  +[](Mesh& m, V3 p, V2 uv) { return Changing(m).mGeometry.AddVertex(p, uv); },
                                  +[](Mesh& m, V3 p, V2 uv, C c) { return Changing(m).mGeometry.AddVertex(p, uv, c); },
                                  +[](Mesh& m, V3 p, C c) { return Changing(m).mGeometry.AddVertex(p, c); }))
    .Fn("AddIndex",
        lb::Overload(+[](Mesh& m, uint32_t a) { Changing(m).mGeometry.AddIndex(a); },
                     +[](Mesh& m, uint32_t a, uint32_t b) { Changing(m).mGeometry.AddIndex(a, b); },
                     +[](Mesh& m, uint32_t a, uint32_t b, uint32_t c) { Changing(m).mGeometry.AddIndex(a, b, c); }))
    .Fn("AddShape",
        +[](Mesh& m, const lb::Object& value, C color) {
          std::shared_ptr<Shape> shape = Shape::FromLua(value);
          if (!shape) throw std::runtime_error("Shape is null");
          Changing(m).mGeometry.AddShapeGeometry(shape, color);
        })
    .Meta("__eq", lb::Overload(+[](const Mesh& a, const Mesh& b) { return &a == &b; },
                               +[](const lb::Object&, const lb::Object&) { return false; }));

  LuaDocClass doc = scene::LuaRegCommon(ut, "Mesh");
  doc.AddProperties(std::span<const LuaDocPropLine>(kMeshProperties));
  doc.AddFunctions(std::span<const LuaDocFnLine>(kMeshFunctions));
  doc.AddOperators(std::span<const LuaDocFnLine>(kMeshOperators));
  doc.Register(L);
}

} // namespace ke::scene
