// ke::network::http: small blocking HTTP operations over libcurl's easy interface, one
// easy handle per operation on the calling thread. Used by the platform REST client,
// the server's platform calls and the client's sign-in and script HTTP functions.
// Only http and https are spoken; a transfer started on https never follows a redirect
// to plain http. An HTTP error status is not a failure: callers read GetStatusCode.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ke::network::http {

// One exchange; the caller owns it and may reuse it for several operations in turn.
struct Response
{
  std::shared_ptr<std::atomic<bool>> cancel; // set: operations not started fail, a running one aborts
  void* handle = nullptr;                    // the running operation's easy handle
  std::string error;                         // cleared when an operation starts
  int32_t statusCode = 0;                    // of the last transfer that produced one
  std::string effectiveUrl;                  // the URL the last transfer ended at (after redirects)
  int32_t resultCode = 0;                    // libcurl's result of the last transfer
  // Time limits in milliseconds; 0 = none.
  long connectTimeoutMs = 0;
  long totalTimeoutMs = 0;
  // Answer bodies larger than this fail with "response too large"; 0 = no cap.
  size_t maxBodyBytes = 0;
  // When set, download asks it about every redirect target (absolute URL) before
  // following; false fails the download with "redirect refused".
  std::function<bool(const std::string& url)> allowRedirect;

  int32_t GetStatusCode() const { return statusCode; }
};

// libcurl's (and its TLS library's) one-time set-up, done once per process on the first
// caller's thread. Owners that run transfers on pool workers call it from the main
// thread first, so the set-up's per-thread state is not left on a worker.
void GlobalInit();

// Request kinds the script functions ask about; 1 is a plain HTTP(S) request.
bool IsSupported(int kind);

bool CreateEasyHandle(void*& handle, std::string& error, const std::shared_ptr<std::atomic<bool>>& cancel);
bool Perform(void*& handle, std::string& error, int32_t& status);
// Perform for a Response: also the effective URL and the time limits.
bool Perform(Response& response);
// The same; with redirectUrl, also the address a redirect answer points to (empty when none).
bool Perform(Response& response, std::string* redirectUrl);

std::optional<std::string> get(Response& response, const std::string& url, const char* const* headers);
std::optional<std::string> getWithHeaders(Response& response, const std::string& url,
                                          const std::vector<std::string>& headers);
// Follows up to 5 redirects; the Content-Disposition file name, cut to a plain name.
bool download(Response& response, const std::string& url, const std::vector<std::string>& headers,
              std::string* body, std::string* fileName);
bool post(Response& response, std::string& responseBody, const std::string& url, const std::string& requestBody,
          const std::vector<std::string>& headers);
bool postForm(Response& response, std::string& responseBody, const std::string& url,
              const std::string& requestBody, const char* const* headers);
std::string Escape(Response& response, const std::string& text);

// libcurl callbacks.
size_t AppendBody(char* data, size_t size, size_t count, void* target);
size_t ParseContentDisposition(char* data, size_t size, size_t count, void* fileName);
int IsCancelled(void* flag, int64_t, int64_t, int64_t, int64_t);

// A file name taken from a header, made safe to join to a folder: the last path part,
// without control bytes; empty when nothing safe is left.
std::string PlainFileName(std::string_view name);

} // namespace ke::network::http
