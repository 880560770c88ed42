// A client side that does nothing: the shell tests derive from it and override only the
// calls they watch.
#pragma once

#include "Studio/Client/ClientSide.h"

namespace ke::studio {

// Gives each call that ClientSide leaves pure an empty body or a zero, false or empty answer, so a
// test client can be instantiated with just its own overrides. A new pure call in ClientSide needs
// a body here too.
class StubClient : public ClientSide {
public:
  void SetPlexaURL(const std::string&) override {}
  void SetScreenSizes(const TVector2<uint32_t>&, const Vec2f&, const Vec2f&) override {}
  void Init(bool) override {}
  void OnUniversalLink(const std::string&) override {}
  void OnSDLEvent(const Event&) override {}
  void OnAppBackground() override {}
  void OnAppForeground() override {}
  std::string StartAISession() override { return {}; }
  // Studio::Shutdown calls this before the client's Shutdown; a soak test checks that order.
  void OnClose() override {}
  void Shutdown() override {}
  void EarlyUpdate() override {}
  void FixedUpdate() override {}
  void PreUpdate() override {}
  void Update() override {}
  void LateUpdate() override {}
  bool IsConnected() const override { return false; }
  bool TakePendingPlexaUrl() override { return false; }
  void ConnectToPendingPlexaUrl() override {}
  void SetFirstScene(FirstScene*) override {}
  ChangedFileList GetChangedFiles() override { return {}; }
  // Runs every frame even when the list is empty, so three StepFrame calls give three hand-overs.
  void HandleChangedFiles(const ChangedFileList&) override {}
  uint64_t GetFrameCounter() const override { return 0; }
  bool HasVRDevice() const override { return false; }
  uint64_t GetSceneRenderingValue() const override { return 0; }
  void RequestLuaReset() override {}
  void SetCaptureView(bool, const Vec3f&, const Vec3f&) override {}
};

} // namespace ke::studio
