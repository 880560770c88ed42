#include "Core/Image/PixelFormatInfo.h"
#include "Core/Image/ImageScript.h"

#include "Core/Image/Image.h"
#include "Core/Image/ImageEnumRegistration.h"
#include "Core/KEType.h"
#include "Core/KETypeHandlerSets.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaCore.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaTypeHandlers.h"

#include <fmt/core.h>

namespace {

// Images are made by loaders and passed around by shared pointer: no default object,
// no file form of their own (image files are the file form); the footprint is the bytes
// of the levels that still hold pixels.
void RegisterImageType(uint16_t id)
{
  using H = ke::types::TSharedHandlers<ke::Image>;
  KETypeInfo& info = H::RegisterReference(id);
  info.GetFootprint = &H::GetFootprint;
  ke::types::FillLuaSharedSlots<ke::Image>(info);
}

void LuaRegImageSlot(lua_State* L, bool) { ke::LuaReg_Image(L); }

// Two values are equal when they hold the same image; anything else is not.
int ImageEq(lua_State* L)
{
  const ke::Image* a = ke::lb::ClassPtr<ke::Image>(L, 1);
  const ke::Image* b = ke::lb::ClassPtr<ke::Image>(L, 2);
  lua_pushboolean(L, a && a == b);
  return 1;
}

} // namespace

void KETypeInstallImageRegistrars()
{
  KETypeInstallImageEnumRegistrars();
  KETypeSetRegistrar(KETYPE_Image, &RegisterImageType);
  ke::SetLuaCoreRegistrar(ke::LuaCoreSlot::Image, &LuaRegImageSlot);
}

namespace ke {

void LuaReg_Image(lua_State* L)
{
  auto ut = Lua::NewUsertype<Image>(L, "Image", KETYPE_Image);
  ut.PushMetatable();
  lua_pushcfunction(L, &ImageEq);
  lua_setfield(L, -2, "__eq");
  lua_pop(L, 1);
  // The record lists nothing: Image values are opaque handles, and their identity
  // comparison is no documented operator.
  LuaDocClass("Image", true, true, false).Register(L);
}

std::string PixelFormatSupportMessage(PixelFormat format)
{
  using P = PixelFormat;
  switch (format) {
  case P::RGB888: case P::RGBA8888: return {};
  case P::A8: return "grayscale images are not supported yet - re-export as RGB";
  case P::RGB16U: case P::RGBA16U: case P::Int8: case P::Int16: case P::Int32: case P::UInt8: case P::UInt16:
  case P::UInt32:
    return "16-bit images are not supported yet - re-export as 8-bit";
  case P::R32f: case P::RGB32f: case P::RGBA32f: case P::R16f: case P::RGB16f: case P::RGBA16f:
    return "floating point (HDR) images are not supported yet";
  default: return fmt::format("the pixel format '{}' is not supported yet", PixelFormatToString(format));
  }
}

} // namespace ke
