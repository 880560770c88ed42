/*
 * Carries platform events from SDL to the game in two halves joined by a bounded queue. The poll
 * half answers quit, window and display events on the spot and queues the records Kept accepts.
 * The dispatch half drains the queue later, letting lifecycle, link, drop and full-screen handling
 * look at a record before the input state and the client do. Background and foreground events take
 * another road: an SDL event watch reports them as they are raised, so the poll loop discards its
 * own copies.
 */
#include "Core/UI/PlatformDispatch.h"

#include "Core/Log/Log.h"
#include "Core/UI/Input.h"
#include "Core/UI/SystemWindow.h"
#include "Core/UI/WorldLink.h"

#include <SDL.h>

#include <mutex>

namespace ke {

namespace {

bool Kept(const PlatformEvent& r)
{
  // A link arrives as a registered user event that the type tests would not recognise, so its flag
  // is tested first.
  const uint32_t t = r.event.type;
  return r.isLink || Input::IsInputEventType(t) || IsWindowEventType(t) || IsDropEventType(t);
}

bool IsFullScreenKey(const Event& e)
{
  return e.type == ev::kKeyDown &&
         (e.key.key == ev::kKeyF11 || (e.key.key == ev::kKeyReturn && (e.key.mod & ev::kModAlt)));
}

} // namespace

void PollPlatformEvents(BoundedQueue<PlatformEvent>& queue, const PlatformPollHooks& hooks)
{
  platform::PumpEvents();
  // Room is checked before polling because a polled event has already left SDL's queue.
  while (queue.HasRoom(kPlatformEventPollReserve)) {
    PlatformEvent r;
    switch (platform::PollEvent(r)) {
    case platform::PollResult::None: return;
    case platform::PollResult::Skipped: continue;
    case platform::PollResult::Oversized: KE_LOG_WARN("RenderPlatform: oversized event payload rejected"); continue;
    case platform::PollResult::Event: break;
    }
    const uint32_t t = r.event.type;
    // The engine's own event only wakes the loop: it carries nothing to dispatch.
    if (t == hooks.customEventType) continue;
    if (IsDisplayEventType(t) && hooks.displayChanged) hooks.displayChanged();
    if (t == ev::kWillEnterBackground || t == ev::kDidEnterForeground) continue; // the watch queued them
    if (t == ev::kQuit) {
      if (hooks.requestExit) hooks.requestExit("SDL quit event");
      continue;
    }
    if (hooks.window && hooks.window->HandleEvent(r.Pointed()) && hooks.requestExit)
      hooks.requestExit("app window requested close");
    if (hooks.windowVisibility && (t == ev::kWindowMinimized || t == ev::kWindowMaximized ||
                                   t == ev::kWindowRestored || t == ev::kWindowHidden || t == ev::kWindowShown))
      hooks.windowVisibility(t);
    if (!Kept(r)) continue;
    // Read before the push, since the strings it measures may be moved out by then.
    const uint64_t cost = r.Cost();
    if (!queue.TryPush(std::move(r), cost)) return; // full or closed: the rest waits in SDL's queue
  }
}

void DispatchPlatformEventQueue(BoundedQueue<PlatformEvent>& queue, Input& input, const PlatformDispatchHooks& hooks)
{
  std::deque<PlatformEvent> records = queue.TakeAll();
  input.BeginFrame();
  for (const PlatformEvent& r : records) {
    // The event points into the strings of `r`, so a handler that keeps text beyond its call must
    // copy it.
    const Event e = r.Pointed();
    // Key releases go elsewhere once focus is lost; without this, held keys would stay down.
    if (e.type == ev::kWillEnterBackground || e.type == ev::kWindowFocusLost) input.ReleaseAll();
    if (e.type == ev::kWillEnterBackground) {
      if (hooks.onAppBackground) hooks.onAppBackground();
      continue;
    }
    if (e.type == ev::kDidEnterForeground) {
      if (hooks.onAppForeground) hooks.onAppForeground();
      continue;
    }
    if (r.isLink) {
      KE_LOG_INFO("Universal link : '{}'", RedactUrlQuery(r.text));
      if (hooks.deliverWorldLink) hooks.deliverWorldLink(r.text);
    } else if (e.type == ev::kDropFile) {
      std::string link;
      // Kinds other than 1 and 2 fall through to the input state and the client as ordinary drops.
      const int kind = ClassifyDroppedText(r.text, &link);
      if (kind == 1) {
        KE_LOG_INFO("World link delivered as an open-URL drop: '{}'", RedactUrlQuery(link));
        if (hooks.deliverWorldLink) hooks.deliverWorldLink(link);
        continue;
      }
      if (kind == 2) {
        KE_LOG_INFO("Ignoring a URL handed to the app that is not a world link: '{}'", RedactUrlQuery(r.text));
        continue;
      }
    } else if (IsFullScreenKey(e)) {
      // Held keys repeat: only the first press toggles; neither reaches the game.
      if (!e.key.repeat && hooks.toggleFullScreen) hooks.toggleFullScreen();
      continue;
    }
    input.HandleEvent(e);
    if (hooks.onEvent) hooks.onEvent(e);
  }
}

namespace platform {

namespace {

std::mutex gWatchMutex;
LifecycleWatch gWatch = nullptr;
void* gWatchContext = nullptr;

// Runs inside SDL's event processing. The watch and its context are copied as a pair under the
// lock and called outside it, so the watch may itself call SetLifecycleWatch.
int SDLCALL LifecycleFilter(void*, SDL_Event* in)
{
  if (in->type < SDL_APP_WILLENTERBACKGROUND || in->type > SDL_APP_DIDENTERFOREGROUND) return 1;
  LifecycleWatch watch;
  void* context;
  {
    std::lock_guard lock(gWatchMutex);
    watch = gWatch;
    context = gWatchContext;
  }
  if (watch) {
    Event e = MakeEvent(in->type); // same numbers in both layouts
    e.common.timestamp = static_cast<uint64_t>(in->common.timestamp) * 1000000ull;
    watch(context, e);
  }
  return 1;
}

} // namespace

void SetLifecycleWatch(LifecycleWatch watch, void* context)
{
  // Swapping one watch for another keeps the single SDL registration. The SDL calls wait until the
  // lock is released: SDL holds its own watch lock while LifecycleFilter takes ours, and the
  // opposite order could deadlock.
  bool add = false, remove = false;
  {
    std::lock_guard lock(gWatchMutex);
    add = !gWatch && watch;
    remove = gWatch && !watch;
    gWatch = watch;
    gWatchContext = context;
  }
  if (add) SDL_AddEventWatch(&LifecycleFilter, nullptr);
  if (remove) SDL_DelEventWatch(&LifecycleFilter, nullptr);
}

} // namespace platform
} // namespace ke
