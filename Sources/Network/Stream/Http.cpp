/*
 * Runs blocking transfers through libcurl. An operation gets its handle from Begin, attaches a
 * body sink and the header lines, and then Perform runs it, copies the result code, status and
 * final URL into the Response and frees the handle. Since the handle, the error and the results
 * live in the caller's Response, one Response can serve only one operation at a time. get and the
 * posts return a redirect answer as it is; download follows redirects, inside libcurl or, when the
 * caller has set a rule, one hop at a time.
 */
#include "Http.h"

#include <curl/curl.h>

#include <cctype>
#include <cstring>

namespace ke::network::http {

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
  if (text.size() < prefix.size()) return false;
  // The casts to unsigned char matter: tolower is undefined for negative values, which a plain
  // char above 0x7F can have.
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

// Owns the header lines of one transfer. libcurl keeps only the pointer to the list, so the object
// has to live until the transfer has ended; the callers declare it before they run the transfer in
// the same scope.
struct HeaderList
{
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void Add(const char* line)
  {
    // On failure curl_slist_append returns null and leaves the old list as it was, so the head is
    // replaced only on success and stays available for the destructor to free.
    if (curl_slist* next = curl_slist_append(list, line)) list = next;
  }
};

// The write target of a transfer: the body and the caller's cap. Returning less than
// the given count makes libcurl stop with a write error, which Finish turns into
// "response too large".
struct BodySink
{
  std::string* body = nullptr;
  size_t cap = 0;
  bool tooLarge = false;
};

// libcurl calls this once per received chunk. With a cap of 100 and 90 bytes stored, a chunk of 20
// would make 110, so nothing of it is kept and 0 is returned; a chunk of 10 fills the cap exactly
// and passes.
size_t AppendCapped(char* data, size_t size, size_t count, void* target)
{
  const size_t n = size * count;
  BodySink* sink = static_cast<BodySink*>(target);
  if (sink->cap > 0 && sink->body->size() + n > sink->cap) {
    sink->tooLarge = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

// libcurl stores the bare address of the sink, and the sink that of the body, so both must outlive
// the transfer.
void SetBody(CURL* curl, BodySink& sink, std::string& body, const Response& response)
{
  sink.body = &body;
  sink.cap = response.maxBodyBytes;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendCapped);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  // An announced length over the cap fails before any byte is taken.
  if (sink.cap > 0) curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.cap));
}

// There are two ways over the cap: the sink's flag for a body that grew past it while arriving,
// and libcurl's own code for a length announced in advance.
bool TooLarge(const Response& response, const BodySink& sink)
{
  return sink.tooLarge || response.resultCode == CURLE_FILESIZE_EXCEEDED;
}

bool Finish(Response& response, const BodySink& sink)
{
  // Perform has to run before the size check, which reads the result code it stores. The text set
  // below then replaces libcurl's general message.
  const bool ok = Perform(response);
  if (TooLarge(response, sink)) {
    response.error = "response too large";
    return false;
  }
  return ok;
}

// Reduces a URL to its lower-case host for comparing hops. A URL with the user part "me@", the
// host "Host:8443" and a path gives "host:8443"; the port stays, so another port on the same
// machine counts as another host.
std::string HostOf(std::string_view url)
{
  const size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  // The path, query and fragment are cut off before the search for '@', so an '@' inside them is
  // not taken for the end of a user part.
  url = url.substr(0, url.find_first_of("/?#"));
  if (const size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  std::string host(url);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

// A handle for one operation of a Response: the cancel check, the time limits, and a
// redirect policy that keeps an https transfer on https.
CURL* Begin(Response& response, const std::string& url)
{
  // Reset here because a cancelled or failed handle creation returns before any transfer could
  // store a new code.
  response.resultCode = 0;
  if (!CreateEasyHandle(response.handle, response.error, response.cancel)) return nullptr;
  CURL* curl = static_cast<CURL*>(response.handle);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Narrows the "http,https" redirect setting made in CreateEasyHandle, so it has to come after
  // that call.
  if (StartsWithNoCase(url, "https://")) curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  if (response.connectTimeoutMs > 0) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, response.connectTimeoutMs);
  if (response.totalTimeoutMs > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, response.totalTimeoutMs);
  return curl;
}

// The array ends with a null pointer. A null or empty array leaves libcurl's default headers in
// place.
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

// Shared by both post forms: headers is used when it is not null, otherwise rawHeaders. libcurl
// does not copy the request body, so requestBody must stay unchanged until Finish returns. When no
// handle can be made, responseBody keeps its old content.
bool PostImpl(Response& response, std::string& responseBody, const std::string& url, const std::string& requestBody,
              const char* const* rawHeaders, const std::vector<std::string>* headers)
{
  CURL* curl = Begin(response, url);
  if (!curl) return false;
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "POST");
  // Sent as zero-terminated text: the length is taken up to the first zero byte.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, requestBody.c_str());
  responseBody.clear();
  BodySink sink;
  SetBody(curl, sink, responseBody, response);
  HeaderList list;
  if (headers)
    SetHeaders(curl, list, *headers);
  else
    SetHeaders(curl, list, rawHeaders);
  return Finish(response, sink);
}

// Header lines that must not travel to another host when a redirect changes it.
bool IsCredentialLine(std::string_view line)
{
  // The colon belongs to the prefix, so a header whose name merely begins the same way, such as
  // "cookie-policy:", does not match.
  return StartsWithNoCase(line, "authorization:") || StartsWithNoCase(line, "cookie:");
}

// One download transfer; with follow, libcurl follows up to 5 redirects itself, else the
// redirect target (absolute) goes to nextUrl.
bool DownloadHop(Response& response, const std::string& url, const std::vector<std::string>& headers, bool follow,
                 std::string& body, std::string& name, std::string& nextUrl)
{
  // download passes the same three strings for each hop; clearing them keeps the body and file
  // name of a redirect answer out of the next hop's result.
  body.clear();
  name.clear();
  nextUrl.clear();
  CURL* curl = Begin(response, url);
  if (!curl) return false;
  if (follow) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  }
  BodySink sink;
  SetBody(curl, sink, body, response);
  // When libcurl follows redirects itself, this callback sees the header lines of each answer on
  // the way, and the last usable file name wins.
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, ParseContentDisposition);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &name);
  HeaderList list;
  SetHeaders(curl, list, headers);
  const bool ok = Perform(response, follow ? nullptr : &nextUrl);
  if (TooLarge(response, sink)) {
    response.error = "response too large";
    return false;
  }
  return ok;
}

} // namespace

void GlobalInit()
{
  // A function-local static is initialized once even when several threads arrive together; the
  // others wait until it is done.
  static const CURLcode once = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)once;
}

bool IsSupported(int kind)
{
  return kind == 1;
}

// On success the caller owns the handle and must end it through Perform or curl_easy_cleanup. On
// failure handle is left as it was and error says why.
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
    // libcurl calls the progress function only while NOPROGRESS is 0. It gets the raw flag
    // pointer, so the shared flag must stay alive for the whole transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, IsCancelled);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, cancel.get());
  }
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which would not work with transfers on
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  handle = curl;
  return true;
}

// Uses up the handle: it is freed and set to null whether or not the transfer succeeded. True
// means that the transfer completed, so a 404 answer also returns true, with 404 in status.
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

bool Perform(Response& response) { return Perform(response, nullptr); }

bool Perform(Response& response, std::string* redirectUrl)
{
  CURL* curl = static_cast<CURL*>(response.handle);
  const CURLcode res = curl_easy_perform(curl);
  response.resultCode = static_cast<int32_t>(res);
  if (redirectUrl) {
    const char* next = nullptr;
    // Both URL strings fetched here belong to the easy handle, so they must be copied before the
    // cleanup below frees them.
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next);
    *redirectUrl = next ? next : "";
  }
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

// Empty only when the transfer itself failed, with the reason in response.error; an error page of
// the server is returned as a body.
std::optional<std::string> get(Response& response, const std::string& url, const char* const* headers)
{
  CURL* curl = Begin(response, url);
  if (!curl) return std::nullopt;
  std::string body;
  BodySink sink;
  SetBody(curl, sink, body, response);
  HeaderList list;
  SetHeaders(curl, list, headers);
  if (!Finish(response, sink)) return std::nullopt;
  return body;
}

std::optional<std::string> getWithHeaders(Response& response, const std::string& url,
                                          const std::vector<std::string>& headers)
{
  // The array only points into the strings of headers, which stay in place during the call, and
  // the added null marks its end.
  std::vector<const char*> lines;
  lines.reserve(headers.size() + 1);
  for (const std::string& h : headers) lines.push_back(h.c_str());
  lines.push_back(nullptr);
  return get(response, url, lines.data());
}

// Gets the body and file name into locals first, so the caller's strings change only on success.
// Either pointer may be null when that result is not wanted.
bool download(Response& response, const std::string& url, const std::vector<std::string>& headers,
              std::string* body, std::string* fileName)
{
  std::string localBody;
  std::string localName;
  std::string next;
  if (!response.allowRedirect) {
    if (!DownloadHop(response, url, headers, true, localBody, localName, next)) return false;
  } else {
    // Followed here rather than by libcurl so that every hop is put to the caller's rule
    // before a connection is made to it.
    const bool httpsOnly = StartsWithNoCase(url, "https://");
    const std::string firstHost = HostOf(url);
    std::string current = url;
    for (int hop = 0;; ++hop) {
      std::vector<std::string> sent;
      // Compared with the first host, not the previous one: on a path from host A to B and back to
      // A, the credential lines are left out for B and sent again to A.
      const bool sameHost = HostOf(current) == firstHost;
      for (const std::string& h : headers)
        if (sameHost || !IsCredentialLine(h)) sent.push_back(h);
      if (!DownloadHop(response, current, sent, false, localBody, localName, next)) return false;
      const int32_t status = response.statusCode;
      // Anything but a 3xx answer with a target is final, so a 304 without a location ends the
      // loop as a success.
      if (next.empty() || status < 300 || status > 399) break;
      // hop counts from 0, so hop 5 is the sixth transfer, reached after five redirects. The text
      // has the form Perform gives to libcurl's own redirect-limit error, so both branches report
      // alike.
      if (hop == 5) {
        response.error = "Number of redirects hit maximum amount(res=47)";
        return false;
      }
      // The https test comes first, so the caller's rule is not asked about a target that is
      // refused anyway.
      if ((httpsOnly && !StartsWithNoCase(next, "https://")) || !response.allowRedirect(next)) {
        response.error = "redirect refused";
        return false;
      }
      current = next;
    }
  }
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

// Returns an empty string when cancelled or on failure. No transfer runs here, so the handle is
// freed in this function instead of in Perform.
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

// Has no cap, unlike AppendCapped. A null target discards the data but still reports it as taken,
// so the transfer goes on.
size_t AppendBody(char* data, size_t size, size_t count, void* target)
{
  const size_t n = size * count;
  if (target) static_cast<std::string*>(target)->append(data, n);
  return n;
}

// "a/b\c.txt" becomes "c.txt". The test for ".." runs after control bytes are dropped, so two dots
// that only such a byte kept apart are found too; it also rejects a name like "a..b".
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

// libcurl passes one header line at a time, without a terminating zero. The full count is returned
// even for lines of no interest, since any other value would abort the transfer.
size_t ParseContentDisposition(char* data, size_t size, size_t count, void* fileName)
{
  const size_t n = size * count;
  const std::string_view line(data, n);
  // HTTP/2 sends header names in lower case: match the name in any case.
  if (fileName && StartsWithNoCase(line, "content-disposition:")) {
    const size_t at = FindNoCase(line, "filename=\"");
    if (at != std::string_view::npos) {
      // 10 is the length of filename=" with its quote. A name without quotes or without the
      // closing quote leaves fileName unchanged.
      const std::string_view rest = line.substr(at + 10);
      const size_t end = rest.find('"');
      if (end != std::string_view::npos) *static_cast<std::string*>(fileName) = PlainFileName(rest.substr(0, end));
    }
  }
  return n;
}

// A nonzero return makes libcurl abort the running transfer, which Perform then reports as a
// failure.
int IsCancelled(void* flag, int64_t, int64_t, int64_t, int64_t)
{
  return flag && static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

} // namespace ke::network::http
