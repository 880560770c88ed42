// One script GET through ke::studio::HttpLua (registration, the transfer on a "LongPool"
// worker, the hand-out by GetFinishedRequests) against a bare curl_easy_perform of the
// same URL on the calling thread, with the easy handle kept across requests (libcurl's
// usual way). Both ask the same loopback server (one connection per request) for the
// same 1 KiB body, and each checks that body before its numbers count.
#include "HttpLua.h"

#include "Core/Misc/Tests/TestHttpServer.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

const std::string kBody(1024, 'b');

TestHttpServer& Server()
{
  static TestHttpServer server([](const std::string&) { return TestHttpServer::Reply{200, {}, kBody}; });
  return server;
}

void Require(bool ok, const char* what)
{
  if (ok) return;
  std::fprintf(stderr, "bench: results differ: %s\n", what);
  std::abort();
}

size_t Append(char* data, size_t size, size_t count, void* target)
{
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

void BM_HttpLuaGet(benchmark::State& state)
{
  ke::studio::HttpLua http;
  const std::string url = Server().Url("/body");
  for (auto _ : state) {
    http.Get(url, ke::lb::Object(), 1);
    std::vector<ke::studio::HttpLua::PendingRequest> done;
    while (done.empty()) {
      done = http.GetFinishedRequests(1);
      if (done.empty()) std::this_thread::yield();
    }
    Require(done[0].success && done[0].status == 200 && done[0].message == kBody, "HttpLua body");
    benchmark::DoNotOptimize(done);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HttpLuaGet)->UseRealTime();

void BM_CurlEasyPerform(benchmark::State& state)
{
  CURL* curl = curl_easy_init();
  const std::string url = Server().Url("/body");
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    const CURLcode res = curl_easy_perform(curl);
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    Require(res == CURLE_OK && code == 200 && body == kBody, "curl body");
  }
  curl_easy_cleanup(curl);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CurlEasyPerform)->UseRealTime();

} // namespace

namespace {

// For attribution only: the same transfer with a fresh easy handle per request, as every
// HttpLua job makes its own request context.
void BM_CurlEasyPerformFreshHandle(benchmark::State& state)
{
  const std::string url = Server().Url("/body");
  std::string body;
  for (auto _ : state) {
    CURL* curl = curl_easy_init();
    body.clear();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode res = curl_easy_perform(curl);
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_cleanup(curl);
    Require(res == CURLE_OK && code == 200 && body == kBody, "curl body");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CurlEasyPerformFreshHandle)->UseRealTime();

} // namespace
