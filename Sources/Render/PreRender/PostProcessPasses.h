// The parameter blocks of the post-processing pass recorders and the UI window pass's
// inputs. The UI window mesh belongs to the UI toolkit; the pass needs only its vertex and
// index data and shared ownership, so it sees the mesh through UiWindowMesh.
#pragma once

#include "Core/Math/Matrix.h"
#include "Core/Math/Vector.h"
#include "Render/Backend/Common/ResourceHandle.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace ke::render {

struct DepthOfFieldParams
{
  float near = 0.0f;
  float far = 0.0f;
  float totalTime = 0.0f;
  float waterLevel = 0.0f;
  TMatrix4<float> viewProjPerspInv;
  TMatrix4<float> viewProjPersp;
};
static_assert(sizeof(DepthOfFieldParams) == 36 * 4);

struct FxaaParams
{
  float subpix = 0.0f;
  float edgeThreshold = 0.0f;
  float edgeThresholdMin = 0.0f;
};

struct ScreenColorParams
{
  TVector4<float> color;
  int32_t mode = 0;
};

struct GodRaysParams
{
  TMatrix4<float> viewProjPerspInv;
  TMatrix4<float> viewProjPersp;
  TVector3<float> cameraPos;
  TVector4<float> sun;
  TVector4<float> rays;
  TVector4<float> raysTint;
  TVector4<float> flare;
};
static_assert(sizeof(GodRaysParams) == 51 * 4);

struct OutlineParams
{
  TVector4<float> maskColor;
  TVector4<float> outlineColor;
  TVector4<float> highlightColor;
};

struct SsrParams
{
  TMatrix4<float> projection;
  TMatrix4<float> projectionInverse;
  TMatrix4<float> view;
};

// The texts of a two-pass recorder: first pass vertex, fragment, second pass vertex, fragment.
struct TwoPassSources
{
  std::string_view firstVertex, firstFragment, secondVertex, secondFragment;
};

// A UI window's mesh as the UI toolkit holds it: 44-byte vertices of fullscreen vertex
// format 6 and 32-bit indices.
class UiWindowMesh
{
public:
  virtual ~UiWindowMesh() = default;
  virtual std::span<const uint8_t> GetVertexData() const = 0;
  virtual std::span<const uint32_t> GetIndices() const = 0;
};

struct UiWindowTexture
{
  ResourceHandle texture;
  uint8_t linear = 0; // 1: the linear pipeline, 0: the nearest one
};

struct UiDrawRange
{
  uint32_t firstIndex = 0;
  uint32_t indexCount = 0;
  uint32_t textureIndex = 0;
  TVector4<float> clipMeta;
  std::array<TMatrix4<float>, 4> clip;
  TMatrix4<float> clipHole;
};
static_assert(sizeof(UiDrawRange) == 348);

} // namespace ke::render
