// Threads of the platform layer.
//
// Thread.h            ke::Thread: named threads that log what escapes them, the
//                     main-thread record, sleeps, the time stamp text
// SyncEvent.h         ke::SyncEvent: a reusable rendezvous of N parties
// SynchronizedQueue.h ke::SynchronizedQueue: the locked multi-producer queue
// Dispatcher.h        ke::Dispatcher: task queues bound to a thread or a frame phase
// ThreadPool.h        ke::ThreadPool, ke::FramePool: worker pools
//
// Used by the shell, network, server, client and the voxel code. Depends on
// the engine library and Core/Log (log lines, "Threads/..." statistics).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace ke {

class Thread {
public:
  Thread() = default;
  // Starts a thread named `name` ("default thread name" for null) running
  // work; an exception escaping work is logged at critical level and ends
  // only that thread. Throws std::system_error when no thread can be made.
  Thread(const char* name, std::function<void()> work);
  Thread(Thread&&) noexcept = default;
  // Assigning over or destroying a joinable handle ends the process, as with
  // std::thread: owners join first.
  Thread& operator=(Thread&&) noexcept = default;

  bool Joinable() const { return mThread.joinable(); }
  void Join() { mThread.join(); }
  std::thread::id GetId() const { return mThread.get_id(); }

  // The calling thread becomes the program's main thread (the frame thread).
  static void SetMainThread();
  static bool IsMainThread();
  // The calling thread's full name (the system keeps only 15 bytes of it);
  // empty when it has none that can be read.
  static std::string GetCurrentThreadName();
  // Sleeps at least `seconds` on the steady clock; <= 0 returns at once.
  static void SleepFor(double seconds);
  // Sleeps until an absolute CLOCK_MONOTONIC deadline; <= 0 returns at once.
  static void PreciseSleep(double seconds);

  struct StartRecord;
  static void ThreadFn(StartRecord* record);

private:
  std::thread mThread;
};

// Local time as "%Y-%m-%d-%H-%M-%S".
std::string GetTimeStampString();

} // namespace ke
