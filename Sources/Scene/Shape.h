// ke::scene::Shape and its six kinds: small geometric values that scripts build, that mesh
// building turns into triangles and that any engine value slot can store (KEType 715 to
// 720, always held through a ShapePtr). Plain values: no locks, frame thread.
#pragma once

#include "Core/Math/Matrix.h"
#include "Core/Math/Quaternion.h"
#include "Core/Math/Vector.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct lua_State;

namespace ke {
class XFile;
class XNode;
} // namespace ke

namespace ke::lb {
class Object;
}

namespace ke::scene {

class Shape;
using ShapePtr = std::shared_ptr<Shape>;

// An integer box; empty while min.x > max.x.
template <typename T>
struct Box3
{
  TVector3<T> min{2147483647, 2147483647, 2147483647};
  TVector3<T> max{-2147483647 - 1, -2147483647 - 1, -2147483647 - 1};

  bool IsEmpty() const { return min.x > max.x; }
  void Grow(const TVector3<T>& p)
  {
    for (int i = 0; i < 3; ++i) {
      if (p[i] < min[i]) min[i] = p[i];
      if (p[i] > max[i]) max[i] = p[i];
    }
  }
};

// Metres to renderer units.
inline constexpr float kUnitsPerMetre = 8192.0f;
// v truncated toward zero, saturated at the int32 limits (NaN gives 0): far-away shapes
// must not hit the undefined float-to-int conversion.
int32_t SaturateToInt(double v);

// "[x, y, z]" with the stream's float formatting.
void PrintVec3(std::ostream& out, const TVector3<float>& v);

class Shape
{
public:
  virtual ~Shape() = default;
  virtual uint16_t GetType() const = 0;
  virtual Box3<int> ComputeAabb(float scale) const = 0;
  // The bounds in renderer units grown by 1024 on every side; an empty box stays as is.
  virtual Box3<int> ComputePaddedAabb() const;
  // Points as row vectors times m (translation in the fourth row).
  virtual void ApplyTransform(const TMatrix4<float>& m) = 0;
  virtual ShapePtr Clone() const = 0;
  virtual void Print(std::ostream& out) const = 0;

  // Empty for nil or none; raises "Shape Error: ShapePtr in sol::object" for a holder of
  // the base class and "Shape: cannot convert sol::object to Shape" for any other value
  // (scripts get the shape classes with the script API).
  static std::shared_ptr<Shape> FromLua(const lb::Object& value);
  // Pushes the shape as the script value of its kind (shared, not copied); nil when empty.
  // Raises "Shape: cannot convert Shape to sol object" for a kind outside the six.
  static void ToLua(lua_State* L, const ShapePtr& shape);
};

std::ostream& operator<<(std::ostream& out, const Shape& shape);

// Throws "Shape: NaN in constructor arguments" when any value is NaN.
void CheckShapeArgs(std::initializer_list<float> values);

class BoxShape final : public Shape
{
public:
  static constexpr uint16_t kType = 715;
  BoxShape() = default;
  explicit BoxShape(const TVector3<float>& p);
  BoxShape(const TVector3<float>& p, const TVector3<float>& s);
  BoxShape(const TVector3<float>& p, const TQuaternion<float>& r, const TVector3<float>& s);

  uint16_t GetType() const override { return kType; }
  Box3<int> ComputeAabb(float scale) const override;
  void ApplyTransform(const TMatrix4<float>& m) override;
  ShapePtr Clone() const override { return std::make_shared<BoxShape>(*this); }
  void Print(std::ostream& out) const override;
  void XSave(XFile& file) const;
  void XLoad(XFile& file);
  void XSer(XNode& node);

  TVector3<float> pos{0, 0, 0};
  TVector3<float> size{1, 1, 1};
  TQuaternion<float> rot{0, 0, 0, 1};
};

class SphereShape final : public Shape
{
public:
  static constexpr uint16_t kType = 716;
  SphereShape() = default;
  explicit SphereShape(const TVector3<float>& p);
  SphereShape(const TVector3<float>& p, float r);

  uint16_t GetType() const override { return kType; }
  Box3<int> ComputeAabb(float scale) const override;
  void ApplyTransform(const TMatrix4<float>& m) override;
  ShapePtr Clone() const override { return std::make_shared<SphereShape>(*this); }
  void Print(std::ostream& out) const override;
  void XSave(XFile& file) const;
  void XLoad(XFile& file);
  void XSer(XNode& node);

  TVector3<float> pos{0, 0, 0};
  float radius = 0.5f;
};

// The capsule's and cylinder's shared fields: two ends, a radius each (the second one
// optional, following the first while unset).
class TwoEndShape : public Shape
{
public:
  Box3<int> ComputeAabb(float scale) const override;
  void ApplyTransform(const TMatrix4<float>& m) override;
  float GetRadius2() const { return radius2 ? *radius2 : radius1; }
  void SetRadius2(float r) { radius2 = r; }

  TVector3<float> pos1{0, 0, 0};
  float radius1 = 0.5f;
  TVector3<float> pos2{2, 0, 0};
  std::optional<float> radius2;

protected:
  TwoEndShape() = default;
  TwoEndShape(const TVector3<float>& p1, const TVector3<float>& p2);
  TwoEndShape(const TVector3<float>& p1, const TVector3<float>& p2, float r);
  TwoEndShape(const TVector3<float>& p1, const TVector3<float>& p2, float r1, float r2);
  void SaveEnds(XFile& file) const;
  void LoadEnds(XFile& file);
  void SerEnds(XNode& node);
};

class CapsuleShape final : public TwoEndShape
{
public:
  static constexpr uint16_t kType = 717;
  CapsuleShape() = default;
  CapsuleShape(const TVector3<float>& p1, const TVector3<float>& p2) : TwoEndShape(p1, p2) {}
  CapsuleShape(const TVector3<float>& p1, const TVector3<float>& p2, float r) : TwoEndShape(p1, p2, r) {}
  CapsuleShape(const TVector3<float>& p1, const TVector3<float>& p2, float r1, float r2) : TwoEndShape(p1, p2, r1, r2) {}

  uint16_t GetType() const override { return kType; }
  ShapePtr Clone() const override { return std::make_shared<CapsuleShape>(*this); }
  void Print(std::ostream& out) const override;
  void XSave(XFile& file) const;
  void XLoad(XFile& file);
  void XSer(XNode& node);

  bool useShellPositions = false;
};

class CylinderShape final : public TwoEndShape
{
public:
  static constexpr uint16_t kType = 718;
  CylinderShape() = default;
  CylinderShape(const TVector3<float>& p1, const TVector3<float>& p2) : TwoEndShape(p1, p2) {}
  CylinderShape(const TVector3<float>& p1, const TVector3<float>& p2, float r) : TwoEndShape(p1, p2, r) {}
  CylinderShape(const TVector3<float>& p1, const TVector3<float>& p2, float r1, float r2) : TwoEndShape(p1, p2, r1, r2)
  {}

  uint16_t GetType() const override { return kType; }
  ShapePtr Clone() const override { return std::make_shared<CylinderShape>(*this); }
  void Print(std::ostream& out) const override;
  void XSave(XFile& file) const;
  void XLoad(XFile& file);
  void XSer(XNode& node);
};

class PolygonShape final : public Shape
{
public:
  static constexpr uint16_t kType = 719;
  enum class PlaneError { NotEnoughVertices = 0, LargeNormalDifferences = 1, ZeroEdge = 2 };

  uint16_t GetType() const override { return kType; }
  Box3<int> ComputeAabb(float scale) const override;
  void ApplyTransform(const TMatrix4<float>& m) override;
  ShapePtr Clone() const override { return std::make_shared<PolygonShape>(*this); }
  void Print(std::ostream& out) const override;
  void XSave(XFile& file) const;
  void XLoad(XFile& file);
  void XSer(XNode& node);

  // Checks the loop and maps it into its plane; out is filled only on success.
  std::optional<PlaneError> ProjectToPlane(std::vector<TVector2<float>>& out) const;

  std::vector<TVector3<float>> points;
};

// Ear clipping of a 2-D loop; calls back once per triangle with input indices, after the
// whole loop is cut. False, with no triangle reported, when the loop cannot be cut (a pass
// finds no ear, or it has too many points for the iteration limit).
bool TriangulatePolygon2D(const std::vector<TVector2<float>>& points,
                          const std::function<void(int, int, int)>& triangle);

using Plane = TVector4<double>;

struct PolyhedronValidation
{
  bool ok = false;
  std::string message;
};

// Above this many planes a set is refused: the vertex search grows with the fourth power,
// so a script's list of a few thousand planes would stall the frame for hours.
inline constexpr size_t kMaxPolyhedronPlanes = 128;

std::vector<TVector3<double>> IntersectPlaneTriples(const std::vector<Plane>& planes, double tolerance);
PolyhedronValidation ComputePolyhedronVertices(const std::vector<Plane>& planes,
                                               std::vector<TVector3<double>>* out = nullptr);

class PolyhedronShape final : public Shape
{
public:
  static constexpr uint16_t kType = 720;

  uint16_t GetType() const override { return kType; }
  Box3<int> ComputeAabb(float scale) const override;
  void ApplyTransform(const TMatrix4<float>& m) override;
  ShapePtr Clone() const override { return std::make_shared<PolyhedronShape>(*this); }
  void Print(std::ostream& out) const override;
  void XSave(XFile& file) const;
  void XLoad(XFile& file);
  void XSer(XNode& node);

  // The plane through p with normal n, normalised; a zero normal stores four zeros.
  void AddPlane(float px, float py, float pz, float nx, float ny, float nz);
  TVector4<float> GetSide(uint32_t index) const;
  void SetSide(uint32_t index, const TVector4<float>& side);
  void SetSideCount(size_t count) { sides.resize(count, Plane{0, 0, 0, 0}); }
  std::vector<TVector4<float>> GetSides() const;
  void SetSides(const std::vector<TVector4<float>>& list);
  // floor(n / 4) planes from a flat list of numbers.
  void SetFromNumbers(const std::vector<double>& numbers);
  PolyhedronValidation IsValid() const { return ComputePolyhedronVertices(sides); }
  void ForEachFace(const std::function<void(const std::vector<TVector3<double>>&)>& face) const;
  PolyhedronShape Transform(const TVector3<float>& p, const TQuaternion<float>& r, float scale) const;

  std::vector<Plane> sides;
  TVector3<float> pos{0, 0, 0};
};

} // namespace ke::scene
