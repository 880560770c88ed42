// TSignal: a small typed signal. Receivers are called in the order they connected; the
// next receiver is found before each call, so a receiver may disconnect itself (or
// another) while the signal is being emitted. Connections are made and emitted on one
// thread (the frame thread); the signal takes no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <utility>

namespace ke {

template <typename... Args>
class TSignal
{
public:
  using Connection = uint64_t;

  Connection Connect(std::function<void(Args...)> receiver)
  {
    mReceivers.push_back({++mLastId, std::move(receiver)});
    return mLastId;
  }
  void Disconnect(Connection id)
  {
    for (auto it = mReceivers.begin(); it != mReceivers.end(); ++it) {
      if (it->id != id) continue;
      if (mEmitting) it->receiver = nullptr; // erased once the emit is past it
      else mReceivers.erase(it);
      return;
    }
  }
  void DisconnectAll()
  {
    if (mEmitting) for (auto& r : mReceivers) r.receiver = nullptr;
    else mReceivers.clear();
  }
  size_t Count() const
  {
    size_t n = 0;
    for (const auto& r : mReceivers) n += r.receiver ? 1 : 0;
    return n;
  }

  void Emit(Args... args)
  {
    const bool outer = !mEmitting;
    mEmitting = true;
    for (auto it = mReceivers.begin(); it != mReceivers.end(); ++it) {
      if (!it->receiver) continue;
      auto receiver = it->receiver; // the receiver may drop its own slot while it runs
      receiver(args...);
    }
    if (outer) {
      mEmitting = false;
      mReceivers.remove_if([](const Slot& s) { return !s.receiver; });
    }
  }
  void operator()(Args... args) { Emit(args...); }

private:
  struct Slot
  {
    Connection id;
    std::function<void(Args...)> receiver;
  };
  std::list<Slot> mReceivers; // list: iterators stay valid while receivers connect
  Connection mLastId = 0;
  bool mEmitting = false;
};

} // namespace ke
