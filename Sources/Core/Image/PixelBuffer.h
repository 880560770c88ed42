// An image's pixel bytes: the byte-vector operations the image code uses, over a buffer
// that is either its own or one a decoder allocated and handed over with the function
// that frees it. Decoded pixels stay where the decoder wrote them, so a load holds one
// copy of the image, not two.
//
// Growing from empty to zeros takes zeroed pages from the allocator without writing
// them: a buffer a decoder fills is not touched twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace ke {

class PixelBuffer
{
public:
  using value_type = uint8_t;
  using size_type = size_t;
  using iterator = uint8_t*;
  using const_iterator = const uint8_t*;
  using Release = void (*)(void*);

  PixelBuffer() = default;
  PixelBuffer(const PixelBuffer& other) { assign(other.begin(), other.end()); }
  PixelBuffer(PixelBuffer&& other) noexcept { swap(other); }
  ~PixelBuffer() { Free(); }

  PixelBuffer& operator=(const PixelBuffer& other)
  {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  PixelBuffer& operator=(PixelBuffer&& other) noexcept
  {
    PixelBuffer taken(static_cast<PixelBuffer&&>(other));
    swap(taken);
    return *this;
  }
  PixelBuffer& operator=(const std::vector<uint8_t>& bytes)
  {
    assign(bytes.data(), bytes.data() + bytes.size());
    return *this;
  }
  operator std::vector<uint8_t>() const { return std::vector<uint8_t>(begin(), end()); }

  uint8_t* data() noexcept { return mData; }
  const uint8_t* data() const noexcept { return mData; }
  size_t size() const noexcept { return mSize; }
  bool empty() const noexcept { return mSize == 0; }
  uint8_t* begin() noexcept { return mData; }
  uint8_t* end() noexcept { return mData + mSize; }
  const uint8_t* begin() const noexcept { return mData; }
  const uint8_t* end() const noexcept { return mData + mSize; }
  uint8_t& operator[](size_t i) noexcept { return mData[i]; }
  const uint8_t& operator[](size_t i) const noexcept { return mData[i]; }

  // Keeps the allocation, as a vector does; swap with an empty buffer to free it.
  void clear() noexcept { mSize = 0; }

  void resize(size_t n, uint8_t value = 0)
  {
    bool zeroed = false;
    if (n > mCapacity) {
      zeroed = mSize == 0 && value == 0;
      PixelBuffer grown;
      grown.Allocate(n, zeroed);
      if (mSize) std::memcpy(grown.mData, mData, mSize);
      grown.mSize = mSize;
      swap(grown);
    }
    if (n > mSize && !zeroed) std::memset(mData + mSize, value, n - mSize);
    mSize = n;
  }

  void assign(size_t n, uint8_t value)
  {
    clear();
    resize(n, value);
  }

  // The range may lie inside this buffer.
  void assign(const uint8_t* first, const uint8_t* last)
  {
    const size_t n = size_t(last - first);
    if (n > mCapacity) {
      PixelBuffer copy;
      copy.Allocate(n, false);
      std::memcpy(copy.mData, first, n);
      copy.mSize = n;
      swap(copy);
      return;
    }
    if (n) std::memmove(mData, first, n);
    mSize = n;
  }

  // Takes over `bytes` bytes at `decoded`, which `release` frees; what the buffer held
  // is freed.
  void Adopt(void* decoded, size_t bytes, Release release) noexcept
  {
    Free();
    mData = static_cast<uint8_t*>(decoded);
    mSize = mCapacity = decoded ? bytes : 0;
    mRelease = decoded ? release : nullptr;
  }

  void swap(PixelBuffer& other) noexcept
  {
    std::swap(mData, other.mData);
    std::swap(mSize, other.mSize);
    std::swap(mCapacity, other.mCapacity);
    std::swap(mRelease, other.mRelease);
  }

  friend bool operator==(const PixelBuffer& a, const PixelBuffer& b) { return Same(a, b.data(), b.size()); }
  friend bool operator==(const PixelBuffer& a, const std::vector<uint8_t>& b) { return Same(a, b.data(), b.size()); }

private:
  static void FreeBytes(void* p) { std::free(p); }
  static bool Same(const PixelBuffer& a, const uint8_t* b, size_t n)
  {
    return a.mSize == n && (n == 0 || std::memcmp(a.mData, b, n) == 0);
  }

  void Allocate(size_t n, bool zeroed)
  {
    void* p = zeroed ? std::calloc(n, 1) : std::malloc(n);
    if (!p) throw std::bad_alloc();
    Free();
    mData = static_cast<uint8_t*>(p);
    mCapacity = n;
    mSize = 0;
    mRelease = &FreeBytes;
  }

  void Free() noexcept
  {
    if (mData && mRelease) mRelease(mData);
    mData = nullptr;
    mSize = mCapacity = 0;
    mRelease = nullptr;
  }

  uint8_t* mData = nullptr;
  size_t mSize = 0;
  size_t mCapacity = 0;
  Release mRelease = nullptr;
};

} // namespace ke
