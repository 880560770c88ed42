/*
 * Gives the type registry the operations it needs to build, copy, save and load each math and
 * colour value by id. The operation sets are layered structs: TMathOps supplies a raw byte load
 * and the tree form, and the structs derived from it hide just the functions whose record form
 * differs. Heap, Inline and Vec4List wrap such a set in a plain function taking an id, and the
 * install function at the end hands one of them to the registry per id.
 */
#include "Core/Math/MathTypeRegistration.h"

#include "Core/KETypeHandlerSets.h"
#include "Core/Math/Color.h"
#include "Core/Math/Interp.h"
#include "Core/Math/MathXFile.h"
#include "Core/Math/Matrix.h"
#include "Core/Math/Quaternion.h"
#include "Core/Math/Range.h"
#include "Core/Math/Rect.h"
#include "Core/Math/Vector.h"
#include "Core/XNode.h"

#include <vector>

namespace {

using namespace ke;
using namespace ke::types;

// Default-constructed: zero vectors and colours, identity matrices, (0, 0, 0, 1) for Quat.
template <typename T>
struct TConstructed
{
  static T Make() { return T(); }
};

// The value's bytes in memory order; bool vectors read each byte as "not zero".
template <typename T>
struct TMathOps : TRawOps<T, TConstructed<T>>
{
  static void Load(T& v, XFile& file)
  {
    // Copying a file byte of 2 straight into a bool would give it an invalid representation; the
    // bool path goes through a byte buffer, so 2 becomes true.
    if constexpr (requires { typename T::value_type; } && std::is_same_v<typename T::value_type, bool>)
      math::ReadBoolVector(file, v);
    else
      file.ReadRaw(&v, sizeof(T));
  }
  static void Ser(XNode& node, T& v) { T::XSer(node, v); }
};

// Two halves, each checked on its own.
template <typename T, size_t Half>
struct TPairOps : TMathOps<T>
{
  static void Save(const T& v, XFile& file) { math::WritePair<Half>(file, v); }
  // With 12 bytes left for a 16-byte Recti, p1 is loaded, then the second read throws: p2 keeps
  // its old value and the last 4 bytes stay unread.
  static void Load(T& v, XFile& file) { math::ReadPair<Half>(file, v); }
};

// Colours and the curve: their own record forms.
template <typename T>
struct TMemberOps2 : TMathOps<T>
{
  static void Save(const T& v, XFile& file) { v.XSave(file); }
  static void Load(T& v, XFile& file) { v.XLoad(file); }
};

// Interp serialises itself through a call on the value, so the two-argument T::XSer call in
// TMathOps is replaced here.
struct InterpOps : TMemberOps2<Interp>
{
  static void Ser(XNode& node, Interp& v) { v.XSer(node); }
};

template <typename T, typename Ops = TMathOps<T>>
void Heap(uint16_t id)
{
  RegisterHeapValue<T, Ops>(id);
}

template <typename T, typename Ops = TMathOps<T>>
void Inline(uint16_t id)
{
  RegisterInlineValue<T, Ops>(id);
}

// A list of Vec4 values: tree form only, one child "v" per element.
template <typename V>
void Vec4List(uint16_t id)
{
  using List = std::vector<V>;
  KETypeInfo& info = KETypeRegRecord(id, KETypeTagOf<List>(), 0);
  info.Create = [](void** out) { *out = new List(); };
  info.Destroy = [](void* value) { delete static_cast<List*>(value); };
  // Copies the whole vector, so the clone and its source can be changed and destroyed
  // independently.
  info.Clone = [](void** out, const void* value) { *out = new List(*static_cast<const List*>(value)); };
  info.XSer = [](XNode& node, void* value) {
    List& list = *static_cast<List*>(value);
    if (node.loading) {
      // Loading replaces the contents: a list of three read from a node with two children ends
      // with two.
      list.clear();
      for (auto& child : node.children) {
        // XSer leaves a component alone when its child is missing, so each element starts fresh: a
        // child holding only x = 5 gives (5, 0, 0, 0).
        V element{};
        V::XSer(*child, element);
        list.push_back(element);
      }
    } else {
      for (V& element : list) V::XSer(node.AddArrayItem(), element);
    }
  };
}

} // namespace

void KETypeInstallMathRegistrars()
{
  KETypeSetRegistrar(KETYPE_Colori, &Inline<Colori, TMemberOps2<Colori>>);
  KETypeSetRegistrar(KETYPE_Color, &Heap<Colorf, TMemberOps2<Colorf>>);
  KETypeSetRegistrar(KETYPE_ColorHSL, &Heap<ColorHSL, TMemberOps2<ColorHSL>>);
  KETypeSetRegistrar(KETYPE_Vec2i, &Inline<Vec2i>);
  KETypeSetRegistrar(KETYPE_Vec2ui, &Inline<Vec2ui>);
  KETypeSetRegistrar(KETYPE_Vec2f, &Inline<Vec2f>);
  KETypeSetRegistrar(KETYPE_Vec2d, &Heap<Vec2d>);
  KETypeSetRegistrar(KETYPE_Vec3i, &Heap<Vec3i>);
  KETypeSetRegistrar(KETYPE_Vec3ui, &Heap<Vec3ui>);
  KETypeSetRegistrar(KETYPE_Vec3f, &Heap<Vec3f>);
  KETypeSetRegistrar(KETYPE_Vec3d, &Heap<Vec3d>);
  KETypeSetRegistrar(KETYPE_Vec4i, &Heap<Vec4i>);
  KETypeSetRegistrar(KETYPE_Vec4ui, &Heap<Vec4ui>);
  KETypeSetRegistrar(KETYPE_Vec4f, &Heap<Vec4f>);
  KETypeSetRegistrar(KETYPE_Vec4d, &Heap<Vec4d>);
  KETypeSetRegistrar(KETYPE_Vec2b, &Inline<Vec2b>);
  KETypeSetRegistrar(KETYPE_Vec3b, &Inline<Vec3b>);
  KETypeSetRegistrar(KETYPE_Vec4b, &Inline<Vec4b>);
  // The half size is in bytes, not elements: 8 is one point of two 4-byte integers. WritePair and
  // ReadPair refuse to compile unless the type is exactly twice that size.
  KETypeSetRegistrar(KETYPE_Recti, &Heap<Recti, TPairOps<Recti, 8>>);
  KETypeSetRegistrar(KETYPE_Rect, &Heap<Rectf, TPairOps<Rectf, 8>>);
  KETypeSetRegistrar(KETYPE_Rangei, &Heap<Rangei, TPairOps<Rangei, 8>>);
  KETypeSetRegistrar(KETYPE_Range, &Inline<Rangef, TPairOps<Rangef, 4>>);
  KETypeSetRegistrar(KETYPE_Interp, &Heap<Interp, InterpOps>);
  KETypeSetRegistrar(KETYPE_Mat3, &Heap<Mat3f>);
  KETypeSetRegistrar(KETYPE_Mat3d, &Heap<Mat3d>);
  KETypeSetRegistrar(KETYPE_Mat3x4f, &Heap<Mat3x4f>);
  KETypeSetRegistrar(KETYPE_Mat3x4d, &Heap<Mat3x4d>);
  KETypeSetRegistrar(KETYPE_Mat4, &Heap<Mat4f>);
  KETypeSetRegistrar(KETYPE_Mat4d, &Heap<Mat4d>);
  KETypeSetRegistrar(KETYPE_Quat, &Heap<Quatf>);
  KETypeSetRegistrar(KETYPE_Vector_Vec4f, &Vec4List<Vec4f>);
  KETypeSetRegistrar(KETYPE_Vector_Vec4i, &Vec4List<Vec4i>);
}
