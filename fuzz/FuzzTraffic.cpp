// The streaming traffic statistics fed with what received frames carry
// (kmstreaming::TrafficStats::RecordReceived and RecordSent): runs of records,
// each an i64 message index, i64 group key, i64 time, u64 size, u32 type and a
// direction byte (even: received). The first input byte picks the meters'
// bucket counts, zeros included. Every recorded message must land inside its
// meters and be counted exactly once.
#include "FuzzCommon.h"

#include "game_core/Streaming/KmTrafficStats.h"

#include <cstring>

namespace {

struct Frame
{
  int64_t index, group, time;
  uint64_t size;
  uint32_t type;
  uint8_t direction;
};
constexpr size_t kFrameBytes = 8 * 4 + 4 + 1;

bool Inside(const kmstreaming::TrafficMeter& m)
{
  return m.CurrentBucket() == -1 || (m.CurrentBucket() >= 0 && size_t(m.CurrentBucket()) < m.Buckets().size());
}

uint64_t TypeCount(const kmstreaming::TrafficMeter& m)
{
  uint64_t n = m.Other().count;
  for (const auto& b : m.Buckets()) n += b.count;
  return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0) return 0;
  const uint8_t shape = data[0];
  // Low bits: the streaming code's shape, or a shape with empty or single-bucket meters.
  const uint32_t n = shape & 1 ? 16 : (shape >> 1) & 1;
  const uint32_t types = shape & 4 ? 50 : (shape >> 3) & 3;
  const int64_t width = shape & 16 ? 100000 : int64_t(int8_t(shape));
  kmstreaming::TrafficStats stats(n, n * 2, n, n, types, width);
  if (shape & 32) stats.Reset(int64_t(shape) - 128, -int64_t(shape) * 1000);

  uint64_t sent = 0, received = 0;
  for (size_t at = 1; at + kFrameBytes <= size; at += kFrameBytes) {
    Frame f;
    std::memcpy(&f.index, data + at, 8);
    std::memcpy(&f.group, data + at + 8, 8);
    std::memcpy(&f.time, data + at + 16, 8);
    std::memcpy(&f.size, data + at + 24, 8);
    std::memcpy(&f.type, data + at + 32, 4);
    f.direction = data[at + 36];
    if (f.direction & 1) {
      stats.RecordSent(f.index, f.group, f.time, f.size, f.type);
      ++sent;
      ke::fuzz::Require(stats.mLastSentIndex == f.index, "the last sent index is the message's");
    } else {
      stats.RecordReceived(f.index, f.group, f.time, f.size, f.type);
      ++received;
      ke::fuzz::Require(stats.mLastReceivedIndex == f.index, "the last received index is the message's");
    }
  }
  ke::fuzz::Require(stats.mSentTotals.count == sent && stats.mReceivedTotals.count == received,
                    "every message is counted once in its half");
  ke::fuzz::Require(TypeCount(stats.mSentByType) == sent && TypeCount(stats.mReceivedByType) == received,
                    "every message has a type bucket");
  for (const kmstreaming::TrafficMeter* m :
       {&stats.mSentByGroup, &stats.mReceivedByGroup, &stats.mSentPerSecond, &stats.mReceivedPerSecond,
        &stats.mSentRate, &stats.mReceivedRate, &stats.mLastSent, &stats.mLastReceived, &stats.mSentByType,
        &stats.mReceivedByType}) {
    ke::fuzz::Require(Inside(*m), "the current bucket lies inside the meter");
    for (const auto& b : m->Buckets())
      ke::fuzz::Require(b.count == 0 || b.first <= b.last, "a filled bucket has an ordered range");
  }
  return 0;
}
