// The shell's side of the client's studio hooks: the shader reload, the render scale,
// the start-up profiler, the window title and the script drawing functions.
#include "AppStartupProfiler.h"
#include "Context.h"
#include "ScriptDrawing.h"
#include "Studio.h"

#include "Core/Script/LuaArgs.h"
#include "Studio/Client/ClientStudioHooks.h"

namespace ke::studio {

namespace {

class StudioClientHooks final : public ClientStudioHooks {
public:
  void ReloadShaders() override { studio::ReloadShaders(); }
  float GetViewportScale() const override { return GetContext().mRenderScale; }
  void OnInitialClientUIRendered() override { GetAppStartupProfiler().OnInitialClientUIRendered(); }
  bool IsNestedViewport() const override { return GetContext().mUseClientViewport; }
  bool HasAppWindow() const override
  {
    Studio* studio = Studio::GetProcessStudio();
    return !Context::IsServerApp() && studio && studio->GetAppWindow();
  }
  bool SetWindowTitle(const std::string& title) override
  {
    return RunOnMainThread([title] {
      Studio* studio = Studio::GetProcessStudio();
      if (SystemWindow* window = studio ? studio->GetAppWindow() : nullptr) window->SetTitle(title);
    });
  }
  void EnableRenderingWithFade(uint32_t type, float duration) override { EnableRenderingWithFadeEffect(type, duration); }
  void DisableRenderingWithFade(uint32_t type, float duration) override
  {
    DisableRenderingWithFadeEffect(type, duration);
  }
  void ToggleRenderingWithFade(uint32_t type, float duration) override { ToggleRenderingWithFadeEffect(type, duration); }
  void SetOutlineColor(const Vec4f& color) override { studio::SetOutlineColor(color); }
  void SetHighlightColor(const Vec4f& color) override { studio::SetHighlightColor(color); }
  void DrawPointSpriteSphere(const Vec3f& pos, float radius, const Vec4f& color, bool shade) override
  {
    studio::DrawPointSpriteSphere(pos, radius, color, shade);
  }
  void DrawBillboardSphere(const Vec3f& pos, float radius, const Vec4f& color, bool shade) override
  {
    studio::DrawBillboardSphere(pos, radius, color, shade);
  }
  void DrawBillboard(uint32_t atlasIndex, const Vec3f& pos, float size, const Vec4f& color, float angleDeg) override
  {
    studio::DrawBillboard(atlasIndex, pos, size, color, angleDeg);
  }
  void DrawBillboardTexture(const std::shared_ptr<Asset>& texture, const Vec3f& pos, float size, const Vec4f& color,
                            float angleDeg) override
  {
    studio::DrawBillboardTexture(texture, pos, size, color, angleDeg);
  }
};

} // namespace

void InstallClientStudioHooks()
{
  static StudioClientHooks hooks;
  SetClientStudioHooks(&hooks);
}

} // namespace ke::studio
