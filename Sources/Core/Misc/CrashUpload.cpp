// Upload transport of the crash reporter: one thread that posts queued report
// files, with the attachments each report lists, to the configured endpoint
// as multipart form data and removes a report once the endpoint answered 2xx.
// A report that fails stays in the folder for the next run.
//
// libcurl is bound weakly: a program linked without it keeps its reports
// local (TransportAvailable() is false) instead of failing to link.
#include "CrashReporterImpl.h"

#include <condition_variable>
#include <curl/curl.h>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <rapidjson/document.h>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#pragma weak curl_global_init
#pragma weak curl_global_cleanup
#pragma weak curl_easy_init
#pragma weak curl_easy_setopt
#pragma weak curl_easy_perform
#pragma weak curl_easy_getinfo
#pragma weak curl_easy_cleanup
#pragma weak curl_easy_strerror
#pragma weak curl_mime_init
#pragma weak curl_mime_addpart
#pragma weak curl_mime_name
#pragma weak curl_mime_data
#pragma weak curl_mime_type
#pragma weak curl_mime_filedata
#pragma weak curl_mime_free

namespace ke::crashrpt::detail {
namespace {

struct Transport {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  struct Queued {
    std::string path;
    bool writtenThisRun = false;
  };
  std::deque<Queued> queue;
  bool busy = false;
  bool stop = false;
  bool running = false;
  std::string endpoint;
  std::vector<std::string> runAttachments;
  std::thread thread;
};

Transport& T()
{
  static Transport* transport = new Transport;
  return *transport;
}


// The endpoint without user name, password, path or query: safe for a log line.
std::string EndpointForLog(const std::string& url)
{
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "(invalid endpoint)";
  size_t hostStart = scheme + 3;
  const size_t hostEnd = url.find_first_of("/?#", hostStart);
  const size_t at = url.rfind('@', hostEnd == std::string::npos ? url.size() : hostEnd);
  if (at != std::string::npos && at >= hostStart) hostStart = at + 1;
  return url.substr(0, scheme + 3) + url.substr(hostStart, hostEnd == std::string::npos ? std::string::npos
                                                                                         : hostEnd - hostStart);
}

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

// The files of a report's "attachments" that go with it. A report this run wrote names this
// run's own attachments; any other names what its file says, which anyone who can write
// the folder chose: only regular files inside the reports folder go, links and ".."
// resolved first. Sent as named, a report left in the folder sent any file of the user's.
std::vector<std::string> AttachmentsToSend(const rapidjson::Value& named, const std::string& reportPath,
                                           bool writtenThisRun, const std::vector<std::string>& runAttachments)
{
  std::vector<std::string> send;
  if (!named.IsArray()) return send;
  const size_t slash = reportPath.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : reportPath.substr(0, slash);
  char resolvedFolder[PATH_MAX];
  const bool haveFolder = realpath(folder.c_str(), resolvedFolder) != nullptr;
  for (const auto& a : named.GetArray()) {
    if (!a.IsString()) continue;
    const std::string path(a.GetString(), a.GetStringLength());
    if (writtenThisRun && std::find(runAttachments.begin(), runAttachments.end(), path) != runAttachments.end()) {
      if (access(path.c_str(), R_OK) == 0) send.push_back(path);
      continue;
    }
    char resolved[PATH_MAX];
    if (path.empty() || path.find('\0') != std::string::npos || realpath(path.c_str(), resolved) == nullptr)
      continue; // no such file: nothing to send
    const std::string_view inFolder = haveFolder ? std::string_view(resolvedFolder) : std::string_view();
    const std::string_view file = resolved;
    if (!haveFolder || file.size() <= inFolder.size() + 1 || !file.starts_with(inFolder) ||
        file[inFolder.size()] != '/') {
      Diag(1, "left out the attachment %s of %s: it is not inside the reports folder %s", path.c_str(),
           reportPath.c_str(), folder.c_str());
      continue;
    }
    struct stat st{};
    if (stat(resolved, &st) != 0 || !S_ISREG(st.st_mode) || access(resolved, R_OK) != 0) {
      Diag(1, "left out the attachment %s of %s: not a regular file that can be read", path.c_str(),
           reportPath.c_str());
      continue;
    }
    send.emplace_back(resolved);
  }
  return send;
}

// One report: true when the endpoint took it.
bool Upload(const std::string& endpoint, const std::string& reportPath, bool writtenThisRun,
            const std::vector<std::string>& runAttachments)
{
  std::string body;
  if (!detail::ReadWholeFile(reportPath, body)) return true; // gone already: nothing left to send
  std::vector<std::string> attachments;
  rapidjson::Document doc;
  doc.Parse(body.c_str(), body.size());
  if (!doc.HasParseError() && doc.IsObject()) {
    if (doc.HasMember("attachments"))
      attachments = AttachmentsToSend(doc["attachments"], reportPath, writtenThisRun, runAttachments);
  }

  CURL* curl = curl_easy_init();
  if (!curl) return false;
  curl_mime* mime = curl_mime_init(curl);
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, "event");
  curl_mime_type(part, "application/json");
  curl_mime_data(part, body.data(), body.size());
  for (const auto& path : attachments) {
    part = curl_mime_addpart(mime);
    curl_mime_name(part, "attachment");
    curl_mime_filedata(part, path.c_str()); // sends the base name as the file name
  }
  curl_easy_setopt(curl, CURLOPT_URL, endpoint.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_mime_free(mime);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    Diag(1, "upload to %s failed: %s", EndpointForLog(endpoint).c_str(), curl_easy_strerror(rc));
    return false;
  }
  if (status < 200 || status >= 300) {
    Diag(1, "upload to %s refused with status %ld", EndpointForLog(endpoint).c_str(), status);
    return false;
  }
  Diag(-1, "uploaded %s", reportPath.c_str());
  return true;
}

void Run(std::string threadName)
{
  // Thread names are cut to 15 bytes here.
  threadName.resize(std::min<size_t>(threadName.size(), 15));
  pthread_setname_np(pthread_self(), threadName.c_str());
  Transport& t = T();
  std::unique_lock lock(t.mutex);
  while (true) {
    t.wake.wait(lock, [&] { return t.stop || !t.queue.empty(); });
    if (t.stop) break;
    const Transport::Queued queued = std::move(t.queue.front());
    t.queue.pop_front();
    t.busy = true;
    const std::string endpoint = t.endpoint;
    const std::vector<std::string> runAttachments = t.runAttachments;
    lock.unlock();
    if (Upload(endpoint, queued.path, queued.writtenThisRun, runAttachments)) unlink(queued.path.c_str());
    lock.lock();
    t.busy = false;
    if (t.queue.empty()) t.idle.notify_all();
  }
  t.busy = false;
  t.idle.notify_all();
}

} // namespace

bool TransportAvailable() { return &curl_easy_init != nullptr && &curl_mime_init != nullptr; }

bool TransportStart(const std::string& endpoint, const std::string& threadName,
                    const std::vector<std::string>& runAttachments)
{
  if (endpoint.rfind("http://", 0) != 0 && endpoint.rfind("https://", 0) != 0) {
    Diag(2, "refusing the endpoint %s: only http and https are sent to", EndpointForLog(endpoint).c_str());
    return false;
  }
  if (!TransportAvailable()) {
    Diag(2, "%s", "no HTTP client linked into this program");
    return false;
  }
  Transport& t = T();
  std::lock_guard lock(t.mutex);
  if (t.running) return false;
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
  t.endpoint = endpoint;
  t.runAttachments = runAttachments;
  t.stop = false;
  t.queue.clear();
  t.thread = std::thread(Run, threadName);
  t.running = true;
  return true;
}

void TransportQueue(const std::string& reportPath, bool writtenThisRun)
{
  Transport& t = T();
  std::lock_guard lock(t.mutex);
  if (!t.running) return;
  t.queue.push_back({reportPath, writtenThisRun});
  t.wake.notify_one();
}

bool TransportFlush(double timeoutSeconds)
{
  Transport& t = T();
  std::unique_lock lock(t.mutex);
  if (!t.running) return true;
  return t.idle.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                         [&] { return t.queue.empty() && !t.busy; });
}

void TransportStop()
{
  Transport& t = T();
  {
    std::lock_guard lock(t.mutex);
    if (!t.running) return;
    t.stop = true;
    t.wake.notify_all();
  }
  t.thread.join();
  std::lock_guard lock(t.mutex);
  t.running = false;
  t.queue.clear(); // left for the next run: the files stay in the folder
  curl_global_cleanup();
}

} // namespace ke::crashrpt::detail
