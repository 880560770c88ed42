/*
 * Follows a shader pair from the request to its translated text, through the process-wide memo,
 * the service that translates on a worker or asks a server, and the server's side of a connection.
 * A request returns a key computed from both texts, and results are polled with that key until
 * they are no longer pending. Scripted services and an in-memory message queue replace the worker
 * and the network where a test needs exact counts or order. The last tests cover the checks made
 * before compiling: how far macros expand a text and how deeply its expressions nest. Translation
 * slots, memo and environment variables are shared by the process, so tests make unique texts and
 * give back what they take.
 */
#include "Render/Backend/Common/ShaderTranslationLink.h"
#include "Render/Backend/Common/ShaderExpansion.h"

#include "Core/Tests/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

using namespace ke::render;

namespace {

// The memo is process-wide: every test makes texts of its own.
std::string Tag()
{
  // The process id and the counter make a GLSL comment that no other call in this process repeats.
  // Since the key covers the whole text, a different comment is enough for a different key.
  static std::atomic<int> counter{0};
  return "// " + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "\n";
}

// Stages() returns records that point into the two strings, so this object must stay alive and
// unchanged while they are in use.
struct Texts
{
  std::string vertex;
  std::string fragment;
  std::vector<GlslStageSource> Stages() const
  {
    return {{ShaderType::Vertex, vertex.c_str(), static_cast<uint32_t>(vertex.size()), "v"},
            {ShaderType::Fragment, fragment.c_str(), static_cast<uint32_t>(fragment.size()), "f"}};
  }
  // The key the service is expected to return for the same two texts; tests compare it or pass it
  // straight to a server.
  uint64_t Key() const { return ComputeShaderKey(vertex, fragment); }
};

// `fragmentExtra` is placed before the declarations and `fragmentUse` inside the colour
// expression, after the texture call. A test can therefore declare a resource and also read it.
// Both default to nothing, which gives a pair that translates.
Texts MakeTexts(const std::string& fragmentExtra = "", const std::string& fragmentUse = "")
{
  const std::string tag = Tag();
  return {MakeWebGPUShaderPrologue(ShaderType::Vertex, "", tag + R"(
layout(location = 0) in vec3 v_position0;
uniform mat4 worldViewProj;
layout(location = 3) out vec3 normal;
void main() { normal = v_position0; gl_Position = worldViewProj * vec4(v_position0, 1.0); }
)"),
          MakeWebGPUShaderPrologue(ShaderType::Fragment, "", tag + fragmentExtra + R"(
layout(location = 3) in vec3 normal;
uniform sampler2D albedo;
layout(location = 0) out vec4 color;
void main() { color = texture(albedo, normal.xy))" + fragmentUse + R"(; }
)")};
}

// Polls every 5 ms until the status is no longer Pending. On a timeout it returns Pending instead
// of failing by itself, so callers compare the result with the status they want.
TranslationStatus WaitForResult(ShaderTranslationService& service, uint64_t key, TranslatedShaderPair* pair,
                                std::string* error)
{
  // Generous: a loaded machine with sanitizers compiles slowly. No timing is asserted.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  TranslationStatus status;
  while ((status = service.GetResult(key, pair, error)) == TranslationStatus::Pending &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return status;
}

// Sets the variable for one scope. The destructor removes it rather than restoring an earlier
// value, and `name` keeps the caller's pointer, so a string literal is the natural argument.
struct ScopedEnv
{
  const char* name;
  ScopedEnv(const char* n, const char* value) : name(n) { setenv(n, value, 1); }
  ~ScopedEnv() { unsetenv(name); }
};

} // namespace

// Client and server each compute the key from the texts, and the server refuses a request whose
// key differs. The literal values therefore pin the hash itself: a change to it would split two
// builds that talk to each other.
TEST(ShaderTranslationKey, Hash)
{
  EXPECT_EQ(HashShaderStages({}), 0x14650fb0739d0383ull);
  EXPECT_EQ(ComputeShaderKey("abc", "abc"), 0x5e8e747fb7b3c37cull);
  EXPECT_EQ(ComputeShaderKey("", ""), 0x9152ce983066ae50ull);
  // Both pairs join to "abc". The keys must still differ, so the place where one text ends and the
  // next begins is part of the hash.
  EXPECT_NE(ComputeShaderKey("ab", "c"), ComputeShaderKey("a", "bc"));
}

TEST(ShaderTranslationMemo, EvictsOldestBeyondBudget)
{
  // Makes an entry that counts as exactly `bytes`: the vertex source plus enough filler to reach
  // the total. `bytes` must not be smaller than the source's length, or the unsigned subtraction
  // wraps.
  auto entry = [](const std::string& vertex, size_t bytes) {
    auto e = std::make_shared<ShaderTranslationMemoEntry>();
    e->ok = true;
    e->vertexSource = vertex;
    e->pair.vertexWgsl.assign(bytes - vertex.size(), 'w');
    return e;
  };
  // 100, 100, 100 against a budget of 256: the third evicts the first.
  ShaderTranslationMemo memo(256);
  memo.Publish(1, entry("a", 100));
  memo.Publish(2, entry("b", 100));
  memo.Publish(3, entry("c", 100));
  // 300 bytes are over the budget of 256. Dropping entry 1 leaves 200, which fits, so entries 2
  // and 3 stay.
  EXPECT_EQ(memo.HeldBytes(), 200u);
  EXPECT_EQ(memo.Find(1, "a", ""), nullptr);
  EXPECT_NE(memo.Find(2, "b", ""), nullptr);
  EXPECT_EQ(memo.Find(2, "b", "other"), nullptr); // texts must match, not only the key

  // A key already held keeps its first entry.
  memo.Publish(3, entry("different", 50));
  EXPECT_NE(memo.Find(3, "c", ""), nullptr);
  EXPECT_EQ(memo.HeldBytes(), 200u);

  // An entry larger than the whole budget is still kept. The sum is 400, the older entry goes, and
  // the remaining 300 stay although they exceed 256, because the newest entry is not evicted to
  // make room for itself.
  ShaderTranslationMemo alone(256);
  alone.Publish(1, entry("a", 100));
  alone.Publish(2, entry("big", 300));
  EXPECT_EQ(alone.Count(), 1u);
  EXPECT_EQ(alone.HeldBytes(), 300u);
}

// Needs the translator library beside the test binary. The first service does the work; the second
// request for the same texts returns the same key under another label.
TEST(ShaderTranslationService, LocalTranslationIsSharedThroughTheMemo)
{
  ASSERT_TRUE(IsLocalShaderTranslationAvailable());
  const Texts texts = MakeTexts();
  auto local = ShaderTranslationService::Create(true);
  ASSERT_TRUE(local->TranslatesLocally());
  const uint64_t key = local->Request(texts.Stages(), "first");
  EXPECT_EQ(key, texts.Key());
  EXPECT_EQ(local->Request(texts.Stages(), "second"), key);
  TranslatedShaderPair pair;
  std::string error;
  ASSERT_EQ(WaitForResult(*local, key, &pair, &error), TranslationStatus::Ready) << error;
  EXPECT_TRUE(error.empty());
  // The vertex stage's loose uniform is expected in the block at binding 14 and the fragment
  // stage's first texture at 16. The made-up server answers in later tests use the same numbers.
  EXPECT_NE(pair.vertexWgsl.find("@binding(14)"), std::string::npos);
  EXPECT_NE(pair.fragmentWgsl.find("@binding(16)"), std::string::npos);
  EXPECT_GT(local->TranslationMicroseconds(), 0u);

  // Another service of the process, local or remote, finds it at request time.
  for (bool wantLocal : {true, false})
  {
    // GetResult is called once, without WaitForResult: a memo hit has to be Ready as soon as
    // Request returns. The remote service must not queue anything for a server either.
    auto other = ShaderTranslationService::Create(wantLocal);
    const uint64_t again = other->Request(texts.Stages(), "other");
    TranslatedShaderPair shared;
    EXPECT_EQ(other->GetResult(again, &shared, nullptr), TranslationStatus::Ready);
    EXPECT_EQ(shared, pair);
    uint64_t k;
    std::string l, v, f;
    EXPECT_FALSE(other->TakeRemoteRequest(k, l, v, f));
  }
}

TEST(ShaderTranslationService, LocalFailureIsSharedToo)
{
  // Has to be set before Request, since the worker may start at once, and must stay set until the
  // result has arrived.
  ScopedEnv fail("KE_FAKE_KETINT_FAIL", "loud");
  const Texts texts = MakeTexts();
  auto local = ShaderTranslationService::Create(true);
  const uint64_t key = local->Request(texts.Stages(), "lit");
  TranslatedShaderPair pair;
  std::string error;
  ASSERT_EQ(WaitForResult(*local, key, &pair, &error), TranslationStatus::Failed);
  EXPECT_EQ(error, "lit: Tint: fake refusal");
  auto other = ShaderTranslationService::Create(true);
  // The second service asks under the label "x" but gets the message with "lit". The stored
  // failure is handed out as it was written for the first request.
  EXPECT_EQ(other->GetResult(other->Request(texts.Stages(), "x"), nullptr, &error), TranslationStatus::Failed);
  EXPECT_EQ(error, "lit: Tint: fake refusal");
}

// Walks one key through the remote states: queued, taken, queued again after a reconnection,
// answered. The steps depend on each other, so their order matters.
TEST(ShaderTranslationService, RemoteRequestsAndAnswers)
{
  auto remote = ShaderTranslationService::Create(false);
  EXPECT_FALSE(remote->TranslatesLocally());
  const Texts texts = MakeTexts();
  const uint64_t key = remote->Request(texts.Stages(), "first");
  remote->Request(texts.Stages(), "second");
  TranslatedShaderPair pair;
  // The starting "x" shows that a pending result clears the error string instead of leaving old
  // text in it.
  std::string error = "x";
  EXPECT_EQ(remote->GetResult(key, &pair, &error), TranslationStatus::Pending);
  EXPECT_TRUE(error.empty());
  EXPECT_TRUE(pair.vertexWgsl.empty());
  EXPECT_FALSE(pair.bindings.empty()); // prepared on the calling thread

  uint64_t taken = 0;
  std::string label, vertex, fragment;
  ASSERT_TRUE(remote->TakeRemoteRequest(taken, label, vertex, fragment));
  EXPECT_EQ((std::tuple{taken, label, vertex, fragment}), (std::tuple{key, std::string("first"), texts.vertex, texts.fragment}));
  EXPECT_FALSE(remote->TakeRemoteRequest(taken, label, vertex, fragment)); // one entry for both requests

  // A reconnection sends the unanswered request again.
  EXPECT_EQ(remote->RequeueUnanswered(), 1u);
  EXPECT_EQ(remote->RequeueUnanswered(), 0u);
  ASSERT_TRUE(remote->TakeRemoteRequest(taken, label, vertex, fragment));
  EXPECT_EQ(taken, key);

  // `key ^ 1` flips the lowest bit and so gives a key that was not requested.
  remote->ReceiveAnswer(key ^ 1, true, "@group(0) @binding(14) x", "", ""); // unknown key: ignored
  remote->ReceiveAnswer(key, true, "@group(0) @binding(14) var u;", "@group(0) @binding(17) var s;", "");
  remote->ReceiveAnswer(key, false, "", "", "late"); // second answer: ignored
  EXPECT_EQ(remote->GetResult(key, &pair, &error), TranslationStatus::Ready);
  EXPECT_EQ(pair.vertexWgsl, "@group(0) @binding(14) var u;");
  EXPECT_TRUE(error.empty());
  EXPECT_EQ(remote->RequeueUnanswered(), 0u);

  EXPECT_EQ(remote->GetResult(12345, &pair, &error), TranslationStatus::Failed);
  EXPECT_EQ(error, "unknown translation");
  // The texts are the right ones for `key`, not for `key ^ 1`. The mismatch is refused, and asking
  // for that key afterwards gives Failed rather than a request that stays pending.
  EXPECT_FALSE(remote->RequestWithKey(key ^ 1, "bad", texts.vertex, texts.fragment));
  EXPECT_EQ(remote->GetResult(key ^ 1, nullptr, nullptr), TranslationStatus::Failed);
}

TEST(ShaderTranslationService, ReceivedTranslationsAreChecked)
{
  // One byte more than the limit, the smallest text that has to be refused for its size.
  const std::string big(kMaxReceivedWgslBytes + 1, ' ');
  // Only the vertex text varies. Bindings are looked up in the plan prepared on the client, so 20
  // is refused, while 32 and 65 are accepted without being in it. The accepted row also has spaces
  // and a `u` suffix inside the brackets, which the reader must cope with.
  struct Case
  {
    std::string vertexWgsl;
    std::string error;
  } cases[] = {
      {big, "the server's translation is larger than 4194304 bytes"},
      {"@group(1) @binding(0) var x;", "the server's translation uses bind group 1"},
      {"@group(0) @binding(20) var x;", "the server's translation uses binding 20, which the prepared plan does not have"},
      {"@group(0) @binding(x) var x;", "the server's translation has an unreadable binding"},
      {"@group( 0 ) @binding(32u) var x; @binding(65) var y;", ""}, // the contract's ranges for unknown resources
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.error);
    auto remote = ShaderTranslationService::Create(false);
    const Texts texts = MakeTexts();
    const uint64_t key = remote->Request(texts.Stages(), "l");
    // The fragment half is acceptable in each row, so a failure can only come from the vertex
    // text.
    remote->ReceiveAnswer(key, true, c.vertexWgsl, "@group(0) @binding(16) var t;", "");
    std::string error;
    EXPECT_EQ(remote->GetResult(key, nullptr, &error),
              c.error.empty() ? TranslationStatus::Ready : TranslationStatus::Failed);
    EXPECT_EQ(error, c.error);
  }
}

TEST(ShaderTranslationService, FailedPreparationQueuesNothing)
{
  // The array of samplers is declared and also read, so it reaches the binding plan. It fails
  // while the request is prepared on the calling thread, which is why one GetResult without
  // waiting is enough.
  const Texts texts = MakeTexts("uniform sampler2D pair[2];\n", " + texture(pair[1], vec2(0))");
  auto remote = ShaderTranslationService::Create(false);
  const uint64_t key = remote->Request(texts.Stages(), "l");
  std::string error;
  EXPECT_EQ(remote->GetResult(key, nullptr, &error), TranslationStatus::Failed);
  EXPECT_EQ(error, "sampler array 'pair' has no WebGPU binding (arrays of textures are not in core)");
  uint64_t k;
  std::string l, v, f;
  EXPECT_FALSE(remote->TakeRemoteRequest(k, l, v, f));
}

// A service made where the translator library cannot be loaded: remote, with the SPIR-V
// fallback (the library beside this test binary hides that case from Create).
class FallbackService final : public ShaderTranslationService
{
public:
  // The first flag turns local translation off, the second turns the SPIR-V fallback on.
  FallbackService() : ShaderTranslationService(false, true) {}
};

// Holds every translation slot while it lives, so the fallback's compile waits.
struct HeldSlots
{
  // The stop flag that Take watches. It stays false, so a Take is not cut short.
  std::atomic<bool> never{false};
  uint32_t held = 0;
  HeldSlots()
  {
    while (GetTranslationSlots().FreeCount() > 0 && GetTranslationSlots().Take(never)) ++held;
  }
  // Counts `held` down to zero, so the destructor's second call after an explicit Release gives
  // back nothing.
  void Release()
  {
    for (; held > 0; --held) GetTranslationSlots().Give();
  }
  ~HeldSlots() { Release(); }
};

TEST(ShaderTranslationService, WithoutTheLibraryTheServerIsAskedAndSpirvServesWhereItDoesNotTranslate)
{
  // `service` is declared before `slots`, so the slots are released first when the scope ends.
  // This also holds when an ASSERT returns early: the service's own compile is then no longer kept
  // waiting while the service is destroyed.
  FallbackService service;
  EXPECT_FALSE(service.TranslatesLocally());
  EXPECT_TRUE(service.GivesSpirv());
  HeldSlots slots;
  uint64_t taken = 0;
  std::string label, vertex, fragment;

  // The server's translation comes first: it is used.
  const Texts answered = MakeTexts();
  // With all slots taken, the service's own SPIR-V compile cannot finish before the made-up answer
  // arrives. The outcome therefore does not depend on timing.
  const uint64_t first = service.Request(answered.Stages(), "answered");
  ASSERT_TRUE(service.TakeRemoteRequest(taken, label, vertex, fragment)) << "the server is asked";
  EXPECT_EQ(taken, first);
  service.ReceiveAnswer(first, true, "@group(0) @binding(14) var u;", "@group(0) @binding(16) var t;", "");
  TranslatedShaderPair pair;
  std::string error;
  ASSERT_EQ(service.GetResult(first, &pair, &error), TranslationStatus::Ready);
  EXPECT_EQ(pair.vertexWgsl, "@group(0) @binding(14) var u;");
  EXPECT_TRUE(pair.vertexSpirv.empty());

  // A server that does not translate: the pair's own SPIR-V, once compiled.
  const Texts refused = MakeTexts();
  const uint64_t second = service.Request(refused.Stages(), "refused");
  ASSERT_TRUE(service.TakeRemoteRequest(taken, label, vertex, fragment));
  service.ReceiveAnswer(second, false, "", "", "this server does not translate shaders (x)");
  // A refusal by the server does not end the request here: the SPIR-V compile is still waiting for
  // a slot, so the pair stays Pending instead of Failed.
  EXPECT_EQ(service.GetResult(second, nullptr, nullptr), TranslationStatus::Pending);

  // Nobody takes the request to a server: the SPIR-V serves and the request is withdrawn.
  const Texts alone = MakeTexts();
  const uint64_t third = service.Request(alone.Stages(), "alone");
  // From here on the waiting compiles can run. `second` was refused by the server and `third` was
  // never taken from the queue; both have to end with SPIR-V.
  slots.Release();
  for (const uint64_t key : {second, third}) {
    // Clears what the previous round stored, so the checks for filled and empty fields see this
    // key's result only.
    pair = {};
    ASSERT_EQ(WaitForResult(service, key, &pair, &error), TranslationStatus::Ready) << error;
    EXPECT_TRUE(error.empty());
    EXPECT_FALSE(pair.vertexSpirv.empty());
    EXPECT_FALSE(pair.fragmentSpirv.empty());
    EXPECT_TRUE(pair.vertexWgsl.empty());
  }
  // `third` was still queued for a server when its SPIR-V became ready. Finding nothing here shows
  // that the request was withdrawn.
  EXPECT_FALSE(service.TakeRemoteRequest(taken, label, vertex, fragment));
  // Another service's failure in the memo does not stand for this one's own compile.
  auto plain = ShaderTranslationService::Create(false);
  const Texts failedElsewhere = MakeTexts();
  const uint64_t fourth = plain->Request(failedElsewhere.Stages(), "x");
  plain->ReceiveAnswer(fourth, false, "", "", "no");
  EXPECT_EQ(plain->GetResult(fourth, nullptr, nullptr), TranslationStatus::Failed);
  // The same texts give the same key, so `fourth` from the other service is also the key to ask
  // this one for.
  service.Request(failedElsewhere.Stages(), "again");
  EXPECT_EQ(WaitForResult(service, fourth, nullptr, &error), TranslationStatus::Ready) << error;
}

// Takes all translation slots so that the worker has to wait, then destroys the service in that
// state. A worker that waited without watching for the stop would hang the test at the end of the
// inner scope.
TEST(ShaderTranslationService, DestroyWhileTheWorkerWaitsForASlot)
{
  TranslationSlots& slots = GetTranslationSlots();
  std::atomic<bool> never{false};
  uint32_t held = 0;
  while (slots.FreeCount() > 0 && slots.Take(never)) ++held;
  {
    auto local = ShaderTranslationService::Create(true);
    const Texts texts = MakeTexts();
    const uint64_t key = local->Request(texts.Stages(), "l");
    // Gives the worker time to reach its wait for a slot. If it is slower, the test still passes
    // but covers the less interesting case.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(local->GetResult(key, nullptr, nullptr), TranslationStatus::Pending);
  } // must return: the worker notices the stop while waiting
  for (uint32_t i = 0; i < held; ++i) slots.Give();
  // As many slots are free as this test took at the start, so the destroyed service did not keep
  // or return one of its own.
  EXPECT_EQ(slots.FreeCount(), held);
}

// --- connections ------------------------------------------------------------------------

namespace {

// A service that records what the connection starts and answers when told to.
class ScriptedService : public ShaderTranslationService
{
public:
  // The base class is told not to translate; `mTranslates` alone decides what the connection sees
  // when it asks.
  explicit ScriptedService(bool translates) : ShaderTranslationService(false), mTranslates(translates) {}
  bool TranslatesLocally() const override { return mTranslates; }
  // Records the start and does not look at the texts, so anything that shows up in `started` has
  // passed the connection's own checks.
  bool RequestWithKey(uint64_t key, const char* label, std::string_view, std::string_view) override
  {
    started.push_back(key);
    labels.push_back(label);
    return true;
  }
  TranslationStatus GetResult(uint64_t key, TranslatedShaderPair* pair, std::string*) override
  {
    ++queries;
    if (!finished.count(key)) return TranslationStatus::Pending;
    if (pair) pair->vertexWgsl = "done";
    return TranslationStatus::Ready;
  }

  bool mTranslates;
  std::vector<uint64_t> started;
  std::vector<std::string> labels;
  std::set<uint64_t> finished;
  int queries = 0;
};

// Owns copies of the strings, because the views passed to the queue functions need not outlive the
// call. A status of 1 stands for a translation and 0 for a failure with an error text.
struct Answer
{
  uint64_t key;
  uint8_t status;
  std::string vertexWgsl;
  std::string fragmentWgsl;
  std::string error;
};

struct Request
{
  uint64_t key;
  std::string label;
  std::string vertexText;
  std::string fragmentText;
};

// One direction of an in-process connection.
class Loopback : public ShaderTranslationMessages
{
public:
  void QueueShaderTranslationRequest(uint64_t key, std::string_view label, std::string_view vertexText,
                                     std::string_view fragmentText) override
  {
    requests.push_back({key, std::string(label), std::string(vertexText), std::string(fragmentText)});
  }
  void QueueShaderTranslationAnswer(uint64_t key, uint8_t status, std::string_view vertexWgsl,
                                    std::string_view fragmentWgsl, std::string_view error) override
  {
    answers.push_back({key, status, std::string(vertexWgsl), std::string(fragmentWgsl), std::string(error)});
  }
  std::vector<Request> requests;
  std::vector<Answer> answers;
};

// `service` is a plain pointer to an object the connection owns. It is read before the unique_ptr
// is moved away and is valid as long as `connection` lives.
struct ScriptedConnection
{
  ScriptedService* service;
  std::unique_ptr<ShaderTranslationConnection> connection;
  explicit ScriptedConnection(bool translates = true, ShaderTranslationLimits limits = {})
  {
    auto owned = std::make_unique<ScriptedService>(translates);
    service = owned.get();
    connection = std::make_unique<ShaderTranslationConnection>(limits, std::move(owned));
  }
  // Runs one pump and returns the keys answered during it, in the order of the callbacks. The
  // success flag, the texts and the error are dropped.
  std::vector<uint64_t> Pump()
  {
    std::vector<uint64_t> answered;
    connection->Pump([&](uint64_t key, bool, const TranslatedShaderPair&, const std::string&) { answered.push_back(key); });
    return answered;
  }
};

// Sends the matching key, so a refusal comes from something other than the key check. The default
// label "l" counts as one byte towards the totals.
bool Accept(ShaderTranslationConnection& c, const std::string& vs, const std::string& fs, std::string& error,
            std::string_view label = "l")
{
  return c.AcceptRequest(ComputeShaderKey(vs, fs), label, vs, fs, error);
}

} // namespace

TEST(ShaderTranslationConnection, Refusals)
{
  // 1024 * 1024 bytes, the default limit for a single text, and below it a text one byte longer.
  const std::string limit(1048576, 'v');
  const std::string over(1048577, 'v');
  std::string error;
  {
    ScriptedConnection c;
    EXPECT_TRUE(Accept(*c.connection, limit, "f", error)); // exactly the limit is accepted
    EXPECT_FALSE(Accept(*c.connection, over, "f", error));
    EXPECT_EQ(error, "a shader text is larger than 1048576 bytes");
    EXPECT_FALSE(c.connection->AcceptRequest(123, "l", "v", "f", error));
    EXPECT_EQ(error, "the key does not match the shader texts");
    // Refused requests are counted, and the largest text is remembered even though it was refused.
    EXPECT_EQ(c.connection->Refused(), 2u);
    EXPECT_EQ(c.connection->LargestText(), over.size());
    // Only the accepted request adds up here: the vertex text, one byte for "f" and one for the
    // label "l".
    EXPECT_EQ(c.connection->BytesAsked(), limit.size() + 1 + 1);
  }
  {
    ScriptedConnection c(false);
    EXPECT_FALSE(Accept(*c.connection, "v", "f", error));
    EXPECT_EQ(error, std::string("this server does not translate shaders (") + GetShaderTranslatorStatus() + ")");
  }
  {
    ShaderTranslationLimits limits;
    limits.maxTotalBytes = 10;
    ScriptedConnection c(true, limits);
    EXPECT_TRUE(Accept(*c.connection, "vvvv", "ffff", error, "ab")); // exactly 10
    // The empty label leaves 2 bytes, which is still too much because the first request used up
    // all 10.
    EXPECT_FALSE(Accept(*c.connection, "v", "f", error, ""));
    EXPECT_EQ(error, "more than 10 bytes of shader text asked for on this connection");
  }
  {
    // A request that fails several checks is told the first of them: text size, then the
    // pair count, then the text bytes, then the key.
    ShaderTranslationLimits limits;
    // Limits so low that one request can break several at once. The key 1 is wrong throughout, yet
    // no message mentions it, because the key is checked last.
    limits.maxTextBytes = 4;
    limits.maxPairs = 0;
    limits.maxTotalBytes = 1;
    ScriptedConnection c(true, limits);
    EXPECT_FALSE(c.connection->AcceptRequest(1, "l", "vvvvv", "f", error));
    EXPECT_EQ(error, "a shader text is larger than 4 bytes");
    EXPECT_FALSE(c.connection->AcceptRequest(1, "l", "vvvv", "f", error));
    EXPECT_EQ(error, "more than 0 shaders asked for on this connection");
    // With room for pairs again the next check speaks up: 2 + 1 + 1 bytes, label included, against
    // a total of 1.
    limits.maxPairs = 2048;
    ScriptedConnection d(true, limits);
    EXPECT_FALSE(d.connection->AcceptRequest(1, "l", "vv", "f", error));
    EXPECT_EQ(error, "more than 1 bytes of shader text asked for on this connection");
  }
  {
    ScriptedConnection c;
    // 2048 different vertex texts give 2048 keys, exactly the limit. The next new key is refused,
    // but "v7" is already known and passes without raising the count.
    for (int i = 0; i < 2048; ++i) ASSERT_TRUE(Accept(*c.connection, "v" + std::to_string(i), "f", error)) << error;
    EXPECT_FALSE(Accept(*c.connection, "v2048", "f", error));
    EXPECT_EQ(error, "more than 2048 shaders asked for on this connection");
    EXPECT_TRUE(Accept(*c.connection, "v7", "f", error)); // an accepted key is never refused
    EXPECT_EQ(c.connection->AskedCount(), 2048u);
  }
}

// Labels are cut to at most 256 bytes. A cut exactly there would keep two of the three bytes of
// the character at 254, so the cut moves back to 254 and leaves valid UTF-8.
TEST(ShaderTranslationConnection, LabelIsCutOnACharacterBoundary)
{
  ScriptedConnection c;
  std::string label(254, 'a');
  label += "\xE2\x82\xAC"; // bytes 254..256: byte 256 is inside the character
  label += std::string(300 - label.size(), 'b');
  std::string error;
  ASSERT_TRUE(Accept(*c.connection, "v", "f", error, label));
  c.Pump();
  ASSERT_EQ(c.service->labels.size(), 1u);
  EXPECT_EQ(c.service->labels[0], std::string(254, 'a'));
  // One byte for each text and 254 for the label as cut, not the 300 bytes that were sent.
  EXPECT_EQ(c.connection->BytesAsked(), 2u + 254u);
}

// Shows how a request moves from queued to started to answered, and that at most 64 are in
// progress at a time.
TEST(ShaderTranslationConnection, PumpStartsAtMost64AndAnswersOnce)
{
  ScriptedConnection c;
  std::string error;
  std::vector<uint64_t> keys;
  for (int i = 0; i < 100; ++i)
  {
    const std::string vs = "v" + std::to_string(i);
    ASSERT_TRUE(Accept(*c.connection, vs, "f", error));
    keys.push_back(ComputeShaderKey(vs, "f"));
  }
  EXPECT_TRUE(c.Pump().empty());
  // 100 accepted requests fill the 64 places, and 36 stay queued.
  EXPECT_EQ(c.service->started.size(), 64u);
  EXPECT_EQ(c.connection->QueuedCount(), 36u);

  // Asked again before its answer: nothing new.
  EXPECT_TRUE(Accept(*c.connection, "v0", "f", error));
  c.service->finished = {keys[0], keys[5]};
  EXPECT_EQ(c.Pump(), (std::vector<uint64_t>{keys[0], keys[5]}));
  EXPECT_EQ(c.service->started.size(), 64u); // the freed places fill on the next pump
  EXPECT_EQ(c.Pump(), std::vector<uint64_t>{});
  // Two answers freed two places, so two of the queued requests start: 64 + 2.
  EXPECT_EQ(c.service->started.size(), 66u);

  // Asked again after its answer: answered again without a new start.
  EXPECT_TRUE(Accept(*c.connection, "v0", "f", error));
  EXPECT_TRUE(Accept(*c.connection, "v0", "f", error));
  // Two repeats before the pump are merged into one answer, and the pump after it has nothing left
  // to send.
  EXPECT_EQ(c.Pump(), std::vector<uint64_t>{keys[0]});
  EXPECT_EQ(c.service->started.size(), 66u);
  EXPECT_EQ(c.Pump(), std::vector<uint64_t>{});
}

// The whole path in one process: the client queues a request, the server link checks and
// translates it, and the answer goes back to the client, whose result is compared with a direct
// translation.
TEST(ShaderTranslationLink, LoopbackClientAndServer)
{
  const Texts texts = MakeTexts();
  auto client = ShaderTranslationService::Create(false);
  ShaderTranslationServerLink server("tester");
  Loopback toServer, toClient;

  const uint64_t key = client->Request(texts.Stages(), "pipeline 7");
  // A request whose key does not match its texts: answered at once with status 0.
  server.HandleRequest(99, "bad", "v", "f", toClient);
  ASSERT_EQ(toClient.answers.size(), 1u);
  EXPECT_EQ((std::tuple{toClient.answers[0].key, toClient.answers[0].status, toClient.answers[0].error}),
            (std::tuple{uint64_t{99}, uint8_t{0}, std::string("the key does not match the shader texts")}));
  // Removes the refusal, because the loop below waits for the first answer to appear.
  toClient.answers.clear();

  EXPECT_EQ(SendShaderTranslationRequests(*client, toServer), 1u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (toClient.answers.empty() && std::chrono::steady_clock::now() < deadline)
  {
    // Hands over what was queued and then clears it, so a request reaches the server once. The
    // answer comes from AnswerShaderTranslations in a later round, when the worker has finished.
    for (const Request& r : toServer.requests) server.HandleRequest(r.key, r.label, r.vertexText, r.fragmentText, toClient);
    toServer.requests.clear();
    server.AnswerShaderTranslations(toClient);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(toClient.answers.size(), 1u);
  const Answer& answer = toClient.answers[0];
  EXPECT_EQ(answer.key, key);
  EXPECT_EQ(answer.status, 1) << answer.error;
  ReceiveShaderTranslationAnswer(*client, answer.key, answer.status, answer.vertexWgsl, answer.fragmentWgsl,
                                 answer.error);
  TranslatedShaderPair pair;
  std::string error;
  ASSERT_EQ(client->GetResult(key, &pair, &error), TranslationStatus::Ready) << error;

  // What the client holds equals a local translation of the same pair.
  TranslatedShaderPair local;
  ASSERT_TRUE(TranslateShadersToWGSL(texts.Stages(), local, error)) << error;
  EXPECT_EQ(pair.vertexWgsl, local.vertexWgsl);
  EXPECT_EQ(pair.fragmentWgsl, local.fragmentWgsl);
  EXPECT_EQ(pair.bindings, local.bindings);
  ASSERT_NE(server.State(), nullptr);
  // Only the real pair counts as asked for; key 99 appears under refused instead.
  EXPECT_EQ(server.State()->AskedCount(), 1u);
  EXPECT_EQ(server.State()->Refused(), 1u);

  Loopback unsupported;
  AnswerShaderTranslationUnsupported(5, unsupported);
  EXPECT_EQ(unsupported.answers[0].error, "this peer does not translate shaders");
  // The only request was answered, so there is nothing to send again.
  EXPECT_EQ(RequeueShaderTranslationsAfterReconnect(*client), 0u);
}

// The totals line at the end of a connection is written once a key was accepted; a client
// whose every request was refused leaves none.
TEST(ShaderTranslationLink, TheTotalsLineNeedsAnAcceptedKey)
{
  // Lives longer than both server links, since the line being looked for is written when a link
  // ends.
  ke::test::LogCapture log;
  // Counts the log lines with this beginning and this phrase and ignores anything else logged
  // meanwhile.
  const auto totals = [&] {
    size_t n = 0;
    for (const std::string& text : log.Texts())
      if (text.rfind("ShaderTranslation: client ", 0) == 0 && text.find(" shader pairs (") != std::string::npos) ++n;
    return n;
  };
  Loopback toClient;
  {
    // The inner scope ends the connection before the log is read; without it the count would be
    // taken too early.
    ShaderTranslationServerLink refusedOnly("refused");
    refusedOnly.HandleRequest(99, "bad", "v", "f", toClient);
    ASSERT_EQ(toClient.answers.size(), 1u);
  }
  EXPECT_EQ(totals(), 0u);
  {
    const Texts texts = MakeTexts();
    ShaderTranslationServerLink asked("asked");
    asked.HandleRequest(texts.Key(), "a", texts.vertex, texts.fragment, toClient);
    asked.HandleRequest(99, "bad", "v", "f", toClient);
    ASSERT_EQ(asked.State()->AskedCount(), 1u);
  }
  EXPECT_EQ(totals(), 1u);
  const std::vector<std::string> lines = log.Texts();
  const std::string suffix = ", 1 refused";
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [&](const std::string& t) {
                           // The first "asked" is the name the link was given, the second belongs
                           // to the sentence. Start and end are compared separately because the
                           // figures between them are not fixed.
                           return t.rfind("ShaderTranslation: client asked asked for 1 shader pairs (", 0) == 0 &&
                                  t.size() > suffix.size() &&
                                  t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0;
                         }),
            lines.end());
}

// With a budget of 0 seconds the first request is still accepted, as no time has been used yet.
// Once it has been translated the time spent is over the budget and the next new pair is refused.
TEST(ShaderTranslationConnection, TranslationTimeBudget)
{
  ShaderTranslationLimits limits;
  limits.maxTranslationSeconds = 0;
  // No service is passed in, so real translation takes place and real time is measured.
  ShaderTranslationConnection connection(limits);
  const Texts first = MakeTexts(), second = MakeTexts();
  std::string error;
  ASSERT_TRUE(connection.AcceptRequest(first.Key(), "a", first.vertex, first.fragment, error)) << error;
  std::vector<uint64_t> answered;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (answered.empty() && std::chrono::steady_clock::now() < deadline)
  {
    connection.Pump([&](uint64_t key, bool, const TranslatedShaderPair&, const std::string&) { answered.push_back(key); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_FALSE(connection.AcceptRequest(second.Key(), "b", second.vertex, second.fragment, error));
  EXPECT_EQ(error, "more than 0 seconds of shader translation asked for on this connection");
}

TEST(ShaderTranslationConnection, AServerThatDoesNotTranslateSaysSoPastEveryLimit)
{
  // Past the pair count and the byte limit a translating server has: every request still
  // learns why, and the refusals add to no limit.
  ShaderTranslationLimits limits;
  limits.maxTotalBytes = 10;
  ScriptedConnection c(false, limits);
  const std::string status = std::string("this server does not translate shaders (") + GetShaderTranslatorStatus() + ")";
  std::string error;
  for (int i = 0; i < 2100; ++i) {
    // The texts and label come to more than the 10-byte limit and the loop runs past 2048 pairs,
    // yet the message stays the same. The question whether the server translates at all therefore
    // comes before the limits.
    ASSERT_FALSE(Accept(*c.connection, "v" + std::to_string(i), "ffffffffff", error));
    ASSERT_EQ(error, status) << i;
  }
  EXPECT_EQ(c.connection->Refused(), 2100u);
  EXPECT_EQ(c.connection->AskedCount(), 0u);
}

TEST(ShaderTranslationConnection, OnATranslatingServerRefusedRequestsCountAgainstTheLimits)
{
  std::string error;
  {
    ScriptedConnection c;
    // No key from 0 to 2047 matches the texts. The last refusal still names the key, which shows
    // that the pair limit had not been passed by then.
    for (int i = 0; i < 2048; ++i) ASSERT_FALSE(c.connection->AcceptRequest(i, "l", "v", "f", error));
    EXPECT_EQ(error, "the key does not match the shader texts");
    EXPECT_FALSE(Accept(*c.connection, "v", "f", error));
    EXPECT_EQ(error, "more than 2048 shaders asked for on this connection");
  }
  {
    ShaderTranslationLimits limits;
    limits.maxTotalBytes = 10;
    ScriptedConnection c(true, limits);
    // 1 + 5 + 5 bytes with the label are over the limit of 10. The next request needs only 3 bytes
    // and would fit alone; it is refused because the earlier bytes stay counted.
    EXPECT_FALSE(c.connection->AcceptRequest(1, "l", "vvvvv", "fffff", error));
    EXPECT_FALSE(Accept(*c.connection, "v", "f", error));
    EXPECT_EQ(error, "more than 10 bytes of shader text asked for on this connection");
  }
}

namespace {

// The doubling chain a hostile client sends: 466 bytes that expand to 2^21 tokens.
std::string DoublingChain(int levels, const std::string& use)
{
  std::string text = "#version 450\n#define A0 x\n";
  for (int i = 1; i <= levels; ++i)
    text += "#define A" + std::to_string(i) + " A" + std::to_string(i - 1) + " A" + std::to_string(i - 1) + "\n";
  return text + "void main() { float x = 0.0; " + use + "; }\n";
}

// `open` `levels` times around `inner`, each closed by ")".
std::string Nest(const std::string& open, const std::string& inner, int levels)
{
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += inner;
  for (int i = 0; i < levels; ++i) text += ")";
  return text + "\n";
}

} // namespace

TEST(ShaderExpansion, TextsThatGrowPastTheirLimitAreTold)
{
  // Each macro expands to just one other, so this text does not grow at all. It tests the depth of
  // the counting, as does `deepCall` with its nested calls around nothing.
  std::string chain = "#define B0 x\n";
  for (int i = 1; i <= 100000; ++i) chain += "#define B" + std::to_string(i) + " B" + std::to_string(i - 1) + "\n";
  chain += "B100000\n";
  std::string deepCall = "#define I(x) x\n";
  for (int i = 0; i < 100000; ++i) deepCall += "I(";
  for (int i = 0; i < 100000; ++i) deepCall += ")";
  deepCall += "\n";
  // The hostile texts of 152 bytes and so: an alias, and a name made by a paste, of `D`.
  const std::string aliased =
    "#define D(x) x x\n#define F D\nvoid main() { vec4 v = vec4(" + Nest("F(", "1.0 +", 21) + " 1.0); }\n";
  // CAT(D,D) pastes to DD, a doubling macro of its own, and CAT(D,) below pastes to plain D. The
  // call only comes about once the pasted name meets the bracket after it, so counting the
  // arguments alone would miss it.
  const std::string pasted = "#define D(x) x x\n#define DD(x) x x\n#define CAT(a, b) a##b\n" + Nest("CAT(D,D)(", "y", 21);
  const std::string pastedEmpty = "#define D(x) x x\n#define CAT(a, b) a##b\n" + Nest("CAT(D,)(", "y", 21);
  std::string nested = "#define D(x) x x\nvoid main() { ";
  for (int i = 0; i < 24; ++i) nested += "D(";
  nested += "y";
  for (int i = 0; i < 24; ++i) nested += ")";
  nested += "; }\n";
  struct Case
  {
    const char* name;
    std::string text;
    bool over;
  };
  // Rows marked false matter as much as the others: a chain that is defined but unused, undefined
  // first or only mentioned in a comment costs nothing, and A8 with its 256 tokens is ordinary
  // use. Macros that name each other must come to an end as well.
  const Case kCases[] = {
    {"doubling chain", DoublingChain(21, "A21"), true},
    {"chain used from a conditional", DoublingChain(21, "") + "#if A21\n#endif\n", true},
    {"chain reached through a paste", DoublingChain(21, "") + "#define CAT(a, b) a##b\nCAT(A, 21)\n", true},
    {"nested function-like doubling", nested, true},
    {"arguments over several lines",
     "#define Q(x) x x x x x x x x x x x x x x x x\n#define R(x) Q(Q(Q(Q(Q(x)))))\nR(\ny\n)\n", true},
    {"chain defined, never used", DoublingChain(21, "0.0"), false},
    // The rescan joins a function-like name at the end of an expansion with the "(" after it.
    {"an alias of a doubling macro", aliased, true},
    {"a pasted name of a doubling macro", pasted, true},
    {"a pasted empty half of a doubling macro", pastedEmpty, true},
    {"an alias passed through an argument", "#define D(x) x x\n#define G(x) x\n" + Nest("G(D)(", "y", 22), true},
    {"an alias not called", "#define D(x) x x\n#define F D\nfloat F = 1.0; F + F;\n", false},
    {"an alias that calls itself again", "#define D(x) D\n#define G(x) x\nG(D)(1)(2)(3)\n", false},
    {"chain undefined before use", DoublingChain(21, "") + "#undef A21\nA21\n", false},
    {"macros that name each other", "#define A B B\n#define B A A\nA B A B\n", false},
    {"a short chain", DoublingChain(8, "A8"), false},
    {"a commented-out use", DoublingChain(21, "") + "// A21\n/* A21 */\n", false},
    // Too deep to count: refused rather than recursing the stack away.
    {"a chain of 100000 macros", chain, true},
    {"100000 nested calls", deepCall, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ShaderExpansionCount count = CountShaderExpansion(c.text);
    EXPECT_EQ(count.Over(), c.over) << count.expandedTokens << " of " << count.limit;
  }
  // Ties the growth to the input size: fewer than 500 bytes are enough to pass the token limit.
  EXPECT_LT(DoublingChain(21, "A21").size(), 500u);
}

// Guards against a limit so tight that it would refuse the project's own shader files.
TEST(ShaderExpansion, TheEnginesOwnShadersStayFarInside)
{
  namespace fs = std::filesystem;
  // Put in front of each file, so the macros defined in these includes are known and counted when
  // a shader uses them.
  std::string include;
  for (const char* name : {"KeCommon.glsl", "VoxelTSegm.glsl"}) {
    std::ifstream in(std::string(KE_SOURCE_ROOT) + "/Data/Shaders/Include/" + name);
    include += std::string(std::istreambuf_iterator<char>(in), {});
  }
  int checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(std::string(KE_SOURCE_ROOT) + "/Data")) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".vert" && ext != ".frag" && ext != ".glsl") continue;
    std::ifstream in(entry.path());
    const std::string text = include + std::string(std::istreambuf_iterator<char>(in), {});
    const ShaderExpansionCount count = CountShaderExpansion(text);
    // Demands room to spare: the count has to stay below a quarter of the limit.
    EXPECT_LT(count.expandedTokens * 4, count.limit) << entry.path();
    ++checked;
  }
  // A wrong path or extension would leave the loop without a single check, and the test would pass
  // for nothing.
  EXPECT_GT(checked, 0);
}

TEST(ShaderTranslationConnection, AnExpandingTextIsRefusedBeforeItCompiles)
{
  ScriptedConnection c;
  std::string error;
  const std::string hostile = DoublingChain(21, "A21");
  EXPECT_FALSE(Accept(*c.connection, hostile, "void main() {}", error));
  EXPECT_EQ(error.rfind("a shader text of ", 0), 0u) << error;
  EXPECT_NE(error.find("expands past 262144 tokens"), std::string::npos) << error;
  // A pump would start anything that had been queued; the empty list shows that the text never
  // reached the service.
  c.Pump();
  EXPECT_TRUE(c.service->started.empty());
  EXPECT_TRUE(Accept(*c.connection, DoublingChain(8, "A8"), "void main() {}", error)) << error;
}

namespace {

// `x+x+…+x` of `terms` terms (or joined by another operator).
std::string Sum(int terms, const std::string& op = "+")
{
  std::string sum = "x";
  for (int i = 1; i < terms; ++i) sum += op + "x";
  return sum;
}

// The hostile client's vertex text: one long sum, no macros.
Texts LongSum(int terms)
{
  Texts texts = MakeTexts();
  texts.vertex = MakeWebGPUShaderPrologue(ShaderType::Vertex, "", Tag() +
    "void main() { float x = float(gl_VertexIndex); gl_Position = vec4(" + Sum(terms) + "); }\n");
  return texts;
}

} // namespace

TEST(ShaderExpansion, ExpressionsNestedPastTheBoundAreTold)
{
  // Many elements side by side, here with signs and below in braces. A counter that took each
  // comma or minus for one more level would wrongly report them.
  std::string list = "const float k[] = float[](";
  for (int i = 0; i < 20000; ++i) list += (i ? ", -" : "-") + std::to_string(i) + ".0";
  list += ");\n";
  std::string initialiser = "const float k[20000] = {";
  for (int i = 0; i < 20000; ++i) initialiser += (i ? ", " : "") + std::to_string(i) + ".0";
  initialiser += "};\n";
  // 134 bytes whose one statement expands to a sum of 131,072 terms.
  std::string doubling = "#define S0 x+x\n";
  // Each level joins two copies of the one below with a plus. S0 has 2 terms, S3 has 16 and S9 has
  // 1,024.
  for (int i = 1; i <= 16; ++i) doubling += "#define S" + std::to_string(i) + " S" + std::to_string(i - 1) + "+S" + std::to_string(i - 1) + "\n";
  struct Case
  {
    const char* name;
    std::string text;
    bool over;
  };
  // Two rows cut the macro text short: the first keeps S0 to S3 and uses 16 terms per statement,
  // well inside the bound. The second keeps S0 to S9 and adds four S9, 4,096 terms in one
  // expression, although directive lines stand between them.
  const Case kCases[] = {
    {"a sum of 30,000 terms", "void main() { y = " + Sum(30000) + "; }", true},
    {"a sum of 100,000 terms", "void main() { y = " + Sum(100000) + "; }", true},
    {"a sum of 3,000 terms", "void main() { y = " + Sum(3000) + "; }", false},
    {"5,000 brackets deep", "float y = " + Nest("(", "x", 5000), true},
    {"3,000 brackets deep", "float y = " + Nest("(", "x", 3000), false},
    {"5,000 calls deep", "float y = " + Nest("f(", "x", 5000), true},
    {"a chain of 5,000 minus signs", "float y = " + std::string(5000, '-') + "x;", true},
    {"a comma expression of 5,000 terms", "void main() { " + Sum(5000, ", ") + "; }", true},
    {"5,000 blocks deep", "void main() " + std::string(5000, '{') + std::string(5000, '}'), true},
    {"a conditional 5,000 brackets deep", "#if " + Nest("(", "1", 5000) + "#endif\n", true},
    {"a sum a macro makes", doubling + "void main() { y = S16; }\n", true},
    {"the same macros used apart", doubling.substr(0, doubling.find("#define S4")) + "void main() { y = S3; y = S3; }\n", false},
    {"a sum of macros split by directives", doubling.substr(0, doubling.find("#define S10")) + "void main() { y = S9" +
       [] { std::string t; for (int i = 0; i < 3; ++i) t += "\n#if 1\n#endif\n+ S9"; return t; }() + "; }\n", true},
    // Side by side, however many: a call's arguments and an initialiser's elements.
    {"20,000 arguments", list, false},
    {"20,000 elements", initialiser, false},
    {"many short statements", [] { std::string t = "void main() {"; for (int i = 0; i < 20000; ++i) t += " y = y + x * 2.0;"; return t + " }"; }(), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const uint64_t depth = ShaderExpressionDepth(c.text);
    // The bound itself is still allowed; only a greater depth counts as over.
    EXPECT_EQ(depth > kMaxShaderExpressionDepth, c.over) << depth;
  }
}

TEST(ShaderExpansion, TheEnginesOwnShadersNestFarInside)
{
  namespace fs = std::filesystem;
  std::string include;
  for (const char* name : {"KeCommon.glsl", "VoxelTSegm.glsl"}) {
    std::ifstream in(std::string(KE_SOURCE_ROOT) + "/Data/Shaders/Include/" + name);
    include += std::string(std::istreambuf_iterator<char>(in), {});
  }
  uint64_t deepest = 0;
  for (const auto& entry : fs::recursive_directory_iterator(std::string(KE_SOURCE_ROOT) + "/Data")) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".vert" && ext != ".frag" && ext != ".glsl") continue;
    std::ifstream in(entry.path());
    const uint64_t depth = ShaderExpressionDepth(include + std::string(std::istreambuf_iterator<char>(in), {}));
    // Below a sixteenth of the bound, which is under 256 levels for a bound of 4096.
    EXPECT_LT(depth * 16, kMaxShaderExpressionDepth) << entry.path();
    deepest = std::max(deepest, depth);
  }
  // Shows that files were found and measured, since the loop passes when it has nothing to visit.
  EXPECT_GT(deepest, 0u);
}

// The 30,000- and 100,000-term sums through a translating server (the stand-in translator
// library beside this test): refused at once, and the server translates the next client's
// pair as before. A sum just inside the bound translates on the worker's own stack.
TEST(ShaderTranslationLink, ASumTooLongForTheFrontEndIsRefusedAndTheServerServesOn)
{
  ASSERT_TRUE(IsLocalShaderTranslationAvailable());
  ShaderTranslationServerLink server("deep");
  Loopback toClient;
  for (int terms : {30000, 100000}) {
    SCOPED_TRACE(terms);
    const Texts hostile = LongSum(terms);
    toClient.answers.clear();
    // The refusal is already there when HandleRequest returns, without a call to
    // AnswerShaderTranslations, so the text was judged before any worker took it up.
    server.HandleRequest(hostile.Key(), "sum", hostile.vertex, hostile.fragment, toClient);
    ASSERT_EQ(toClient.answers.size(), 1u);
    EXPECT_EQ(toClient.answers[0].status, 0);
    EXPECT_EQ(toClient.answers[0].error, "a shader text nests its expressions deeper than 4096 levels");
  }
  toClient.answers.clear();
  const Texts honest = MakeTexts();
  // 4,000 terms stay just below the bound of 4096, so this pair has to be translated and not
  // merely accepted.
  const Texts deep = LongSum(4000);
  server.HandleRequest(honest.Key(), "honest", honest.vertex, honest.fragment, toClient);
  server.HandleRequest(deep.Key(), "deep", deep.vertex, deep.fragment, toClient);
  // Accepted requests are answered only from the loop below; an answer at this point would be a
  // refusal.
  EXPECT_TRUE(toClient.answers.empty());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (toClient.answers.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    server.AnswerShaderTranslations(toClient);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(toClient.answers.size(), 2u);
  // The order of the two answers is left open; what counts is that both succeeded.
  for (const Answer& a : toClient.answers) EXPECT_EQ(a.status, 1) << a.error;
  EXPECT_EQ(server.State()->Refused(), 2u);
}

