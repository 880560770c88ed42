// The small fixed-function records of the front end and their binary and tree forms:
// sampler parameters, per-face stencil state, blend and depth-stencil parameters.
// Binary records start with their u16 type id and u16 version; readers accept every older
// version and let the XFile exceptions pass. Tree reads keep a field whose key is absent
// or whose enum name is unknown.
#pragma once

#include "Render/Backend/Common/RenderTypes.h"

#include <array>
#include <cstdint>

namespace ke {
class XFile;
class XNode;
} // namespace ke

namespace ke::render {

struct SamplerParams
{
  static constexpr uint16_t kType = 904;
  static constexpr uint16_t kVersion = 1;

  TextureWrap wrappingModeS = TextureWrap::ClampToEdge;
  TextureWrap wrappingModeT = TextureWrap::ClampToEdge;
  TextureWrap wrappingModeR = TextureWrap::ClampToEdge;
  TextureFiltering filtering = TextureFiltering::None;
  float maxAnisotropy = 1.0f;
  bool compareEnable = false;
  CompareFunc compareOp = CompareFunc::Always;
  SamplerBorderColor borderColor = SamplerBorderColor::BlackTransparentFloat;

  void Save(XFile& file) const;
  void Load(XFile& file);
  void XSer(XNode& node);
  bool operator==(const SamplerParams&) const = default;
};

// The three default samplers, each where its users take it: the record defaults (no
// filtering, compare Always), the fullscreen passes' (linear, compare Lequal) and the
// textures' (linear, compare Always).
SamplerParams DefaultSamplerParams() noexcept;
SamplerParams FullscreenDefaultSamplerParams() noexcept;
SamplerParams TextureDefaultSamplerParams() noexcept;

// The stencil record is shared with the pipeline description; these give it its
// parameter-asset defaults (depth fail increments, masks 0) and its serialised forms.
inline constexpr uint16_t kStencilParamsType = 1014;
StencilParams DefaultStencilParams() noexcept;
void SaveStencilParams(const StencilParams& params, XFile& file);
void LoadStencilParams(StencilParams& params, XFile& file);
void XSerStencilParams(StencilParams& params, XNode& node);

struct BlendParameters
{
  static constexpr uint16_t kType = 1012;
  static constexpr uint16_t kVersion = 1;

  bool blendEnable = false;
  bool colorWriteMaskR = true;
  bool colorWriteMaskG = true;
  bool colorWriteMaskB = true;
  bool colorWriteMaskA = true;
  BlendFactor srcColorBlendFactor = BlendFactor::SrcAlpha;
  BlendFactor dstColorBlendFactor = BlendFactor::OneMinusSrcAlpha;
  BlendOp colorBlendOp = BlendOp::Add;
  BlendFactor srcAlphaBlendFactor = BlendFactor::SrcAlpha;
  BlendFactor dstAlphaBlendFactor = BlendFactor::OneMinusSrcAlpha;
  BlendOp alphaBlendOp = BlendOp::Add;
  std::array<float, 4> blendConstants{};

  void Save(XFile& file) const;
  void Load(XFile& file);
  // Reads or writes the element "blendParams" below `node`.
  void XSer(XNode& node);
  bool operator==(const BlendParameters&) const = default;
};

struct DepthStencilParameters
{
  static constexpr uint16_t kType = 1013;
  static constexpr uint16_t kVersion = 2;

  bool stencilTestEnable = false;
  StencilParams frontBufferStencilParams = DefaultStencilParams();
  StencilParams backBufferStencilParams = DefaultStencilParams();
  bool depthTestEnable = false;
  bool depthWriteEnable = true;
  CompareFunc depthCompareOp = CompareFunc::Less;

  void Save(XFile& file) const;
  void Load(XFile& file);
  // Reads or writes the element "depthStencilParams" below `node`.
  void XSer(XNode& node);
};

bool operator==(const StencilParams& a, const StencilParams& b) noexcept;
bool operator==(const DepthStencilParameters& a, const DepthStencilParameters& b) noexcept;

// The process-wide records effects fall back to.
const BlendParameters& DefaultBlendParameters() noexcept;
const DepthStencilParameters& DefaultDepthStencilParameters() noexcept;

} // namespace ke::render
