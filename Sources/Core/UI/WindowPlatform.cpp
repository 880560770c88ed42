#include "Core/UI/WindowPlatform.h"

#include "Core/Script/LuaArgs.h"
#include "Core/System/SystemServices.h"
#include "Core/UI/PlatformEvents.h"

namespace ke {

void InstallWindowPlatformServices()
{
  system::PlatformOwner owner;
  // The window's thread is the main thread: work reaches it through the runner the
  // application installs, with its refusal rule.
  owner.runOnOwner = [](const std::function<void()>& work) { return RunOnMainThread(work); };
  owner.setClipboardText = [](const std::string& text) { return platform::SetClipboardText(text); };
  owner.getClipboardText = [] { return platform::GetClipboardText(); };
  owner.lastError = [] { return platform::GetError(); };
  system::SetPlatformOwner(std::move(owner));
  SetCustomEventRegistrar(&platform::RegisterEventType);
}

} // namespace ke
