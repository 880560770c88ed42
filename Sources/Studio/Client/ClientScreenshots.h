// The server's capture requests, a part the client owns: the request the studio's capture
// step reads (a newer one replaces one not taken yet) and the answer it owes the server,
// which goes out in the next UI message. Frame thread only.
#pragma once

#include "ClientOutbox.h"

#include "Studio/Assistant/CaptureRequest.h"

#include <cstdint>
#include <string>

namespace ke::studio {

class ScreenshotRequests {
public:
  // A new request, numbered; it waits once its fields are read (MarkPending).
  CaptureRequest& BeginRequest()
  {
    mRequest = CaptureRequest{};
    mRequest.pending = true;
    mRequest.requestId = ++mRequests;
    return mRequest;
  }
  void MarkPending() { mPending = true; }
  bool IsPending() const { return mPending; }
  bool GetRequest(CaptureRequest& out) const
  {
    if (!mPending) return false;
    out = mRequest;
    return true;
  }
  uint64_t GetRequestCount() const { return mRequests; }

  // The capture step's report: the encoded image, or why there is none.
  void OnCaptured(Outbox& outbox, std::string image)
  {
    mPending = false;
    outbox.SetScreenshotAnswer(std::move(image), std::string());
  }
  void OnFailed(Outbox& outbox, const std::string& error)
  {
    // Only a request that waits is answered: the server takes one answer per request.
    if (!mPending) return;
    mPending = false;
    outbox.SetScreenshotAnswer(std::string(), error);
  }

private:
  bool mPending = false;
  uint64_t mRequests = 0;
  CaptureRequest mRequest;
};

} // namespace ke::studio
