// Crash handlers of the crash reporter: fatal signals, caught on the thread's
// alternate stack (every thread has one, ThreadStarts.cpp) so that a stack
// overflow is still reported, and escaped exceptions through std::terminate.
// The report is written with async-signal-safe calls only (open, write, rename,
// clock_gettime, backtrace once warmed up) from pieces prepared in normal
// context, its fixed fields (the signal, the address, the thread) first and on
// disk before anything that may fault: the stack walk faults on a frame whose
// code is no code (a call through a null pointer), and a fault inside the
// writer, among the fixed fields too, ends the part it was in, not the report.
// Then the shell's end writer runs (bounded) and the previous handler takes
// over so the process still ends the way it would have.
#include "CrashReporterImpl.h"

#include "Core/Log/CrashReportForwarding.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <setjmp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <ucontext.h>
#include <time.h>
#include <unistd.h>

namespace ke::crashrpt::detail {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
struct sigaction gPrevious[kSignalCount];
std::terminate_handler gPreviousTerminate = nullptr;
std::atomic<bool> gInstalled{false};
// 0 nobody, 1 writing, 2 written, 3 an end that is no crash ends the process: one report
// per process, a second crashing thread waits for the first to finish. The handler and an
// end claim it with the same exchange, so that one of them decides how the process ends.
std::atomic<int> gReportState{0};

const char* SignalName(int sig)
{
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    default: return "signal";
  }
}

// Buffered writer over a file descriptor; no allocation, no locks.
class FdWriter {
public:
  explicit FdWriter(int fd) : mFd(fd) {}
  ~FdWriter() { Flush(); }

  void Raw(const char* data, size_t n)
  {
    while (n > 0) {
      if (mUsed == sizeof mBuf) Flush();
      const size_t take = n < sizeof mBuf - mUsed ? n : sizeof mBuf - mUsed;
      std::memcpy(mBuf + mUsed, data, take);
      mUsed += take;
      data += take;
      n -= take;
    }
  }
  void Str(const char* s) { Raw(s, std::strlen(s)); }
  void Char(char c) { Raw(&c, 1); }

  void Dec(long long v)
  {
    char tmp[24];
    int i = sizeof tmp;
    const bool neg = v < 0;
    unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
      tmp[--i] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u);
    if (neg) tmp[--i] = '-';
    Raw(tmp + i, sizeof tmp - i);
  }

  void Hex(unsigned long long v)
  {
    char tmp[18];
    int i = sizeof tmp;
    do {
      tmp[--i] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v);
    tmp[--i] = 'x';
    tmp[--i] = '0';
    Raw(tmp + i, sizeof tmp - i);
  }

  // A JSON string literal. Bytes of 0x80 and above pass through: the texts
  // written here (paths, exception texts, map lines) are not re-validated in
  // the handler.
  void JsonString(const char* s, size_t n)
  {
    Char('"');
    for (size_t i = 0; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\') {
        Char('\\');
        Char(static_cast<char>(c));
      } else if (c < 0x20) {
        char esc[6] = {'\\', 'u', '0', '0', "0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15]};
        Raw(esc, 6);
      } else {
        Char(static_cast<char>(c));
      }
    }
    Char('"');
  }
  void JsonString(const char* s) { JsonString(s, std::strlen(s)); }

  void Flush()
  {
    size_t done = 0;
    while (done < mUsed) {
      const ssize_t n = write(mFd, mBuf + done, mUsed - done);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      done += static_cast<size_t>(n);
    }
    mWritten += done;
    mUsed = 0;
  }

  // A whole member of the report is on disk: each ends with a line break, so that the
  // next start can complete a report cut after one (CompleteCutReports).
  void Commit()
  {
    Char('\n');
    Flush();
    mCommitted = mWritten;
  }
  // Back to the last whole member: what a fault inside the writer cut is dropped.
  void Rewind()
  {
    mUsed = 0;
    if (ftruncate(mFd, static_cast<off_t>(mCommitted)) == 0 && lseek(mFd, static_cast<off_t>(mCommitted), SEEK_SET) >= 0)
      mWritten = mCommitted;
  }

private:
  int mFd;
  size_t mUsed = 0;
  size_t mWritten = 0;
  size_t mCommitted = 0;
  char mBuf[2048];
};

// The writer's guard: while a thread writes the report, a fault on it inside the
// writer jumps back to the part that faulted instead of ending the process (its
// handler's signal is let through for that part only). The thread's own: the handler's
// start is guarded too, and a second crashing thread's start armed over the first's jump.
// Initial-exec: the handler reads it without the TLS resolver, which may allocate.
__attribute__((tls_model("initial-exec"))) thread_local volatile sig_atomic_t tWriterArmed = 0;
__attribute__((tls_model("initial-exec"))) thread_local sigjmp_buf tWriterJump;

long CurrentThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

void LetFaultsThrough()
{
  sigset_t faults;
  sigemptyset(&faults);
  for (const int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaddset(&faults, sig);
  pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
}

// Runs one step of the writer: true when it ran whole, false when a fault cut it.
template <typename Step>
bool RunGuarded(Step&& step)
{
  // The mask is restored by the jump: the fault's signal is blocked again.
  if (sigsetjmp(tWriterJump, 1) != 0) return false;
  tWriterArmed = 1;
  LetFaultsThrough();
  step();
  tWriterArmed = 0;
  return true;
}

// Runs one part of the report: true when it was written whole, false when a fault cut
// it (the file is back at the last whole member).
template <typename Part>
bool WritePart(FdWriter& w, Part&& part)
{
  if (!RunGuarded(part)) {
    w.Rewind();
    return false;
  }
  w.Commit();
  return true;
}

// The crash tests' hook at the writer's start (FaultAtTheWriterStartForTests).
void FaultAtTheStartForTests(int step)
{
  if (FaultAtTheWriterStartForTests().load() == step) *reinterpret_cast<volatile char*>(8) = 1;
}

// Async-signal-safe: a line on the standard error, which the shell's log shares.
void WriteLine(const char* text)
{
  size_t n = std::strlen(text);
  while (n > 0) {
    const ssize_t written = write(STDERR_FILENO, text, n);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    n -= static_cast<size_t>(written);
  }
}

// The executable mappings, so that the frame addresses can be symbolised later.
void WriteModules(FdWriter& w)
{
  w.Str(",\"modules\":[");
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char line[1024];
    size_t len = 0;
    bool first = true;
    char buf[1024];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') {
          if (len < sizeof line) line[len++] = buf[i];
          continue;
        }
        // "start-end perms offset dev inode path": keep executable, file-backed lines.
        const char* perms = static_cast<const char*>(std::memchr(line, ' ', len));
        const bool exec = perms && perms + 4 < line + len && perms[3] == 'x';
        const bool file = std::memchr(line, '/', len) != nullptr;
        if (exec && file) {
          if (!first) w.Char(',');
          first = false;
          w.JsonString(line, len);
        }
        len = 0;
      }
    }
    close(fd);
  }
  w.Char(']');
}

void WriteBreadcrumbs(FdWriter& w)
{
  w.Str(",\"breadcrumbs\":[");
  const uint64_t next = BreadcrumbNext().load(std::memory_order_acquire);
  const uint64_t first = next > kBreadcrumbCount ? next - kBreadcrumbCount : 0;
  bool any = false;
  char copy[kBreadcrumbBytes];
  for (uint64_t i = first; i < next; ++i) {
    BreadcrumbSlot& slot = Breadcrumbs()[i % kBreadcrumbCount];
    const uint32_t before = slot.seq.load(std::memory_order_acquire);
    if (before & 1) continue;
    const uint32_t length = slot.length < kBreadcrumbBytes ? slot.length : 0;
    std::memcpy(copy, slot.json, length);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (slot.seq.load(std::memory_order_relaxed) != before || length == 0) continue;
    if (any) w.Char(',');
    any = true;
    w.Raw(copy, length);
  }
  w.Char(']');
}

// The program counter and the stack pointer at the fault.
struct FaultPoint {
  unsigned long long pc = 0;
  unsigned long long sp = 0;
};

FaultPoint FaultPointOf(const void* context)
{
  FaultPoint point;
  if (!context) return point;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  point.pc = static_cast<unsigned long long>(uc->uc_mcontext.gregs[REG_RIP]);
  point.sp = static_cast<unsigned long long>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  point.pc = static_cast<unsigned long long>(uc->uc_mcontext.pc);
  point.sp = static_cast<unsigned long long>(uc->uc_mcontext.sp);
#else
  (void)uc;
#endif
  return point;
}

// The shell's end writer, run by a thread of its own that the crash handler wakes (no
// thread can be started in a handler, and the crashed thread may hold what it takes).
// Two threads wait on the same pipe and the first to read the byte writes: with one, a
// fault on that thread (it sits in its read, a stack overflow there among others) woke
// nobody, and the crash ended with the user's files unwritten and no line saying so.
struct CrashEnd {
  std::mutex mutex;
  std::function<void()> writer;
  int wake[2] = {-1, -1};
  int done[2] = {-1, -1};
  std::atomic<int> waitMs{0};
  std::atomic<bool> ran{false};
  char notWritten[160] = {};
};

CrashEnd& TheCrashEnd()
{
  static CrashEnd* end = new CrashEnd; // its thread outlives every other
  return *end;
}

void RunCrashEndWriter()
{
  CrashEnd& end = TheCrashEnd();
  const int ms = end.waitMs.load();
  if (ms <= 0 || end.ran.exchange(true)) return;
  const char byte = 1;
  bool finished = false;
  if (write(end.wake[1], &byte, 1) == 1) {
    pollfd done{end.done[0], POLLIN, 0};
    int ready;
    while ((ready = poll(&done, 1, ms)) < 0 && errno == EINTR) {}
    finished = ready > 0;
  }
  // A writer that returns says itself whether it wrote; one that did not return (or was
  // not woken) says nothing.
  if (!finished) WriteLine(end.notWritten);
}

// type: the exception type name; detail: the signal's fields or the exception's text.
void WriteCrashReport(int sig, const siginfo_t* info, const void* context, const char* exceptionType,
                      const char* exceptionValue)
{
  // The start is guarded as every part is, from the handler's entry on: unguarded, a fault
  // there met its own signal blocked and ended the process at once, with no report and no
  // end writer.
  const char* faulted[6] = {};
  size_t faults = 0;
  volatile int claimed = -1;
  if (!RunGuarded([&] {
        int expected = 0;
        claimed = gReportState.compare_exchange_strong(expected, 1) ? 1 : 0;
        FaultAtTheStartForTests(1);
      })) {
    faulted[faults++] = "start";
    if (claimed < 0) {
      int expected = 0;
      claimed = gReportState.compare_exchange_strong(expected, 1) ? 1 : 0;
    }
  }
  if (claimed == 0) {
    // Another thread is writing (or has written) the report and runs the end writer:
    // give it time to finish. An end that claimed the state first ends the process as a
    // close: the fault is passed on at once.
    for (int i = 0; i < 600 && gReportState.load() == 1; ++i) {
      const timespec pause{0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    return;
  }
  for (int ms = HoldTheWriterAfterItsClaimForTests().load(); ms > 0; ms -= 10) {
    const timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  const CrashPlan& plan = Plan();
  volatile int openedFd = -1;
  auto openReport = [&](bool faultForTests) {
    openedFd = open(plan.reportTmpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (faultForTests) FaultAtTheStartForTests(2);
  };
  if (!RunGuarded([&] { openReport(true); })) {
    if (faults == 0) faulted[faults++] = "start";
    if (openedFd < 0 && !RunGuarded([&] { openReport(false); })) openedFd = -1;
  }
  const int fd = openedFd;
  if (fd >= 0) {
    FdWriter w(fd);
    FaultPoint point;
    if (!RunGuarded([&] {
          point = FaultPointOf(context);
          FaultAtTheStartForTests(3);
        })) {
      if (faults == 0) faulted[faults++] = "start";
      point = FaultPoint{};
    }
    // The fixed fields, the first part written. A fault among them (a text
    // the caller handed that is no text) is guarded as in the other parts: unguarded, it
    // ended the process at once, with no report and no end writer. The fields are then
    // written again without the caller's texts.
    auto fixedFields = [&](const char* type, const char* value, bool faultForTests) {
      timespec now{};
      clock_gettime(CLOCK_REALTIME, &now);
      char threadName[17] = {};
      prctl(PR_GET_NAME, threadName, 0, 0, 0);
      w.Str("{\"event_id\":");
      w.JsonString(plan.eventId);
      w.Str(",\"timestamp\":");
      w.Dec(now.tv_sec);
      w.Str(",\"level\":\"fatal\",\"platform\":\"native\",\"exception\":{\"type\":");
      if (faultForTests) *static_cast<volatile char*>(FaultInTheFixedFieldsForTests().load()) = 1;
      w.JsonString(type);
      if (value) {
        w.Str(",\"value\":");
        w.JsonString(value);
      }
      if (sig != 0) {
        w.Str(",\"signal\":");
        w.Dec(sig);
      }
      if (info) {
        w.Str(",\"code\":");
        w.Dec(info->si_code);
        w.Str(",\"address\":\"");
        w.Hex(reinterpret_cast<unsigned long long>(info->si_addr));
        w.Char('"');
      }
      if (context) {
        w.Str(",\"pc\":\"");
        w.Hex(point.pc);
        w.Char('"');
      }
      w.Str(",\"thread\":");
      w.Dec(CurrentThreadId());
      w.Str(",\"thread_name\":");
      w.JsonString(threadName);
      w.Char('}');
    };
    bool fixed = WritePart(w, [&] {
      fixedFields(exceptionType, exceptionValue, FaultInTheFixedFieldsForTests().load() != nullptr);
    });
    if (!fixed) {
      faulted[faults++] = "fixed";
      fixed = WritePart(w, [&] { fixedFields(sig != 0 ? SignalName(sig) : "std::terminate", nullptr, false); });
    }
    if (!fixed) {
      // Nothing of the report could be written: no empty file is left for the next start.
      close(fd);
      unlink(plan.reportTmpPath);
    } else {
      if (!WritePart(w, [&] {
            if (const std::string* scope = ScopeFragment().load(std::memory_order_acquire)) {
              w.Char(',');
              w.Raw(scope->data(), scope->size());
            }
          }))
        faulted[faults++] = "scope";
      // The walk starts in this handler; the faulting frame's address leads when it has one.
      void* frames[64];
      int count = 0;
      bool walked = WritePart(w, [&] { count = backtrace(frames, 64); });
      if (!walked) faulted[faults++] = "stacktrace";
      // Without a walk: the word at the stack pointer, the return address a call through a
      // bad pointer pushed.
      unsigned long long caller = 0;
      if (!walked && point.sp != 0 && !WritePart(w, [&] { caller = *reinterpret_cast<const unsigned long long*>(point.sp); }))
        caller = 0;
      w.Str(",\"stacktrace\":{\"frames\":[");
      bool first = true;
      auto frame = [&](unsigned long long address) {
        if (!first) w.Char(',');
        first = false;
        w.Char('"');
        w.Hex(address);
        w.Char('"');
      };
      if (context) frame(point.pc);
      if (caller != 0) frame(caller);
      for (int i = 0; i < count; ++i) frame(reinterpret_cast<unsigned long long>(frames[i]));
      w.Str("]}");
      w.Commit();
      if (!WritePart(w, [&] { WriteBreadcrumbs(w); })) faulted[faults++] = "breadcrumbs";
      if (!WritePart(w, [&] { WriteModules(w); })) faulted[faults++] = "modules";
      if (faults > 0) {
        w.Str(",\"writer_faults\":[");
        for (size_t i = 0; i < faults; ++i) {
          if (i) w.Char(',');
          w.JsonString(faulted[i]);
        }
        w.Char(']');
      }
      w.Str("}");
      w.Commit();
      close(fd);
      rename(plan.reportTmpPath, plan.reportPath);
    }
  }
  if (plan.crashedSession) {
    const int sfd = open(plan.sessionPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (sfd >= 0) {
      FdWriter w(sfd);
      w.Raw(plan.crashedSession, plan.crashedSessionLength);
      w.Flush();
      close(sfd);
    }
  }
  // The user's files, as a second signal's end writes them.
  RunCrashEndWriter();
  gReportState.store(2);
}

void OnFatalSignal(int sig, siginfo_t* info, void* context)
{
  const int savedErrno = errno;
  // A fault inside the report's writer ends the part it was in.
  if (tWriterArmed) {
    tWriterArmed = 0;
    siglongjmp(tWriterJump, 1);
  }
  // A fault another layer answers for (a thread parked on a lost display) is no crash:
  // without asking first, each such fault left a report.
  if (sig == SIGSEGV || sig == SIGBUS)
    if (const FaultClaim claim = GetFaultClaim()) claim(sig, info, context);
  if (gReportState.load() != 2) WriteCrashReport(sig, info, context, SignalName(sig), nullptr);
  // Hand the signal to whoever had it before (the default action ends the
  // process); a fault re-raises itself when the instruction runs again.
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] != sig) continue;
    struct sigaction previous = gPrevious[i];
    if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN) previous.sa_handler = SIG_DFL;
    sigaction(sig, &previous, nullptr);
  }
  errno = savedErrno;
  if (info == nullptr || info->si_code <= 0) raise(sig); // sent, not a fault: send it again
}

void OnTerminate()
{
  const char* type = "std::terminate";
  char value[1024] = "terminate called without an active exception";
  if (std::exception_ptr current = std::current_exception()) {
    if (const std::type_info* t = abi::__cxa_current_exception_type()) type = t->name();
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      std::strncpy(value, e.what(), sizeof value - 1);
      value[sizeof value - 1] = '\0';
    } catch (...) {
      std::strncpy(value, "an exception of unknown type escaped", sizeof value - 1);
    }
  }
  WriteCrashReport(0, nullptr, nullptr, type, value);
  if (gPreviousTerminate) gPreviousTerminate();
  std::abort();
}

} // namespace

std::atomic<void*>& FaultInTheFixedFieldsForTests()
{
  static std::atomic<void*> address{nullptr};
  return address;
}

std::atomic<int>& FaultAtTheWriterStartForTests()
{
  static std::atomic<int> step{0};
  return step;
}

std::atomic<int>& HoldTheWriterAfterItsClaimForTests()
{
  static std::atomic<int> ms{0};
  return ms;
}

void InstallCrashHandlers()
{
  if (gInstalled.exchange(true)) return;
  gReportState.store(0);
  for (size_t i = 0; i < kSignalCount; ++i) {
    struct sigaction action{};
    action.sa_sigaction = OnFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(kSignals[i], &action, &gPrevious[i]);
  }
  gPreviousTerminate = std::set_terminate(OnTerminate);
}

void RemoveCrashHandlers()
{
  if (!gInstalled.exchange(false)) return;
  SetCrashEndWriter({}, 0.0);
  std::set_terminate(gPreviousTerminate);
  gPreviousTerminate = nullptr;
  for (size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &gPrevious[i], nullptr);
}

} // namespace ke::crashrpt::detail

namespace ke::crashrpt {

bool ReporterCrashInProgress()
{
  const int state = detail::gReportState.load();
  return state == 1 || state == 2;
}

bool ReporterClaimTheEnd()
{
  int expected = 0;
  return detail::gReportState.compare_exchange_strong(expected, 3) || expected == 3;
}

void SetCrashEndWriter(std::function<void()> writer, double seconds)
{
  using namespace detail;
  CrashEnd& end = TheCrashEnd();
  std::lock_guard lock(end.mutex);
  end.waitMs.store(0);
  end.writer = std::move(writer);
  if (!end.writer) return;
  std::snprintf(end.notWritten, sizeof end.notWritten,
                "CrashHandler: the end writer did not finish within %.1f s of the crash; the user's files may not be "
                "written\n",
                seconds);
  if (end.wake[0] < 0) {
    if (pipe2(end.wake, O_CLOEXEC) != 0 || pipe2(end.done, O_CLOEXEC) != 0) {
      Diag(2, "a crash will not write the user's files: no pipe for its end writer (%s)", std::strerror(errno));
      return;
    }
    for (const char* name : {"crash end 1", "crash end 2"}) {
      std::thread([&end, name] {
        pthread_setname_np(pthread_self(), name);
        char byte = 0;
        while (read(end.wake[0], &byte, 1) != 1)
          if (errno != EINTR) return;
        {
          std::lock_guard held(end.mutex);
          if (end.writer) end.writer();
        }
        const char done = 1;
        while (write(end.done[1], &done, 1) < 0 && errno == EINTR) {}
      }).detach();
    }
  }
  end.waitMs.store(static_cast<int>(seconds * 1000.0));
}

} // namespace ke::crashrpt
