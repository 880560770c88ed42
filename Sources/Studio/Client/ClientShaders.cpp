#include "ClientShaders.h"

#include "Client.h"

#include "Render/Backend/Common/ShaderTranslationService.h"
#include "Render/Backend/Common/ShaderTranslator.h"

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

} // namespace ke::studio
