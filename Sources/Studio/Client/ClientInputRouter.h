// The routing of the frame's input events between the UI and the game, a part the client
// owns: the keys, buttons and fingers the game holds, the press and touch records that
// keep a gesture with whoever took its start, and the look mode. Only the frame thread
// touches it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>

namespace ke {
union Event;
}
namespace ke::ui {
class UI;
}

namespace ke::studio {

class InputRouter {
public:
  // Routes the frame's events of the input system. `ui` may be null; `shortcut` answers
  // whether the UI editor's shortcuts took an event.
  void Route(ui::UI* ui, const std::function<bool(const Event&)>& shortcut);
  // Keeps the game's held keys, buttons and fingers; the shortcut tracker sees what the
  // game may have and every release of something that went down in the game.
  void PassEventToGame(const Event& event, bool allowed);

  bool IsGameLook() const { return mGameLook; }
  const std::set<uint32_t>& GetGameKeys() const { return mGameKeys; }

private:
  struct TouchRecord {
    uint8_t known = 1;
    uint8_t toGame = 0;
    uint8_t uiTook = 0;
  };
  bool mGameLook = false;
  bool mPressActive = false;
  bool mPressToGame = false;
  std::map<uint64_t, TouchRecord> mTouches;
  std::set<uint32_t> mGameKeys;
  std::set<uint8_t> mGameButtons;
  std::set<uint64_t> mGameFingers;
};

} // namespace ke::studio
