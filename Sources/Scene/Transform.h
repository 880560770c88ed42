// ke::scene::Transform: the built-in transform of every object. A local position, a
// uniform local scale and a local rotation relative to the parent's transform, with
// lazily recomputed local, world and inverse-world matrices.
//
// Row vectors on the left (p' = p x M); a matrix is four rows of three floats (the X,
// Y and Z axes, then the translation); World = Local x ParentWorld; Local = rotation,
// then scale, then translation. Forward is -Z. Euler angles are degrees here.
//
// Not a component: never in the object's component list. Frame thread only: the
// caches are written by the getters.
#pragma once

#include "Core/Math/Matrix.h"
#include "Core/Math/Quaternion.h"
#include "Core/Math/Vector.h"

#include <cstdint>
#include <optional>

namespace ke {
class XFile;
class XNode;
} // namespace ke

namespace ke::scene {

class Object;
class Scene;

class Transform
{
public:
  // Four rows of three floats.
  struct Mat43
  {
    float m[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};
  };

  static constexpr uint16_t kType = 702;
  static constexpr uint32_t kLocalValid = 1;
  static constexpr uint32_t kWorldValid = 2;
  static constexpr uint32_t kInverseValid = 4;

  Transform() = default;

  // --- Local values (setters compare exactly and do nothing when equal) ---
  const TVector3<float>& GetLocalPos() const { return mLocalPos; }
  void SetLocalPos(const TVector3<float>& p);
  const TQuaternion<float>& GetLocalRot() const { return mLocalRot; }
  void SetLocalRot(TQuaternion<float> q);
  float GetLocalScale() const { return mLocalScale; }
  void SetLocalScale(float s);
  TVector3<float> GetLocalEulerAngles();
  void SetLocalEulerRot(const TVector3<float>& degrees);
  void SetLocalTransform(const Transform& other);

  // --- World values ---
  TMatrix4<float> GetWorldMatrix();
  TMatrix4<float> GetWorldToLocalMatrix();
  TVector3<float> GetWorldPosition();
  float GetPosX() { return GetWorldPosition().x; }
  float GetPosY() { return GetWorldPosition().y; }
  float GetPosZ() { return GetWorldPosition().z; }
  TQuaternion<float> GetWorldRotation();
  TVector3<float> GetEulerAngles();
  float GetWorldScale();
  TVector3<float> GetRight();
  TVector3<float> GetUp();
  TVector3<float> GetForward();
  double GetTransformFingerprint();
  void SetWorldPosition(const TVector3<float>& p);
  void SetWorldRotation(TQuaternion<float> q);
  void SetEulerRot(const TVector3<float>& degrees);
  bool SetWorldScale(float s);
  TVector3<float> LocalToWorld(const TVector3<float>& p);
  TVector3<float> LocalToWorldVec(const TVector3<float>& v);
  TVector3<float> WorldToLocal(const TVector3<float>& p);
  TVector3<float> WorldToLocalVec(const TVector3<float>& v);
  void LookAt(const TVector3<float>& target, const TVector3<float>& up);
  void LookAt(const TVector3<float>& target) { LookAt(target, {0.0f, 1.0f, 0.0f}); }

  // --- Maintenance ---
  // Invalidates this transform and every transform below it (an explicit stack, so a
  // deep chain cannot exhaust the C++ stack); children tell the scene before parents.
  void SetDirty();
  void UpdateWorldMatrix(bool needWorld, bool needInverse);
  static void NormalizeRotation(TQuaternion<float>& q);

  void XSave(XFile& file) const;
  void XLoad(XFile& file);
  void XSer(XNode& node);

  // The owning object and its scene (set by the object's creation or scene binding).
  void SetObject(Object* object) { mObject = object; }
  Object* GetObject() const { return mObject; }
  void SetScene(Scene* scene) { mScene = scene; }
  Scene* GetScene() const { return mScene; }
  uint32_t GetValidBits() const { return mValid; }

  // Conversions shared with the benchmarks and tests.
  static Mat43 ComposeLocal(const TQuaternion<float>& q, float scale, const TVector3<float>& pos);
  static Mat43 Multiply(const Mat43& a, const Mat43& b);
  static Mat43 Inverse(const Mat43& a);
  static TQuaternion<float> EulerRadToQuat(const TVector3<float>& radians);
  static TVector3<float> QuatToEulerRad(const TQuaternion<float>& q);
  // From the three axis rows; the identity for a zero X axis.
  static TQuaternion<float> MatrixToQuat(const float rows[3][3]);

  TVector3<float> mLocalPos{0.0f, 0.0f, 0.0f};
  float mLocalScale = 1.0f;
  TQuaternion<float> mLocalRot{0.0f, 0.0f, 0.0f, 1.0f};
  std::optional<TVector3<float>> mLocalEuler;
  Mat43 mLocalMatrix;
  Mat43 mWorldMatrix;
  Mat43 mInvWorldMatrix;

private:
  // The parent object's transform, null without one.
  Transform* ParentTransform() const;
  const Mat43& ParentInverse();

  // Not owning: the object owns its transform and clears this before it lets it go.
  Object* mObject = nullptr;
  Scene* mScene = nullptr;
  uint32_t mValid = 0;
};

} // namespace ke::scene
