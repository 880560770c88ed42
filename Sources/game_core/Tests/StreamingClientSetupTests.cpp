// The world driver's client start on the streaming object: its time guard, the
// client-start record, and the hand-over of the client's voxel stream.
#include "kmStreaming.h"

#include "Core/Log/Logger.h"
#include "Core/Tests/LogCapture.h"
#include "Core/Text/CommandLine.h"
#include "Core/Thread/Dispatcher.h"
#include "Network/Stream/NetworkStreams.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace kmstreaming;

namespace {

// Makes the start slow: the loader size line takes longer than the guard allows.
class SlowLineSink : public spdlog::sinks::base_sink<std::mutex>
{
protected:
  void sink_it_(const spdlog::details::log_msg& msg) override
  {
    const std::string text(msg.payload.data(), msg.payload.size());
    if (text.find("Voxel stream message loader buffer size") != std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  void flush_() override {}
};

TEST(StreamingClientSetup, TheStartResetsTheClientStartRecordAndReportsWhenItTakesOverATenthOfASecond)
{
  ke::CommandLine options("--streaming-buffer-megs=1", "/bin/x");
  for (const bool slow : {false, true}) {
    _KmStreaming s;
    s.mClientStart = _KmStreaming::ClientStartState{0x7777, 5, 9};
    ke::test::LogCapture log;
    auto sink = std::make_shared<SlowLineSink>();
    if (slow) ke::GetLogger()->sinks().push_back(sink);
    kmtest::GLogCapture legacy;
    s.InitStreamingToThisClient(&options);
    if (slow) std::erase(ke::GetLogger()->sinks(), std::static_pointer_cast<spdlog::sinks::sink>(sink));
    EXPECT_EQ(s.mClientStart.word, 0x0100) << slow;
    EXPECT_EQ(s.mClientStart.flag, 0) << slow;
    EXPECT_EQ(s.mClientStart.counter, 0u) << slow;
    // Every slow start is reported (no back-off between reports).
    EXPECT_EQ(legacy.Count("Execution time anomaly"), slow ? 1u : 0u) << legacy.Text();
    if (slow) {
      EXPECT_EQ(legacy.Count("info: InitStreamingToThisClient"), 1u) << legacy.Text();
      EXPECT_EQ(legacy.Count("maxTime=0.10000s"), 1u) << legacy.Text();
    }
  }
}

TEST(StreamingClientSetup, AStreamTheClientTakesBackIsUnboundAndItsDispatcherReleased)
{
  _KmStreaming s;
  ke::network::ClientStream stream("voxel-stream",
                                   ke::studio::ClientConnectSettings(ke::studio::ClientConnectSettings::VoxelStream{}));
  auto dispatcher = std::make_shared<ke::Dispatcher>("frame", false, false, ke::Dispatcher::Kind::UpdatePhase);
  std::weak_ptr<ke::Dispatcher> watch = dispatcher;
  s.SetVoxelClientStream(&stream, dispatcher);
  ke::CommandLine options("--streaming-buffer-megs=1", "/bin/x");
  ke::test::LogCapture log;
  s.InitStreamingToThisClient(&options);
  ASSERT_EQ(s.mClientStream, &stream);
  EXPECT_TRUE(s.IsVoxelClientStream(&stream));

  // Handing over the same stream again keeps the binding.
  s.SetVoxelClientStream(&stream, dispatcher);
  EXPECT_EQ(s.mClientStream, &stream);

  // The client closes its stream: nothing here points at it or holds the dispatcher.
  s.SetVoxelClientStream(nullptr, nullptr);
  EXPECT_EQ(s.mClientStream, nullptr);
  EXPECT_FALSE(s.IsVoxelClientStream(&stream));
  dispatcher.reset();
  EXPECT_TRUE(watch.expired());
}

} // namespace
