// The readback queue: a request copies bytes or pixels into a staging buffer inside the
// frame command encoder and starts a map; the map completes in the poll's event
// processing; servicing turns completed maps into results of the shared readback table.
#include "Render/Backend/WebGPU/ReadbackWebGPU.h"

#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

#include <cstring>

namespace ke::render {

using namespace wgpu;

namespace {

// Stores the outcome of a map in its MapRequest, where ServiceReadbacks picks it up later. The
// request is separate heap memory, so it can outlive the slot that started the map.
void OnReadbackMapped(uint32_t status, WGPUStringView, void* userdata, void*)
{
  auto* request = static_cast<MapRequest*>(userdata);
  if (!request) return;
  // The queue dropped its pointer when it set this flag, so nobody else is left to free the
  // request.
  if (request->abandoned) {
    delete request;
    return;
  }
  request->result = status == 1 ? 1 : 2;
}

} // namespace

// Tears the queue down while maps may still be running. A request whose result has arrived is
// deleted here; one still at 0 is only flagged, because its callback has yet to run with that
// pointer and deletes it then.
void BackendWebGPU::DestroyReadbackQueue()
{
  if (!mReadbacks) return;
  for (ReadbackQueue::Slot& slot : mReadbacks->slots) {
    if (slot.map) {
      if (slot.map->result != 0) delete slot.map;
      else slot.map->abandoned = 1;
    }
    if (slot.staging) mApi->BufferRelease(slot.staging);
    slot = {};
  }
  mReadbacks.reset();
}

ReadbackQueue& BackendWebGPU::Readbacks()
{
  if (!mReadbacks) mReadbacks = std::make_unique<ReadbackQueue>();
  return *mReadbacks;
}

// Finds the table index of an id. The same index selects the staging slot, so table entries and
// slots must stay parallel. An unknown id, or 0, gives the entry count, an index no entry has.
size_t BackendWebGPU::ReadbackSlotOf(uint64_t id)
{
  const auto& entries = mReadbacks->table.Entries();
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].id == id && id != 0) return i;
  return entries.size();
}

// Last step of a request. With setUp false, or without a staging buffer, it empties the slot and
// completes the id as failed at once, so the caller learns of the failure by polling.
void BackendWebGPU::StartReadbackMap(uint64_t id, bool setUp)
{
  ReadbackQueue& q = *mReadbacks;
  const size_t i = ReadbackSlotOf(id);
  if (i >= q.slots.size()) return;
  ReadbackQueue::Slot& slot = q.slots[i];
  if (!setUp || !slot.staging) {
    if (slot.staging) mApi->BufferRelease(slot.staging);
    slot = {};
    q.table.Complete(id, {}, false);
    return;
  }
  // The recorded copy has to be submitted before the map starts: WebGPU rejects a submit that uses
  // a buffer with a pending map.
  SubmitFrameEncoder();
  slot.map = new MapRequest;
  WGPUBufferMapCallbackInfo info;
  info.mode = CallbackMode::AllowProcessEvents;
  info.callback = &OnReadbackMapped;
  info.userdata1 = slot.map;
  mApi->BufferMapAsync(slot.staging, MapMode::Read, 0, size_t(slot.size), info);
}

WGPUBuffer BackendWebGPU::CreateStagingBuffer(uint64_t size)
{
  WGPUBufferDescriptor d;
  d.label = MakeView("Readback staging");
  d.usage = BufferUsage::MapRead | BufferUsage::CopyDst;
  d.size = size;
  return mApi->DeviceCreateBuffer(mGpuDevice, &d);
}

// Copies a byte range of one of this backend's buffers. A return of 0 means the request was
// refused; once Reserve has succeeded, a failure is reported through the returned id instead.
uint64_t BackendWebGPU::RequestBufferReadback(BufferBase* base, uint64_t offset, uint64_t size)
{
  if (!IsRenderOwnerThread() || !mGpuDevice) return 0;
  auto* buffer = dynamic_cast<BufferStorageWebGPU*>(base);
  // The size test subtracts an offset already known to be in range, so offset + size cannot wrap
  // here or below.
  if (!buffer || &buffer->Backend() != this || size == 0 || offset > buffer->ByteSize() ||
      size > buffer->ByteSize() - offset || !buffer->Buffer())
    return 0;
  ReadbackQueue& q = Readbacks();
  const uint64_t id = q.table.Reserve(size, 0, 0);
  if (id == 0) return 0;
  ReadbackQueue::Slot& slot = q.slots[ReadbackSlotOf(id)];
  slot = {};
  // WebGPU copies buffers in units of 4 bytes, so the range is widened on both sides. Offset 6 and
  // size 5 give start 4, end 12 and length 8; slot.offset is then 2, where the wanted bytes begin
  // in the staging copy.
  const uint64_t start = offset & ~uint64_t(3);
  const uint64_t end = std::min((offset + size + 3) & ~uint64_t(3), buffer->AllocatedSize());
  const uint64_t length = end > start ? end - start : 0;
  WGPUCommandEncoder encoder = nullptr;
  if (end > start && length >= size && (slot.staging = CreateStagingBuffer(length)) && (encoder = FrameEncoder())) {
    slot.size = length;
    slot.offset = uint32_t(offset - start);
    mApi->CommandEncoderCopyBufferToBuffer(encoder, buffer->Buffer(), start, slot.staging, 0, length);
    StartReadbackMap(id, true);
  } else {
    StartReadbackMap(id, false);
  }
  return id;
}

uint64_t BackendWebGPU::RequestTextureReadback(TextureBase* base)
{
  if (!IsRenderOwnerThread() || !mGpuDevice) return 0;
  // Another backend's texture, or a record without WebGPU storage, is refused.
  auto* texture = dynamic_cast<TextureStorageWebGPU*>(base);
  if (!texture || &texture->Backend() != this) return 0;
  const TextureDescription& d = texture->Description();
  // The description word after the mip count is not limited to 0 or 1 here: the front end
  // keeps the usage bits in it (a colour attachment is 16), so that rule would refuse every
  // readback of a drawn target (thumbnails, the render pixel check).
  if (d.type != TextureType::Texture2D || (d.format != PixelFormat::RGBA8888 && d.format != PixelFormat::A8)) return 0;
  return RequestTexturePixels(texture, d.width, d.height);
}

uint64_t BackendWebGPU::RequestSurfaceReadback()
{
  if (!IsRenderOwnerThread() || !mGpuDevice) return 0;
  if (!mSurface.EnsureTextures() || !mSurface.Colour().IsValid()) return 0;
  TextureStorageWebGPU* colour = mSurface.ColourTexture();
  if (!colour) return 0;
  return RequestTexturePixels(colour, colour->Description().width, colour->Description().height);
}

// Shared path of the texture and surface requests. The result has 4 bytes per pixel for each
// accepted format, so the table reserves width * height * 4 even for A8, whose staging rows hold 1
// byte per pixel.
uint64_t BackendWebGPU::RequestTexturePixels(TextureStorageWebGPU* texture, uint32_t width, uint32_t height)
{
  if (width < 1 || width > 16384 || height < 1 || height > 16384) return 0;
  // The stored format decides how rows are sized and converted, since the copy delivers the bytes
  // as they are stored.
  const PixelFormat format = texture->StorageFormat();
  const uint32_t bytesPerPixel =
      format == PixelFormat::RGBA8888 || format == PixelFormat::BGRA8888 ? 4 : format == PixelFormat::A8 ? 1 : 0;
  if (bytesPerPixel == 0 || !texture->Texture() || width > texture->Description().width ||
      height > texture->Description().height)
    return 0;
  ReadbackQueue& q = Readbacks();
  const uint64_t id = q.table.Reserve(uint64_t(width) * height * 4, width, height);
  if (id == 0) return 0;
  ReadbackQueue::Slot& slot = q.slots[ReadbackSlotOf(id)];
  slot = {};
  // WebGPU wants bytesPerRow to be a multiple of 256. An RGBA8888 row of 100 pixels has 400 bytes
  // and gets a pitch of 512; the same row in A8 gets 256.
  const uint32_t pitch = (width * bytesPerPixel + 255) / 256 * 256;
  slot.staging = CreateStagingBuffer(uint64_t(pitch) * height);
  WGPUCommandEncoder encoder = slot.staging ? FrameEncoder() : nullptr;
  // If the staging buffer was made but there is no encoder, the buffer is still in the slot and
  // StartReadbackMap releases it.
  if (!encoder) {
    StartReadbackMap(id, false);
    return id;
  }
  slot.size = uint64_t(pitch) * height;
  slot.pitch = pitch;
  slot.width = width;
  slot.height = height;
  slot.format = format;
  WGPUTexelCopyTextureInfo source;
  source.texture = texture->Texture();
  WGPUTexelCopyBufferInfo destination;
  destination.buffer = slot.staging;
  destination.layout.bytesPerRow = pitch;
  destination.layout.rowsPerImage = height;
  const WGPUExtent3D size{width, height, 1};
  mApi->CommandEncoderCopyTextureToBuffer(encoder, &source, &destination, &size);
  StartReadbackMap(id, true);
  return id;
}

void BackendWebGPU::ServiceReadbacks()
{
  if (!mReadbacks || !IsRenderOwnerThread()) return;
  ReadbackQueue& q = *mReadbacks;
  for (size_t i = 0; i < q.slots.size(); ++i) {
    ReadbackQueue::Slot& slot = q.slots[i];
    // A result of 0 means the callback has not run yet; the slot is left for a later call.
    if (!slot.map || slot.map->result == 0) continue;
    ReadbackEntry& entry = const_cast<ReadbackEntry&>(q.table.Entries()[i]);
    bool success = slot.map->result == 1;
    std::vector<uint8_t> bytes;
    // Nobody waits for an abandoned entry, so the conversion is skipped and just the cleanup below
    // runs.
    if (success && !entry.abandoned) {
      const auto* p = static_cast<const uint8_t*>(mApi->BufferGetConstMappedRange(slot.staging, 0, size_t(slot.size)));
      if (!p) {
        success = false;
      } else if (slot.width == 0) {
        // A width of 0 marks a buffer request; slot.offset skips the bytes added in front for
        // alignment.
        if (slot.offset + entry.size <= slot.size) bytes.assign(p + slot.offset, p + slot.offset + entry.size);
      } else {
        // Rows are packed tightly on the way out, which drops the padding that the pitch added.
        bytes.resize(size_t(slot.width) * slot.height * 4);
        for (uint32_t y = 0; y < slot.height; ++y) {
          const uint8_t* row = p + size_t(y) * slot.pitch;
          uint8_t* out = bytes.data() + size_t(y) * slot.width * 4;
          for (uint32_t x = 0; x < slot.width; ++x) {
            if (slot.format == PixelFormat::A8) {
              // The single A8 value goes to red, with green and blue 0 and alpha 255.
              out[4 * x] = row[x], out[4 * x + 1] = 0, out[4 * x + 2] = 0, out[4 * x + 3] = 255;
            } else if (slot.format == PixelFormat::BGRA8888) {
              out[4 * x] = row[4 * x + 2], out[4 * x + 1] = row[4 * x + 1], out[4 * x + 2] = row[4 * x],
                      out[4 * x + 3] = row[4 * x + 3];
            } else {
              std::memcpy(out + 4 * x, row + 4 * x, 4);
            }
          }
        }
      }
      if (p) mApi->BufferUnmap(slot.staging);
    }
    // The slot is emptied before Complete is called, so an entry the table hands out again starts
    // with an empty slot.
    const uint64_t id = entry.id;
    delete slot.map;
    if (slot.staging) mApi->BufferRelease(slot.staging);
    slot = {};
    q.table.Complete(id, std::move(bytes), success);
  }
}

// Returns the table's state value; an unknown or abandoned id reads as 0.
uint8_t BackendWebGPU::IsReadbackReady(uint64_t id)
{
  if (!mReadbacks || !IsRenderOwnerThread() || id == 0) return 0;
  const ReadbackEntry* e = mReadbacks->table.Find(id);
  return e && !e->abandoned ? e->state : 0;
}

// Hands over an entry in either of the states 2 and 3, so the caller has to look at out.state. The
// bytes are moved, not copied, and the entry is released.
bool BackendWebGPU::TakeReadbackResult(uint64_t id, ReadbackResult& out)
{
  if (!mReadbacks || !IsRenderOwnerThread() || id == 0) return false;
  ReadbackEntry* e = mReadbacks->table.Find(id);
  if (!e || e->abandoned || (e->state != 2 && e->state != 3)) return false;
  out.state = e->state;
  out.width = e->width;
  out.height = e->height;
  out.data = std::move(e->result);
  mReadbacks->table.ReleaseEntry(*e);
  return true;
}

void BackendWebGPU::ReleaseReadback(uint64_t id)
{
  if (!mReadbacks || !IsRenderOwnerThread() || id == 0) return;
  ReadbackEntry* e = mReadbacks->table.Find(id);
  if (!e) return;
  // A waiting entry cannot be released yet, as its slot still holds the staging buffer and the map
  // request; ServiceReadbacks frees those once the map has reported.
  if (e->state == 1) e->abandoned = 1;
  else mReadbacks->table.ReleaseEntry(*e);
}

// Staging counts padded sizes, with alignment and row pitch; results counts bytes that are
// complete but not yet taken.
ReadbackStatistics BackendWebGPU::GetReadbackStatistics()
{
  ReadbackStatistics s;
  if (!mReadbacks) return s;
  s.requests = mReadbacks->table.EntriesInUse();
  s.reserved = mReadbacks->table.ReservedBytes();
  for (const ReadbackQueue::Slot& slot : mReadbacks->slots)
    if (slot.staging) s.staging += slot.size;
  for (const ReadbackEntry& e : mReadbacks->table.Entries()) s.results += e.result.size();
  return s;
}

} // namespace ke::render
