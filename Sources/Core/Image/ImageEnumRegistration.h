// The type registry's items of the image library's pixel formats (id 200). Each id gets a
// registration that KETypeRegisterAll runs at the id's place in its start-up order; without
// it the id is a stand-in with no items. Header-only, so that a program or test can install
// the items without linking this library. Item order is significant: it is the order
// scripts and editors list the items in.
#pragma once

#include "Core/KEType.h"
#include "Core/Image/PixelFormat.h"

// Installs the registrations; before KETypeRegisterAll (installing twice is harmless).
inline void KETypeInstallImageEnumRegistrars()
{
  KETypeSetRegistrar(200, [](uint16_t id) {
    using E = ke::PixelFormat;
    KETypeRegEnum<E>(id, {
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
  });
}
