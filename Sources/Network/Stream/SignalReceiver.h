// ke::network::SignalReceiver: the base of objects whose member functions are connected
// to the TCP ends' signals. The ends raise their signals on their own threads and may
// outlive a receiver, so a connection made through the base turns into a no-op once the
// receiver lets go of its slots; a slot that is running meanwhile finishes first.
// A derived class calls ReleaseSlots() first thing in its destructor (the base's own
// destructor runs after the derived members are gone), or when it drops the ends.
#pragma once

#include "Core/TSignal.h"

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace ke::network {

class SignalReceiver
{
public:
  SignalReceiver() = default;
  SignalReceiver(const SignalReceiver&) = delete;
  SignalReceiver& operator=(const SignalReceiver&) = delete;
  ~SignalReceiver() { ReleaseSlots(); }

  template <typename TSignalType, typename TSlot>
  auto ConnectSlot(TSignalType& signal, TSlot slot)
  {
    return signal.Connect([state = mState, slot = std::move(slot)](auto&&... args) {
      std::lock_guard lock(state->mutex);
      if (state->alive) slot(std::forward<decltype(args)>(args)...);
    });
  }

  // Waits for a running slot, then silences every connection of this receiver.
  void ReleaseSlots()
  {
    std::lock_guard lock(mState->mutex);
    mState->alive = false;
  }

private:
  struct State
  {
    std::recursive_mutex mutex; // a slot may raise another signal into this receiver
    bool alive = true;
  };
  std::shared_ptr<State> mState = std::make_shared<State>();
};

} // namespace ke::network
