// A reference to one entry of a frame's asset table: the low word is 0x80000000 plus the
// entry's 1-based index, the high word the table serial the entry got when it was added.
// 0 means "no asset" (the default render target, or a failed lookup).
#pragma once

#include <cstdint>

namespace ke::render {

struct FrameAssetRef
{
  uint32_t low = 0;
  uint32_t high = 0;

  constexpr bool IsValid() const noexcept { return low != 0 && high != 0; }
  constexpr uint64_t ToU64() const noexcept { return uint64_t(high) << 32 | low; }
  static constexpr FrameAssetRef FromU64(uint64_t v) noexcept { return {uint32_t(v), uint32_t(v >> 32)}; }
  // 0-based table index of a reference made by the asset table.
  constexpr uint32_t Index() const noexcept { return (low & 0x7FFFFFFFu) - 1; }
  friend constexpr bool operator==(FrameAssetRef a, FrameAssetRef b) noexcept = default;
};
static_assert(sizeof(FrameAssetRef) == 8);

} // namespace ke::render
