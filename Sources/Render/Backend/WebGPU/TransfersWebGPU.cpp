// Buffer writes, copies and the synchronous read. WebGPU takes queue writes and copies in
// whole 32-bit words only: an unaligned write has its aligned middle written directly and
// its one or two partly covered end words merged on the GPU (ByteMergeWebGPU.h), so the
// bytes beside the write keep their GPU contents.
#include "Core/Log/Log.h"
#include "Render/Backend/Common/ReplayStatistics.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

namespace ke::render {

using namespace wgpu;

namespace {

// offset + size inside the buffer, computed without wrapping.
bool InsideBuffer(const BufferStorageWebGPU& buffer, uint64_t offset, uint64_t size)
{
  const uint64_t limit = buffer.AllocatedSize();
  return offset <= limit && size <= limit - offset;
}

} // namespace

void BackendWebGPU::CountBufferWrite(const BufferStorageWebGPU& buffer, uint64_t bytes)
{
  ++mTransferStats.bufferWrites;
  mTransferStats.bufferWriteBytes += bytes;
  const uint32_t kind = buffer.Description().type;
  UploadStatsEntry& byKind = mTransferStats.bufferUploadsByKind[kind < 7 ? kind : 7];
  ++byKind.uploads;
  byKind.bytes += bytes;
  UploadStatsEntry& byName = UploadStats::EntryForName(mTransferStats.bufferUploads, buffer.Name());
  ++byName.uploads;
  byName.bytes += bytes;
}

bool BackendWebGPU::WriteBuffer(BufferBase* base, uint64_t offset, const void* data, uint64_t size, uint32_t)
{
  if (!data) return true;
  auto* buffer = static_cast<BufferStorageWebGPU*>(base);
  if (!buffer || !buffer->Buffer() || !mQueue) return false;
  // Unchecked, a range past the buffer's end is refused by the device as a validation error
  // while the write reports success, and its unaligned-end arithmetic wraps.
  if (!InsideBuffer(*buffer, offset, size) || size > SIZE_MAX) {
    if (ReportOnce("buffer write outside", buffer->Name()))
      KE_LOG_WARN("WebGPU: buffer write into {} lies outside the buffer (offset {}, {} bytes) and is skipped",
                  buffer->Name(), offset, size);
    return false;
  }
  SubmitFrameEncoder();
  CountBufferWrite(*buffer, size);
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (offset % 4 == 0 && size % 4 == 0) {
    mApi->QueueWriteBuffer(mQueue, buffer->Buffer(), offset, bytes, size_t(size));
    return true;
  }
  const uint64_t start = (offset + 3) & ~uint64_t(3);
  const uint64_t end = (offset + size) & ~uint64_t(3);
  if (end > start) mApi->QueueWriteBuffer(mQueue, buffer->Buffer(), start, bytes + (start - offset), size_t(end - start));
  if (mByteMerge.MergeUnalignedEnds(buffer->Buffer(), offset, bytes, size)) return true;
  if (ReportOnce("unaligned buffer write", buffer->Name()))
    KE_LOG_ERROR("WebGPU: the ends of an unaligned write into buffer {} (offset {}, {} bytes) were not written",
                 buffer->Name(), offset, size);
  return false;
}

bool BackendWebGPU::CopyBuffer(BufferBase* sourceBase, uint64_t sourceOffset, BufferBase* destinationBase,
                               uint64_t destinationOffset, uint64_t size)
{
  auto* source = static_cast<BufferStorageWebGPU*>(sourceBase);
  auto* destination = static_cast<BufferStorageWebGPU*>(destinationBase);
  if (!source || !destination || !source->Buffer() || !destination->Buffer()) return false;
  if (sourceOffset % 4 != 0 || destinationOffset % 4 != 0 || size % 4 != 0) {
    if (ReportOnce("unaligned buffer copy", destination->Name()))
      KE_LOG_WARN("WebGPU: buffer copy into {} is not 4-byte aligned and is skipped", destination->Name());
    return false;
  }
  // As for writes: the device would refuse the copy while it reports success.
  if (!InsideBuffer(*source, sourceOffset, size) || !InsideBuffer(*destination, destinationOffset, size)) {
    if (ReportOnce("buffer copy outside", destination->Name()))
      KE_LOG_WARN("WebGPU: buffer copy into {} lies outside a buffer and is skipped", destination->Name());
    return false;
  }
  WGPUCommandEncoder encoder = FrameEncoder();
  if (!encoder) return false;
  mApi->CommandEncoderCopyBufferToBuffer(encoder, source->Buffer(), sourceOffset, destination->Buffer(),
                                         destinationOffset, size);
  return true;
}

bool BackendWebGPU::ReadBuffer(BufferBase*, uint64_t, uint64_t size, void* out)
{
  if (ReportOnce("buffer readback", ""))
    KE_LOG_WARN("WebGPU: synchronous buffer reads cannot wait for a map in the browser; zeros are returned (use "
                "RequestBufferReadback)");
  if (out && size <= SIZE_MAX) std::memset(out, 0, size_t(size));
  return false;
}

} // namespace ke::render
