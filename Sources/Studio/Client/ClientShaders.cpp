/*
 * Times the delayed shader reload and carries translation work between a translation service and
 * the server. For a service that does not translate locally, requests leave through the asset
 * sync, answers come back by key, and a reconnect puts requests in line again. The translation
 * methods look the service up through Service() on each call, so they follow the same choice
 * between an installed, a shared and an own one.
 */
#include "ClientShaders.h"

#include "Client.h"

#include "Core/Asset/AssetSync.h"
#include "Core/Text/CommandLine.h"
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
  // A deadline of 0 means no request. With a deadline of 20, the reload is due at 20, or at 30 at
  // the latest while downloads go on.
  if (mReloadTime == 0.0 || now < mReloadTime || (downloading && now < mReloadTime + 10.0)) return false;
  mReloadTime = 0.0;
  return true;
}

std::shared_ptr<render::ShaderTranslationService> Shaders::Service()
{
  // The flag is tested, not the pointer, so an installed null counts as a choice: callers then get
  // null and skip their work.
  if (mServiceSet) return mService;
  // The process's one service, which the studio's video start-up makes; a client that runs
  // without one makes its own the same way.
  if (std::shared_ptr<render::ShaderTranslationService> shared = GetShellServices().GetShaderTranslation())
    return shared;
  // Made on first use and kept. The shell is still asked first on each call, so a shared service
  // that appears later takes over from this one.
  if (!mService) {
    const CommandLine* options = GetShellServices().GetCommandLine();
    mService = render::ShaderTranslationService::Create(!(options && options->HasOption("shader-translation-remote")));
  }
  return mService;
}

void Shaders::SetService(std::shared_ptr<render::ShaderTranslationService> service)
{
  mService = std::move(service);
  mServiceSet = true;
}

namespace {

// The asset sync as the outlet of the translation requests: name, then the two texts.
class AssetSyncOutlet final : public render::ShaderTranslationMessages {
public:
  // Holds only a reference, so the outlet must not outlive the sync; its one user keeps it on the
  // stack for a single send.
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

void Shaders::QueueTranslationRequests(AssetSync& sync)
{
  const std::shared_ptr<render::ShaderTranslationService> service = Service();
  if (!service || service->TranslatesLocally()) return;
  AssetSyncOutlet outlet(sync);
  render::SendShaderTranslationRequests(*service, outlet);
}

void Shaders::ReceiveTranslationAnswer(uint64_t key, uint8_t status, const std::string& vertexWgsl,
                                       const std::string& fragmentWgsl, const std::string& error)
{
  // An answer is passed on without asking whether the service translates locally; only a null
  // service drops it.
  if (const std::shared_ptr<render::ShaderTranslationService> service = Service())
    render::ReceiveShaderTranslationAnswer(*service, key, status, vertexWgsl, fragmentWgsl, error);
}

void Shaders::RequeueTranslationsAfterReconnect()
{
  const std::shared_ptr<render::ShaderTranslationService> service = Service();
  if (service && !service->TranslatesLocally()) render::RequeueShaderTranslationsAfterReconnect(*service);
}

} // namespace ke::studio
