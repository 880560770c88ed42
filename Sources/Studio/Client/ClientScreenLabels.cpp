// Texts that client scripts write over the 3D view (Client:WriteToScreen): queued records
// shown each late update through a pool of labels in one chrome-less window, then aged
// out. Also the per-frame window title step.
#include "ClientScreenLabels.h"
#include "Client.h"
#include "ClientLuaMembers.h"
#include "ClientStudioHooks.h"

#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaWorldCall.h"
#include "PUI/Manager/UI.h"
#include "PUI/UIText.h"
#include "PUI/UITextLayout.h"
#include "PUI/Widget/Widget.h"
#include "Network/Stream/NetworkStreams.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace ke::studio {

namespace {

constexpr const char* kScreenLabelsWindow = "__screen_labels";
constexpr const char* kNoticeLabelsWindow = "__client_notices";
constexpr std::array<const char*, 6> kRecordKeys = {"anchor", "color", "size", "time", "outlineColor", "outlineWidth"};
constexpr uint64_t kLabelKeepPasses = 3;
constexpr size_t kMaxBadLabelKeys = 256;
constexpr size_t kMaxNoticeLines = 12;
#if defined(__ANDROID__) || defined(KE_PLATFORM_IOS)
constexpr float kMobileTextFactor = 1.5f;
#else
constexpr float kMobileTextFactor = 1.0f;
#endif

uint16_t SizeTypes(ui::UISizeType x, ui::UISizeType y)
{
  return static_cast<uint16_t>(static_cast<uint8_t>(x) | (static_cast<uint8_t>(y) << 8));
}

uint8_t Channel(float value)
{
  if (!(value > 0.0f)) return 0;
  const float scaled = value * 255.0f;
  return scaled >= 255.0f ? 255 : static_cast<uint8_t>(scaled);
}

Colori ToColori(const Colorf& c) { return Colori(Channel(c.r), Channel(c.g), Channel(c.b), Channel(c.a)); }

bool IsRecordKey(const char* key)
{
  return std::any_of(kRecordKeys.begin(), kRecordKeys.end(), [&](const char* k) { return std::strcmp(k, key) == 0; });
}

// A colour in the table form: what a Color argument takes, else the fallback.
Colorf ReadColor(lua_State* L, const lb::Table& table, const char* key, const Colorf& fallback)
{
  const lb::Object value = table.Field(key);
  value.Push(L);
  Colorf out = fallback;
  if (Lua::CheckColorArg(L, -1, nullptr)) out = Lua::GetColorArg(L, -1);
  lua_pop(L, 1);
  return out;
}

float ReadNumber(const lb::Table& table, const char* key, float fallback)
{
  const lb::Object value = table.Field(key);
  return value.Type() == LUA_TNUMBER ? value.As<float>() : fallback;
}

// object[key] = value, raised errors caught: (object, key, value) on the stack.
int AssignProperty(lua_State* L)
{
  lua_settable(L, 1);
  return 0;
}

constexpr LuaDocFnLine kScreenDocs[] = {
  {"WriteToScreen",
   "text : string, pos : Vec2, anchor : Vec2, color : Color, size : int?, outlineColor : Color?, time : float?, "
   "outlineWidth : float?",
   "",
   "Writes text to the screen at pos. Table form: WriteToScreen(text, pos, parms) where parms = { anchor=, color=, "
   "size=, time=, outlineColor=, outlineWidth=, ...any Label property }; extra keys (bevel, melt, glitch, "
   "bend/twist/wave, reveal*, pattern*, gradient, layers, ...) are forwarded to the label widget, so all text FX work. "
   "outlineWidth in px (default 3)."},
};

bool SameColor(const Colorf& a, const Colorf& b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

} // namespace

std::span<const LuaDocFnLine> ClientScreenDocs() { return kScreenDocs; }

void BindClientScreenMembers(lb::Usertype<Client>& ut)
{
  using S = const std::string&;
  using V = const Vec2f&;
  using C = const Colorf&;
  ut.Fn("WriteToScreen",
        lb::Overload(+[](Client& c, S t, V p, V a, C col, float size) { c.GetScreenLabels().Write(t, p, a, col, size); },
                     +[](Client& c, S t, V p, V a, C col, float size, C outline) {
                       c.GetScreenLabels().Write(t, p, a, col, size, outline);
                     },
                     +[](Client& c, S t, V p, V a, C col, float size, C outline, float time) {
                       c.GetScreenLabels().Write(t, p, a, col, size, outline, time);
                     },
                     +[](Client& c, S t, V p, V a, C col, float size, C outline, float time, float width) {
                       c.GetScreenLabels().Write(t, p, a, col, size, outline, time, width);
                     },
                     +[](Client& c, S t, V p, lb::Table params) { c.GetScreenLabels().Write(t, p, params); }));
}

void Client::UpdateScreenLabels()
{
  if (!mUI) return;
  const bool nested = GetClientStudioHooks().IsNestedViewport();
  mScreenLabels.Update(*mUI, mViewSizes.GetScreenSizeF(), nested);
  mNoticeLabels.Update(*mUI, mViewSizes.GetScreenSizeF(), nested);
}

void ScreenLabels::Write(const std::string& text, const Vec2f& pos, const Vec2f& anchor, const Colorf& color,
                         float size, const Colorf& outlineColor, float time, float outlineWidth)
{
  if (mRecords.size() >= mRecords.max_size()) throw std::length_error("list too long");
  Label label;
  label.text = text;
  label.pos = pos;
  label.anchor = anchor;
  label.color = color;
  label.size = size;
  label.outlineColor = outlineColor;
  label.time = time;
  label.outlineWidth = outlineWidth;
  mRecords.push_back(std::move(label));
}

void ScreenLabels::Write(const std::string& text, const Vec2f& pos, const lb::Table& params)
{
  if (mRecords.size() >= mRecords.max_size()) throw std::length_error("list too long");
  lua_State* L = params.State();
  Label label;
  label.text = text;
  label.pos = pos;
  const lb::Object anchor = params.Field("anchor");
  if (anchor.Is<Vec2f>()) label.anchor = anchor.As<Vec2f>();
  label.color = ReadColor(L, params, "color", Colorf(1.0f, 1.0f, 1.0f, 1.0f));
  label.size = ReadNumber(params, "size", 1.0f);
  label.time = ReadNumber(params, "time", 0.0f);
  label.outlineColor = ReadColor(L, params, "outlineColor", Colorf(0.0f, 0.0f, 0.0f, 1.0f));
  label.outlineWidth = ReadNumber(params, "outlineWidth", 3.0f);
  label.params = params;
  mRecords.push_back(std::move(label));
}

namespace {

// The view the records are shown over: the view panel while the nested viewport shows one,
// else the window. True when it is the panel.
bool ViewOf(ui::UI& ui, Vec2f screenSize, bool nestedViewport, Vec2f& origin, Vec2f& view)
{
  origin = Vec2f(0.0f, 0.0f);
  view = screenSize;
  if (!nestedViewport) return false;
  const ui::UI::Recti r = ui.GetViewPanelRect();
  if (!(r[0] < r[2] && r[1] < r[3])) return false;
  origin = Vec2f(static_cast<float>(r[0]), static_cast<float>(r[1]));
  view = Vec2f(static_cast<float>(r[2] - r[0]), static_cast<float>(r[3] - r[1]));
  return true;
}

float FontScale(Vec2f view) { return std::min(view.x, view.y) / 2160.0f * kMobileTextFactor; }

// Where a word longer than the view may be cut: not inside a UTF-8 sequence.
size_t CodePointStart(const std::string& text, size_t at)
{
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

} // namespace

float ScreenLabels::MeasureWidth(const std::string& text, float size, Vec2f view)
{
  // The pixel size Update gives a record's label.
  const float px = (size * 0.3f + 1.0f) * 20.0f * FontScale(view);
  if (ui::GetUITextLayoutHost().GetFont(ui::UITextFontKind::Game)) {
    ui::UIText measure(nullptr);
    measure.SetFontName("game");
    measure.SetPxSize(px / (ui::GetUITextLayoutHost().GetScale() > 0.0f ? ui::GetUITextLayoutHost().GetScale() : 1.0f));
    measure.SetText(text);
    measure.CompileText();
    // A font without glyphs measures nothing: it is estimated as none is.
    if (!measure.lines.empty() && (measure.GetSize().x > 0.0f || text.empty())) return measure.GetSize().x;
  }
  // No font to measure with (no renderer, no glyphs): a glyph as wide as most capitals.
  size_t codePoints = 0;
  for (const char c : text) codePoints += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return static_cast<float>(codePoints) * px * 0.7f;
}

std::vector<std::string> ScreenLabels::WrapToView(ui::UI& ui, Vec2f screenSize, bool nestedViewport,
                                                  const std::string& text, float size)
{
  Vec2f origin, view;
  ViewOf(ui, screenSize, nestedViewport, origin, view);
  if (view != mWrapView || mWrapped.size() > 64) {
    mWrapped.clear();
    mWrapView = view;
  }
  const auto key = std::make_pair(text, size);
  if (auto it = mWrapped.find(key); it != mWrapped.end()) return it->second;
  // A margin each side: the outline and the edge of the view.
  const float room = view.x * 0.94f;
  std::vector<std::string> lines;
  if (!(room > 0.0f) || MeasureWidth(text, size, view) <= room) {
    lines.push_back(text);
  } else {
    std::string line;
    const auto fits = [&](const std::string& candidate) { return MeasureWidth(candidate, size, view) <= room; };
    size_t p = 0;
    while (p < text.size()) {
      size_t end = text.find(' ', p);
      if (end == std::string::npos) end = text.size();
      std::string word = text.substr(p, end - p);
      p = end + 1;
      const std::string joined = line.empty() ? word : line + " " + word;
      if (fits(joined)) {
        line = joined;
        continue;
      }
      if (!line.empty()) lines.push_back(std::move(line));
      line.clear();
      // A word wider than the view alone (a long path) is cut where it must be: the
      // longest start that fits, found by halves (a long word measured at each length
      // would hold the frame).
      while (!word.empty() && lines.size() < kMaxNoticeLines && !fits(word)) {
        size_t good = 0, bad = word.size();
        while (bad - good > 1) {
          const size_t mid = good + (bad - good) / 2;
          (fits(word.substr(0, mid)) ? good : bad) = mid;
        }
        size_t cut = CodePointStart(word, std::max<size_t>(good, 1));
        if (cut == 0) cut = std::min(word.size(), size_t{1});
        lines.push_back(word.substr(0, cut));
        word.erase(0, cut);
      }
      line = std::move(word);
      if (lines.size() >= kMaxNoticeLines) break;
    }
    const bool rest = p < text.size() || !line.empty();
    if (!line.empty() && lines.size() < kMaxNoticeLines) lines.push_back(std::move(line));
    // A text longer than the lines a notice takes ends where they do, said so.
    else if (rest && !lines.empty()) lines.back() += " ...";
  }
  mWrapped[key] = lines;
  return lines;
}

void ScreenLabels::Update(ui::UI& ui, Vec2f screenSize, bool nestedViewport)
{
  // 1. The view.
  Vec2f origin, view;
  const bool panelUsed = ViewOf(ui, screenSize, nestedViewport, origin, view);
  // 2. The window, made once; again after a world deleted it (the scripts' texts are the
  // world's own to take away, but its later texts show again).
  if (mWindow && mWindow->mDestroyed) {
    mWindow.reset();
    mPool.clear();
    mLastUse.clear();
    mCache.clear();
  }
  if (!mWindow) {
    const bool over = mLayer == Layer::OverWindows;
    ui::Window* made = ui.CreateWindow(over ? kNoticeLabelsWindow : kScreenLabelsWindow);
    if (made) {
      made->SetHeader(false);
      if (over) made->SetStayOnTop(true);
      else made->SetStayOnBottom(true);
      // The client's own notices ("The world's scripts are stopped: ...") must outlast
      // whatever the world's scripts do: GetWindows handed them this window to delete or
      // to restack under their own.
      made->hiddenFromScripts = over;
      made->SetPadding(Vec2f(0.0f, 0.0f));
      made->SetBgFrame(false);
      made->SetGlyphColor(Colori(0, 0, 0, 0));
      made->SetPos(Vec2f(0.0f, 0.0f));
      made->SetRelativeTo(ui::UIRelativeTo::Window);
      // Texts over the view never take the pointer or the keyboard from the game.
      made->noInput = true;
      made->resizable = false;
      mWindow = made->As<ui::Window>();
    }
    if (!mWindow) return;
  }
  ui::Window* window = mWindow.get();
  if (!window->IsVisible()) ui.ShowWindow(window, false, false);
  // 3. Placement.
  const float uiScale = ui.GetUIScale() > 0.0f ? ui.GetUIScale() : 1.0f;
  const float invScale = 1.0f / uiScale;
  window->SetPos(origin);
  if (panelUsed)
    window->SetSize(Vec2f(view.x * invScale, view.y * invScale), SizeTypes(ui::UISizeType::Units, ui::UISizeType::Units));
  else
    window->SetSize(Vec2f(100.0f, 100.0f), SizeTypes(ui::UISizeType::Percent, ui::UISizeType::Percent));
  ui.WindowList().Restack(window);
  // 4.-7. The pool follows the record count; unused labels stay hidden for a while.
  ++mPass;
  const size_t n = mRecords.size();
  while (mPool.size() < n) {
    ui::Label* label = window->AddChild<ui::Label>();
    label->SetBgFrame(false);
    label->SetPosType(ui::UIPosType::Fixed);
    label->SetFontName("game");
    label->SetMultiLine(false);
    mPool.push_back(label->As<ui::Label>());
    mLastUse.push_back(0);
    mCache.emplace_back();
  }
  for (size_t i = n; i < mPool.size(); ++i)
    if (mPool[i]->IsVisible()) mPool[i]->SetVisible(false);
  while (mPool.size() > n && mPass - mLastUse.back() >= kLabelKeepPasses) {
    window->RemoveChild(mPool.back().get());
    mPool.pop_back();
    mLastUse.pop_back();
    mCache.pop_back();
  }
  // 8. Scales.
  const float fontScale = FontScale(view);
  // 9. Each record on its label.
  size_t i = 0;
  for (const Label& record : mRecords) {
    ui::Label& label = *mPool[i];
    Cache& cache = mCache[i];
    mLastUse[i] = mPass;
    ++i;
    if (!label.IsVisible()) label.SetVisible(true);
    const float line = (record.size * 0.3f + 1.0f) * 20.0f * fontScale;
    const bool hasParams = record.params.Valid();
    const bool full = !cache.valid || cache.hadParams || hasParams || cache.text != record.text ||
                      cache.anchor != record.anchor || !SameColor(cache.color, record.color) ||
                      !SameColor(cache.outlineColor, record.outlineColor) || cache.size != record.size ||
                      cache.outlineWidth != record.outlineWidth || !SameColor(cache.shadowColor, record.shadowColor) ||
                      cache.shadowOffset != record.shadowOffset || cache.shadowSoftness != record.shadowSoftness ||
                      cache.viewSize != view || cache.uiScale != uiScale;
    if (full)
      label.SetSize(Vec2f(view.x * invScale, 0.0f), SizeTypes(ui::UISizeType::Units, ui::UISizeType::ByContent));
    label.SetPos(Vec2f((view.x * record.pos.x - view.x * record.anchor.x) * invScale,
                       (view.y * record.pos.y - line * record.anchor.y) * invScale));
    if (!full) continue;
    label.SetFontName("game");
    label.SetTextAlign(Vec2f(record.anchor.x, 0.5f));
    label.SetTextColor(ToColori(record.color));
    label.SetFontSize((record.size * 0.3f + 1.0f) * invScale * fontScale);
    label.SetText(record.text);
    const bool outline = record.outlineColor.a > 0.0f;
    label.SetOutline(outline);
    if (outline) {
      label.SetOutlineColor(ToColori(record.outlineColor));
      label.SetOutlineWidth(record.outlineWidth);
    }
    const bool shadow = record.shadowColor.a > 0.0f;
    label.SetShadow(shadow);
    if (shadow) {
      label.SetShadowColor(ToColori(record.shadowColor));
      label.SetShadowOffset(record.shadowOffset);
      label.SetShadowSoftness(record.shadowSoftness);
    }
    if (hasParams) {
      lua_State* L = record.params.State();
      const lb::Object self = label.GetSelfIntoLuaObj(L);
      lb::Table(record.params).ForEach([&](lua_State* S, int keyIndex, int valueIndex) {
        if (lua_type(S, keyIndex) != LUA_TSTRING) return;
        const char* key = lua_tostring(S, keyIndex);
        if (IsRecordKey(key)) return;
        lua_pushcfunction(S, &AssignProperty);
        self.Push(S);
        lua_pushvalue(S, keyIndex);
        lua_pushvalue(S, valueIndex);
        lb::WorldCall call(S);
        if (call.PCall(3, 0, 0) != LUA_OK) {
          // A record with a table is set up every frame: each bad key is named once.
          const char* error = lua_tostring(S, -1);
          if (mBadKeys.size() < kMaxBadLabelKeys && mBadKeys.insert(key).second)
            KE_LOG_WARN("Client::WriteToScreen: bad property '{}': {}", key, error ? error : "");
          lua_pop(S, 1);
        }
      });
    }
    cache.valid = true;
    cache.hadParams = hasParams;
    cache.text = record.text;
    cache.anchor = record.anchor;
    cache.color = record.color;
    cache.outlineColor = record.outlineColor;
    cache.size = record.size;
    cache.outlineWidth = record.outlineWidth;
    cache.shadowColor = record.shadowColor;
    cache.shadowOffset = record.shadowOffset;
    cache.shadowSoftness = record.shadowSoftness;
    cache.viewSize = view;
    cache.uiScale = uiScale;
  }
  // 10. Ageing: real time while the game is paused.
  const Time& time = Time::Get();
  const float dt = static_cast<float>(time.mTimeScale > 0.0 ? time.mDeltaTime : time.mRealDeltaTime);
  for (auto it = mRecords.begin(); it != mRecords.end();) {
    it->time -= dt;
    it = it->time < 0.0f ? mRecords.erase(it) : std::next(it);
  }
}

void ScreenLabels::Restack(ui::UI& ui) const
{
  if (mWindow) ui.WindowList().Restack(mWindow.get());
}

void Client::UpdateWindowTitle()
{
  ClientStudioHooks& hooks = GetClientStudioHooks();
  if (!hooks.HasAppWindow()) return;
  const network::ClientStream* ui = GetSceneStreamSlot().get();
  const network::ClientStream* voxel = GetVoxelStreamSlot().get();
  const bool connected = ui && voxel && ui->GetState() == network::ClientConnectionState::Connected &&
                         voxel->GetState() == network::ClientConnectionState::Connected;
  std::string title;
  if (connected) title = mPlatformStatus.GetPlexaDisplayName();
  if (title == mLastWindowTitle) return;
  if (hooks.SetWindowTitle(title)) mLastWindowTitle = std::move(title);
}

} // namespace ke::studio
