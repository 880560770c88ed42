// The engine's Lua binding layer. It stands in for the script-binding library the
// script code of the engine is written against (that library is not packaged here),
// over the Lua 5.4 C API built as C++ (a Lua error unwinds C++ destructors), and keeps
// that library's visible error texts ("sol: ...") because scripts and tools see them.
//
// Who calls it: every script registration of the engine (classes, tables, globals)
// and the runtime in this folder (LuaState). It depends on Lua only.
//
//   lb::Usertype<Vec3> ut(L, "Vec3");
//   ut.Constructors(lb::Overload(lb::Ctor<Vec3>(), lb::Ctor<Vec3, float, float, float>()))
//     .Prop("x", &Vec3::x)
//     .Fn("Length", &Vec3::Length)
//     .Meta("__add", lb::Overload(+[](const Vec3& a, const Vec3& b) { return a + b; },
//                                 +[](const Vec3& a, float n) { return a + n; }));
//
// Results: a value, or a const reference, becomes a new value; a writable reference
// becomes the receiver itself or a block aliasing into it. getmetatable answers a
// read-only view of a class's metatables.
//
// Pieces:
//   LuaBindCore.h      userdata layout {header, value}, class tags and base classes, errors
//   LuaBindStack.h     Object/Table/Function references, Arg<T> readers, Pusher<T> pushers
//   LuaBindFunction.h  bound callables: one Check/Run pair per signature shape, overload sets
//   LuaBindClass.h     Usertype<T>: metatable, member table, properties, class table
//   LuaBindState.h     State, protected calls with message handlers, text-only chunk loading
//   LuaSandbox.h       the budgets of code from outside the process, its guards and charges
#pragma once

#include "Core/Script/LuaBindClass.h"
#include "Core/Script/LuaBindCore.h"
#include "Core/Script/LuaBindFunction.h"
#include "Core/Script/LuaBindStack.h"
#include "Core/Script/LuaBindState.h"
#include "Core/Script/LuaWorldCall.h"
#include "Core/Script/LuaArgs.h"
