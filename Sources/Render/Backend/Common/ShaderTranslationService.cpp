/*
 * Keeps one entry per shader key and settles it from the process-wide memo, a worker thread or a
 * server's answer. Create picks the mode: translate locally, compile SPIR-V while a server is
 * asked, or rely on a server alone. Enqueue looks in the memo first, then queues the key for the
 * worker, the server or both, and GetResult polls the outcome. Finished translations are published
 * so that other services can reuse them. The memo's lock and the service's lock are never held
 * together here, and translation runs under neither.
 */
#include "Render/Backend/Common/ShaderTranslationService.h"

#include "Core/Log/Log.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <unordered_set>

namespace ke::render {

namespace {

constexpr uint64_t kHashStart = 0x14650fb0739d0383ull;
constexpr uint64_t kHashPrime = 0x100000001b3ull;

// The memo adds this on insertion and subtracts it on eviction, so an entry must not change size
// once published. The sources count because they are kept for comparison.
uint64_t EntryBytes(const ShaderTranslationMemoEntry& e)
{
  return e.pair.vertexWgsl.size() + e.pair.fragmentWgsl.size() + e.error.size() + e.vertexSource.size() +
         e.fragmentSource.size();
}

// The stages point into the caller's texts and label without copying, so those must outlive the
// result.
std::vector<GlslStageSource> PairStages(std::string_view vertexText, std::string_view fragmentText,
                                        const char* label)
{
  return {GlslStageSource{ShaderType::Vertex, vertexText.data(), static_cast<uint32_t>(vertexText.size()), label},
          GlslStageSource{ShaderType::Fragment, fragmentText.data(), static_cast<uint32_t>(fragmentText.size()),
                          label}};
}

} // namespace

uint64_t HashShaderStages(const std::vector<GlslStageSource>& stages) noexcept
{
  uint64_t h = kHashStart;
  for (const GlslStageSource& s : stages)
  {
    // The stage value goes in ahead of its text, so the same text used as a vertex or as a
    // fragment shader follows different steps.
    h = (h ^ (static_cast<uint32_t>(s.stage) & 0xFFu)) * kHashPrime;
    // A null text hashes like an empty one.
    if (s.text)
      for (uint32_t i = 0; i < s.length; ++i) h = (h ^ static_cast<uint8_t>(s.text[i])) * kHashPrime;
    // Closes the stage with one more step, as a zero byte would, which marks where its text ends.
    h *= kHashPrime;
  }
  return h;
}

uint64_t ComputeShaderKey(std::string_view vertexText, std::string_view fragmentText) noexcept
{
  // Client and server each compute this key and the server refuses a mismatch, so the stage order
  // and the hash steps must be the same on both sides.
  return HashShaderStages(PairStages(vertexText, fragmentText, nullptr));
}

// --- memo -------------------------------------------------------------------------------

ShaderTranslationMemo& ShaderTranslationMemo::Get()
{
  // Never destroyed: workers of services alive at exit may still publish.
  static ShaderTranslationMemo* memo = new ShaderTranslationMemo();
  return *memo;
}

void ShaderTranslationMemo::Publish(uint64_t key, SharedMemoEntry entry)
{
  // Entries are shared between services; one evicted below lives on for as long as a request still
  // holds it.
  if (!entry) return;
  std::lock_guard lock(mMutex);
  auto [it, inserted] = mEntries.try_emplace(key, entry);
  if (!inserted)
  {
    // A second entry with the same texts is normal, since two services can translate one pair at
    // the same time. The first one stands.
    if (it->second->vertexSource != entry->vertexSource || it->second->fragmentSource != entry->fragmentSource)
      KE_LOG_WARN("ShaderTranslation: two different shader texts share the key {:016x}; the second is not shared", key);
    return;
  }
  mOrder.push_back(key);
  mBytes += EntryBytes(*entry);
  // Evicts in order of insertion; Find does not renew an entry. With a budget of 100, 60 held and
  // 70 added make 130, so the 60 goes and 70 remains. The newest entry stays even when it alone
  // exceeds the budget.
  while (mBytes > mBudget && mOrder.size() >= 2)
  {
    const uint64_t oldest = mOrder.front();
    mOrder.pop_front();
    auto old = mEntries.find(oldest);
    if (old == mEntries.end()) continue;
    mBytes -= EntryBytes(*old->second);
    mEntries.erase(old);
  }
}

SharedMemoEntry ShaderTranslationMemo::Find(uint64_t key, std::string_view vertexText,
                                            std::string_view fragmentText) const
{
  std::lock_guard lock(mMutex);
  auto it = mEntries.find(key);
  // The texts are compared as well as the key, so a hash collision counts as a miss and never
  // returns another shader's translation.
  if (it == mEntries.end() || it->second->vertexSource != vertexText || it->second->fragmentSource != fragmentText)
    return nullptr;
  return it->second;
}

uint64_t ShaderTranslationMemo::HeldBytes() const
{
  std::lock_guard lock(mMutex);
  return mBytes;
}

size_t ShaderTranslationMemo::Count() const
{
  std::lock_guard lock(mMutex);
  return mEntries.size();
}

SharedMemoEntry FindMemo(uint64_t key, std::string_view vertexText, std::string_view fragmentText)
{
  return ShaderTranslationMemo::Get().Find(key, vertexText, fragmentText);
}

// --- slots ------------------------------------------------------------------------------

bool TranslationSlots::Take(const std::atomic<bool>& stop)
{
  std::unique_lock lock(mMutex);
  while (mFree == 0)
  {
    if (stop.load()) return false;
    // The service sets its stop flag without signalling this condition, so the wait wakes every 50
    // ms to look at it. Otherwise a service being destroyed could hang until another one gave back
    // a slot.
    mCondition.wait_for(lock, std::chrono::milliseconds(50));
  }
  // The flag may have been set while a slot became free; returning before the decrement leaves the
  // slot to others.
  if (stop.load()) return false;
  --mFree;
  return true;
}

void TranslationSlots::Give()
{
  {
    std::lock_guard lock(mMutex);
    ++mFree;
  }
  mCondition.notify_one();
}

uint32_t TranslationSlots::FreeCount() const
{
  std::lock_guard lock(mMutex);
  return mFree;
}

TranslationSlots& GetTranslationSlots()
{
  // Half the hardware threads, shared by all services: 8 threads give 4 slots.
  // hardware_concurrency may return 0 when the number is unknown, and max keeps one slot then.
  // Like the memo it is never destroyed, so late workers can still use it.
  static TranslationSlots* slots = new TranslationSlots(std::max(1u, std::thread::hardware_concurrency() / 2));
  return *slots;
}

// --- worker thread ----------------------------------------------------------------------

namespace {

void* RunThreadBody(void* arg)
{
  // Takes over the function object that Start allocated and frees it when the body returns.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

} // namespace

SizedStackThread::~SizedStackThread() { Join(); }

void SizedStackThread::Start(size_t stackBytes, std::function<void()> body)
{
  if (mStarted) throw std::system_error(EBUSY, std::generic_category(), "thread already started");
  pthread_attr_t attr;
  int error = pthread_attr_init(&attr);
  if (error == 0) error = pthread_attr_setstacksize(&attr, stackBytes);
  // Stays owned here until the thread exists, so a failed start frees it when the exception is
  // thrown.
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  if (error == 0) error = pthread_create(&mThread, &attr, &RunThreadBody, owned.get());
  pthread_attr_destroy(&attr);
  if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start the translation thread");
  // The thread may already have run and freed the object by now; release() only forgets the
  // pointer and does not touch it.
  owned.release(); // the thread owns it now
  mStarted = true;
}

void SizedStackThread::Join()
{
  // Makes a second call harmless, such as the destructor's after an explicit Join.
  if (!mStarted) return;
  pthread_join(mThread, nullptr);
  mStarted = false;
}

// --- service ----------------------------------------------------------------------------

std::unique_ptr<ShaderTranslationService> ShaderTranslationService::Create(bool wantLocal)
{
  const bool available = IsLocalShaderTranslationAvailable();
  // Wanting local translation without the library gives the SPIR-V mode. Not wanting it sets
  // neither flag, and such a service starts no worker.
  return std::unique_ptr<ShaderTranslationService>(
      new ShaderTranslationService(wantLocal && available, wantLocal && !available));
}

ShaderTranslationService::~ShaderTranslationService()
{
  {
    // The flag is set under the lock so that the worker cannot test its wait condition, miss the
    // change and then sleep through the notification.
    std::lock_guard lock(mMutex);
    mStop.store(true);
  }
  mCondition.notify_all();
  // Waits for the shader in progress, because the worker uses this object's members until it
  // returns. Keys still queued are dropped.
  if (mWorker.Joinable()) mWorker.Join();
}

bool ShaderTranslationService::TranslatesLocally() const { return mLocal; }

uint64_t ShaderTranslationService::Request(const std::vector<GlslStageSource>& stages, const char* label)
{
  std::string_view vertexText, fragmentText;
  // Reduces the list to one vertex and one fragment text, so the key does not depend on the order
  // in which the caller listed the two stages.
  for (const GlslStageSource& s : stages)
  {
    const std::string_view text = s.text ? std::string_view(s.text, s.length) : std::string_view();
    (s.stage == ShaderType::Fragment ? fragmentText : vertexText) = text;
  }
  const uint64_t key = ComputeShaderKey(vertexText, fragmentText);
  Enqueue(key, label, vertexText, fragmentText, true);
  return key;
}

bool ShaderTranslationService::RequestWithKey(uint64_t key, const char* label, std::string_view vertexText,
                                              std::string_view fragmentText)
{
  if (ComputeShaderKey(vertexText, fragmentText) != key) return false;
  // A local service skips the binding plan here, as its worker produces the whole pair. The other
  // modes need the plan to check the server's WGSL against.
  Enqueue(key, label, vertexText, fragmentText, !mLocal);
  return true;
}

void ShaderTranslationService::Enqueue(uint64_t key, const char* label, std::string_view vertexText,
                                       std::string_view fragmentText, bool prepare)
{
  SharedMemoEntry memo = FindMemo(key, vertexText, fragmentText); // before the service lock
  std::unique_lock lock(mMutex);
  auto [it, inserted] = mRequests.try_emplace(key);
  if (!inserted) return; // the first request of a key stands
  RequestEntry& entry = it->second;
  entry.label = label ? label : "";
  // Copied because the worker or the sender reads the texts after the caller has returned.
  entry.vertexSource = vertexText;
  entry.fragmentSource = fragmentText;
  // A service that falls back to SPIR-V does not take another service's failure (a server
  // that does not translate) for its own: it compiles the pair itself.
  if (memo && (memo->ok || !mSpirv))
  {
    entry.status = memo->ok ? TranslationStatus::Ready : TranslationStatus::Failed;
    entry.memo = std::move(memo);
    return;
  }
  if (prepare)
  {
    TranslatedShaderPair prepared;
    std::string error;
    // Built from the entry's own copies. If no plan can be made the request fails right here and
    // goes to neither the worker nor the server.
    if (!PrepareWebGPUBindingPlan(PairStages(entry.vertexSource, entry.fragmentSource, entry.label.c_str()),
                                  prepared, error))
    {
      entry.error = std::move(error);
      entry.status = TranslationStatus::Failed;
      return;
    }
    entry.pair = std::move(prepared);
  }
  // Both modes without a local translator ask the server; the server-only one stops at the next
  // line.
  if (!mLocal) mRemoteQueue.push_back(key);
  if (!mLocal && !mSpirv) return;
  // Local: the worker translates. Falling back to SPIR-V: the worker compiles the pair
  // meanwhile, and that result serves when no server takes the request or it answers
  // with no translation.
  mLocalQueue.push_back(key);
  // A failed start throws std::system_error; the key stays queued and the next local
  // request starts the thread again.
  if (!mWorker.Joinable()) mWorker.Start(kTranslationStackBytes, [this] { WorkerMain(); });
  lock.unlock();
  mCondition.notify_one();
}

void ShaderTranslationService::WorkerMain()
{
  for (;;)
  {
    uint64_t key = 0;
    std::string label, vertexText, fragmentText;
    {
      std::unique_lock lock(mMutex);
      mCondition.wait(lock, [this] { return mStop.load() || !mLocalQueue.empty(); });
      // Stopping takes precedence over queued work.
      if (mStop.load()) return;
      key = mLocalQueue.front();
      mLocalQueue.pop_front();
      const RequestEntry& entry = mRequests.at(key);
      // Copied so that the long translation can run without the lock while other threads add
      // requests or poll.
      label = entry.label;
      vertexText = entry.vertexSource;
      fragmentText = entry.fragmentSource;
    }
    if (mSpirv)
    {
      // SPIR-V stays with this service: the process memo holds translations only.
      TranslationSlots& slots = GetTranslationSlots();
      // Taken without holding the service lock, so requests and polls go on while this waits.
      if (!slots.Take(mStop)) return;
      auto made = std::make_shared<ShaderTranslationMemoEntry>();
      made->ok = CompileShadersToSpirv(PairStages(vertexText, fragmentText, label.c_str()), made->pair, made->error);
      slots.Give();
      // A successful compile may leave text in the error, and GetResult would hand it to the
      // caller.
      if (made->ok) made->error.clear();
      std::lock_guard lock(mMutex);
      RequestEntry& entry = mRequests.at(key);
      if (entry.status != TranslationStatus::Pending) continue; // the server answered first
      if (entry.sent)
      {
        // Set aside while the request stays pending. ReceiveAnswer uses it if the server has no
        // translation, and RequeueUnanswered uses it if the connection is lost.
        entry.spirv = std::move(made); // the server was asked: its answer decides
        continue;
      }
      // Nobody took the request to a server (or it answered with no translation).
      std::erase(mRemoteQueue, key);
      // The key has just left the remote queue, so a settled request is not sent to a server
      // later.
      entry.status = made->ok ? TranslationStatus::Ready : TranslationStatus::Failed;
      entry.memo = std::move(made);
      continue;
    }
    // Another service may have published this pair since Enqueue looked, in which case no slot or
    // translation time is spent.
    SharedMemoEntry result = FindMemo(key, vertexText, fragmentText);
    if (!result)
    {
      TranslationSlots& slots = GetTranslationSlots();
      if (!slots.Take(mStop)) return;
      auto made = std::make_shared<ShaderTranslationMemoEntry>();
      // Started after the slot was obtained, so waiting for other services does not count against
      // the time budget a connection checks.
      const auto start = std::chrono::steady_clock::now();
      made->ok = TranslateShadersToWGSL(PairStages(vertexText, fragmentText, label.c_str()), made->pair, made->error);
      mTranslationMicros += static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
      slots.Give();
      if (made->ok) made->error.clear();
      // The stages passed to the translator pointed into these strings, so they can be moved only
      // after it has returned.
      made->vertexSource = std::move(vertexText);
      made->fragmentSource = std::move(fragmentText);
      result = made;
      ShaderTranslationMemo::Get().Publish(key, result);
    }
    std::lock_guard lock(mMutex);
    RequestEntry& entry = mRequests.at(key);
    // Read before the next line moves the pointer away.
    entry.status = result->ok ? TranslationStatus::Ready : TranslationStatus::Failed;
    entry.memo = std::move(result);
  }
}

TranslationStatus ShaderTranslationService::GetResult(uint64_t key, TranslatedShaderPair* pair, std::string* error)
{
  std::lock_guard lock(mMutex);
  auto it = mRequests.find(key);
  if (it == mRequests.end())
  {
    // An unknown key reports failure and not pending, so a caller that polls does not wait
    // forever.
    if (error) *error = "unknown translation";
    return TranslationStatus::Failed;
  }
  const RequestEntry& entry = it->second;
  // While a request is pending this gives the prepared pair, whose binding plan may already be
  // filled in. On failure the caller's pair is left as it was.
  if (pair && entry.status != TranslationStatus::Failed) *pair = entry.memo ? entry.memo->pair : entry.pair;
  if (error) *error = entry.memo ? entry.memo->error : entry.error;
  return entry.status;
}

bool ShaderTranslationService::TakeRemoteRequest(uint64_t& key, std::string& label, std::string& vertexText,
                                                 std::string& fragmentText)
{
  std::lock_guard lock(mMutex);
  if (mRemoteQueue.empty()) return false;
  key = mRemoteQueue.front();
  mRemoteQueue.pop_front();
  RequestEntry& entry = mRequests.at(key);
  // From here the server's answer decides, until ReceiveAnswer or RequeueUnanswered clears the
  // mark.
  entry.sent = true;
  label = entry.label;
  vertexText = entry.vertexSource;
  fragmentText = entry.fragmentSource;
  return true;
}

void ShaderTranslationService::ReceiveAnswer(uint64_t key, bool ok, std::string_view vertexWgsl,
                                             std::string_view fragmentWgsl, std::string_view error)
{
  SharedMemoEntry published;
  {
    std::lock_guard lock(mMutex);
    auto it = mRequests.find(key);
    // Drops answers to keys that were never requested and late or repeated answers to settled
    // ones.
    if (it == mRequests.end() || it->second.status != TranslationStatus::Pending) return;
    RequestEntry& entry = it->second;
    // If the worker is still compiling SPIR-V, it finds the request unsent when it finishes and
    // settles it itself.
    entry.sent = false;
    std::string refusal;
    // The texts are checked only when the server reports success, and refusal keeps the first
    // complaint. Both must fit the plan prepared in Enqueue.
    const bool translated = ok && (refusal = CheckReceivedWgsl(vertexWgsl, entry.pair)).empty() &&
                            (refusal = CheckReceivedWgsl(fragmentWgsl, entry.pair)).empty();
    if (mSpirv && !translated)
    {
      // No translation from the server: the pair's own SPIR-V serves, now or when the
      // worker has compiled it.
      if (entry.spirv)
      {
        entry.status = entry.spirv->ok ? TranslationStatus::Ready : TranslationStatus::Failed;
        entry.memo = std::move(entry.spirv);
      }
      return;
    }
    if (translated)
    {
      entry.pair.vertexWgsl = vertexWgsl;
      entry.pair.fragmentWgsl = fragmentWgsl;
      entry.status = TranslationStatus::Ready;
    }
    else
    {
      // A translation that failed the check reports the reason found here; otherwise the server's
      // own message is kept.
      entry.error = ok ? std::move(refusal) : std::string(error);
      entry.status = TranslationStatus::Failed;
    }
    auto made = std::make_shared<ShaderTranslationMemoEntry>();
    made->ok = entry.status == TranslationStatus::Ready;
    made->pair = entry.pair;
    made->error = entry.error;
    made->vertexSource = entry.vertexSource;
    made->fragmentSource = entry.fragmentSource;
    entry.memo = made;
    published = std::move(made);
  }
  // Published after the service lock is released, in line with the lookup in Enqueue.
  ShaderTranslationMemo::Get().Publish(key, std::move(published));
}

uint32_t ShaderTranslationService::RequeueUnanswered()
{
  std::lock_guard lock(mMutex);
  uint32_t count = 0;
  for (auto& [key, entry] : mRequests)
    if (entry.sent && entry.status == TranslationStatus::Pending)
    {
      // Until it is sent again, the worker may settle the request with its own SPIR-V and take it
      // back out of the queue.
      entry.sent = false;
      if (entry.spirv)
      {
        // The connection went before an answer and the SPIR-V is ready: it serves.
        entry.status = entry.spirv->ok ? TranslationStatus::Ready : TranslationStatus::Failed;
        entry.memo = std::move(entry.spirv);
        continue;
      }
      mRemoteQueue.push_back(key);
      ++count;
    }
  return count;
}

// --- received translations --------------------------------------------------------------

namespace {

// The number inside "@name(" ... ")" at `at` (just after the parenthesis), or -1.
int64_t AttributeNumber(std::string_view text, size_t at)
{
  while (at < text.size() && text[at] == ' ') ++at;
  int64_t value = 0;
  size_t digits = 0;
  // Ten digits hold any 32-bit number and cannot overflow the 64-bit value. An eleventh digit is
  // left standing where the closing parenthesis is expected, so the text is rejected.
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 10)
  {
    value = value * 10 + (text[at] - '0');
    ++at;
    ++digits;
  }
  // WGSL allows an 'i' or 'u' suffix on integer literals.
  if (at < text.size() && (text[at] == 'i' || text[at] == 'u')) ++at;
  while (at < text.size() && text[at] == ' ') ++at;
  // "7u )" gives 7, while "N)" has no digits and "0x1)" stops at the x, so both give -1. The upper
  // bound lets callers cast to uint32_t without loss.
  if (digits == 0 || value > 0xFFFFFFFFll || at >= text.size() || text[at] != ')') return -1;
  return value;
}

bool InAddedRange(int64_t binding)
{
  // Both ranges exclude their end, and the texture range has two numbers for each possible plan
  // constant.
  return (binding >= kWebGPUAddedBlockBase && binding < kWebGPUAddedBlockBase + kMaxPlanBlocks) ||
         (binding >= kWebGPUAddedTextureBase && binding < kWebGPUAddedTextureBase + 2 * int64_t{kMaxPlanConstants});
}

} // namespace

std::string CheckReceivedWgsl(std::string_view wgsl, const TranslatedShaderPair& prepared)
{
  // Checked first, which bounds the length of text the searches below go through.
  if (wgsl.size() > kMaxReceivedWgslBytes)
    return fmt::format("the server's translation is larger than {} bytes", kMaxReceivedWgslBytes);
  std::unordered_set<uint32_t> known;
  for (const WebGPUBinding& b : prepared.bindings) known.insert(b.binding);
  for (std::string_view attribute : {std::string_view("@group("), std::string_view("@binding(")})
  {
    const bool group = attribute[1] == 'g';
    for (size_t at = wgsl.find(attribute); at != std::string_view::npos; at = wgsl.find(attribute, at + 1))
    {
      const int64_t value = AttributeNumber(wgsl, at + attribute.size());
      // The substr drops the leading @ and the opening parenthesis, so "@group(" appears as
      // "group" in the message.
      if (value < 0) return fmt::format("the server's translation has an unreadable {}", attribute.substr(1, attribute.size() - 2));
      if (group && value != 0) return fmt::format("the server's translation uses bind group {}", value);
      if (!group && !known.count(static_cast<uint32_t>(value)) && !InAddedRange(value))
        return fmt::format("the server's translation uses binding {}, which the prepared plan does not have", value);
    }
  }
  // An empty string means the text was accepted, which is what ReceiveAnswer tests for.
  return {};
}

} // namespace ke::render
