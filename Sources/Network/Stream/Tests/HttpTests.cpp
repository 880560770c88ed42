#include "Http.h"

#include "Core/Misc/Tests/TestHttpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace http = ke::network::http;

namespace {

using Reply = TestHttpServer::Reply;

std::string RequestPath(const std::string& request)
{
  const size_t a = request.find(' ');
  const size_t b = request.find(' ', a + 1);
  return request.substr(a + 1, b - a - 1);
}

TEST(HttpTest, RedirectsReturnedAsIsExceptByDownload)
{
  TestHttpServer server([](const std::string& request) {
    const std::string path = RequestPath(request);
    if (path == "/hop0")
      return Reply{200, {"content-disposition: attachment; filename=\"my file v2.bin\""}, "payload"};
    if (path.rfind("/hop", 0) == 0) {
      const int n = std::stoi(path.substr(4));
      return Reply{302, {"Location: /hop" + std::to_string(n - 1)}, "moved"};
    }
    return Reply{404, {}, "none"};
  });
  http::Response r;
  const auto body = http::get(r, server.Url("/hop3"), nullptr);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "moved");
  EXPECT_EQ(r.GetStatusCode(), 302);
  std::string postBody;
  EXPECT_TRUE(http::post(r, postBody, server.Url("/hop1"), "x", {}));
  EXPECT_EQ(r.GetStatusCode(), 302);

  // Five hops are followed (the sixth request lands on the file); the lower-case header
  // name of HTTP/2 still gives the quoted name with its spaces.
  std::string data, name;
  ASSERT_TRUE(http::download(r, server.Url("/hop5"), {}, &data, &name)) << r.error;
  EXPECT_EQ(r.GetStatusCode(), 200);
  EXPECT_EQ(data, "payload");
  EXPECT_EQ(name, "my file v2.bin");
  EXPECT_EQ(r.effectiveUrl, server.Url("/hop0"));

  // A sixth redirect is one too many; the outputs stay untouched.
  std::string kept = "kept";
  EXPECT_FALSE(http::download(r, server.Url("/hop6"), {}, &kept, nullptr));
  EXPECT_EQ(kept, "kept");
  EXPECT_NE(r.error.find("(res=47)"), std::string::npos) << r.error;
}

TEST(HttpTest, DownloadNamesAreCutToPlainFileNames)
{
  struct Case
  {
    const char* header;
    const char* name;
  };
  const Case cases[] = {
    {"Content-Disposition: attachment; filename=\"a.txt\"", "a.txt"},
    {"CONTENT-DISPOSITION: attachment; FILENAME=\"b.txt\"", "b.txt"},
    {"Content-Disposition: attachment; filename=\"../../etc/passwd\"", "passwd"},
    {"Content-Disposition: attachment; filename=\"C:\\\\Windows\\\\evil.dll\"", "evil.dll"},
    {"Content-Disposition: attachment; filename=\"..\"", ""},
    {"Content-Disposition: attachment; filename=\"x..y\"", ""},
    {"Content-Disposition: attachment; filename=\"tab\there.txt\"", "tabhere.txt"},
    {"Content-Disposition: attachment", ""},
    {"X-Other: filename=\"no.txt\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    TestHttpServer server([&](const std::string&) { return Reply{200, {c.header}, "d"}; });
    http::Response r;
    std::string name = "untouched";
    ASSERT_TRUE(http::download(r, server.Url("/f"), {}, nullptr, &name)) << r.error;
    EXPECT_EQ(name, c.name);
  }
  EXPECT_EQ(http::PlainFileName(std::string("a\0b", 3)), "ab");
}

TEST(HttpTest, HeadersBodiesAndEscaping)
{
  TestHttpServer server(200);
  http::Response r;
  const char* lines[] = {"X-One: 1", "X-Two: 2", nullptr};
  ASSERT_TRUE(http::get(r, server.Url("/a"), lines));
  ASSERT_TRUE(http::getWithHeaders(r, server.Url("/b"), {"Accept: application/json"}));
  std::string out;
  ASSERT_TRUE(http::post(r, out, server.Url("/c"), std::string("before\0after", 12), {"X-Post: yes"}));
  EXPECT_EQ(out, "ok");
  ASSERT_TRUE(http::postForm(r, out, server.Url("/d"), "k=v", nullptr));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[0].find("X-One: 1\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("X-Two: 2\r\n"), std::string::npos);
  EXPECT_NE(requests[1].find("Accept: application/json\r\n"), std::string::npos);
  EXPECT_EQ(requests[2].rfind("POST /c", 0), 0u);
  EXPECT_NE(requests[2].find("X-Post: yes\r\n"), std::string::npos);
  EXPECT_NE(requests[2].find("Content-Length: 6\r\n"), std::string::npos); // up to the zero byte
  EXPECT_EQ(requests[2].substr(requests[2].size() - 6), "before");
  EXPECT_EQ(requests[3].substr(requests[3].size() - 3), "k=v");

  EXPECT_EQ(http::Escape(r, "a b&c"), "a%20b%26c");
  EXPECT_EQ(http::Escape(r, "Az09-._~"), "Az09-._~");
  EXPECT_TRUE(http::IsSupported(1));
  EXPECT_FALSE(http::IsSupported(2));
}

TEST(HttpTest, FailuresCancellationAndTimeLimits)
{
  TestHttpServer server([](const std::string& request) {
    return Reply{200, {}, "late", RequestPath(request) == "/stall" ? 3000 : 0};
  });
  http::Response r;
  EXPECT_EQ(r.GetStatusCode(), 0);

  EXPECT_FALSE(http::get(r, "ftp://127.0.0.1/x", nullptr));
  EXPECT_EQ(r.error, "Unsupported protocol(res=1)");

  // A flag set before the start: nothing is sent, the status stays.
  r.statusCode = 123;
  r.cancel = std::make_shared<std::atomic<bool>>(true);
  std::string out = "kept";
  EXPECT_FALSE(http::get(r, server.Url("/a"), nullptr));
  EXPECT_EQ(r.error, "HTTP request cancelled");
  EXPECT_FALSE(http::post(r, out, server.Url("/a"), "b", {}));
  EXPECT_FALSE(http::download(r, server.Url("/a"), {}, &out, nullptr));
  EXPECT_EQ(http::Escape(r, "x"), "");
  EXPECT_EQ(r.error, "HTTP request cancelled");
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(r.GetStatusCode(), 123);
  EXPECT_TRUE(server.Requests().empty());

  // Set during the transfer: libcurl's callback abort.
  r.cancel->store(false);
  std::thread canceller([flag = r.cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    flag->store(true);
  });
  EXPECT_FALSE(http::get(r, server.Url("/stall"), nullptr));
  canceller.join();
  EXPECT_NE(r.error.find("(res=42)"), std::string::npos) << r.error;

  // A total limit ends a stalled transfer.
  http::Response limited;
  limited.totalTimeoutMs = 200;
  EXPECT_FALSE(http::get(limited, server.Url("/stall"), nullptr));
  EXPECT_NE(limited.error.find("(res=28)"), std::string::npos) << limited.error;
}

} // namespace

namespace {

TEST(HttpTest, BodyCapsFailLargerAnswers)
{
  TestHttpServer server;
  server.Route("/ten", Reply{200, {}, std::string(10, 'x')});
  server.Route("/claims", Reply{200, {}, "short", 0, false, 1000});
  struct Case
  {
    const char* path;
    size_t cap;
    bool ok;
  };
  const Case cases[] = {{"/ten", 10, true}, {"/ten", 9, false}, {"/ten", 0, true}, {"/claims", 100, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " cap " + std::to_string(c.cap));
    http::Response r;
    r.maxBodyBytes = c.cap;
    const auto body = http::get(r, server.Url(c.path), nullptr);
    EXPECT_EQ(body.has_value(), c.ok);
    std::string posted;
    EXPECT_EQ(http::post(r, posted, server.Url(c.path), "x", {}), c.ok);
    std::string data;
    EXPECT_EQ(http::download(r, server.Url(c.path), {}, &data, nullptr), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error, "response too large");
    }
  }
}

TEST(HttpTest, DownloadRedirectRuleSeesEveryHop)
{
  TestHttpServer other;
  other.Route("/file", Reply{200, {}, "elsewhere"});
  TestHttpServer server;
  server.Route("/a", Reply{302, {"Location: /b"}, ""});
  server.Route("/b", Reply{301, {"Location: " + other.Url("/file").replace(7, 9, "localhost")}, ""});
  server.Route("/loop", Reply{302, {"Location: /loop"}, ""});

  std::vector<std::string> asked;
  http::Response r;
  r.allowRedirect = [&](const std::string& url) {
    asked.push_back(url);
    return url.find("localhost") == std::string::npos;
  };
  std::string data = "kept";
  EXPECT_FALSE(http::download(r, server.Url("/a"), {"Authorization: Bearer t0k"}, &data, nullptr));
  EXPECT_EQ(r.error, "redirect refused");
  EXPECT_EQ(data, "kept");
  EXPECT_EQ(asked, (std::vector<std::string>{server.Url("/b"), other.Url("/file").replace(7, 9, "localhost")}));
  EXPECT_TRUE(other.Requests().empty()); // refused before any connection

  // Allowed across hosts: the credential stays with the first host.
  r.allowRedirect = [](const std::string&) { return true; };
  EXPECT_TRUE(http::download(r, server.Url("/a"), {"Authorization: Bearer t0k", "X-Keep: 1"}, &data, nullptr))
    << r.error;
  EXPECT_EQ(data, "elsewhere");
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(other.Requests()[0].find("t0k"), std::string::npos);
  EXPECT_NE(other.Requests()[0].find("X-Keep: 1"), std::string::npos);
  EXPECT_NE(server.Requests().back().find("Authorization: Bearer t0k"), std::string::npos);

  EXPECT_FALSE(http::download(r, server.Url("/loop"), {}, &data, nullptr));
  EXPECT_NE(r.error.find("(res=47)"), std::string::npos) << r.error;
}

} // namespace
