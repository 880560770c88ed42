// Test helper: collects the lines the process logger writes while it is alive, with their
// level and the function of their source location.
#pragma once

#include "Core/Log/Logger.h"
#include "Core/Tests/TestLogSinks.h"

#include <memory>
#include <mutex>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <string>
#include <vector>

namespace ke::test {

struct LogLine
{
  spdlog::level::level_enum level;
  std::string func;
  std::string text;
  std::string file; // the source location's file, as the call named it
};

class LogCaptureSink : public spdlog::sinks::base_sink<std::mutex>
{
public:
  std::vector<LogLine> lines;

  // Lines may arrive from other threads while a test reads them.
  std::vector<LogLine> Snapshot()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines;
  }
  void Clear()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines.clear();
  }

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override
  {
    lines.push_back({msg.level, msg.source.funcname ? msg.source.funcname : "",
                     std::string(msg.payload.data(), msg.payload.size()),
                     msg.source.filename ? msg.source.filename : ""});
  }
  void flush_() override {}
};

class LogCapture
{
public:
  LogCapture()
  {
    if (!GetLogger()) InitLogger("test", 5, false, 1);
    SetLogLevel(5);
    mSink = std::make_shared<LogCaptureSink>();
    AttachTestSink(mSink);
  }
  ~LogCapture()
  {
    DetachTestSink(mSink);
  }

  std::vector<LogLine> Lines() const { return mSink->Snapshot(); }
  std::vector<std::string> Texts() const
  {
    std::vector<std::string> texts;
    for (const LogLine& l : mSink->Snapshot()) texts.push_back(l.text);
    return texts;
  }
  void Reset() { mSink->Clear(); }

private:
  std::shared_ptr<LogCaptureSink> mSink;
};

} // namespace ke::test
