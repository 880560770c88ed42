// Euler angles in degrees to and from 4x4 transforms, shared by the camera
// state, the VR devices and the texture loaders. Angles (a0, a1, a2) turn a
// point about z by a2 first, then about x by a1, then about y by a0 (row
// vectors, p * M); rows 0 to 2 of a transform are the rotated axes, row 3 the
// translation. The extraction is the inverse of the construction for a1 inside
// -90..90.
#pragma once

#include "Core/Math/Matrix.h"
#include "Core/Math/Vector.h"

// matrix = matrix * Rz(c) * Rx(b) * Ry(a), angles in radians.
void KmMat4FromEulerAngles(TMatrix4<float>& matrix, float a, float b, float c) noexcept;

namespace ke {

// Three Euler angles (degrees) followed by a position.
struct EulerPose
{
  TVector3<float> angles;
  TVector3<float> position;
};

// The rotation of the angles; translation row (0, 0, 0, 1).
TMatrix4<float> MakeRotationFromEulerDeg(const TVector3<float>& angles) noexcept;
// The same rotation with row 3 = (position, 1).
TMatrix4<float> MakeTransformFromEulerDeg(const EulerPose& pose) noexcept;
// The angles of the rotation rows of m, each wrapped into -180..180.
TVector3<float> GetEulerDegFromMatrix(const TMatrix4<float>& m) noexcept;
EulerPose GetEulerDegAndPosFromMatrix(const TMatrix4<float>& m) noexcept;
// One step each way: above 180 loses 360, then below -180 gains 360, so inputs
// beyond +-540 stay outside the range.
void WrapAngleDeg(float& angle) noexcept;

} // namespace ke
