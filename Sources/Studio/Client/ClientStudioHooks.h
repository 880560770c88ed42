// ke::studio::ClientStudioHooks: what the client reaches of the studio shell, which sits
// above it: the shader reload, the render scale of the view, the start-up profiler, the
// script drawing and fade functions, the background colour, the application window's
// title and the pointer at a drop. The shell installs its implementation at start-up; until then (and in tests that
// install none) every call does nothing and the queries give their neutral answers.
#pragma once

#include "Core/Math/Color.h"
#include "Core/Math/Vector.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ke {
class Asset;
}

namespace ke::studio {

class ClientStudioHooks {
public:
  virtual ~ClientStudioHooks() = default;

  virtual void ReloadShaders() {}
  // The studio's viewport (render) scale.
  virtual float GetViewportScale() const { return 1.0f; }
  virtual void OnInitialClientUIRendered() {}
  // The context's view-panel switch: the 3D view is nested in the dock layout.
  virtual bool IsNestedViewport() const { return false; }
  // The application window exists and this process is not a server app.
  virtual bool HasAppWindow() const { return false; }
  // Runs the title change on the main thread; false when it did not run.
  virtual bool SetWindowTitle(const std::string& /*title*/) { return false; }
  // The global pointer minus the position of the window of windowId (else the window
  // that has the pointer), asked on the main thread; false when it cannot be had.
  virtual bool QueryDropPointer(uint32_t /*windowId*/, Vec2f& /*out*/) { return false; }

  // The channel-rendering count the channel renderer reads: 0 while channel rendering is
  // off. Without a shell the count is kept here.
  virtual void SetChannelRenderingCount(uint32_t count) { mChannelRenderingCount = count; }
  virtual uint32_t GetChannelRenderingCount() const { return mChannelRenderingCount; }

  // The rendered view's background colour, which the process context keeps as four bytes.
  virtual void SetBGColor(const Colorf& /*color*/) {}
  virtual Colorf GetBGColor() const { return Colorf(0.0f, 0.0f, 0.0f, 0.0f); }

  // Script drawing and effects; each does nothing while its target object does not exist.
  virtual void SetScreenColor(const Colorf& /*color*/, bool /*permanent*/) {}
  // No colour of the old scripts stays on screen: the effect is off, nothing pending.
  virtual void SwitchOffScreenColor() {}
  virtual void EnableRenderingWithFade(uint32_t /*type*/, float /*duration*/) {}
  virtual void DisableRenderingWithFade(uint32_t /*type*/, float /*duration*/) {}
  virtual void ToggleRenderingWithFade(uint32_t /*type*/, float /*duration*/) {}
  virtual void SetOutlineColor(const Vec4f& /*color*/) {}
  virtual void SetHighlightColor(const Vec4f& /*color*/) {}
  virtual void DrawPointSpriteSphere(const Vec3f& /*pos*/, float /*radius*/, const Vec4f& /*color*/, bool /*shade*/) {}
  virtual void DrawBillboardSphere(const Vec3f& /*pos*/, float /*radius*/, const Vec4f& /*color*/, bool /*shade*/) {}
  virtual void DrawBillboard(uint32_t /*atlasIndex*/, const Vec3f& /*pos*/, float /*size*/, const Vec4f& /*color*/,
                             float /*angleDeg*/)
  {
  }
  virtual void DrawBillboardTexture(const std::shared_ptr<Asset>& /*texture*/, const Vec3f& /*pos*/, float /*size*/,
                                    const Vec4f& /*color*/, float /*angleDeg*/)
  {
  }

private:
  uint32_t mChannelRenderingCount = 0;
};

// The installed hooks, or a do-nothing instance while none is installed.
ClientStudioHooks& GetClientStudioHooks();
// Not owned; null uninstalls.
void SetClientStudioHooks(ClientStudioHooks* hooks);
// Defined by the shell (Studio/App): installs its hooks.
void InstallClientStudioHooks();

} // namespace ke::studio
