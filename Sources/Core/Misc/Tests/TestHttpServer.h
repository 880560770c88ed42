// A tiny scripted HTTP/1.1 server for tests: listens on 127.0.0.1 with an OS-chosen
// port, keeps the requests and answers each with a fixed status, with what a handler
// makes of the request, or with the reply scripted for its path (Route). A reply
// may stall for a time (time-out tests) or be held until Release (answers that
// must come after a reset or a shut-down). Each connection is served on a thread
// of its own, so overlapping transfers overlap here too; MaxConcurrent tells how
// many requests were open at once.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

class TestHttpServer {
public:
  struct Reply
  {
    int status = 200;
    std::vector<std::string> headers; // complete lines without CRLF
    std::string body = "ok";
    int stallMs = 0;   // wait before answering (cut short when the server stops)
    bool held = false; // wait for Release (or the server's end) before answering
    long long announcedLength = -1; // Content-Length to claim instead of the body's
  };
  using Handler = std::function<Reply(const std::string& request)>;

  // Routes only: unknown paths get 404.
  TestHttpServer() : TestHttpServer(Handler()) {}

  explicit TestHttpServer(int status)
      : TestHttpServer([status](const std::string&) {
          Reply r;
          r.status = status;
          return r;
        })
  {
  }

  explicit TestHttpServer(Handler handler) : mHandler(std::move(handler))
  {
    mListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(mListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(mListen, 64);
    socklen_t len = sizeof addr;
    getsockname(mListen, reinterpret_cast<sockaddr*>(&addr), &len);
    mPort = ntohs(addr.sin_port);
    mThread = std::thread([this] { Serve(); });
  }

  ~TestHttpServer()
  {
    {
      std::lock_guard lock(mMutex);
      mStop = true;
    }
    mChanged.notify_all();
    mThread.join();
    for (Connection& c : mConnections) c.thread.join();
    close(mListen);
  }

  int Port() const { return mPort; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(mPort) + path; }

  // Scripts the answer for a path (the request target without its query); routes win
  // over the handler. A list of replies is given out in turn, the last one repeating.
  void Route(const std::string& path, Reply reply) { Route(path, std::vector<Reply>{std::move(reply)}); }
  void Route(const std::string& path, std::vector<Reply> replies)
  {
    std::lock_guard lock(mMutex);
    mRoutes[path] = {std::move(replies), 0};
  }

  // Lets every held reply, and every later one, go out.
  void Release()
  {
    {
      std::lock_guard lock(mMutex);
      mReleased = true;
    }
    mChanged.notify_all();
  }

  // Waits until n requests have been read (false after the time-out).
  bool WaitForRequests(size_t n, int timeoutMs = 10000)
  {
    std::unique_lock lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mRequests.size() >= n; });
  }

  std::vector<std::string> Requests()
  {
    std::lock_guard lock(mMutex);
    return mRequests;
  }

  // Replies sent so far.
  size_t Answered()
  {
    std::lock_guard lock(mMutex);
    return mAnswered;
  }

  int MaxConcurrent()
  {
    std::lock_guard lock(mMutex);
    return mMaxOpen;
  }

  // The request target of a captured request ("/a/b?x=1"), its body, one header's value.
  static std::string Target(const std::string& request)
  {
    const size_t a = request.find(' ');
    const size_t b = request.find(' ', a + 1);
    return a == std::string::npos || b == std::string::npos ? std::string() : request.substr(a + 1, b - a - 1);
  }
  static std::string Body(const std::string& request)
  {
    const size_t end = request.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : request.substr(end + 4);
  }
  // The header lines in the order sent, without the request line.
  static std::vector<std::string> HeaderLines(const std::string& request)
  {
    std::vector<std::string> lines;
    const size_t end = request.find("\r\n\r\n");
    size_t at = request.find("\r\n");
    while (at != std::string::npos && at < end) {
      const size_t next = request.find("\r\n", at + 2);
      lines.push_back(request.substr(at + 2, next - at - 2));
      at = next;
    }
    return lines;
  }

private:
  void Serve()
  {
    while (!mStop) {
      pollfd p{mListen, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      // Ended connections are joined as we go, so a long run keeps few threads.
      mConnections.remove_if([](Connection& c) {
        if (!c.done->load()) return false;
        c.thread.join();
        return true;
      });
      const int fd = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      auto done = std::make_shared<std::atomic<bool>>(false);
      mConnections.push_back({std::thread([this, fd, done] {
                                ServeOne(fd);
                                done->store(true);
                              }),
                              done});
    }
  }

  Reply Answer(const std::string& request)
  {
    std::string path = Target(request);
    path = path.substr(0, path.find('?'));
    {
      std::lock_guard lock(mMutex);
      auto it = mRoutes.find(path);
      if (it != mRoutes.end() && !it->second.first.empty()) {
        auto& [replies, next] = it->second;
        const Reply r = replies[std::min(next, replies.size() - 1)];
        ++next;
        return r;
      }
    }
    if (mHandler) return mHandler(request);
    return Reply{404, {}, "not found"};
  }

  void ServeOne(int fd)
  {
    std::string request;
    char buf[4096];
    size_t expected = std::string::npos;
    while (true) {
      pollfd c{fd, POLLIN, 0};
      if (poll(&c, 1, 2000) <= 0) break;
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
      const size_t headerEnd = request.find("\r\n\r\n");
      if (headerEnd == std::string::npos) continue;
      if (expected == std::string::npos) {
        size_t length = 0;
        const size_t at = request.find("Content-Length: ");
        if (at != std::string::npos && at < headerEnd) length = std::stoul(request.substr(at + 16));
        expected = headerEnd + 4 + length;
        if (request.find("Expect: 100-continue") < headerEnd) {
          const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
          (void)!write(fd, cont, sizeof cont - 1);
        }
      }
      if (request.size() >= expected) break;
    }
    {
      std::lock_guard lock(mMutex);
      mRequests.push_back(request);
      mMaxOpen = std::max(mMaxOpen, ++mOpen);
    }
    mChanged.notify_all();
    const Reply r = Answer(request);
    {
      std::unique_lock lock(mMutex);
      mChanged.wait_for(lock, std::chrono::milliseconds(r.stallMs), [&] { return mStop.load(); });
      if (r.held) mChanged.wait(lock, [&] { return mStop || mReleased; });
    }
    std::string reply = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n";
    for (const std::string& h : r.headers) reply += h + "\r\n";
    const long long length = r.announcedLength >= 0 ? r.announcedLength : static_cast<long long>(r.body.size());
    reply += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n" + r.body;
    // The transfer counts as open until its answer goes: once the client has it, it may
    // start the next one before this thread would get back here.
    {
      std::lock_guard lock(mMutex);
      --mOpen;
    }
    // The client may have given up (a time-out test): no SIGPIPE for a closed peer.
    (void)!send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    close(fd);
    {
      std::lock_guard lock(mMutex);
      ++mAnswered;
    }
  }

  Handler mHandler;
  int mListen = -1;
  int mPort = 0;
  std::atomic<bool> mStop{false};
  bool mReleased = false;
  int mOpen = 0;
  int mMaxOpen = 0;
  size_t mAnswered = 0;
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::map<std::string, std::pair<std::vector<Reply>, size_t>> mRoutes;
  std::vector<std::string> mRequests;
  struct Connection
  {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Connection> mConnections; // touched by the accept thread only
  std::thread mThread;
};
