// A tiny HTTP/1.1 server for tests: listens on 127.0.0.1 with an OS-chosen
// port, keeps the requests and answers each with a fixed status, or with what a
// handler makes of the request (status, extra header lines, body, and a stall
// before answering for time-out tests). One connection at a time.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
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
    int stallMs = 0; // wait before answering (cut short when the server stops)
  };
  using Handler = std::function<Reply(const std::string& request)>;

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
    listen(mListen, 8);
    socklen_t len = sizeof addr;
    getsockname(mListen, reinterpret_cast<sockaddr*>(&addr), &len);
    mPort = ntohs(addr.sin_port);
    mThread = std::thread([this] { Serve(); });
  }

  ~TestHttpServer()
  {
    mStop = true;
    mThread.join();
    close(mListen);
  }

  int Port() const { return mPort; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(mPort) + path; }

  std::vector<std::string> Requests()
  {
    std::lock_guard lock(mMutex);
    return mRequests;
  }

private:
  void Serve()
  {
    while (!mStop) {
      pollfd p{mListen, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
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
      }
      const Reply r = mHandler(request);
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(r.stallMs);
      while (!mStop && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::string reply = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n";
      for (const std::string& h : r.headers) reply += h + "\r\n";
      reply += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
      // The client may have given up (a time-out test): no SIGPIPE for a closed peer.
      (void)!send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(fd);
    }
  }

  Handler mHandler;
  int mListen = -1;
  int mPort = 0;
  std::atomic<bool> mStop{false};
  std::mutex mMutex;
  std::vector<std::string> mRequests;
  std::thread mThread;
};
