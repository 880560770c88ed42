// The image's place in the type registry and in scripts: the registration of type 130
// for ke::Image (replacing the type library's stand-in), the script class "Image" and
// the one-line reasons why a pixel format cannot be painted or rendered yet.
#pragma once

#include "Core/Image/PixelFormat.h"

#include <string>

struct lua_State;

// Installs the image's type registration (id 130), the pixel formats' (200) and its slot of
// the core script registration. Call during start-up before KETypeRegisterAll, like the math registrars.
void KETypeInstallImageRegistrars();

namespace ke {

// Registers the script class "Image": an opaque handle to a shared image, no members,
// no script constructor ("new" raises the non-constructible error). Throws
// std::runtime_error when type 130 is not registered or "Image" is already bound.
void LuaReg_Image(lua_State* L);

// Empty when the format is usable for painting and rendering, else the reason.
std::string PixelFormatSupportMessage(PixelFormat format);

} // namespace ke
