// Glyph atlas files (ke::ui::Atlas, type 317): the binary record, versions 0 to 2, or the
// key/value form as XML, the first byte choosing which. An atlas that loads is saved and
// must load again to the same bytes.
#include "FuzzCommon.h"

#include "Core/XFile.h"
#include "Core/XNode.h"
#include "PUI/Atlas.h"

#include <stdexcept>
#include <string>

namespace {

std::string Saved(const ke::ui::Atlas& a)
{
  ke::XFile f;
  a.Save(f);
  return f.data;
}

void RequireStable(const std::string& saved)
{
  ke::ui::Atlas again;
  ke::XFile reread(saved.data(), saved.size());
  try {
    again.Load(reread);
  } catch (const std::runtime_error&) {
    ke::fuzz::Require(false, "a saved atlas loads again");
  }
  ke::fuzz::Require(Saved(again) == saved, "a saved atlas loads to the same bytes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  ke::fuzz::EnsureTypes();
  if (size == 0) return 0;
  ke::ui::Atlas atlas;
  if (data[0] & 1) {
    ke::XNode in;
    if (!ke::XNode::LoadXMLFileStr(in, ke::fuzz::Text(data + 1, size - 1), "atlas.xml")) return 0;
    atlas.Serialize(in.GetRoot());
  } else {
    ke::XFile file(data + 1, size - 1);
    try {
      atlas.Load(file);
    } catch (const std::runtime_error&) {
      return 0;
    }
  }
  RequireStable(Saved(atlas));
  return 0;
}
