// Shared pieces of this folder's tests: a log sink that keeps every line, and a
// private temporary folder.
#pragma once

#include "Core/Log/Log.h"
#include "Core/Log/Logger.h"
#include "Core/Tests/TestLogSinks.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace signin_test {

struct Line
{
  spdlog::level::level_enum level;
  std::string text;
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
  std::vector<Line> Lines()
  {
    std::lock_guard lock(mutex_);
    return mLines;
  }
  bool Has(spdlog::level::level_enum level, const std::string& text)
  {
    for (const Line& l : Lines())
      if (l.level == level && l.text == text) return true;
    return false;
  }
  bool Contains(const std::string& part)
  {
    for (const Line& l : Lines())
      if (l.text.find(part) != std::string::npos) return true;
    return false;
  }
  void Clear()
  {
    std::lock_guard lock(mutex_);
    mLines.clear();
  }

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override
  {
    mLines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

private:
  std::vector<Line> mLines;
};

inline std::shared_ptr<CaptureSink> StartCapture()
{
  ke::InitLogger("test", static_cast<uint32_t>(ke::CoreMessageLevel::Trace), false, 0);
  auto sink = std::make_shared<CaptureSink>();
  ke::test::AttachTestSink(sink);
  return sink;
}

inline std::filesystem::path MakeTempDir(const char* tag)
{
  std::string pattern = std::string("/tmp/ke-") + tag + "-XXXXXX";
  if (!mkdtemp(pattern.data())) return {};
  return pattern;
}

inline std::string ReadAll(const std::filesystem::path& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

} // namespace signin_test
