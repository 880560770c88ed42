/*
 * Starts named threads that log what escapes their work, and implements the sleeps, the time stamp
 * text and the reusable rendezvous. A start passes a heap record to ThreadFn, which stores the
 * name in thread-local state before the work runs, so code on that thread can ask for it. The
 * rendezvous keeps its count and generation under one mutex, and a changed generation tells
 * waiters that their cycle is over.
 */
#include "Thread.h"

#include "SyncEvent.h"
#include "Core/Log/Log.h"
#include "Core/Log/ThreadIdentity.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <iomanip>
#include <pthread.h>
#include <sstream>

namespace ke {
namespace {

// pthread names hold 15 bytes; the full name is kept here and reported.
thread_local std::string tThreadName;
// Stays false on threads not started through ThreadFn, whose name is then read from the system.
thread_local bool tThreadNamed = false;

std::string SystemName(const std::string& name)
{
  if (name.size() <= 15) return name;
  // name[15] is the first byte dropped. With 14 ASCII letters and a two-byte character it is a
  // continuation byte, so the cut moves back to 14.
  size_t cut = 15;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut; // whole characters only
  return name.substr(0, cut);
}

} // namespace

struct Thread::StartRecord {
  std::function<void()> work;
  std::string name;
};

Thread::Thread(const char* name, std::function<void()> work)
{
  auto record = std::make_unique<StartRecord>(StartRecord{std::move(work), name ? name : "default thread name"});
  // If the std::thread constructor throws, the unique_ptr still owns the record and frees it.
  mThread = std::thread(&Thread::ThreadFn, record.get());
  record.release(); // owned by the new thread from here on
}

void Thread::ThreadFn(StartRecord* raw)
{
  std::unique_ptr<StartRecord> record(raw);
  tThreadName = record->name;
  tThreadNamed = true;
  ::pthread_setname_np(::pthread_self(), SystemName(record->name).c_str());
  try {
    if (!record->work) throw std::bad_function_call();
    record->work();
  } catch (const std::exception& e) {
    KE_LOG_CRITICAL("Unhandled std::exception '{}' in thread {}({})", e.what(), record->name, GetCurrentOsThreadId());
  } catch (...) {
    KE_LOG_CRITICAL("Unhandled default exception in thread {}({})", record->name, GetCurrentOsThreadId());
  }
}

void Thread::SetMainThread() { RecordMainThread(); }

bool Thread::IsMainThread() { return IsRecordedMainThread(); }

std::string Thread::GetCurrentThreadName()
{
  if (tThreadNamed) return tThreadName;
  char buf[64] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof(buf)) != 0) return {};
  return buf;
}

void Thread::SleepFor(double seconds)
{
  // Written as a negation so that NaN returns too.
  if (!(seconds > 0.0)) return;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const double maxNs = static_cast<double>((Clock::time_point::max() - now).count());
  const double ns = seconds * 1e9;
  // Casting a double outside the tick range is undefined, so a long wait is capped: 1e10 s gives
  // 1e19 ns, above the roughly 9.2e18 that fit.
  const Clock::time_point deadline =
    ns >= maxNs ? Clock::time_point::max() : now + Clock::duration(static_cast<Clock::rep>(ns));
  constexpr auto kMaxSingleSleep = std::chrono::hours(24 * 10);
  for (Clock::time_point t = Clock::now(); t < deadline; t = Clock::now()) {
    const auto remaining = deadline - t;
    std::this_thread::sleep_for(remaining > kMaxSingleSleep ? Clock::duration(kMaxSingleSleep) : remaining);
  }
}

void Thread::PreciseSleep(double seconds)
{
  if (!(seconds > 0.0)) return;
  timespec deadline{};
  if (::clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) return;
  const double whole = std::floor(seconds);
  const double maxSeconds = 1e15; // far beyond any caller; keeps the sum in range
  deadline.tv_sec += static_cast<time_t>(std::min(whole, maxSeconds));
  deadline.tv_nsec += static_cast<long>((seconds - whole) * 1e9);
  // tv_nsec must stay below one second: 500000000 plus 0.75 s gives 1250000000, which becomes one
  // more second and 250000000.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  // An absolute deadline makes early wake-ups (signals) harmless.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {}
}

std::string GetTimeStampString()
{
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  std::ostringstream out;
  out << std::put_time(&tm, "%Y-%m-%d-%H-%M-%S");
  return out.str();
}

SyncEvent::SyncEvent(uint64_t partyCount, bool blocking)
  : mPartyCount(partyCount), mMissing(partyCount), mBlocking(blocking)
{
}

bool SyncEvent::Wait()
{
  std::unique_lock lock(mMutex);
  // Waiters compare generations, not mMissing, because the last party refills the count at once
  // and the next cycle may already be lowering it.
  const uint64_t generation = mGeneration;
  if (--mMissing != 0) {
    if (mBlocking) {
      mCondition.wait(lock, [&] { return mGeneration != generation; });
    } else {
      while (mGeneration == generation) {
        // The last party needs the mutex to end the cycle, so a spinning waiter must let go of it
        // between checks.
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
      }
    }
    return false;
  }
  ++mGeneration;
  mMissing = mPartyCount;
  lock.unlock();
  if (mBlocking) mCondition.notify_all();
  return true;
}

} // namespace ke
