// Widget events: the event name table and the dispatch family that finds a widget's
// bound handlers (a named window-script function, an Ex script function) and calls them
// with the fixed argument list of the event's form. Frame thread only; handlers may
// destroy the widget, so each call holds the widget alive until it returns.
#pragma once

#include "Core/Math/Vector.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace ke {
class AnyVar;
}

namespace ke::lb {
class Object;
class ProtectedResult;
} // namespace ke::lb

namespace ke::ui {

class UIFrame;
class Widget;
struct WidgetEventEx;

// The names SetEvent accepts (exact case): 17 entries, OnHover 1 to OnValueCommit 17.
const std::map<std::string, uint16_t>& GetWidgetEventNames();

// First found (named, else Ex): plain, point, value, two values, text.
bool TriggerEvent(Widget* widget, const uint16_t& event);
bool TriggerEvent(Widget* widget, const uint16_t& event, const Vec2f& position);
bool TriggerEvent(Widget* widget, const uint16_t& event, const lb::Object& value);
bool TriggerEvent(Widget* widget, const uint16_t& event, const lb::Object& value, const lb::Object& previous);
bool TriggerEvent(Widget* widget, const uint16_t& event, const std::string& text);

// Both bindings, named first; handled unless the deciding handler returned false:
// plain, press, point, flag.
bool TriggerEventComplete(Widget* widget, const uint16_t& event);
bool TriggerEventComplete(Widget* widget, const uint16_t& event, UIFrame* frame, const Vec2f& position, uint8_t clicks);
bool TriggerEventComplete(Widget* widget, const uint16_t& event, const Vec2f& position);
bool TriggerEventComplete(Widget* widget, const uint16_t& event, bool flag);

// First found, the call's result handed to the caller (which reads, then discards it):
// plain, drag (payload, items, position) and session (active, payload, items). The payload and
// the items are released before returning in every case.
bool TriggerEventRes(Widget* widget, const uint16_t& event, lb::ProtectedResult& result);
bool TriggerEventRes(Widget* widget, const uint16_t& event, lb::ProtectedResult& result,
                     std::shared_ptr<AnyVar> payload, lb::Object items, const Vec2f& position);
bool TriggerEventRes(Widget* widget, const uint16_t& event, lb::ProtectedResult& result, bool active,
                     std::shared_ptr<AnyVar> payload, lb::Object items);

// Calls one Ex entry (plain form), the result handed to the caller.
bool TriggerEventEx(Widget* widget, const WidgetEventEx& entry, lb::ProtectedResult& result);

// A successful call whose first value is the boolean false.
bool IsResultFalse(const lb::ProtectedResult& result);

} // namespace ke::ui
