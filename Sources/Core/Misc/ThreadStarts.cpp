// Every thread of the process gets an alternate signal stack before its code runs: a stack
// run into its guard region faults, and the kernel can deliver that fault to the crash
// handler only on another stack. With one on the reporter's starting thread alone, an
// overflow on any other thread (a pool worker, a network or stream thread, a driver's)
// ended the process with no report and the user's files unwritten.
//
// The threads the program's libraries start (the GL and Vulkan drivers', the audio
// library's) are reached as the program's own are: an executable that defines
// pthread_create sees every call of it, the libraries' included, and forwards it to the
// next definition (the C library's; the sanitiser's in a sanitised build, whose runtime is
// loaded before the C library, or linked in, and makes the thread through it in turn). The
// definition is exported (see this folder's CMakeLists.txt) so that libraries loaded later
// find it. The process's first thread gets its stack from a constructor.
#include "CrashReporter.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
  __attribute__((weak));

namespace ke::crashrpt::detail {
namespace {

// Room for the crash handler's writer (its buffer, the stack walk) and what the sanitised
// build's instrumentation adds to it.
constexpr size_t kAltStackBytes = 64 * 1024;

// The thread's own alternate stack, with an inaccessible page below it so that a handler
// that runs off it faults instead of writing over other memory. Freed, and the stack the
// thread had before restored, when the thread ends.
struct ThreadAltStack {
  void* mapping = nullptr;
  size_t mappingBytes = 0;
  stack_t previous{};

  ~ThreadAltStack()
  {
    if (!mapping) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == Usable()) {
      // A runtime that frees its own stack at the thread's end (the sanitiser's) frees the
      // one in place then: its own, not this.
      if (sigaltstack(&previous, nullptr) != 0) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
      }
    }
    munmap(mapping, mappingBytes);
  }
  char* Usable() const { return static_cast<char*>(mapping) + (mappingBytes - kAltStackBytes); }
};

size_t PageBytes()
{
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

CreateFunction NextCreate()
{
  static std::atomic<CreateFunction> next{nullptr};
  CreateFunction create = next.load(std::memory_order_acquire);
  if (!create) {
    // A sanitiser's runtime linked into the executable itself (clang's default) defines
    // pthread_create weakly, and this file's definition takes its place: the sanitiser is
    // then called by its own name, or it would not see the threads it must track.
    create = __interceptor_pthread_create ? &__interceptor_pthread_create
                                          : reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
    next.store(create, std::memory_order_release);
  }
  return create;
}

struct StartOfThread {
  void* (*routine)(void*);
  void* arg;
};

void* StartWithAltStack(void* start)
{
  const StartOfThread begin = *static_cast<StartOfThread*>(start);
  std::free(start);
  ReporterPrepareThread();
  return begin.routine(begin.arg);
}

// The process's first thread: it only waits in the studio, but a tool's may run anything.
__attribute__((constructor)) void PrepareFirstThread() { ReporterPrepareThread(); }

} // namespace

} // namespace ke::crashrpt::detail

namespace ke::crashrpt {

void ReporterPrepareThread()
{
  using namespace detail;
  static thread_local ThreadAltStack tAltStack;
  if (tAltStack.mapping) return;
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= kAltStackBytes)
    return; // this thread already has one big enough (a runtime's)
  const size_t guard = PageBytes();
  void* mapping = mmap(nullptr, kAltStackBytes + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return;
  // Without its guard page an overflow of the handler would run on into memory unseen.
  if (mprotect(mapping, guard, PROT_NONE) != 0) {
    munmap(mapping, kAltStackBytes + guard);
    return;
  }
  tAltStack.mapping = mapping;
  tAltStack.mappingBytes = kAltStackBytes + guard;
  stack_t stack{};
  stack.ss_sp = tAltStack.Usable();
  stack.ss_size = kAltStackBytes;
  if (sigaltstack(&stack, &tAltStack.previous) != 0) {
    munmap(mapping, tAltStack.mappingBytes);
    tAltStack.mapping = nullptr;
  }
}

} // namespace ke::crashrpt

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                                    void* (*routine)(void*), void* arg)
{
  using namespace ke::crashrpt::detail;
  const CreateFunction create = NextCreate();
  if (!create) return EAGAIN;
  auto* start = static_cast<StartOfThread*>(std::malloc(sizeof(StartOfThread)));
  if (!start) return create(thread, attr, routine, arg); // the thread still runs, without one
  start->routine = routine;
  start->arg = arg;
  const int result = create(thread, attr, &StartWithAltStack, start);
  if (result != 0) std::free(start);
  return result;
}
