// The items of the built-in enum types, registered in three blocks that the start-up
// registration calls at their places in its order. Item order is significant: it is the
// order scripts and editors list the items in.
#include "Core/KEType.h"

#include "Core/Image/PixelFormat.h"
#include "Core/Log/Log.h"
#include "Core/System/SystemEnums.h"
#include "Core/UI/InputEnums.h"
#include "Database/Private/VoxelEditEnums.h"
#include "Network/Stream/StreamEnums.h"
#include "PUI/UIEnums.h"
#include "Render/Backend/Common/BackendEnums.h"
#include "Render/PreRender/RenderEnums.h"
#include "Scene/SceneEnums.h"
#include "Studio/Server/ClientPermission.h"

void KETypeRegisterPlatformEnums()
{
  {
    using E = ke::PixelFormat;
    KETypeRegEnum<E>(200, {
      {"Unknown", E::Unknown},
      {"RGB888", E::RGB888},
      {"RGBA8888", E::RGBA8888},
      {"RGB565", E::RGB565},
      {"RGBA5551", E::RGBA5551},
      {"RGBA4444", E::RGBA4444},
      {"RGB10A2", E::RGB10A2},
      {"BGR888", E::BGR888},
      {"BGRA8888", E::BGRA8888},
      {"SRGB888", E::SRGB888},
      {"SRGB888A8", E::SRGB888A8},
      {"Depth16", E::Depth16},
      {"Depth24", E::Depth24},
      {"Depth32", E::Depth32},
      {"Depth24Stencil8", E::Depth24Stencil8},
      {"Depth32Stencil8X24", E::Depth32Stencil8X24},
      {"A8", E::A8},
      {"LA88", E::LA88},
      {"RGB16U", E::RGB16U},
      {"RGBA16U", E::RGBA16U},
      {"R32f", E::R32f},
      {"RGB32f", E::RGB32f},
      {"RGBA32f", E::RGBA32f},
      {"R16f", E::R16f},
      {"RGB16f", E::RGB16f},
      {"RGBA16f", E::RGBA16f},
      {"DXT1", E::DXT1},
      {"DXT1_with_ALPHA", E::DXT1_with_ALPHA},
      {"DXT3", E::DXT3},
      {"DXT5", E::DXT5},
      {"ATC_RGB", E::ATC_RGB},
      {"ATC_RGBEA", E::ATC_RGBEA},
      {"ATC_RGBIA", E::ATC_RGBIA},
      {"ETC_RGB", E::ETC_RGB},
      {"ETC2_RGB", E::ETC2_RGB},
      {"ETC2_RGBA_PUNCHTHROUGH_ALPHA", E::ETC2_RGBA_PUNCHTHROUGH_ALPHA},
      {"ETC2_RGBA", E::ETC2_RGBA},
      {"PVRTC4_RGB", E::PVRTC4_RGB},
      {"PVRTC2_RGB", E::PVRTC2_RGB},
      {"PVRTC4_RGBA", E::PVRTC4_RGBA},
      {"PVRTC2_RGBA", E::PVRTC2_RGBA},
      {"Int8", E::Int8},
      {"Int16", E::Int16},
      {"Int32", E::Int32},
      {"UInt8", E::UInt8},
      {"UInt16", E::UInt16},
      {"UInt32", E::UInt32},
    });
  }
  {
    using E = ke::Space;
    KETypeRegEnum<E>(201, {
      {"Local", E::Local},
      {"World", E::World},
    });
  }
  {
    using E = ke::system::System;
    KETypeRegEnum<E>(202, {
      {"Unknown", E::Unknown},
      {"Windows", E::Windows},
      {"Linux", E::Linux},
      {"WebBrowser", E::WebBrowser},
      {"MacOS", E::MacOS},
      {"iOS", E::iOS},
      {"Android", E::Android},
      {"ChromeOS", E::ChromeOS},
    });
  }
  {
    using E = ke::DisplayMode;
    KETypeRegEnum<E>(208, {
      {"Windowed", E::Windowed},
      {"Borderless", E::Borderless},
      {"Fullscreen", E::Fullscreen},
    });
  }
  {
    using E = ke::system::CpuArch;
    KETypeRegEnum<E>(203, {
      {"Unknown", E::Unknown},
      {"X86", E::X86},
      {"X86_64", E::X86_64},
      {"Arm", E::Arm},
      {"Arm64", E::Arm64},
      {"Wasm", E::Wasm},
    });
  }
  {
    using E = ke::system::Device;
    KETypeRegEnum<E>(204, {
      {"Generic", E::Generic},
      {"Quest", E::Quest},
      {"MagicLeap2", E::MagicLeap2},
    });
  }
  {
    using E = ke::VRControllerButton;
    KETypeRegEnum<E>(205, {
      {"A", E::A},
      {"B", E::B},
      {"Menu", E::Menu},
      {"Thumb", E::Thumb},
      {"Shoulder", E::Shoulder},
      {"Trigger", E::Trigger},
      {"Grip", E::Grip},
    });
  }
  {
    using E = ke::GamepadButton;
    KETypeRegEnum<E>(209, {
      {"South", E::South},
      {"East", E::East},
      {"West", E::West},
      {"North", E::North},
      {"Back", E::Back},
      {"Guide", E::Guide},
      {"Start", E::Start},
      {"LeftStick", E::LeftStick},
      {"RightStick", E::RightStick},
      {"LeftShoulder", E::LeftShoulder},
      {"RightShoulder", E::RightShoulder},
      {"DpadUp", E::DpadUp},
      {"DpadDown", E::DpadDown},
      {"DpadLeft", E::DpadLeft},
      {"DpadRight", E::DpadRight},
      {"Misc1", E::Misc1},
      {"RightPaddle1", E::RightPaddle1},
      {"LeftPaddle1", E::LeftPaddle1},
      {"RightPaddle2", E::RightPaddle2},
      {"LeftPaddle2", E::LeftPaddle2},
      {"Touchpad", E::Touchpad},
      {"Misc2", E::Misc2},
      {"Misc3", E::Misc3},
      {"Misc4", E::Misc4},
      {"Misc5", E::Misc5},
      {"Misc6", E::Misc6},
    });
  }
  {
    using E = ke::GamepadAxis;
    KETypeRegEnum<E>(210, {
      {"LeftX", E::LeftX},
      {"LeftY", E::LeftY},
      {"RightX", E::RightX},
      {"RightY", E::RightY},
      {"LeftTrigger", E::LeftTrigger},
      {"RightTrigger", E::RightTrigger},
    });
  }
  {
    using E = ke::Side;
    KETypeRegEnum<E>(206, {
      {"Left", E::Left},
      {"Right", E::Right},
    });
  }
  {
    using E = ke::CoreMessageLevel;
    KETypeRegEnum<E>(207, {
      {"Critical", E::Critical},
      {"Error", E::Error},
      {"Warn", E::Warn},
      {"Info", E::Info},
      {"Debug", E::Debug},
      {"Trace", E::Trace},
    });
  }
}

void KETypeRegisterUIEnums()
{
  {
    using E = ke::ui::UIPosType;
    KETypeRegEnum<E>(400, {
      {"Inline", E::Inline},
      {"Fixed", E::Fixed},
      {"Percent", E::Percent},
    });
  }
  {
    using E = ke::ui::UIRelativeTo;
    KETypeRegEnum<E>(410, {
      {"Viewport", E::Viewport},
      {"Window", E::Window},
    });
  }
  {
    using E = ke::ui::UISizeType;
    KETypeRegEnum<E>(401, {
      {"Units", E::Units},
      {"Percent", E::Percent},
      {"ByContent", E::ByContent},
      {"Ratio", E::Ratio},
    });
  }
  {
    using E = ke::ui::UIPropertyMode;
    KETypeRegEnum<E>(402, {
      {"Default", E::Default},
      {"Inherit", E::Inherit},
      {"Override", E::Override},
    });
  }
  {
    using E = ke::ui::UITextAlign;
    KETypeRegEnum<E>(403, {
      {"Left", E::Left},
      {"Center", E::Center},
      {"Right", E::Right},
      {"Stretch", E::Stretch},
    });
  }
  {
    using E = ke::ui::UIInputType;
    KETypeRegEnum<E>(405, {
      {"Text", E::Text},
      {"Int", E::Int},
      {"Float", E::Float},
    });
  }
  {
    using E = ke::ui::UIButtonType;
    KETypeRegEnum<E>(406, {
      {"Gray", E::Gray},
      {"Normal", E::Normal},
      {"Suggest", E::Suggest},
      {"Transparent", E::Transparent},
      {"Silent", E::Silent},
      {"Toggle", E::Toggle},
    });
  }
  {
    using E = ke::ui::UISliderType;
    KETypeRegEnum<E>(407, {
      {"Normal", E::Normal},
      {"Transparent", E::Transparent},
    });
  }
  {
    using E = ke::ui::UILabelType;
    KETypeRegEnum<E>(409, {
      {"Normal", E::Normal},
      {"Label", E::Label},
    });
  }
  {
    using E = ke::ui::UIAlign;
    KETypeRegEnum<E>(411, {
      {"Auto", E::Auto},
      {"Start", E::Start},
      {"Center", E::Center},
      {"End", E::End},
      {"Stretch", E::Stretch},
    });
  }
  {
    using E = ke::ui::UIJustify;
    KETypeRegEnum<E>(412, {
      {"Start", E::Start},
      {"Center", E::Center},
      {"End", E::End},
      {"SpaceBetween", E::SpaceBetween},
      {"SpaceAround", E::SpaceAround},
    });
  }
  {
    using E = ke::ui::UIOverflow;
    KETypeRegEnum<E>(413, {
      {"Hidden", E::Hidden},
      {"Wrap", E::Wrap},
    });
  }
  {
    using E = ke::ui::UITextureScaleMode;
    KETypeRegEnum<E>(408, {
      {"Stretch", E::Stretch},
      {"Fit", E::Fit},
      {"FitWidth", E::FitWidth},
      {"FitHeight", E::FitHeight},
      {"FrameStretch", E::FrameStretch},
    });
  }
  {
    using E = ke::ui::WidgetEvent;
    KETypeRegEnum<E>(404, {
      {"OnHover", E::OnHover},
      {"OnHoverEnd", E::OnHoverEnd},
      {"OnFocus", E::OnFocus},
      {"OnFocusEnd", E::OnFocusEnd},
      {"OnPressStart", E::OnPressStart},
      {"OnPressCancel", E::OnPressCancel},
      {"OnPress", E::OnPress},
      {"OnMouseMove", E::OnMouseMove},
      {"OnKeyUp", E::OnKeyUp},
      {"OnKeyDown", E::OnKeyDown},
      {"OnValueChange", E::OnValueChange},
      {"OnDragStart", E::OnDragStart},
      {"OnDragOver", E::OnDragOver},
      {"OnDragLeave", E::OnDragLeave},
      {"OnDragEnd", E::OnDragEnd},
      {"OnButtonPress", E::OnButtonPress},
      {"OnSwitchChange", E::OnSwitchChange},
      {"None", E::None},
    });
  }
}

void KETypeRegisterEngineEnums()
{
  {
    using E = ke::render::ResourceUsage;
    KETypeRegEnum<E>(1000, {
      {"Static", E::Static},
      {"Dynamic", E::Dynamic},
      {"Stream", E::Stream},
    });
  }
  {
    using E = ke::render::PrimitiveTopology;
    KETypeRegEnum<E>(1001, {
      {"Points", E::Points},
      {"LineStrip", E::LineStrip},
      {"Lines", E::Lines},
      {"TriangleStrip", E::TriangleStrip},
      {"TriangleFan", E::TriangleFan},
      {"Triangles", E::Triangles},
    });
  }
  {
    using E = ke::render::BlendMode;
    KETypeRegEnum<E>(1002, {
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
  }
  {
    using E = ke::render::BlendFactor;
    KETypeRegEnum<E>(1003, {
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
  }
  {
    using E = ke::render::BlendOp;
    KETypeRegEnum<E>(1004, {
      {"Add", E::Add},
      {"Subtract", E::Subtract},
      {"ReverseSubtract", E::ReverseSubtract},
      {"Min", E::Min},
      {"Max", E::Max},
    });
  }
  {
    using E = ke::render::CullMode;
    KETypeRegEnum<E>(1006, {
      {"None", E::None},
      {"Front", E::Front},
      {"Back", E::Back},
      {"FrontAndBack", E::FrontAndBack},
    });
  }
  {
    using E = ke::render::TextureWrap;
    KETypeRegEnum<E>(1007, {
      {"ClampToEdge", E::ClampToEdge},
      {"ClampToBorder", E::ClampToBorder},
      {"Repeat", E::Repeat},
      {"MirroredRepeat", E::MirroredRepeat},
    });
  }
  {
    using E = ke::render::TextureFiltering;
    KETypeRegEnum<E>(1008, {
      {"None", E::None},
      {"Linear", E::Linear},
      {"Bilinear", E::Bilinear},
      {"Trilinear", E::Trilinear},
      {"Anisotropic", E::Anisotropic},
    });
  }
  {
    using E = ke::render::CompareFunc;
    KETypeRegEnum<E>(1009, {
      {"Never", E::Never},
      {"Less", E::Less},
      {"Equal", E::Equal},
      {"Lequal", E::Lequal},
      {"Greater", E::Greater},
      {"Notequal", E::Notequal},
      {"Gequal", E::Gequal},
      {"Always", E::Always},
    });
  }
  {
    using E = ke::render::StencilOp;
    KETypeRegEnum<E>(1010, {
      {"Keep", E::Keep},
      {"Zero", E::Zero},
      {"Replace", E::Replace},
      {"Increment", E::Increment},
      {"IncrementWrap", E::IncrementWrap},
      {"Decrement", E::Decrement},
      {"DecrementWrap", E::DecrementWrap},
      {"Invert", E::Invert},
    });
  }
  {
    using E = ke::render::SamplerBorderColor;
    KETypeRegEnum<E>(1011, {
      {"BlackTransparentFloat", E::BlackTransparentFloat},
      {"BlackTransparentInt", E::BlackTransparentInt},
      {"BlackOpaqueFloat", E::BlackOpaqueFloat},
      {"BlackOpaqueInt", E::BlackOpaqueInt},
      {"WhiteOpaqueFloat", E::WhiteOpaqueFloat},
      {"WhiteOpaqueInt", E::WhiteOpaqueInt},
    });
  }
  {
    using E = ke::render::ShaderType;
    KETypeRegEnum<E>(1015, {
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
  }
  {
    using E = ke::studio::ClientPermission;
    KETypeRegEnum<E>(331, {
      {"View", E::View},
      {"Edit", E::Edit},
      {"DevDebug", E::DevDebug},
    });
  }
  {
    using E = ke::render::SkyTextureType;
    KETypeRegEnum<E>(905, {
      {"Unknown", E::Unknown},
      {"Cube", E::Cube},
      {"Dome", E::Dome},
      {"Sphere", E::Sphere},
    });
  }
  {
    using E = ke::render::TextureArrayAlignmentType;
    KETypeRegEnum<E>(1017, {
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
  }
  {
    using E = ke::database::RemoveType;
    KETypeRegEnum<E>(1100, {
      {"All", E::All},
      {"Hardness", E::Hardness},
      {"List", E::List},
      {"SharpList", E::SharpList},
    });
  }
  {
    using E = ke::database::TmpLayerFlags;
    KETypeRegEnum<E>(1101, {
      {"None", E::None},
      {"Atlas", E::Atlas},
      {"Common", E::Common},
    });
  }
  {
    using E = ke::database::CopyOperation;
    KETypeRegEnum<E>(1102, {
      {"InsertColor", E::InsertColor},
      {"CopyColor", E::CopyColor},
      {"Carve", E::Carve},
      {"CarveColor", E::CarveColor},
    });
  }
  {
    using E = ke::database::InsertOperation;
    KETypeRegEnum<E>(1103, {
      {"Normal", E::Normal},
      {"Empty", E::Empty},
      {"Full", E::Full},
    });
  }
  {
    using E = ke::scene::PhysSimEventType;
    KETypeRegEnum<E>(1104, {
      {"Unspecified", E::Unspecified},
      {"Impulse", E::Impulse},
      {"Force", E::Force},
    });
  }
  {
    using E = ke::scene::HitType;
    KETypeRegEnum<E>(1105, {
      {"Invalid", E::Invalid},
      {"StaticCommon", E::StaticCommon},
      {"StaticTmp", E::StaticTmp},
      {"ObjectVoxel", E::ObjectVoxel},
    });
  }
  {
    using E = ke::render::RendererStateFlags;
    KETypeRegEnum<E>(1018, {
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
  }
  {
    using E = ke::render::RTAttachmentFlags;
    KETypeRegEnum<E>(1019, {
      {"Depth", E::Depth},
      {"DepthAndStencil", E::DepthAndStencil},
      {"Color0", E::Color0},
      {"Color1", E::Color1},
      {"Color2", E::Color2},
      {"Color3", E::Color3},
    });
  }
  {
    using E = ke::network::ClientConnectionState;
    KETypeRegEnum<E>(1020, {
      {"Unknown", E::Unknown},
      {"Connecting", E::Connecting},
      {"FailedToConnect", E::FailedToConnect},
      {"StatusMessage", E::StatusMessage},
      {"ReadyToAcknowledge", E::ReadyToAcknowledge},
      {"Connected", E::Connected},
      {"Disconnected", E::Disconnected},
    });
  }
  {
    using E = ke::render::ShaderPrecisionType;
    KETypeRegEnum<E>(1021, {
      {"LowFloat", E::LowFloat},
      {"MediumFloat", E::MediumFloat},
      {"HighFloat", E::HighFloat},
      {"LowInt", E::LowInt},
      {"MediumInt", E::MediumInt},
      {"HighInt", E::HighInt},
    });
  }
  {
    using E = ke::render::BackendType;
    KETypeRegEnum<E>(1022, {
      {"Unknown", E::Unknown},
      {"Null", E::Null},
      {"D3D", E::D3D},
      {"GL", E::GL},
      {"Vulkan", E::Vulkan},
      {"WebGPU", E::WebGPU},
    });
  }
  {
    using E = ke::render::VSyncMode;
    KETypeRegEnum<E>(1023, {
      {"Default", E::Default},
      {"Enabled", E::Enabled},
      {"Disabled", E::Disabled},
      {"Adaptive", E::Adaptive},
    });
  }
  {
    using E = ke::render::DepthBufferMode;
    KETypeRegEnum<E>(1024, {
      {"None", E::None},
      {"DepthOnly", E::DepthOnly},
      {"DepthAndStencil", E::DepthAndStencil},
    });
  }
  {
    using E = ke::render::DrawingCommandsFlags;
    KETypeRegEnum<E>(1026, {
      {"BaseVertex", E::BaseVertex},
      {"BaseInstance", E::BaseInstance},
      {"BaseVertexBaseInstance", E::BaseVertexBaseInstance},
      {"MultiBaseVertex", E::MultiBaseVertex},
      {"MultiBaseInstance", E::MultiBaseInstance},
      {"MultiBaseVertexBaseInstance", E::MultiBaseVertexBaseInstance},
    });
  }
  {
    using E = ke::render::TextureType;
    KETypeRegEnum<E>(1025, {
      {"Unknown", E::Unknown},
      {"Texture1D", E::Texture1D},
      {"Texture1DArray", E::Texture1DArray},
      {"Texture2D", E::Texture2D},
      {"Texture2DArray", E::Texture2DArray},
      {"Texture3D", E::Texture3D},
      {"TextureCube", E::TextureCube},
      {"TextureCubeArray", E::TextureCubeArray},
    });
  }
  {
    using E = ke::network::ServerStateSignal;
    KETypeRegEnum<E>(1200, {
      {"ClientConnectionRefused", E::ClientConnectionRefused},
      {"ClientConnectionLost", E::ClientConnectionLost},
      {"WaitingForClientAcknowledgment", E::WaitingForClientAcknowledgment},
      {"ClientConnected", E::ClientConnected},
    });
  }
  {
    using E = ke::render::GfxUpdateFrequency;
    KETypeRegEnum<E>(1027, {
      {"Once", E::Once},
      {"Frame", E::Frame},
      {"ObjectFrame", E::ObjectFrame},
      {"ObjectDraw", E::ObjectDraw},
    });
  }
  {
    using E = ke::render::GfxResourceState;
    KETypeRegEnum<E>(1029, {
      {"Unknown", E::Unknown},
      {"Undefined", E::Undefined},
      {"VertexBuffer", E::VertexBuffer},
      {"ConstantBuffer", E::ConstantBuffer},
      {"IndexBuffer", E::IndexBuffer},
      {"SBTBuffer", E::SBTBuffer},
      {"RenderTarget", E::RenderTarget},
      {"UnorderedAccess", E::UnorderedAccess},
      {"DepthWrite", E::DepthWrite},
      {"DepthRead", E::DepthRead},
      {"ShaderResource", E::ShaderResource},
      {"IndirectArgument", E::IndirectArgument},
      {"CopyDest", E::CopyDest},
      {"CopySource", E::CopySource},
      {"AccelerationStructure", E::AccelerationStructure},
      {"Present", E::Present},
    });
  }
  {
    using E = ke::render::GfxResourceStateTransitionMode;
    KETypeRegEnum<E>(1030, {
      {"None", E::None},
      {"Transition", E::Transition},
      {"Verify", E::Verify},
    });
  }
  {
    using E = ke::render::GfxFrontFaceWinding;
    KETypeRegEnum<E>(1031, {
      {"Clockwise", E::Clockwise},
      {"CounterClockwise", E::CounterClockwise},
    });
  }
  {
    using E = ke::render::GfxRTAttachmentStoreOp;
    KETypeRegEnum<E>(1033, {
      {"Store", E::Store},
      {"DontCare", E::DontCare},
    });
  }
  {
    using E = ke::render::GfxRTAttachmentLayout;
    KETypeRegEnum<E>(1034, {
      {"Undefined", E::Undefined},
      {"General", E::General},
      {"ColorAttachmentOptimal", E::ColorAttachmentOptimal},
      {"DepthStencilAttachmentOptimal", E::DepthStencilAttachmentOptimal},
      {"DepthStencilReadOnlyOptimal", E::DepthStencilReadOnlyOptimal},
      {"ShaderReadOnlyOptimal", E::ShaderReadOnlyOptimal},
      {"TransferSrcOptimal", E::TransferSrcOptimal},
      {"TransferDstOptimal", E::TransferDstOptimal},
      {"Preinitialized", E::Preinitialized},
      {"DepthReadOnlyStencilAttachmentOptimal", E::DepthReadOnlyStencilAttachmentOptimal},
      {"DepthAttachmentStencilReadOnlyOptimal", E::DepthAttachmentStencilReadOnlyOptimal},
      {"PresentSrc", E::PresentSrc},
      {"SharedPresentSrc", E::SharedPresentSrc},
      {"ShadingRateOptimal", E::ShadingRateOptimal},
      {"FragmentDensityMapOptimal", E::FragmentDensityMapOptimal},
    });
  }
  {
    using E = ke::render::GfxVertexComponent;
    KETypeRegEnum<E>(1035, {
      {"Unknown", E::Unknown},
      {"Index", E::Index},
      {"Position0", E::Position0},
      {"Position1", E::Position1},
      {"Position2", E::Position2},
      {"TexCoord0", E::TexCoord0},
      {"Color0", E::Color0},
      {"Color1", E::Color1},
      {"Normal0", E::Normal0},
      {"Normal1", E::Normal1},
      {"Data0", E::Data0},
      {"Data1", E::Data1},
      {"Data2", E::Data2},
      {"Data3", E::Data3},
      {"Data4", E::Data4},
    });
  }
  {
    using E = ke::render::GfxVertexComponentFormat;
    KETypeRegEnum<E>(1036, {
      {"Unknown", E::Unknown},
      {"Int8", E::Int8},
      {"Int8Vec2", E::Int8Vec2},
      {"Int8Vec3", E::Int8Vec3},
      {"Int8Vec4", E::Int8Vec4},
      {"Int16", E::Int16},
      {"Int16Vec2", E::Int16Vec2},
      {"Int16Vec3", E::Int16Vec3},
      {"Int16Vec4", E::Int16Vec4},
      {"Int32", E::Int32},
      {"Int32Vec2", E::Int32Vec2},
      {"Int32Vec3", E::Int32Vec3},
      {"Int32Vec4", E::Int32Vec4},
      {"UInt8", E::UInt8},
      {"UInt8Vec2", E::UInt8Vec2},
      {"UInt8Vec3", E::UInt8Vec3},
      {"UInt8Vec4", E::UInt8Vec4},
      {"UInt16", E::UInt16},
      {"UInt16Vec2", E::UInt16Vec2},
      {"UInt16Vec3", E::UInt16Vec3},
      {"UInt16Vec4", E::UInt16Vec4},
      {"UInt32", E::UInt32},
      {"UInt32Vec2", E::UInt32Vec2},
      {"UInt32Vec3", E::UInt32Vec3},
      {"UInt32Vec4", E::UInt32Vec4},
      {"Float", E::Float},
      {"FloatVec2", E::FloatVec2},
      {"FloatVec3", E::FloatVec3},
      {"FloatVec4", E::FloatVec4},
      {"FloatMat2x2", E::FloatMat2x2},
      {"FloatMat2x3", E::FloatMat2x3},
      {"FloatMat2x4", E::FloatMat2x4},
      {"FloatMat3x2", E::FloatMat3x2},
      {"FloatMat3x3", E::FloatMat3x3},
      {"FloatMat3x4", E::FloatMat3x4},
      {"FloatMat4x2", E::FloatMat4x2},
      {"FloatMat4x3", E::FloatMat4x3},
      {"FloatMat4x4", E::FloatMat4x4},
      {"Double", E::Double},
      {"DoubleVec2", E::DoubleVec2},
      {"DoubleVec3", E::DoubleVec3},
      {"DoubleVec4", E::DoubleVec4},
      {"DoubleMat2x2", E::DoubleMat2x2},
      {"DoubleMat2x3", E::DoubleMat2x3},
      {"DoubleMat2x4", E::DoubleMat2x4},
      {"DoubleMat3x2", E::DoubleMat3x2},
      {"DoubleMat3x3", E::DoubleMat3x3},
      {"DoubleMat3x4", E::DoubleMat3x4},
      {"DoubleMat4x2", E::DoubleMat4x2},
      {"DoubleMat4x3", E::DoubleMat4x3},
      {"DoubleMat4x4", E::DoubleMat4x4},
    });
  }
  {
    using E = ke::render::GfxShaderResourceType;
    KETypeRegEnum<E>(1037, {
      {"Unknown", E::Unknown},
      {"Bool", E::Bool},
      {"BoolVec2", E::BoolVec2},
      {"BoolVec3", E::BoolVec3},
      {"BoolVec4", E::BoolVec4},
      {"Int", E::Int},
      {"IntVec2", E::IntVec2},
      {"IntVec3", E::IntVec3},
      {"IntVec4", E::IntVec4},
      {"UInt", E::UInt},
      {"UIntVec2", E::UIntVec2},
      {"UIntVec3", E::UIntVec3},
      {"UIntVec4", E::UIntVec4},
      {"Float", E::Float},
      {"FloatVec2", E::FloatVec2},
      {"FloatVec3", E::FloatVec3},
      {"FloatVec4", E::FloatVec4},
      {"FloatMat2x2", E::FloatMat2x2},
      {"FloatMat2x3", E::FloatMat2x3},
      {"FloatMat2x4", E::FloatMat2x4},
      {"FloatMat3x2", E::FloatMat3x2},
      {"FloatMat3x3", E::FloatMat3x3},
      {"FloatMat3x4", E::FloatMat3x4},
      {"FloatMat4x2", E::FloatMat4x2},
      {"FloatMat4x3", E::FloatMat4x3},
      {"FloatMat4x4", E::FloatMat4x4},
      {"Double", E::Double},
      {"DoubleVec2", E::DoubleVec2},
      {"DoubleVec3", E::DoubleVec3},
      {"DoubleVec4", E::DoubleVec4},
      {"DoubleMat2x2", E::DoubleMat2x2},
      {"DoubleMat2x3", E::DoubleMat2x3},
      {"DoubleMat2x4", E::DoubleMat2x4},
      {"DoubleMat3x2", E::DoubleMat3x2},
      {"DoubleMat3x3", E::DoubleMat3x3},
      {"DoubleMat3x4", E::DoubleMat3x4},
      {"DoubleMat4x2", E::DoubleMat4x2},
      {"DoubleMat4x3", E::DoubleMat4x3},
      {"DoubleMat4x4", E::DoubleMat4x4},
      {"Image", E::Image},
      {"Texture", E::Texture},
      {"Buffer", E::Buffer},
      {"AccelerationStructure", E::AccelerationStructure},
    });
  }
  {
    using E = ke::render::GfxRTXShaderGroupType;
    KETypeRegEnum<E>(1038, {
      {"General", E::General},
      {"TrianglesHitGroup", E::TrianglesHitGroup},
      {"ProceduralHitGroup", E::ProceduralHitGroup},
    });
  }
  {
    using E = ke::render::GfxIBufferType;
    KETypeRegEnum<E>(1041, {
      {"Unknown", E::Unknown},
      {"Vertex", E::Vertex},
      {"Index", E::Index},
      {"Constant", E::Constant},
      {"Storage", E::Storage},
      {"ShaderBindingTable", E::ShaderBindingTable},
      {"Auto", E::Auto},
    });
  }
  {
    using E = ke::render::GfxIBufferUsage;
    KETypeRegEnum<E>(1042, {
      {"UsageTransferSrcBIT", E::UsageTransferSrcBIT},
      {"UsageTransferDstBIT", E::UsageTransferDstBIT},
      {"UsageUniformTexelBufferBIT", E::UsageUniformTexelBufferBIT},
      {"UsageStorageTexelBufferBIT", E::UsageStorageTexelBufferBIT},
      {"UsageUniformBufferBIT", E::UsageUniformBufferBIT},
      {"UsageStorageBufferBIT", E::UsageStorageBufferBIT},
      {"UsageIndexBufferBIT", E::UsageIndexBufferBIT},
      {"UsageVertexBufferBIT", E::UsageVertexBufferBIT},
      {"UsageIndirectBufferBIT", E::UsageIndirectBufferBIT},
      {"UsageConditionalRenderingBIT", E::UsageConditionalRenderingBIT},
      {"UsageRayTracingBIT", E::UsageRayTracingBIT},
      {"UsageShaderDeviceAddressBIT", E::UsageShaderDeviceAddressBIT},
    });
  }
  {
    using E = ke::render::GfxITextureUsage;
    KETypeRegEnum<E>(1044, {
      {"UsageTransferSrcBIT", E::UsageTransferSrcBIT},
      {"UsageTransferDstBIT", E::UsageTransferDstBIT},
      {"UsageSampledBIT", E::UsageSampledBIT},
      {"UsageStorageBIT", E::UsageStorageBIT},
      {"UsageColorAttachmentBIT", E::UsageColorAttachmentBIT},
      {"UsageDepthStencilAttachmentBIT", E::UsageDepthStencilAttachmentBIT},
      {"UsageTransientAttachmentBIT", E::UsageTransientAttachmentBIT},
      {"UsageInputAttachmentBIT", E::UsageInputAttachmentBIT},
      {"UsageShadingRateImageBIT", E::UsageShadingRateImageBIT},
      {"UsageFragmentDensityMapBIT", E::UsageFragmentDensityMapBIT},
    });
  }
  {
    using E = ke::render::LightprobeMapType;
    KETypeRegEnum<E>(1045, {
      {"None", E::None},
      {"Dome", E::Dome},
      {"Sphere", E::Sphere},
      {"Cube", E::Cube},
    });
  }
}
