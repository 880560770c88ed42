// The type registry's items of the render backends' enums (backend kinds, swap and depth
// modes, resource states, vertex formats, shader resources, buffer and texture usages).
// Each id gets a registration that KETypeRegisterAll runs at the id's place in its start-up
// order; without it the id is a stand-in with no items. Header-only, so that a program or
// test can install the items without linking this library. Item order is significant: it is
// the order scripts and editors list the items in.
#pragma once

#include "Core/KEType.h"
#include "Render/Backend/Common/BackendEnums.h"

// Installs the registrations; before KETypeRegisterAll (installing twice is harmless).
inline void KETypeInstallBackendEnumRegistrars()
{
  // The lambda captures nothing: it takes the id as its argument and names the enum itself, so it
  // holds no reference to this function's locals and can still run after the function has
  // returned. Nothing is added to the item lists here; that happens when the registry calls the
  // lambda. The literal id alone ties an enum to its registry entry, so a wrong number compiles
  // and puts these items under another id.
  KETypeSetRegistrar(1022, [](uint16_t id) {
    using E = ke::render::BackendType;
    // E has to be spelled out as the template argument, because a nested braced pair such as
    // {"Null", E::Null} has no type from which the compiler could deduce it. Each pair joins a
    // free string to a checked enumerator. If E::GL is renamed, the right side stops compiling,
    // while the string "GL" stays as it is until edited by hand, so the name that scripts see
    // changes only on purpose. "Null" and "Unknown" are separate items.
    KETypeRegEnum<E>(id, {
      {"Unknown", E::Unknown},
      {"Null", E::Null},
      {"D3D", E::D3D},
      {"GL", E::GL},
      {"Vulkan", E::Vulkan},
      {"WebGPU", E::WebGPU},
    });
  });
  KETypeSetRegistrar(1023, [](uint16_t id) {
    using E = ke::render::VSyncMode;
    // Values are taken from the enumerators, never written as numbers. Renumbering or reordering
    // the enum in its own header therefore changes the registered values at the next build but
    // leaves the item order below untouched.
    KETypeRegEnum<E>(id, {
      {"Default", E::Default},
      {"Enabled", E::Enabled},
      {"Disabled", E::Disabled},
      {"Adaptive", E::Adaptive},
    });
  });
  KETypeSetRegistrar(1024, [](uint16_t id) {
    using E = ke::render::DepthBufferMode;
    KETypeRegEnum<E>(id, {
      {"None", E::None},
      {"DepthOnly", E::DepthOnly},
      {"DepthAndStencil", E::DepthAndStencil},
    });
  });
  // Ids are not consecutive: 1024 is followed by 1027. Take the id of a new block from the
  // registry, not by adding one to the block above.
  KETypeSetRegistrar(1027, [](uint16_t id) {
    using E = ke::render::GfxUpdateFrequency;
    KETypeRegEnum<E>(id, {
      {"Once", E::Once},
      {"Frame", E::Frame},
      {"ObjectFrame", E::ObjectFrame},
      {"ObjectDraw", E::ObjectDraw},
    });
  });
  KETypeSetRegistrar(1029, [](uint16_t id) {
    using E = ke::render::GfxResourceState;
    // "Unknown" and "Undefined" are two distinct states with an item each, so neither can stand in
    // for the other when a name is turned into a value. An enumerator added to the enum but not to
    // this list still compiles, and simply has no item here.
    KETypeRegEnum<E>(id, {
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
  });
  KETypeSetRegistrar(1030, [](uint16_t id) {
    using E = ke::render::GfxResourceStateTransitionMode;
    // The alias E is local to each lambda, which lets every block reuse the same short name. A
    // block copied to make a new one must have its alias changed as well as its id, since
    // enumerators such as None exist in more than one of these enums and would compile against the
    // old one.
    KETypeRegEnum<E>(id, {
      {"None", E::None},
      {"Transition", E::Transition},
      {"Verify", E::Verify},
    });
  });
  KETypeSetRegistrar(1031, [](uint16_t id) {
    using E = ke::render::GfxFrontFaceWinding;
    KETypeRegEnum<E>(id, {
      {"Clockwise", E::Clockwise},
      {"CounterClockwise", E::CounterClockwise},
    });
  });
  KETypeSetRegistrar(1033, [](uint16_t id) {
    using E = ke::render::GfxRTAttachmentStoreOp;
    KETypeRegEnum<E>(id, {
      {"Store", E::Store},
      {"DontCare", E::DontCare},
    });
  });
  KETypeSetRegistrar(1034, [](uint16_t id) {
    using E = ke::render::GfxRTAttachmentLayout;
    // These layouts are a different enum from the resource states of id 1029, although both have
    // an "Undefined" item. The presentation entry is "PresentSrc" here and "Present" there, so a
    // name from one list can't be assumed to exist in the other.
    KETypeRegEnum<E>(id, {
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
  });
  KETypeSetRegistrar(1035, [](uint16_t id) {
    using E = ke::render::GfxVertexComponent;
    // The digit is part of the item's name, and the ranges differ by kind: positions run from 0 to
    // 2, colours and normals from 0 to 1, data from 0 to 4, and TexCoord0 stands alone.
    KETypeRegEnum<E>(id, {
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
  });
  KETypeSetRegistrar(1036, [](uint16_t id) {
    using E = ke::render::GfxVertexComponentFormat;
    // The order is by scalar type, then by size: signed integers of 8, 16 and 32 bits with one to
    // four components, the same for unsigned, then float and double, each with its vectors
    // followed by its nine matrices. That makes 1 + 12 + 12 + 13 + 13 = 51 items, a quick check
    // after an edit.
    KETypeRegEnum<E>(id, {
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
  });
  KETypeSetRegistrar(1037, [](uint16_t id) {
    using E = ke::render::GfxShaderResourceType;
    // From "Float" to "DoubleMat4x4" the 26 names and their order equal those of id 1036, but the
    // values belong to another enum, so a name has to be looked up under the right id. Integers
    // differ in name too: "Int" here, "Int32" there. The total is 1 + 12 + 13 + 13 + 4 = 43 items.
    KETypeRegEnum<E>(id, {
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
  });
  KETypeSetRegistrar(1038, [](uint16_t id) {
    using E = ke::render::GfxRTXShaderGroupType;
    KETypeRegEnum<E>(id, {
      {"General", E::General},
      {"TrianglesHitGroup", E::TrianglesHitGroup},
      {"ProceduralHitGroup", E::ProceduralHitGroup},
    });
  });
  KETypeSetRegistrar(1041, [](uint16_t id) {
    using E = ke::render::GfxIBufferType;
    // "Auto" is an item apart from "Unknown"; the two sit at opposite ends of the list.
    KETypeRegEnum<E>(id, {
      {"Unknown", E::Unknown},
      {"Vertex", E::Vertex},
      {"Index", E::Index},
      {"Constant", E::Constant},
      {"Storage", E::Storage},
      {"ShaderBindingTable", E::ShaderBindingTable},
      {"Auto", E::Auto},
    });
  });
  KETypeSetRegistrar(1042, [](uint16_t id) {
    using E = ke::render::GfxIBufferUsage;
    // Each item names a single usage. There is no entry for a combination, such as transfer source
    // together with transfer destination, nor one for no usage at all. The "Usage" prefix and
    // "BIT" suffix belong to the registered strings, so a lookup by name needs them in full.
    KETypeRegEnum<E>(id, {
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
  });
  KETypeSetRegistrar(1044, [](uint16_t id) {
    using E = ke::render::GfxITextureUsage;
    // "UsageTransferSrcBIT" and "UsageTransferDstBIT" also appear under id 1042, but these come
    // from the texture enum. Nothing here ties the two enums' values together, so a value read
    // through one id should not be used with the other.
    KETypeRegEnum<E>(id, {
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
  });
}
