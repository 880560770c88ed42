// The sizes the shell last gave the client, a part the client owns: the window's (the UI's
// screen, also the input system's), the 3D view's and the render target's. Each is 1920 ×
// 1080 until the shell reports it. Frame thread only.
#pragma once

#include "Core/Math/Vector.h"

#include <cstdint>

namespace ke::studio {

class ViewSizes {
public:
  // The studio's report. A windowless run reports a 0 × 0 window and keeps the last one.
  void Set(const TVector2<uint32_t>& screen, const Vec2f& view, const Vec2f& render)
  {
    if (screen.x != 0 && screen.y != 0) mScreen = screen;
    mView = view;
    mRender = render;
  }

  const TVector2<uint32_t>& GetScreenSize() const { return mScreen; }
  Vec2f GetScreenSizeF() const { return {static_cast<float>(mScreen.x), static_cast<float>(mScreen.y)}; }
  const Vec2f& GetViewSize() const { return mView; }
  const Vec2f& GetRenderSize() const { return mRender; }

private:
  TVector2<uint32_t> mScreen{1920, 1080};
  Vec2f mView{1920.0f, 1080.0f};
  Vec2f mRender{1920.0f, 1080.0f};
};

} // namespace ke::studio
