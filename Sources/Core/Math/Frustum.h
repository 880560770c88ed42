// Camera values: ke::Frustum, the perspective projection given by four numbers
// with a lazily built matrix, and ke::CameraState, a camera pose (position and
// rotation) with its frustum. The camera component stores its frustum through
// the forms here; the render front end builds the frustum geometry uniforms and
// the shell's scene rendering builds its views from a camera state.
//
// Row vectors throughout (p * M); rows 0 to 2 of a world matrix are the camera's
// axes, row 3 its position; the camera looks along -z and projections map depth
// to -1..1. Degenerate values (near == far, zero field of view or aspect) are
// stored as given and yield infinite matrix entries.
#pragma once

#include "Core/Math/Matrix.h"
#include "Core/Math/Quaternion.h"
#include "Core/Math/Vector.h"

namespace ke {

class XFile;
class XNode;

// The view volume of a placed frustum: points 0-3 the near corners, 4-7 the far
// corners (each rectangle from bottom left, counter-clockwise seen from the
// camera), 8 and 9 the near and far centres; vectors 0-3 the side edges, 4-7 the
// far rectangle's edges, 8-11 the near rectangle's.
struct FrustumGeometry
{
  TVector3<float> points[10];
  TVector3<float> vectors[12];
};

class Frustum
{
public:
  static constexpr uint16_t kRecordType = 131;
  static constexpr uint16_t kRecordVersion = 1;

  Frustum() = default;
  Frustum(float nearPlane, float farPlane, float fovY, float aspectRatio) noexcept
      : mFovY(fovY), mNearPlane(nearPlane), mFarPlane(farPlane), mAspectRatio(aspectRatio) {}
  // The four values of a perspective matrix in the form UpdateProjection builds;
  // the cached matrix stays identity and not valid.
  explicit Frustum(const TMatrix4<float>& m) noexcept;

  float GetFovY() const noexcept { return mFovY; }
  float GetNearPlane() const noexcept { return mNearPlane; }
  float GetFarPlane() const noexcept { return mFarPlane; }
  float GetAspectRatio() const noexcept { return mAspectRatio; }
  // An equal value keeps a valid matrix valid.
  void SetFovY(float v) noexcept { Set(mFovY, v); }
  void SetNearPlane(float v) noexcept { Set(mNearPlane, v); }
  void SetFarPlane(float v) noexcept { Set(mFarPlane, v); }
  void SetAspectRatio(float v) noexcept { Set(mAspectRatio, v); }

  // Rebuilds the matrix when it is not valid; afterwards GetProjectionMatrix is current.
  Frustum& UpdateProjection() noexcept;
  const TMatrix4<float>& GetProjectionMatrix() const noexcept { return mProjection; }
  bool IsProjectionValid() const noexcept { return mProjectionValid; }

  // The record: u16 131, u16 version 1, then near, far, fovY, aspect as floats. A
  // failed load throws the XFile message and keeps the fields read before it; a
  // completed one clears the cached matrix.
  void XSave(XFile& file) const;
  void XLoad(XFile& file);
  // Children "nearPlane", "farPlane", "fovY", "aspectRatio" as doubles; a missing
  // child leaves its field, and reading always clears the cached matrix.
  void XSer(XNode& node);

  FrustumGeometry BuildGeometry(const TMatrix4<float>& world) const noexcept;

private:
  void Set(float& field, float v) noexcept
  {
    if (field == v) return;
    field = v;
    mProjectionValid = false;
  }

  TMatrix4<float> mProjection;
  bool mProjectionValid = false;
  float mFovY = 60.0f;
  float mNearPlane = 0.1f;
  float mFarPlane = 2000.0f;
  float mAspectRatio = 1.0f;
};

class CameraState
{
public:
  CameraState() = default;
  // Position from row 3 of the world matrix, rotation from its 3x3 block, frustum
  // from the projection.
  CameraState(const TMatrix4<float>& world, const TMatrix4<float>& projection) noexcept;
  CameraState(const TVector3<float>& angles, const TVector3<float>& position, const Frustum& frustum) noexcept;

  const TVector3<float>& GetPosition() const noexcept { return mPosition; }
  void SetPosition(const TVector3<float>& p) noexcept { mPosition = p; }
  const TQuaternion<float>& GetRotation() const noexcept { return mRotation; }
  void SetRotation(const TQuaternion<float>& q) noexcept { mRotation = q; }

  // Degrees, each wrapped into -180..180 first.
  void SetEulerAngles(const TVector3<float>& angles) noexcept;
  TVector3<float> GetEulerAngles() const noexcept;
  TVector3<float> GetForward() const noexcept; // (0, 0, 1) rotated
  TVector3<float> GetUp() const noexcept;      // (0, 1, 0) rotated
  TMatrix4<float> GetWorldMatrix() const noexcept;

  Frustum& GetFrustum() noexcept { return mFrustum; }
  const Frustum& GetFrustum() const noexcept { return mFrustum; }
  // The frustum with its matrix brought up to date.
  Frustum& GetProjection() noexcept { return mFrustum.UpdateProjection(); }
  // Copies every field, the cached matrix and its flag included.
  void SetFrustum(const Frustum& frustum) noexcept { mFrustum = frustum; }

  // The unit direction from the camera through a screen point in 0..1
  // coordinates (x to the right, y downwards).
  TVector3<float> ScreenPointToDirection(const TVector2<float>& screen) noexcept;

private:
  TVector3<float> mPosition;
  TQuaternion<float> mRotation;
  Frustum mFrustum;
};

} // namespace ke
