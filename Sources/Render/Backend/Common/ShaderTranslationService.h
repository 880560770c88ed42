// The shader translation service: callers ask for a vertex/fragment pair of WebGPU GLSL
// and get a 64-bit key at once, then poll the result under it. A local service translates
// on its own worker thread with the translator library; a remote one hands its requests to
// the client's network code and takes the server's answers back (ShaderTranslationLink.h).
// Finished pairs go into one process-wide memo (256 MiB of text, oldest forgotten first) so
// a pair is normally translated once per process; a process-wide pool of slots (half the
// hardware threads, at least one) bounds how many translations run at once.
#pragma once

#include "Render/Backend/Common/ShaderTranslation.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <pthread.h>

namespace ke::render {

enum class TranslationStatus : uint8_t { Pending = 0, Ready = 1, Failed = 2 };

// FNV-1a style hash of the stages: stage number byte, text bytes, one extra multiply each.
uint64_t HashShaderStages(const std::vector<GlslStageSource>& stages) noexcept;
// The key of a pair: HashShaderStages of {Vertex, vertexText}, {Fragment, fragmentText}.
uint64_t ComputeShaderKey(std::string_view vertexText, std::string_view fragmentText) noexcept;

// Never changed once published; shared by reference counting.
struct ShaderTranslationMemoEntry
{
  bool ok = false;
  TranslatedShaderPair pair;
  std::string error;
  std::string vertexSource;
  std::string fragmentSource;
};
using SharedMemoEntry = std::shared_ptr<const ShaderTranslationMemoEntry>;

// Finished translations by key, bounded by the text bytes they hold (five texts an entry).
// The newest entry stays even when it alone exceeds the budget.
class ShaderTranslationMemo
{
public:
  static constexpr uint64_t kDefaultBudget = 268435456; // 256 MiB

  explicit ShaderTranslationMemo(uint64_t budgetBytes = kDefaultBudget) : mBudget(budgetBytes) {}

  // The process's memo, built on first use and kept until exit.
  static ShaderTranslationMemo& Get();

  void Publish(uint64_t key, SharedMemoEntry entry);
  // The entry of the key when both of its GLSL texts equal the given ones.
  SharedMemoEntry Find(uint64_t key, std::string_view vertexText, std::string_view fragmentText) const;
  uint64_t HeldBytes() const;
  size_t Count() const;

private:
  mutable std::mutex mMutex;
  uint64_t mBudget;
  uint64_t mBytes = 0;
  std::unordered_map<uint64_t, SharedMemoEntry> mEntries;
  std::deque<uint64_t> mOrder;
};

SharedMemoEntry FindMemo(uint64_t key, std::string_view vertexText, std::string_view fragmentText);

// Counting semaphore of translation slots, one per process.
class TranslationSlots
{
public:
  explicit TranslationSlots(uint32_t count) : mFree(count) {}
  // Waits for a slot in steps of at most 50 ms; false when `stop` was set first.
  bool Take(const std::atomic<bool>& stop);
  void Give();
  uint32_t FreeCount() const;

private:
  mutable std::mutex mMutex;
  std::condition_variable mCondition;
  uint32_t mFree;
};
TranslationSlots& GetTranslationSlots();

// A joinable thread with a stack of a given size (std::thread takes the process default).
class SizedStackThread
{
public:
  SizedStackThread() = default;
  ~SizedStackThread(); // joins a thread still running
  SizedStackThread(const SizedStackThread&) = delete;
  SizedStackThread& operator=(const SizedStackThread&) = delete;

  // Throws std::system_error when the thread cannot be started (nothing runs then).
  void Start(size_t stackBytes, std::function<void()> body);
  bool Joinable() const { return mStarted; }
  void Join();

private:
  pthread_t mThread{};
  bool mStarted = false;
};

// The translation worker's stack: glslang recurses once per level of an expression, and a
// server accepts expressions up to kMaxShaderExpressionDepth deep. A sanitised build takes
// under 1 KB a level (the process default of 8 MiB ran out near 30,000), so this holds eight
// times the bound. Reserved, not committed: only the pages a translation touches are used.
inline constexpr size_t kTranslationStackBytes = size_t{32} << 20;

class ShaderTranslationService
{
public:
  // Local when `wantLocal` and the translator library is available, remote otherwise.
  // With `wantLocal` and no library the remote service also falls back to SPIR-V for
  // devices that take SPIR-V modules: its worker compiles each pair meanwhile, and that
  // result serves when no server takes the request or the server's answer carries no
  // translation; a server's WGSL wins where it comes first. Starts no thread.
  static std::unique_ptr<ShaderTranslationService> Create(bool wantLocal);

  // Stops and joins the worker (a translation in progress is finished first). Must not
  // run on the worker thread.
  virtual ~ShaderTranslationService();
  virtual bool TranslatesLocally() const;
  // True for the SPIR-V fallback above.
  bool GivesSpirv() const noexcept { return mSpirv; }
  // The last Fragment entry gives the fragment text, the last other entry the vertex text.
  virtual uint64_t Request(const std::vector<GlslStageSource>& stages, const char* label);
  virtual TranslationStatus GetResult(uint64_t key, TranslatedShaderPair* pair, std::string* error);
  virtual bool TakeRemoteRequest(uint64_t& key, std::string& label, std::string& vertexText,
                                 std::string& fragmentText);
  // A server's answer. Before it is used, its texts are size-capped and every group and
  // binding they declare is checked against the locally prepared bindings.
  virtual void ReceiveAnswer(uint64_t key, bool ok, std::string_view vertexWgsl, std::string_view fragmentWgsl,
                             std::string_view error);
  virtual uint32_t RequeueUnanswered();
  virtual bool RequestWithKey(uint64_t key, const char* label, std::string_view vertexText,
                              std::string_view fragmentText);

  // Time the worker has spent translating (memo hits cost nothing); servers budget it.
  uint64_t TranslationMicroseconds() const noexcept { return mTranslationMicros.load(); }

  ShaderTranslationService(const ShaderTranslationService&) = delete;
  ShaderTranslationService& operator=(const ShaderTranslationService&) = delete;

protected:
  explicit ShaderTranslationService(bool local, bool spirv = false) : mLocal(local), mSpirv(spirv && !local) {}

private:
  struct RequestEntry
  {
    std::string label;
    std::string vertexSource;
    std::string fragmentSource;
    TranslationStatus status = TranslationStatus::Pending;
    TranslatedShaderPair pair;
    std::string error;
    SharedMemoEntry memo;
    bool sent = false;
    SharedMemoEntry spirv; // the SPIR-V fallback, compiled while a server's answer is awaited
  };

  void Enqueue(uint64_t key, const char* label, std::string_view vertexText, std::string_view fragmentText,
               bool prepare);
  void WorkerMain();

  const bool mLocal;
  const bool mSpirv;
  std::mutex mMutex;
  std::condition_variable mCondition;
  SizedStackThread mWorker;
  std::atomic<bool> mStop{false};
  std::atomic<uint64_t> mTranslationMicros{0};
  std::unordered_map<uint64_t, RequestEntry> mRequests;
  std::deque<uint64_t> mLocalQueue;
  std::deque<uint64_t> mRemoteQueue;
};

// Largest WGSL text taken from a server's answer.
inline constexpr uint64_t kMaxReceivedWgslBytes = 4194304; // 4 MiB

// Checks a server's WGSL against the prepared pair: size, group 0, and every binding one
// the prepared pair lists or one of the contract's ranges for resources the plan did not
// know. Empty when acceptable, else the reason.
std::string CheckReceivedWgsl(std::string_view wgsl, const TranslatedShaderPair& prepared);

} // namespace ke::render
