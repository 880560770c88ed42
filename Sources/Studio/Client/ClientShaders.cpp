#include "ClientShaders.h"

#include "Client.h"

#include "Core/Asset/AssetSync.h"
#include "Render/Backend/Common/ShaderTranslationLink.h"
#include "Render/Backend/Common/ShaderTranslationService.h"
#include "Render/Backend/Common/ShaderTranslator.h"
#include "Studio/Client/Common/ShellServices.h"

#include <string_view>

namespace ke::studio {

Shaders::Shaders(Client& client) : mClient(client) {}

Shaders::~Shaders() = default;

void Shaders::RequestReload(double delay) { mReloadTime = mClient.Now() + delay; }

bool Shaders::TakeDueReload(double now, bool downloading)
{
  if (mReloadTime == 0.0 || now < mReloadTime || (downloading && now < mReloadTime + 10.0)) return false;
  mReloadTime = 0.0;
  return true;
}

render::ShaderTranslationService* Shaders::GetTranslator()
{
  if (!mTranslatorMade) {
    mTranslatorMade = true;
    // A remote service would wait on a server that is not asked here.
    if (render::IsLocalShaderTranslationAvailable()) mTranslator = render::ShaderTranslationService::Create(true);
  }
  return mTranslator.get();
}

void Shaders::SetTranslator(std::unique_ptr<render::ShaderTranslationService> translator)
{
  mTranslator = std::move(translator);
  mTranslatorMade = true;
}

namespace {

// The asset sync as the outlet of the translation requests: name, then the two texts.
class AssetSyncOutlet final : public render::ShaderTranslationMessages {
public:
  explicit AssetSyncOutlet(AssetSync& sync) : mSync(sync) {}
  void QueueShaderTranslationRequest(uint64_t key, std::string_view label, std::string_view vertexText,
                                     std::string_view fragmentText) override
  {
    mSync.QueueShaderTranslationRequest(key, std::string(label), std::string(vertexText), std::string(fragmentText));
  }
  // A client answers nothing: the server does not ask it.
  void QueueShaderTranslationAnswer(uint64_t, uint8_t, std::string_view, std::string_view, std::string_view) override
  {
  }

private:
  AssetSync& mSync;
};

} // namespace

std::shared_ptr<render::ShaderTranslationService> Shaders::RemoteService() const
{
  return mRemoteServiceSet ? mRemoteService : GetShellServices().GetShaderTranslation();
}

void Shaders::SetRemoteService(std::shared_ptr<render::ShaderTranslationService> service)
{
  mRemoteService = std::move(service);
  mRemoteServiceSet = true;
}

void Shaders::QueueTranslationRequests(AssetSync& sync)
{
  const std::shared_ptr<render::ShaderTranslationService> service = RemoteService();
  if (!service || service->TranslatesLocally()) return;
  AssetSyncOutlet outlet(sync);
  render::SendShaderTranslationRequests(*service, outlet);
}

void Shaders::ReceiveTranslationAnswer(uint64_t key, uint8_t status, const std::string& vertexWgsl,
                                       const std::string& fragmentWgsl, const std::string& error)
{
  if (const std::shared_ptr<render::ShaderTranslationService> service = RemoteService())
    render::ReceiveShaderTranslationAnswer(*service, key, status, vertexWgsl, fragmentWgsl, error);
}

void Shaders::RequeueTranslationsAfterReconnect()
{
  const std::shared_ptr<render::ShaderTranslationService> service = RemoteService();
  if (service && !service->TranslatesLocally()) render::RequeueShaderTranslationsAfterReconnect(*service);
}

} // namespace ke::studio
