// Test helpers of the engine library's tests: capture gLog's text and the
// process logger's messages for the duration of a scope.
#pragma once

#include "Core/Log/EngineLibraryHooks.h"
#include "Core/Log/Logger.h"
#include "Core/Tests/TestLogSinks.h"
#include "TLogStream.h"

#include <memory>
#include <mutex>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <string>
#include <vector>

namespace kmtest {

// Sends gLog's console output to a string while the object lives, then puts the old writer and
// flags back. Append is static and has no object to write to, so the text is shared: a second
// capture empties the first one's text, and nested captures must end in reverse order.
class GLogCapture
{
public:
  GLogCapture()
  {
    sText().clear();
    mOldWriter = gLog.mConsoleWriter;
    mOldFlags = gLog.mFlags;
    gLog.mConsoleWriter = &Append;
    gLog.mFlags |= TLogStream::kConsoleOutput;
  }
  ~GLogCapture()
  {
    gLog.mConsoleWriter = mOldWriter;
    // The whole flag word is restored, so any other flag changed during the capture is undone too.
    gLog.mFlags = mOldFlags;
  }
  const std::string& Text() const { return sText(); }
  // How many times what occurs in the captured text.
  size_t Count(const std::string& what) const
  {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (size_t p = sText().find(what); p != std::string::npos; p = sText().find(what, p + 1)) ++n;
    return n;
  }
  void Clear() { sText().clear(); }

private:
  static std::string& sText()
  {
    static std::string text;
    return text;
  }
  static void Append(const char* text) { sText() += text; }

  TLogConsoleWriter mOldWriter;
  uint32_t mOldFlags;
};

// Collects every process-logger message at info level and above.
class ProcessLogCapture
{
public:
  struct Entry
  {
    int level;
    std::string text;
    std::string file;
    std::string func;
  };

  ProcessLogCapture()
  {
    ke::InitLogger("km_t_tests", 3, false, 6);
    ke::InstallEngineLibraryHooks();
    // The sink is attached last, so messages logged by the two set-up calls are not collected.
    mSink = std::make_shared<Sink>();
    ke::test::AttachTestSink(mSink);
  }
  ~ProcessLogCapture() { ke::test::DetachTestSink(mSink); }
  std::vector<Entry> Entries() const
  {
    // The copy is made under the lock, so the caller can walk it while other threads go on
    // logging.
    std::lock_guard<std::mutex> lock(mSink->mEntriesMutex);
    return mSink->mEntries;
  }
  bool Contains(const std::string& needle) const
  {
    for (const Entry& e : Entries())
      if (e.text.find(needle) != std::string::npos) return true;
    return false;
  }

private:
  struct Sink : spdlog::sinks::base_sink<std::mutex>
  {
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
      // spdlog calls this with the base sink's own mutex held, but Entries() does not take that
      // one, so the list needs its own.
      std::lock_guard<std::mutex> lock(mEntriesMutex);
      // The payload is a view that need not end in a null and is valid only during the call, so it
      // is copied by length. File and function are null when the message has no source location.
      mEntries.push_back({static_cast<int>(msg.level), std::string(msg.payload.data(), msg.payload.size()),
                          msg.source.filename ? msg.source.filename : "",
                          msg.source.funcname ? msg.source.funcname : ""});
    }
    void flush_() override {}
    mutable std::mutex mEntriesMutex;
    std::vector<Entry> mEntries;
  };
  std::shared_ptr<Sink> mSink;
};

} // namespace kmtest
