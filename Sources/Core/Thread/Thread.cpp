#include "Thread.h"

#include "SyncEvent.h"
#include "Core/Log/Log.h"
#include "Core/Log/ThreadIdentity.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <exception>
#include <iomanip>
#include <limits.h>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>

namespace ke {
namespace {

// pthread names hold 15 bytes; the full name is kept here and reported.
thread_local std::string tThreadName;
thread_local bool tThreadNamed = false;

std::string SystemName(const std::string& name)
{
  if (name.size() <= 15) return name;
  size_t cut = 15;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut; // whole characters only
  return name.substr(0, cut);
}

// Instrumented builds keep redzones around every frame: the same code needs
// several times the stack there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackScale = 4;
#else
constexpr size_t kStackScale = 1;
#endif

void* StartThread(void* record)
{
  Thread::ThreadFn(static_cast<Thread::StartRecord*>(record));
  return nullptr;
}

} // namespace

struct Thread::StartRecord {
  std::function<void()> work;
  std::string name;
};

Thread::Thread(const char* name, std::function<void()> work, size_t stackBytes)
{
  auto record = std::make_unique<StartRecord>(StartRecord{std::move(work), name ? name : "default thread name"});
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_attr_init");
  if (stackBytes > 0) {
    const size_t bytes = std::max(stackBytes * kStackScale, static_cast<size_t>(PTHREAD_STACK_MIN));
    rc = ::pthread_attr_setstacksize(&attr, bytes);
  }
  if (rc == 0) rc = ::pthread_create(&mThread, &attr, &StartThread, record.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
  mJoinable = true;
  record.release(); // owned by the new thread from here on
}

Thread::Thread(Thread&& other) noexcept : mThread(other.mThread), mJoinable(other.mJoinable)
{
  other.mJoinable = false;
}

Thread& Thread::operator=(Thread&& other) noexcept
{
  if (mJoinable) std::terminate();
  mThread = other.mThread;
  mJoinable = other.mJoinable;
  other.mJoinable = false;
  return *this;
}

Thread::~Thread()
{
  if (mJoinable) std::terminate();
}

void Thread::Join()
{
  if (!mJoinable) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "Thread::Join");
  if (::pthread_equal(mThread, ::pthread_self()))
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur), "Thread::Join");
  const int rc = ::pthread_join(mThread, nullptr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "Thread::Join");
  mJoinable = false;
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
  if (!(seconds > 0.0)) return;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const double maxNs = static_cast<double>((Clock::time_point::max() - now).count());
  const double ns = seconds * 1e9;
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
  const uint64_t generation = mGeneration;
  if (--mMissing != 0) {
    if (mBlocking) {
      mCondition.wait(lock, [&] { return mGeneration != generation; });
    } else {
      while (mGeneration == generation) {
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
