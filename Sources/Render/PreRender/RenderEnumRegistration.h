// The type registry's items of the renderer's enums (pipeline states, textures, shaders,
// renderer flags, light probes). Each id gets a registration that KETypeRegisterAll runs at
// the id's place in its start-up order; without it the id is a stand-in with no items.
// Header-only, so that a program or test can install the items without linking this
// library. Item order is significant: it is the order scripts and editors list the items
// in.
#pragma once

#include "Core/KEType.h"
#include "Render/PreRender/RenderEnums.h"

// Installs the registrations; before KETypeRegisterAll (installing twice is harmless).
inline void KETypeInstallRenderEnumRegistrars()
{
  // The lambda captures nothing, so no state has to outlive this call. It receives the id as a
  // parameter and hands it on, which keeps the number in one place per enum. The alias E is local
  // to the lambda, so the blocks can share the name; a new block needs its own id, alias and list,
  // changed together.
  KETypeSetRegistrar(1000, [](uint16_t id) {
    using E = ke::render::ResourceUsage;
    // The compiler checks that E::Static exists, but not that the text beside it matches, nor that
    // each enumerator has an item. An enumerator left out still compiles; ShaderTypeName and the
    // flag helpers in RenderNames.cpp then do not find it.
    KETypeRegEnum<E>(id, {
      {"Static", E::Static},
      {"Dynamic", E::Dynamic},
      {"Stream", E::Stream},
    });
  });
  KETypeSetRegistrar(1001, [](uint16_t id) {
    using E = ke::render::PrimitiveTopology;
    KETypeRegEnum<E>(id, {
      {"Points", E::Points},
      {"LineStrip", E::LineStrip},
      {"Lines", E::Lines},
      {"TriangleStrip", E::TriangleStrip},
      {"TriangleFan", E::TriangleFan},
      {"Triangles", E::Triangles},
    });
  });
  KETypeSetRegistrar(1002, [](uint16_t id) {
    using E = ke::render::BlendMode;
    // Names have to be unique only within one enum, because each type's info holds its own name
    // and value tables: Subtract is 20 here and 1 in BlendOp.
    KETypeRegEnum<E>(id, {
      {"Normal", E::Normal},
      {"Darken", E::Darken},
      {"Multiply", E::Multiply},
      {"ColorBurn", E::ColorBurn},
      {"LinearBurn", E::LinearBurn},
      {"DarkenColor", E::DarkenColor},
      {"Lighten", E::Lighten},
      {"Screen", E::Screen},
      {"ColorDodge", E::ColorDodge},
      {"LinearDodge", E::LinearDodge},
      {"LightenColor", E::LightenColor},
      {"Overlay", E::Overlay},
      {"SoftLight", E::SoftLight},
      {"HardLight", E::HardLight},
      {"VividLight", E::VividLight},
      {"LinearLight", E::LinearLight},
      {"PinLight", E::PinLight},
      {"HardMix", E::HardMix},
      {"Difference", E::Difference},
      {"Exclusion", E::Exclusion},
      {"Subtract", E::Subtract},
      {"Divide", E::Divide},
      {"Hue", E::Hue},
      {"Color", E::Color},
      {"Saturation", E::Saturation},
      {"Luminosity", E::Luminosity},
    });
  });
  KETypeSetRegistrar(1003, [](uint16_t id) {
    using E = ke::render::BlendFactor;
    // From SrcColor to ConstantAlpha, each factor is followed directly by its OneMinus
    // counterpart. SrcAlphaSaturate has none, and the Src1 factors after it refer to the second
    // colour output of a fragment shader (dual-source blending).
    KETypeRegEnum<E>(id, {
      {"Zero", E::Zero},
      {"One", E::One},
      {"SrcColor", E::SrcColor},
      {"OneMinusSrcColor", E::OneMinusSrcColor},
      {"DstColor", E::DstColor},
      {"OneMinusDstColor", E::OneMinusDstColor},
      {"SrcAlpha", E::SrcAlpha},
      {"OneMinusSrcAlpha", E::OneMinusSrcAlpha},
      {"DstAlpha", E::DstAlpha},
      {"OneMinusDstAlpha", E::OneMinusDstAlpha},
      {"ConstantColor", E::ConstantColor},
      {"OneMinusConstantColor", E::OneMinusConstantColor},
      {"ConstantAlpha", E::ConstantAlpha},
      {"OneMinusConstantAlpha", E::OneMinusConstantAlpha},
      {"SrcAlphaSaturate", E::SrcAlphaSaturate},
      {"Src1Color", E::Src1Color},
      {"OneMinusSrc1Color", E::OneMinusSrc1Color},
      {"Src1Alpha", E::Src1Alpha},
      {"OneMinusSrc1Alpha", E::OneMinusSrc1Alpha},
    });
  });
  KETypeSetRegistrar(1004, [](uint16_t id) {
    using E = ke::render::BlendOp;
    // In the usual graphics meaning Subtract is source minus destination and ReverseSubtract is
    // destination minus source, so a wrong pairing here would change the picture and not the
    // build.
    KETypeRegEnum<E>(id, {
      {"Add", E::Add},
      {"Subtract", E::Subtract},
      {"ReverseSubtract", E::ReverseSubtract},
      {"Min", E::Min},
      {"Max", E::Max},
    });
  });
  KETypeSetRegistrar(1006, [](uint16_t id) {
    using E = ke::render::CullMode;
    // None has the value 0. It can be found by name or value, but KETypeCreateStringFromFlagsById
    // skips zero values, so this enum is to be read as one choice and not as a flag set.
    KETypeRegEnum<E>(id, {
      {"None", E::None},
      {"Front", E::Front},
      {"Back", E::Back},
      {"FrontAndBack", E::FrontAndBack},
    });
  });
  KETypeSetRegistrar(1007, [](uint16_t id) {
    using E = ke::render::TextureWrap;
    KETypeRegEnum<E>(id, {
      {"ClampToEdge", E::ClampToEdge},
      {"ClampToBorder", E::ClampToBorder},
      {"Repeat", E::Repeat},
      {"MirroredRepeat", E::MirroredRepeat},
    });
  });
  KETypeSetRegistrar(1008, [](uint16_t id) {
    using E = ke::render::TextureFiltering;
    // SamplerParams::XSer carries its filtering field as text through the registry. If an item
    // such as Linear were renamed, documents that hold the old text would no longer match an item.
    KETypeRegEnum<E>(id, {
      {"None", E::None},
      {"Linear", E::Linear},
      {"Bilinear", E::Bilinear},
      {"Trilinear", E::Trilinear},
      {"Anisotropic", E::Anisotropic},
    });
  });
  KETypeSetRegistrar(1009, [](uint16_t id) {
    using E = ke::render::CompareFunc;
    // The spelling of the shortened names counts: the item is Lequal, so a document that says
    // LessEqual names no item of this enum.
    KETypeRegEnum<E>(id, {
      {"Never", E::Never},
      {"Less", E::Less},
      {"Equal", E::Equal},
      {"Lequal", E::Lequal},
      {"Greater", E::Greater},
      {"Notequal", E::Notequal},
      {"Gequal", E::Gequal},
      {"Always", E::Always},
    });
  });
  KETypeSetRegistrar(1010, [](uint16_t id) {
    using E = ke::render::StencilOp;
    // By graphics convention the plain forms stop at the end of the range and the Wrap forms go
    // round: in an 8-bit stencil buffer, 255 stays 255 with Increment and becomes 0 with
    // IncrementWrap.
    KETypeRegEnum<E>(id, {
      {"Keep", E::Keep},
      {"Zero", E::Zero},
      {"Replace", E::Replace},
      {"Increment", E::Increment},
      {"IncrementWrap", E::IncrementWrap},
      {"Decrement", E::Decrement},
      {"DecrementWrap", E::DecrementWrap},
      {"Invert", E::Invert},
    });
  });
  KETypeSetRegistrar(1011, [](uint16_t id) {
    using E = ke::render::SamplerBorderColor;
    KETypeRegEnum<E>(id, {
      {"BlackTransparentFloat", E::BlackTransparentFloat},
      {"BlackTransparentInt", E::BlackTransparentInt},
      {"BlackOpaqueFloat", E::BlackOpaqueFloat},
      {"BlackOpaqueInt", E::BlackOpaqueInt},
      {"WhiteOpaqueFloat", E::WhiteOpaqueFloat},
      {"WhiteOpaqueInt", E::WhiteOpaqueInt},
    });
  });
  KETypeSetRegistrar(1015, [](uint16_t id) {
    using E = ke::render::ShaderType;
    // Count is registered like the stages, so ShaderTypeName(10) gives "Count", while 11 gives the
    // empty string. Code that lists the items as stages to choose from has to leave out both
    // Unknown and Count.
    KETypeRegEnum<E>(id, {
      {"Unknown", E::Unknown},
      {"Vertex", E::Vertex},
      {"Fragment", E::Fragment},
      {"Compute", E::Compute},
      {"RayGen", E::RayGen},
      {"AnyHit", E::AnyHit},
      {"ClosestHit", E::ClosestHit},
      {"Miss", E::Miss},
      {"Intersection", E::Intersection},
      {"Callable", E::Callable},
      {"Count", E::Count},
    });
  });
  // This id lies outside the 1000s used by the blocks around it.
  KETypeSetRegistrar(905, [](uint16_t id) {
    using E = ke::render::SkyTextureType;
    KETypeRegEnum<E>(id, {
      {"Unknown", E::Unknown},
      {"Cube", E::Cube},
      {"Dome", E::Dome},
      {"Sphere", E::Sphere},
    });
  });
  KETypeSetRegistrar(1017, [](uint16_t id) {
    using E = ke::render::TextureArrayAlignmentType;
    KETypeRegEnum<E>(id, {
      {"AlignToTopLeft", E::AlignToTopLeft},
      {"AlignToTopRight", E::AlignToTopRight},
      {"AlignToBottomLeft", E::AlignToBottomLeft},
      {"AlignToBottomRight", E::AlignToBottomRight},
      {"AlignToTopCenter", E::AlignToTopCenter},
      {"AlignToBottomCenter", E::AlignToBottomCenter},
      {"AlignToLeftCenter", E::AlignToLeftCenter},
      {"AlignToRightCenter", E::AlignToRightCenter},
      {"AlignToCenter", E::AlignToCenter},
      {"ScaleToFit", E::ScaleToFit},
    });
  });
  KETypeSetRegistrar(1018, [](uint16_t id) {
    using E = ke::render::RendererStateFlags;
    // These names are what the flag helpers read and write: the list Shadows, Lighting becomes 1 |
    // 8 = 9, and 9 with the separator '|' becomes "Shadows|Lighting".
    KETypeRegEnum<E>(id, {
      {"Shadows", E::Shadows},
      {"Fog", E::Fog},
      {"MultiView", E::MultiView},
      {"Lighting", E::Lighting},
      {"PBR", E::PBR},
      {"IBL", E::IBL},
      {"VR", E::VR},
      {"RASibGrouping", E::RASibGrouping},
      {"PointShadows", E::PointShadows},
      {"DepthPass", E::DepthPass},
    });
  });
  KETypeSetRegistrar(1019, [](uint16_t id) {
    using E = ke::render::RTAttachmentFlags;
    // RTAttachmentFlagToString does not read these items but asks AttachmentBitName, so a name
    // changed here has to be changed there too if the two are to agree.
    KETypeRegEnum<E>(id, {
      {"Depth", E::Depth},
      {"DepthAndStencil", E::DepthAndStencil},
      {"Color0", E::Color0},
      {"Color1", E::Color1},
      {"Color2", E::Color2},
      {"Color3", E::Color3},
    });
  });
  KETypeSetRegistrar(1021, [](uint16_t id) {
    using E = ke::render::ShaderPrecisionType;
    KETypeRegEnum<E>(id, {
      {"LowFloat", E::LowFloat},
      {"MediumFloat", E::MediumFloat},
      {"HighFloat", E::HighFloat},
      {"LowInt", E::LowInt},
      {"MediumInt", E::MediumInt},
      {"HighInt", E::HighInt},
    });
  });
  KETypeSetRegistrar(1026, [](uint16_t id) {
    using E = ke::render::DrawingCommandsFlags;
    // For this enum RenderNames.cpp instantiates only the helper that turns flags into text, not
    // the one that turns a list of names into flags.
    KETypeRegEnum<E>(id, {
      {"BaseVertex", E::BaseVertex},
      {"BaseInstance", E::BaseInstance},
      {"BaseVertexBaseInstance", E::BaseVertexBaseInstance},
      {"MultiBaseVertex", E::MultiBaseVertex},
      {"MultiBaseInstance", E::MultiBaseInstance},
      {"MultiBaseVertexBaseInstance", E::MultiBaseVertexBaseInstance},
    });
  });
  // No block reads what another has installed, so 1025 can stand after 1026: the id ties a block
  // to its type, not its position.
  KETypeSetRegistrar(1025, [](uint16_t id) {
    using E = ke::render::TextureType;
    KETypeRegEnum<E>(id, {
      {"Unknown", E::Unknown},
      {"Texture1D", E::Texture1D},
      {"Texture1DArray", E::Texture1DArray},
      {"Texture2D", E::Texture2D},
      {"Texture2DArray", E::Texture2DArray},
      {"Texture3D", E::Texture3D},
      {"TextureCube", E::TextureCube},
      {"TextureCubeArray", E::TextureCubeArray},
    });
  });
  KETypeSetRegistrar(1045, [](uint16_t id) {
    using E = ke::render::LightprobeMapType;
    // The shapes are in a different order from SkyTextureType: Cube is 3 here and 1 there, so a
    // value has to be mapped by name between the two enums and not cast.
    KETypeRegEnum<E>(id, {
      {"None", E::None},
      {"Dome", E::Dome},
      {"Sphere", E::Sphere},
      {"Cube", E::Cube},
    });
  });
}
