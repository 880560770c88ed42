// Widget records of UI files and clones: the binary record (a class record closed by the
// widget record, type 300, with bindings, frame and children) and the key/value form, read
// into a Panel of a window, the first byte choosing which. A tree that loads is saved and
// must load again to the same bytes (the same text for the key/value form).
#include "FuzzCommon.h"

#include "Core/XFile.h"
#include "Core/XNode.h"
#include "PUI/Widget/UITypes.h"
#include "PUI/Widget/Widget.h"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {

struct Top
{
  Top() : window(std::make_shared<ke::ui::Window>()) { window->mSelf = window; }
  ~Top()
  {
    window->mDestroyed = true;
    window->OnDestroy();
  }
  ke::ui::Panel* NewPanel() { return window->AddChild<ke::ui::Panel>(); }
  std::shared_ptr<ke::ui::Window> window;
};

std::string Saved(const ke::ui::Widget& w)
{
  ke::XFile f;
  w.Save(f);
  return f.data;
}

void Binary(const uint8_t* data, size_t size)
{
  Top top;
  ke::XFile file(data, size);
  ke::ui::Panel* panel = top.NewPanel();
  try {
    panel->Load(file);
  } catch (const std::runtime_error&) {
    return;
  }
  const std::string saved = Saved(*panel);
  ke::XFile reread(saved.data(), saved.size());
  ke::ui::Panel* again = top.NewPanel();
  try {
    again->Load(reread);
  } catch (const std::runtime_error&) {
    ke::fuzz::Require(false, "a saved widget record loads again");
  }
  ke::fuzz::Require(Saved(*again) == saved, "a saved widget record loads to the same bytes");
}

std::string Written(ke::ui::Widget& w)
{
  ke::XNode out;
  w.Serialize(out);
  std::string xml;
  ke::fuzz::Require(ke::XNode::BuildXMLText(out, "Panel", xml), "a read tree writes as XML");
  return xml;
}

void KeyValue(const uint8_t* data, size_t size)
{
  Top top;
  ke::XNode in;
  if (!ke::XNode::LoadXMLFileStr(in, ke::fuzz::Text(data, size), "widget.xml")) return;
  ke::ui::Panel* panel = top.NewPanel();
  panel->Serialize(in.GetRoot());
  const std::string xml = Written(*panel);
  ke::XNode again;
  ke::fuzz::Require(ke::XNode::LoadXMLFileStr(again, xml, "written.xml"), "a written tree reads again");
  ke::ui::Panel* copy = top.NewPanel();
  copy->Serialize(again.GetRoot());
  ke::fuzz::Require(Written(*copy) == xml, "a written tree reads to the same text");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static std::once_flag once;
  std::call_once(once, [] { ke::ui::RegisterUITypes(); });
  ke::fuzz::EnsureTypes();
  if (size == 0) return 0;
  if (data[0] & 1) KeyValue(data + 1, size - 1);
  else Binary(data + 1, size - 1);
  return 0;
}
