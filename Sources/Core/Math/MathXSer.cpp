// Tree forms of the math values: one XSer per type that writes or reads by the
// node's own `loading` flag. Writing adds children; reading assigns from the
// children found and leaves a component (or a whole matrix row) unchanged when
// its child is missing. Children are read in writing order, so each lookup is
// one comparison.
#include "Core/Math/Matrix.h"
#include "Core/Math/Quaternion.h"
#include "Core/Math/Range.h"
#include "Core/Math/Rect.h"
#include "Core/XNode.h"

#include <cstdint>
#include <string_view>

namespace ke::math {
namespace {

// Value kinds: floats and doubles as the double kind, signed and unsigned 32-bit
// as the integer kind (sign- or zero-extended, read back as the low 32 bits),
// 64-bit as is, bools as the bool kind.
template <typename T>
void WriteField(XNode::Value& v, T field)
{
  if constexpr (std::is_same_v<T, bool>)
    XNode::SetBool(v, field);
  else if constexpr (std::is_floating_point_v<T>)
    XNode::SetDouble(v, static_cast<double>(field));
  else
    XNode::SetInt(v, static_cast<int64_t>(field));
}

template <typename T>
T ReadField(XNode::Value& v)
{
  if constexpr (std::is_same_v<T, bool>)
    return XNode::GetBool(v);
  else if constexpr (std::is_floating_point_v<T>)
    return static_cast<T>(XNode::GetDouble(v));
  else if constexpr (sizeof(T) == 8)
    return static_cast<T>(XNode::GetInt(v));
  else
    return static_cast<T>(static_cast<uint32_t>(static_cast<uint64_t>(XNode::GetInt(v))));
}

template <typename T>
void SerField(XNode& node, std::string_view name, T& field)
{
  if (node.loading) {
    if (XNode* child = node.FindChild(name)) field = ReadField<T>(child->value);
  } else {
    WriteField(node.AddChild(name).value, field);
  }
}

template <typename Row, size_t N>
void SerRows(XNode& node, Row (&rows)[N])
{
  static constexpr std::string_view kNames[] = {"row1", "row2", "row3", "row4"};
  for (size_t i = 0; i < N; ++i) {
    if (node.loading) {
      if (XNode* child = node.FindChild(kNames[i])) Row::XSer(*child, rows[i]);
    } else {
      Row::XSer(node.AddChild(kNames[i]), rows[i]);
    }
  }
}

} // namespace
} // namespace ke::math

template <typename T>
void TVector2<T>::XSer(ke::XNode& node, TVector2& v)
{
  ke::math::SerField(node, "x", v.x);
  ke::math::SerField(node, "y", v.y);
}

template <typename T>
void TVector3<T>::XSer(ke::XNode& node, TVector3& v)
{
  ke::math::SerField(node, "x", v.x);
  ke::math::SerField(node, "y", v.y);
  ke::math::SerField(node, "z", v.z);
}

template <typename T>
void TVector4<T>::XSer(ke::XNode& node, TVector4& v)
{
  ke::math::SerField(node, "x", v.x);
  ke::math::SerField(node, "y", v.y);
  ke::math::SerField(node, "z", v.z);
  ke::math::SerField(node, "w", v.w);
}

template <typename T>
void TMatrix3<T>::XSer(ke::XNode& node, TMatrix3& m) { ke::math::SerRows(node, m.row); }
template <typename T>
void TMatrix3x4<T>::XSer(ke::XNode& node, TMatrix3x4& m) { ke::math::SerRows(node, m.row); }
template <typename T>
void TMatrix4<T>::XSer(ke::XNode& node, TMatrix4& m) { ke::math::SerRows(node, m.row); }

#define KE_MATH_XSER_VECTORS(T)                                   \
  template void TVector2<T>::XSer(ke::XNode&, TVector2<T>&);     \
  template void TVector3<T>::XSer(ke::XNode&, TVector3<T>&);     \
  template void TVector4<T>::XSer(ke::XNode&, TVector4<T>&);
KE_MATH_XSER_VECTORS(float)
KE_MATH_XSER_VECTORS(double)
KE_MATH_XSER_VECTORS(int)
KE_MATH_XSER_VECTORS(unsigned int)
KE_MATH_XSER_VECTORS(bool)
#undef KE_MATH_XSER_VECTORS

template void TMatrix3<float>::XSer(ke::XNode&, TMatrix3<float>&);
template void TMatrix3<double>::XSer(ke::XNode&, TMatrix3<double>&);
template void TMatrix3x4<float>::XSer(ke::XNode&, TMatrix3x4<float>&);
template void TMatrix3x4<double>::XSer(ke::XNode&, TMatrix3x4<double>&);
template void TMatrix4<float>::XSer(ke::XNode&, TMatrix4<float>&);
template void TMatrix4<double>::XSer(ke::XNode&, TMatrix4<double>&);

namespace ke {

template <typename T>
void TQuaternion<T>::XSer(XNode& node, TQuaternion& q)
{
  math::SerField(node, "x", q.x);
  math::SerField(node, "y", q.y);
  math::SerField(node, "z", q.z);
  math::SerField(node, "w", q.w);
}
template void TQuaternion<float>::XSer(XNode&, TQuaternion<float>&);

void Rectf::XSer(XNode& node, Rectf& r)
{
  math::SerField(node, "x", r.p1.x);
  math::SerField(node, "y", r.p1.y);
  math::SerField(node, "xx", r.p2.x);
  math::SerField(node, "yy", r.p2.y);
}

void Recti::XSer(XNode& node, Recti& r)
{
  math::SerField(node, "x", r.p1.x);
  math::SerField(node, "y", r.p1.y);
  math::SerField(node, "xx", r.p2.x);
  math::SerField(node, "yy", r.p2.y);
}

void Rangef::XSer(XNode& node, Rangef& r)
{
  math::SerField(node, "a", r.a);
  math::SerField(node, "b", r.b);
}

void Rangei::XSer(XNode& node, Rangei& r)
{
  math::SerField(node, "a", r.a);
  math::SerField(node, "b", r.b);
}

} // namespace ke
