// The typed child creation instances the manager uses for its own windows (sub-windows,
// the tooltip, the drag preview), and the typed views of a widget.
#include "Widget.h"

namespace ke::ui {

template Button* Widget::AddChild<Button>(Widget*, bool);
template Window* Widget::AddChild<Window>(Widget*, bool);
template Panel* Widget::AddChild<Panel>(Widget*, bool);
template Header* Widget::AddChild<Header>(Widget*, bool);
template Label* Widget::AddChild<Label>(Widget*, bool);

std::shared_ptr<Label> Widget::AsLabel() const { return As<Label>(); }

std::shared_ptr<Panel> Widget::AsPanel() const { return As<Panel>(); }

Inputbox* Widget::AsInputbox() { return GetType() == Inputbox::kType ? static_cast<Inputbox*>(this) : nullptr; }

} // namespace ke::ui
