// The hand-over of platform events from the window's thread to the update body: the
// poll loop that copies what the update needs into the bounded event queue, and the
// dispatch that takes the whole queue at once and hands each event to the input state,
// the world-link delivery, the full-screen toggle and the client. The application shell
// owns the queue and the window and supplies the hooks (exit requests, the client side,
// the surface); its ServicePlatform and DispatchPlatformEvents call these.
#pragma once

#include "Core/UI/PlatformEvents.h"
#include "Core/UI/PlatformQueue.h"

#include <cstdint>
#include <functional>
#include <string>

namespace ke {

class Input;
class SystemWindow;

struct PlatformPollHooks
{
  SystemWindow* window = nullptr;                           // null when windowless
  std::function<void(const char* reason)> requestExit;      // "SDL quit event", "app window requested close"
  std::function<void()> displayChanged;                     // a display event: re-read the display's modes
  // The window was minimised, maximised, restored, hidden or shown (the event's type).
  std::function<void(uint32_t type)> windowVisibility;
  uint32_t customEventType = 0xFFFFFFFFu;                   // the engine's own wake-up event (none: all ones)
};

// Polls SDL until its queue is empty or the event queue has no room (1024 entries or
// 128 KiB of budget); never holds the queue's lock while SDL runs. The lifecycle events
// are left to the lifecycle watch, which queues them itself.
void PollPlatformEvents(BoundedQueue<PlatformEvent>& queue, const PlatformPollHooks& hooks);

struct PlatformDispatchHooks
{
  std::function<void()> onAppBackground;               // the client side's reaction
  std::function<void()> onAppForeground;
  std::function<void(const std::string& url)> deliverWorldLink;
  std::function<void()> toggleFullScreen;             // submits the full-screen request
  std::function<void(const Event& event)> onEvent;    // the client's event handler, after the input state
};

// Takes the queue, starts the input frame and dispatches every record in order.
// Dropped texts are only classified: a world link goes to deliverWorldLink in its
// canonical form, another URL is logged and dropped, nothing is ever opened.
void DispatchPlatformEventQueue(BoundedQueue<PlatformEvent>& queue, Input& input, const PlatformDispatchHooks& hooks);

namespace platform {
// The app-lifecycle watch: called from inside SDL's event processing for the four
// background and foreground events, at the moment SDL raises them. Null removes it.
using LifecycleWatch = void (*)(void* context, const Event& event);
void SetLifecycleWatch(LifecycleWatch watch, void* context);
} // namespace platform

} // namespace ke
