// Binary forms of the math values in a ke::XFile: the value's fields as raw
// little-endian bytes in field order, no padding, no type id, no version. One
// reader and one writer per byte size, shared by every type of that size:
//
//   2 Vec2b   3 Vec3b   4 Vec4b   8 Vec2i Vec2ui Vec2f   12 Vec3i Vec3ui Vec3f
//   16 Vec2d Vec4i Vec4ui Vec4f Quat   24 Vec3d   32 Vec4d   36 Mat3   48 Mat3x4f
//   64 Mat4   72 Mat3d   96 Mat3x4d   128 Mat4d
//   Pair32: Range (a, then b)   Pair64: Rangei (a, then b), Rect, Recti (p1, then p2)
//
// A reader throws std::runtime_error "XFile: File data load failed." when the
// bytes are not there and then consumes nothing; a pair reader checks each
// half on its own, so a short second half leaves the first stored and consumed.
// Bool vectors read each byte as "not zero", so no byte other than 0 or 1 ever
// lands in a bool.
#pragma once

#include "Core/Math/Vector.h"
#include "Core/XFile.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace ke {

template <size_t N, typename T>
inline void ReadRawN(XFile& file, T& out)
{
  static_assert(sizeof(T) == N && std::is_trivially_copyable_v<T>, "the value's size must match the reader");
  file.ReadRaw(&out, N);
}

template <size_t N, typename T>
inline void WriteRawN(XFile& file, const T& value)
{
  static_assert(sizeof(T) == N && std::is_trivially_copyable_v<T>, "the value's size must match the writer");
  file.WriteRaw(&value, N);
}

#define KE_MATH_XFILE_SIZE(N)                                                            \
  template <typename T> inline void ReadRaw##N(XFile& file, T& out) { ReadRawN<N>(file, out); } \
  template <typename T> inline void WriteRaw##N(XFile& file, const T& value) { WriteRawN<N>(file, value); }
KE_MATH_XFILE_SIZE(2)
KE_MATH_XFILE_SIZE(3)
KE_MATH_XFILE_SIZE(4)
KE_MATH_XFILE_SIZE(8)
KE_MATH_XFILE_SIZE(12)
KE_MATH_XFILE_SIZE(16)
KE_MATH_XFILE_SIZE(24)
KE_MATH_XFILE_SIZE(32)
KE_MATH_XFILE_SIZE(36)
KE_MATH_XFILE_SIZE(48)
KE_MATH_XFILE_SIZE(64)
KE_MATH_XFILE_SIZE(72)
KE_MATH_XFILE_SIZE(96)
KE_MATH_XFILE_SIZE(128)
#undef KE_MATH_XFILE_SIZE

namespace math {

template <typename V>
inline void ReadBoolVector(XFile& file, V& out)
{
  constexpr int n = V::kSize;
  uint8_t bytes[n];
  file.ReadRaw(bytes, n);
  for (int i = 0; i < n; ++i) out[i] = bytes[i] != 0;
}

// Two halves of H bytes, each checked on its own.
template <size_t H, typename T>
inline void ReadPair(XFile& file, T& out)
{
  static_assert(sizeof(T) == 2 * H && std::is_trivially_copyable_v<T>, "a pair is two halves of the value");
  unsigned char half[H];
  file.ReadRaw(half, H);
  std::memcpy(reinterpret_cast<unsigned char*>(&out), half, H);
  file.ReadRaw(half, H);
  std::memcpy(reinterpret_cast<unsigned char*>(&out) + H, half, H);
}

template <size_t H, typename T>
inline void WritePair(XFile& file, const T& value)
{
  static_assert(sizeof(T) == 2 * H && std::is_trivially_copyable_v<T>, "a pair is two halves of the value");
  file.WriteRaw(&value, H);
  file.WriteRaw(reinterpret_cast<const unsigned char*>(&value) + H, H);
}

} // namespace math

inline void ReadRaw2(XFile& file, TVector2<bool>& out) { math::ReadBoolVector(file, out); }
inline void ReadRaw3(XFile& file, TVector3<bool>& out) { math::ReadBoolVector(file, out); }
inline void ReadRaw4(XFile& file, TVector4<bool>& out) { math::ReadBoolVector(file, out); }

template <typename T> inline void ReadPair32(XFile& file, T& out) { math::ReadPair<4>(file, out); }
template <typename T> inline void WritePair32(XFile& file, const T& value) { math::WritePair<4>(file, value); }
template <typename T> inline void ReadPair64(XFile& file, T& out) { math::ReadPair<8>(file, out); }
template <typename T> inline void WritePair64(XFile& file, const T& value) { math::WritePair<8>(file, value); }

} // namespace ke
