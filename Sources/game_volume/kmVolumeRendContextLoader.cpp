/*
 * Fills a render context from a legacy scene: camera states, the box around the view positions,
 * and fixed default colours and scales. LoadContext zeroes the context first, then
 * _LoadContextCams picks a path from the stereo mode and passes each camera through SetCamState,
 * which stores it by entry. The centre camera is stored on every path; entries 0 and 1 are filled
 * only in stereo, from ready eye matrices or by offsetting the centre camera.
 */
#include "kmVolumeRendContextLoader.h"

#include "Core/Math/Matrix.h"
#include "kmRendScene/Shared/KmRendShared.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

// ToMatrix and FromMatrix copy the raw 64 bytes, so padding or another element type would corrupt
// them.
static_assert(sizeof(TMatrix4<float>) == 16 * sizeof(float));

std::atomic<bool> gExplicitEyeNote{true};
std::atomic<uint32_t> gDeprecatedCalls{0};

// Finest voxels per metre: the eye separation is given in metres.
constexpr float kVoxelsPerMetre = 8192.0f;

TMatrix4<float> ToMatrix(const float m[16])
{
  TMatrix4<float> r;
  std::memcpy(static_cast<void*>(&r), m, sizeof r);
  return r;
}

void FromMatrix(const TMatrix4<float>& m, float out[16]) { std::memcpy(out, static_cast<const void*>(&m), 64); }

// Truncates toward zero and saturates, since an out-of-range cast is undefined. The negated tests
// also catch NaN, which becomes INT32_MIN.
int32_t Trunc(double v)
{
  if (!(v > -2147483648.0)) return INT32_MIN;
  if (!(v < 2147483647.0)) return INT32_MAX;
  return int32_t(v);
}

Box3<int>::Corner TruncPoint(double x, double y, double z) { return {Trunc(x), Trunc(y), Trunc(z)}; }

} // namespace

// Floats hold whole numbers exactly only up to 16777216, so a translation of 16777217 comes out as
// 16777216.
void KmMatrix4dToFloat(float out[16], const double in[16])
{
  for (int i = 0; i < 16; ++i) out[i] = float(in[i]);
}

void _RendContext::SetCamState(int32_t entry, const _KmViewRect& viewRect, const float matrix[16],
                               const float planes[6][4], const Box3<int>& b)
{
  // The entry decides: the count is never raised, so it guards nothing.
  if (entry < 0 || entry >= kCamStates) {
    gLog.SetAttr(12) << "Error: _RendContext::SetCamState: Cannot set camera, invalid entry id or camera state array "
                        "full.\n";
    gLog.SetAttr(7);
    return;
  }
  CamState& c = cams[entry];
  c.viewRect = viewRect;
  std::memcpy(c.matrix, matrix, sizeof c.matrix);
  std::memcpy(c.planes, planes, sizeof c.planes);
  c.pos[0] = Trunc(matrix[12]), c.pos[1] = Trunc(matrix[13]), c.pos[2] = Trunc(matrix[14]);
  // An empty box, recognised by its x range alone, becomes the single point of the camera
  // position.
  if (b.min.x > b.max.x) {
    c.box = Box3<int>(true);
    c.box.AddPoint({c.pos[0], c.pos[1], c.pos[2]});
  } else {
    c.box = b;
  }
}

void _KERendContextLoader::_LoadContextCams()
{
  _RendContext& ctx = *mContext;
  const _KmLegacyScene& scene = *mScene;
  const _KmLegacyCamBlock& src = scene.source;
  ctx.scene = mScene;
  ctx.camera = scene.camera;
  ctx.stereo = scene.camera ? scene.camera->stereo : _KmStereoBlock{};
  ctx.camCount = 0;
  ctx.viewBox = Box3<int>(true);
  const uint32_t mode = ctx.stereo.mode;

  // Low mode bits of zero mean mono even when bit 4 is set; the eye entries then stay zeroed.
  if ((mode & 3u) == 0 || !scene.camera) {
    ctx.viewBox.AddPoint(TruncPoint(src.matrix[12], src.matrix[13], src.matrix[14]));
    ctx.SetCamState(_RendContext::kCentreCam, src.viewRect, src.matrix, src.planes, src.box);
    return;
  }
  const _KmLegacyCamera& cam = *scene.camera;
  if (mode & 4u) {
    if (gExplicitEyeNote.exchange(false))
      gLog << "TODO: Need to fix float->dbl transforms and correct view sizes to get vx/px sizes right.\n";
    for (int eye = 0; eye < 2; ++eye) {
      float m[16];
      KmMatrix4dToFloat(m, scene.eyeMatrix[eye]);
      ctx.SetCamState(eye, cam.eyeViewRect[eye], m, cam.eyePlanes[eye], Box3<int>(true));
      // Taken from the double positions, not from the narrowed matrix.
      ctx.viewBox.AddPoint(TruncPoint(scene.eyePos[eye][0], scene.eyePos[eye][1], scene.eyePos[eye][2]));
    }
    ctx.SetCamState(_RendContext::kCentreCam, src.viewRect, src.matrix, src.planes, src.box);
    return;
  }

  // Logs on calls 1, 1001, 2001 and so on, counted across all contexts.
  if (gDeprecatedCalls.fetch_add(1) % 1000 == 0) {
    gLog.SetAttr(14) << "Warning: This code is deprecated and can't be used in VR!\n";
    gLog.SetAttr(7);
  }
  const float shift = cam.stereo.separation * kVoxelsPerMetre;
  const bool storedEyes = (cam.flags & 3u) == 2 && (cam.flags & 4u);
  const TMatrix4<float> camera = ToMatrix(src.matrix);
  float inverse[16];
  KmMat4fInverseRigid(src.matrix, inverse);
  const TMatrix4<float> cameraInverse = ToMatrix(inverse);
  for (int eye = 0; eye < 2; ++eye) {
    // A separation of 0.03 gives a shift of 245.76 voxels: eye 0 moves by -245.76, eye 1 by
    // +245.76.
    const float sign = eye == 0 ? -1.0f : 1.0f;
    double p[3];
    // These positions feed only viewBox; the eye matrices below always use the computed shift.
    for (int a = 0; a < 3; ++a)
      p[a] = storedEyes ? cam.eyePos[eye][a] : double(src.matrix[12 + a]) + double(sign * shift * cam.eyeAxis[a]);
    ctx.viewBox.AddPoint(TruncPoint(p[0], p[1], p[2]));
    // The eye in camera space: turned about y by its toe-in, moved along x.
    const float angle = -sign * cam.stereo.angle, c = std::cos(angle), s = std::sin(angle);
    const TMatrix4<float> local(c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, sign * shift, 0, 0, 1);
    float eyeMatrix[16], planeMatrix[16], planes[6][4];
    FromMatrix(local * camera, eyeMatrix);
    // Takes a world point into camera space, applies the eye's offset and returns it to world
    // space, so the centre planes can be carried over to the eye.
    FromMatrix(cameraInverse * local * camera, planeMatrix);
    KmTransformPlanes6(src.planes, planes, planeMatrix);
    _KmViewRect view = src.viewRect;
    // Mode 2 splits the view side by side: a width of 1920 gives eye 1 a start 960 further right.
    // Other modes give both eyes the full rectangle.
    if ((mode & 3u) == 2) {
      view.width = src.viewRect.width / 2;
      if (eye == 1) view.x = src.viewRect.x + view.width;
    }
    ctx.SetCamState(eye, view, eyeMatrix, planes, Box3<int>(true));
  }
  ctx.SetCamState(_RendContext::kCentreCam, src.viewRect, src.matrix, src.planes, src.box);
}

void _KERendContextLoader::LoadContext()
{
  if (!mContext || !mScene) return;
  std::unique_ptr<TLogBlock> block;
  if (mVerbose) block = std::make_unique<TLogBlock>(gLog, 1, "_KERendContextLoader::LoadContext()");
  _RendContext& ctx = *mContext;
  // Must come before _LoadContextCams, whose results it would erase. The context must hold no
  // members that own memory.
  std::memset(static_cast<void*>(&ctx), 0, sizeof ctx);
  _LoadContextCams();
  ctx.sceneValueA = mScene->valueA;
  const float colour[4] = {0.1f, 0.3f, 0.7f, 1.0f};
  std::copy(std::begin(colour), std::end(colour), ctx.colour);
  for (int a = 0; a < 3; ++a) {
    // Set before the division, as the memset left it at zero.
    ctx.viewSize[a] = 1;
    ctx.vxPxScale[a] = 0.1f / float(ctx.viewSize[a]);
  }
  ctx.sceneValueB = mScene->valueB;
  std::fill(std::begin(ctx.colourTable16), std::end(ctx.colourTable16), uint16_t(31));
  // The unsigned suffix matters: 675 << 22 is 2831155200, beyond the int32_t range.
  std::fill(std::begin(ctx.colourTable32), std::end(ctx.colourTable32), uint32_t(2047u + (675u << 22)));
}
