/*
 * Builds a side's script API by running registrars in one fixed order, some of them supplied by
 * other subsystems through a shared slot table. SetStudioLuaRegistrar fills that table and
 * LuaReg_Studio reads it on each call, so a registrar set later is absent from states already
 * registered. InstallStudioLuaHook publishes the process object in the context, then passes
 * LuaReg_Studio to the core as a hook.
 */
#include "LuaReg.h"

#include "Context.h"
#include "KE.h"

#include "Core/Log/Log.h"
#include "Core/Script/AnyVar.h"
#include "Core/Script/LuaCore.h"
#include "Core/Script/LuaDoc.h"
#include "Scene/SceneLua.h"

#include <array>

namespace ke::studio {

namespace {

std::array<StudioLuaRegistrar, static_cast<size_t>(StudioLuaSlot::Count)>& Slots()
{
  // Built on first use, so a registrar set during another file's static initialisation still finds
  // the table ready.
  static std::array<StudioLuaRegistrar, static_cast<size_t>(StudioLuaSlot::Count)> slots{};
  return slots;
}

void Run(StudioLuaSlot slot, lua_State* L, bool flag)
{
  if (StudioLuaRegistrar r = Slots()[static_cast<size_t>(slot)]) r(L, flag);
}

KE gProcessKE; // holds no data: one per process, published through the context

} // namespace

void SetStudioLuaRegistrar(StudioLuaSlot slot, StudioLuaRegistrar registrar)
{
  // Count is 5, so slots 0 to 4 are stored and Count itself is ignored instead of indexing past
  // the end.
  if (slot < StudioLuaSlot::Count) Slots()[static_cast<size_t>(slot)] = registrar;
}

void LuaReg_Studio(lua_State* L, bool clientSide, bool serverSide)
{
  KE_LOG_INFO("Register Lua Classes");
  LuaDocClass::LuaDocBegin();
  LuaReg_Core(L, clientSide);                                  // 1
  scene::LuaReg_Scene(L, serverSide);                          // 2-24
  Run(StudioLuaSlot::AudioSource, L, clientSide);               // 25
  Run(StudioLuaSlot::Audio, L, clientSide);                     // 26
  // 27: AnyVar on both sides, then the UI table on the client; the UI registrar does both.
  if (Slots()[static_cast<size_t>(StudioLuaSlot::UI)])
    Run(StudioLuaSlot::UI, L, clientSide);
  else
    AnyVar::LuaReg(L);
  RunLuaCoreSlot(LuaCoreSlot::Texture, L, clientSide);          // 28
  RunLuaCoreSlot(LuaCoreSlot::Material, L, clientSide);         // 29
  KE::LuaReg(L, serverSide);                                    // 30
  Run(StudioLuaSlot::Server, L, serverSide);                    // 31
  Run(StudioLuaSlot::Client, L, clientSide);                    // 32
  for (uint16_t id : kStudioLuaEnums) LuaRegEnum(L, id);
  LuaDocClass::LuaDocEnd();
}

void InstallStudioLuaHook()
{
  GetContext().mKE = &gProcessKE;
  SetLuaStudioHook({&LuaReg_Studio, &KE::PushProcessObject});
}

} // namespace ke::studio
