// The shell's side of the client's studio hooks: the shader reload, the render scale,
// the start-up profiler, the window title and the script drawing functions.
#include "StudioClientHooks.h"

#include "AppStartupProfiler.h"
#include "Context.h"
#include "ScriptDrawing.h"
#include "Studio.h"

#include "Core/Script/LuaArgs.h"
#include "Core/UI/Event.h"
#include "Studio/Client/ClientSide.h"
#include "Studio/Client/ClientStudioHooks.h"
#include "Studio/Render/PostprocessEffect.h"
#include "Studio/Render/SceneRendering.h"

#include <SDL.h>

namespace ke::studio {

namespace {

// Answers the client's studio hooks from the shell's state. Most methods forward at once to the
// process's Context or to a studio drawing or effect function; the title and the drop pointer go
// through RunOnMainThread instead. InstallClientStudioHooks registers the one shared instance, and
// MakeDropPositionEvent asks the installed hooks for the pointer to build the event that a drop
// begin lacks. The hooks hold no state of their own, so what they read is as current as the
// Context or the Studio behind it.
class StudioClientHooks final : public ClientStudioHooks {
public:
  // The qualifier matters: inside the class the bare name finds this method, which would then call
  // itself without end.
  void ReloadShaders() override { studio::ReloadShaders(); }
  float GetViewportScale() const override { return GetContext().mRenderScale; }
  // The client's first UI is its running plexa's: the frames drawn while it connects and
  // loads its world show none of it, so the start-up profile does not end on them.
  void OnInitialClientUIRendered() override
  {
    Studio* studio = Studio::GetProcessStudio();
    ClientSide* client = studio ? studio->GetClient() : nullptr;
    // A call before the client is fully started is dropped, not remembered, so a later call has to
    // end the profile.
    if (client && client->IsFullyStarted()) GetAppStartupProfiler().OnInitialClientUIRendered();
  }
  bool IsNestedViewport() const override { return GetContext().mUseClientViewport; }
  void SetChannelRenderingCount(uint32_t count) override { GetContext().mSceneRendering.mChannelRendering = count; }
  uint32_t GetChannelRenderingCount() const override { return GetContext().mSceneRendering.mChannelRendering; }
  void SetBGColor(const Colorf& color) override { GetContext().SetBGColor(color); }
  Colorf GetBGColor() const override { return GetContext().GetBGColor(); }
  bool HasAppWindow() const override
  {
    Studio* studio = Studio::GetProcessStudio();
    return !Context::IsServerApp() && studio && studio->GetAppWindow();
  }
  bool SetWindowTitle(const std::string& title) override
  {
    // The title is captured by value, so the lambda owns its text. The result is RunOnMainThread's
    // alone: without a window the lambda does nothing and the result does not show it.
    return RunOnMainThread([title] {
      Studio* studio = Studio::GetProcessStudio();
      if (SystemWindow* window = studio ? studio->GetAppWindow() : nullptr) window->SetTitle(title);
    });
  }
  bool QueryDropPointer(uint32_t windowId, Vec2f& out) override
  {
    bool known = false;
    Vec2f pointer;
    // The lambda writes to this frame's locals by reference, and they are read as soon as the call
    // returns.
    const bool ran = RunOnMainThread([&] {
      // Id 0 or an id SDL no longer knows falls back to the window under the mouse.
      SDL_Window* window = windowId ? SDL_GetWindowFromID(windowId) : nullptr;
      if (!window) window = SDL_GetMouseFocus();
      if (!window) return;
      int gx = 0, gy = 0, wx = 0, wy = 0;
      SDL_GetGlobalMouseState(&gx, &gy);
      SDL_GetWindowPosition(window, &wx, &wy);
      // Desktop position less window origin: a mouse at (500, 300) over a window at (420, 250)
      // gives (80, 50).
      pointer = Vec2f(static_cast<float>(gx - wx), static_cast<float>(gy - wy));
      known = true;
    });
    // On failure the caller's out keeps its old value.
    if (!ran || !known) return false;
    out = pointer;
    return true;
  }
  void EnableRenderingWithFade(uint32_t type, float duration) override { EnableRenderingWithFadeEffect(type, duration); }
  void DisableRenderingWithFade(uint32_t type, float duration) override
  {
    DisableRenderingWithFadeEffect(type, duration);
  }
  void ToggleRenderingWithFade(uint32_t type, float duration) override { ToggleRenderingWithFadeEffect(type, duration); }
  void SetScreenColor(const Colorf& color, bool permanent) override { studio::SetScreenColor(color, permanent); }
  void SwitchOffScreenColor() override
  {
    if (ScreenColorEffect* effect = GetContext().mSceneRendering.GetScreenColor()) {
      effect->mShow = false;
      effect->mPermanent = false;
      effect->mCompositeColor.reset();
    }
  }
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

StudioClientHooks& Hooks()
{
  // Built on the first call and kept until the static destructors run, so the registered pointer
  // outlives its installer.
  static StudioClientHooks hooks;
  return hooks;
}

} // namespace

void InstallClientStudioHooks() { SetClientStudioHooks(&Hooks()); }

bool MakeDropPositionEvent(const Event& begin, Event& out)
{
  if (begin.type != ev::kDropBegin) return false;
  Vec2f pointer;
  // Asked before out is touched: a false return leaves the caller's event as it was.
  if (!GetClientStudioHooks().QueryDropPointer(begin.drop.windowID, pointer)) return false;
  out = MakeEvent(ev::kDropPosition);
  out.drop.windowID = begin.drop.windowID;
  out.drop.x = pointer.x;
  out.drop.y = pointer.y;
  return true;
}

} // namespace ke::studio
