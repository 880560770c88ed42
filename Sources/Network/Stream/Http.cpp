#include "Http.h"

#include <curl/curl.h>

#include <cctype>
#include <cstring>

namespace ke::network::http {

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

size_t FindNoCase(std::string_view text, std::string_view needle)
{
  if (needle.size() > text.size()) return std::string_view::npos;
  for (size_t i = 0; i + needle.size() <= text.size(); ++i)
    if (StartsWithNoCase(text.substr(i), needle)) return i;
  return std::string_view::npos;
}

struct HeaderList
{
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void Add(const char* line)
  {
    if (curl_slist* next = curl_slist_append(list, line)) list = next;
  }
};

// A handle for one operation of a Response: the cancel check, the time limits, and a
// redirect policy that keeps an https transfer on https.
CURL* Begin(Response& response, const std::string& url)
{
  if (!CreateEasyHandle(response.handle, response.error, response.cancel)) return nullptr;
  CURL* curl = static_cast<CURL*>(response.handle);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (StartsWithNoCase(url, "https://")) curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  if (response.connectTimeoutMs > 0) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, response.connectTimeoutMs);
  if (response.totalTimeoutMs > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, response.totalTimeoutMs);
  return curl;
}

void SetHeaders(CURL* curl, HeaderList& list, const char* const* headers)
{
  if (!headers || !*headers) return;
  for (const char* const* h = headers; *h; ++h) list.Add(*h);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.list);
}

void SetHeaders(CURL* curl, HeaderList& list, const std::vector<std::string>& headers)
{
  if (headers.empty()) return;
  for (const std::string& h : headers) list.Add(h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.list);
}

bool PostImpl(Response& response, std::string& responseBody, const std::string& url, const std::string& requestBody,
              const char* const* rawHeaders, const std::vector<std::string>* headers)
{
  CURL* curl = Begin(response, url);
  if (!curl) return false;
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "POST");
  // Sent as zero-terminated text: the length is taken up to the first zero byte.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, requestBody.c_str());
  responseBody.clear();
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &responseBody);
  HeaderList list;
  if (headers)
    SetHeaders(curl, list, *headers);
  else
    SetHeaders(curl, list, rawHeaders);
  return Perform(response);
}

} // namespace

bool IsSupported(int kind)
{
  return kind == 1;
}

bool CreateEasyHandle(void*& handle, std::string& error, const std::shared_ptr<std::atomic<bool>>& cancel)
{
  error.clear();
  if (cancel && cancel->load()) {
    error = "HTTP request cancelled";
    return false;
  }
  CURL* curl = curl_easy_init();
  if (!curl) {
    error = "curl_easy_init() failed";
    return false;
  }
  if (cancel) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, IsCancelled);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, cancel.get());
  }
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  handle = curl;
  return true;
}

bool Perform(void*& handle, std::string& error, int32_t& status)
{
  CURL* curl = static_cast<CURL*>(handle);
  const CURLcode res = curl_easy_perform(curl);
  if (res != CURLE_OK) error = std::string(curl_easy_strerror(res)) + "(res=" + std::to_string(int(res)) + ")";
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  status = static_cast<int32_t>(code);
  curl_easy_cleanup(curl);
  handle = nullptr;
  return res == CURLE_OK;
}

bool Perform(Response& response)
{
  CURL* curl = static_cast<CURL*>(response.handle);
  const CURLcode res = curl_easy_perform(curl);
  if (res != CURLE_OK)
    response.error = std::string(curl_easy_strerror(res)) + "(res=" + std::to_string(int(res)) + ")";
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  response.statusCode = static_cast<int32_t>(code);
  const char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  response.effectiveUrl = effective ? effective : "";
  curl_easy_cleanup(curl);
  response.handle = nullptr;
  return res == CURLE_OK;
}

std::optional<std::string> get(Response& response, const std::string& url, const char* const* headers)
{
  CURL* curl = Begin(response, url);
  if (!curl) return std::nullopt;
  std::string body;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  HeaderList list;
  SetHeaders(curl, list, headers);
  if (!Perform(response)) return std::nullopt;
  return body;
}

std::optional<std::string> getWithHeaders(Response& response, const std::string& url,
                                          const std::vector<std::string>& headers)
{
  std::vector<const char*> lines;
  lines.reserve(headers.size() + 1);
  for (const std::string& h : headers) lines.push_back(h.c_str());
  lines.push_back(nullptr);
  return get(response, url, lines.data());
}

bool download(Response& response, const std::string& url, const std::vector<std::string>& headers,
              std::string* body, std::string* fileName)
{
  CURL* curl = Begin(response, url);
  if (!curl) return false;
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  std::string localBody;
  std::string localName;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &localBody);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, ParseContentDisposition);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &localName);
  HeaderList list;
  SetHeaders(curl, list, headers);
  if (!Perform(response)) return false;
  if (body) *body = std::move(localBody);
  if (fileName) *fileName = std::move(localName);
  return true;
}

bool post(Response& response, std::string& responseBody, const std::string& url, const std::string& requestBody,
          const std::vector<std::string>& headers)
{
  return PostImpl(response, responseBody, url, requestBody, nullptr, &headers);
}

bool postForm(Response& response, std::string& responseBody, const std::string& url,
              const std::string& requestBody, const char* const* headers)
{
  return PostImpl(response, responseBody, url, requestBody, headers, nullptr);
}

std::string Escape(Response& response, const std::string& text)
{
  if (!CreateEasyHandle(response.handle, response.error, response.cancel)) return std::string();
  CURL* curl = static_cast<CURL*>(response.handle);
  std::string out;
  if (char* escaped = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()))) {
    out = escaped;
    curl_free(escaped);
  }
  curl_easy_cleanup(curl);
  response.handle = nullptr;
  return out;
}

size_t AppendBody(char* data, size_t size, size_t count, void* target)
{
  const size_t n = size * count;
  if (target) static_cast<std::string*>(target)->append(data, n);
  return n;
}

std::string PlainFileName(std::string_view name)
{
  const size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
  std::string out;
  for (const char c : name)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
  if (out.find("..") != std::string::npos) return std::string();
  return out;
}

size_t ParseContentDisposition(char* data, size_t size, size_t count, void* fileName)
{
  const size_t n = size * count;
  const std::string_view line(data, n);
  // HTTP/2 sends header names in lower case: match the name in any case.
  if (fileName && StartsWithNoCase(line, "content-disposition:")) {
    const size_t at = FindNoCase(line, "filename=\"");
    if (at != std::string_view::npos) {
      const std::string_view rest = line.substr(at + 10);
      const size_t end = rest.find('"');
      if (end != std::string_view::npos) *static_cast<std::string*>(fileName) = PlainFileName(rest.substr(0, end));
    }
  }
  return n;
}

int IsCancelled(void* flag, int64_t, int64_t, int64_t, int64_t)
{
  return flag && static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

} // namespace ke::network::http
