// A raw DDS file as a texture's image asset: the header's sizes, mip count and format
// must never lead the upload past the file's bytes. A texture made from the file holds
// exactly the bytes its header describes, and the file's bytes are given back.
#include "FuzzCommon.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetServices.h"
#include "Core/Image/ImageScript.h"
#include "Render/Backend/Common/ResourceDescriptions.h"
#include "Render/Backend/Null/BackendNull.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/RenderTypeRegistration.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "Render/PreRender/Resources/Textures/TextureTypeRegistration.h"

#include <memory>

namespace {

// The Null backend the pre-render uploads to, disconnected before it goes at exit.
struct Session
{
  Session()
  {
    KETypeInstallMathRegistrars();
    KETypeInstallAssetRegistrars();
    KETypeInstallImageRegistrars();
    KETypeInstallRenderRegistrars();
    KETypeInstallTextureRegistrars();
    KETypeRegisterAll();
    ke::render::RenderDeviceSettings settings;
    settings.deviceKind = ke::render::BackendType::Null;
    backend = std::make_unique<ke::render::BackendNull>(settings);
    ke::render::PreRender::Get().ConnectBackend(*backend);
  }
  ~Session() { ke::render::PreRender::Get().Disconnect(); }
  std::unique_ptr<ke::render::BackendNull> backend;
};

ke::render::BackendNull& Backend()
{
  static Session session;
  return *session.backend;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  using namespace ke;
  using namespace ke::render;
  BackendNull& backend = Backend();
  auto asset = std::make_shared<Asset>();
  asset->mType = KETYPE_Image;
  asset->mExtension = "dds";
  asset->mContent = fuzz::Text(data, size);
  {
    Texture texture;
    texture.imageLink = AssetLink(asset);
    const ResourceHandle& handle = texture.GetResourceHandle();
    fuzz::Require(asset->mContent.empty(), "the file's bytes are given back");
    if (handle.IsValid()) {
      backend.ServiceResources();
      TextureDescription described;
      fuzz::Require(PreRender::Get().GetTextureDesc(handle, described), "a created texture is described");
      TextureDescriptionCheck check;
      fuzz::Require(CheckTextureDescription(described, described.dataFormat, true, false, check),
                    "the created description holds");
      fuzz::Require(check.initialDataSize + 128 <= size, "the upload stays inside the file");
    }
  }
  backend.ServiceResources();
  return 0;
}
