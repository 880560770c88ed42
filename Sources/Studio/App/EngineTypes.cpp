#include "EngineTypes.h"

#include "Audio/AudioTypeRegistration.h"
#include "Core/Asset/AssetServices.h"
#include "Core/Image/ImageScript.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/Script/AnyVar.h"
#include "Core/Script/AppObjectType.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/UI/InputEnumRegistration.h"
#include "Database/Private/VoxelEditEnumRegistration.h"
#include "Network/Stream/StreamEnumRegistration.h"
#include "PUI/Manager/UI.h"
#include "PUI/Manager/UIDragDrop.h"
#include "PUI/Widget/UITypes.h"
#include "Render/PreRender/RenderTypeRegistration.h"
#include "Render/PreRender/Resources/ResourceTypeRegistration.h"
#include "Render/PreRender/Resources/Textures/TextureTypeRegistration.h"
#include "Render/PreRender/Scene/Effect.h"
#include "Scene/Object.h"
#include "Scene/SceneTypeRegistration.h"
#include "Studio/App/KE.h"
#include "Studio/Client/Client.h"
#include "Studio/Kelvane/VPuzzleTypeRegistration.h"
#include "Studio/Server/Server.h"
#include "Studio/Server/ServerEnumRegistration.h"
#include "Studio/Server/ServerScriptTypes.h"

#include <mutex>

namespace ke::studio {

namespace {

// The drag tooltip's texts of what the UI library cannot see: the server's object and
// component proxies and scene objects.
bool NameDragPayload(const KEAny& value, std::pair<std::string, std::string>& out)
{
  if (value.Is<ServerObject>()) {
    out = {"Object", value.As<ServerObject>().name};
    return true;
  }
  if (value.Is<ServerComponent>()) {
    const char* name = KETypeGetName(value.As<ServerComponent>().type);
    out = {name ? name : "", ""};
    return true;
  }
  if (value.GetType() == KETYPE_Object) {
    const scene::Object* object = const_cast<KEAny&>(value).GetSharedRef<scene::Object>();
    out = {"Object", object ? object->GetName() : std::string()};
    return true;
  }
  return false;
}

} // namespace

void RegisterEngineTypes()
{
  static std::once_flag registered;
  std::call_once(registered, [] {
    KETypeInstallMathRegistrars();
    KETypeInstallAssetRegistrars();
    KETypeInstallImageRegistrars();
    KETypeInstallRenderRegistrars();
    KETypeInstallTextureRegistrars(); // after the asset layer's: it replaces type 901's stand-in
    KETypeInstallVPuzzleRegistrars();
    KETypeInstallEffectRegistrars();
    KETypeInstallResourceRegistrars();
    KETypeInstallSceneRegistrars();
    KETypeInstallAudioRegistrars(); // replaces the registry's stand-ins of 500, 501 and 503
    ke::ui::RegisterUITypes();
    ke::ui::RegisterUIScriptTypes();
    KETypeInstallAnyVarRegistrar();
    InstallServerScriptTypes(); // replaces the registry's stand-ins of 154 and 155
    ui::UIDragDrop::SetPayloadNamer(&NameDragPayload);
    // The sides and the shell object as variants: a script may keep one in a setting or a
    // table of values and get it back. (The renderer's context, 912, has no script class.)
    KETypeSetRegistrar(KETYPE_Server, &types::RegisterAppObjectType<Server>);
    KETypeSetRegistrar(KETYPE_Client, &types::RegisterAppObjectType<Client>);
    KETypeSetRegistrar(KETYPE_KE, &types::RegisterAppObjectType<KE>);
    // The enums of the layers that have no registrars of their own to install them with.
    KETypeInstallInputEnumRegistrars();
    KETypeInstallVoxelEditEnumRegistrars();
    KETypeInstallStreamEnumRegistrars();
    KETypeInstallServerEnumRegistrars();
    KETypeRegisterAll();
    KETypeFillLuaHandlers();
  });
}

} // namespace ke::studio
