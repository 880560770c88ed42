// The texts client scripts write over the 3D view (Client:WriteToScreen): the queued
// records, the chrome-less window that shows them, its pool of labels and what each label
// last showed. The client's own notices use a second pool whose window stays above every
// other. Owned by the client; only the frame thread touches it (scripts write, the late
// update shows and ages).
#pragma once

#include "Core/Math/Color.h"
#include "Core/Math/Vector.h"
#include "Core/Script/LuaBind.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ke::ui {
class Label;
class UI;
class Window;
} // namespace ke::ui

namespace ke::studio {

class ScreenLabels {
public:
  // Under every window (the scripts' texts) or over every window (the client's notices).
  enum class Layer { UnderWindows, OverWindows };
  explicit ScreenLabels(Layer layer = Layer::UnderWindows) : mLayer(layer) {}

  struct Label {
    std::string text;
    Vec2f pos{0.0f, 0.0f};
    Vec2f anchor{0.5f, 0.5f};
    Colorf color{1.0f, 1.0f, 1.0f, 1.0f};
    Colorf outlineColor{0.0f, 0.0f, 0.0f, 1.0f};
    float size = 1.0f;
    float time = 0.0f;
    float outlineWidth = 3.0f;
    Colorf shadowColor{0.0f, 0.0f, 0.0f, 0.0f};
    Vec2f shadowOffset{2.0f, 2.0f};
    float shadowSoftness = 2.0f;
    lb::Object params;
  };

  // The positional form; a record without a time shows for one frame.
  void Write(const std::string& text, const Vec2f& pos, const Vec2f& anchor, const Colorf& color, float size,
             const Colorf& outlineColor = Colorf(0.0f, 0.0f, 0.0f, 1.0f), float time = 0.0f, float outlineWidth = 3.0f);
  // The table form: the record's keys read from params, the rest forwarded to the label.
  void Write(const std::string& text, const Vec2f& pos, const lb::Table& params);
  // Shows the records over the view (the view panel while `nestedViewport` and the panel
  // is visible, else the whole screen), then ages them by the frame's time.
  void Update(ui::UI& ui, Vec2f screenSize, bool nestedViewport);
  // text in lines that each fit the width of the view Update shows the records over, at a
  // record's size; words stay whole unless one alone is wider than the view. A notice was
  // one line, cut at the window's edge before what it asked the user to do.
  std::vector<std::string> WrapToView(ui::UI& ui, Vec2f screenSize, bool nestedViewport, const std::string& text,
                                      float size);
  // The width text takes at a record's size over a view of viewWidth pixels (the game font
  // when the UI has one, else a wide estimate of it), in pixels.
  static float MeasureWidth(const std::string& text, float size, Vec2f view);
  // Puts the window back into its layer's place: over every window once the frame's
  // scripts have raised theirs.
  void Restack(ui::UI& ui) const;
  // The queued records go, e.g. before the Lua state that their tables belong to closes.
  void Clear() { mRecords.clear(); }

  const std::list<Label>& GetRecords() const { return mRecords; }
  ui::Window* GetWindow() const { return mWindow.get(); }
  const std::vector<std::shared_ptr<ui::Label>>& GetPool() const { return mPool; }

private:
  struct Cache {
    bool valid = false;
    bool hadParams = false;
    std::string text;
    Vec2f anchor, shadowOffset, viewSize;
    Colorf color, outlineColor, shadowColor;
    float size = 0.0f, outlineWidth = 0.0f, shadowSoftness = 0.0f, uiScale = 0.0f;
  };

  Layer mLayer;
  std::list<Label> mRecords;
  std::shared_ptr<ui::Window> mWindow;
  std::vector<std::shared_ptr<ui::Label>> mPool;
  std::vector<uint64_t> mLastUse;
  std::vector<Cache> mCache;
  uint64_t mPass = 0;
  std::set<std::string> mBadKeys;
  // WrapToView's last lines per text, for the view they were made for.
  Vec2f mWrapView{0.0f, 0.0f};
  std::map<std::pair<std::string, float>, std::vector<std::string>> mWrapped;
};

} // namespace ke::studio
