// Stored forms of the interpolation curve: the binary record and the tree list.
#include "Core/Math/Interp.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <stdexcept>
#include <string>

namespace ke {

void Interp::XSave(XFile& file) const
{
  file.WriteU16(1);
  // XLoad needs the count to know where the record ends, as each key is 17 bytes with no marker;
  // the default curve takes 2 + 4 + 2 * 17 = 40 bytes.
  file.WriteU32(static_cast<uint32_t>(keys.size()));
  for (const Key& k : keys) {
    file.Write(k.p.x);
    file.Write(k.p.y);
    file.Write(k.lt);
    file.Write(k.rt);
    file.WriteU8(k.smooth ? 1 : 0);
  }
}

void Interp::XLoad(XFile& file)
{
  (void)file.ReadU16();  // version, not checked
  const uint32_t n = file.ReadU32();
  // Checked before the resize, so a bad count neither allocates memory nor touches the present
  // keys.
  if (n > static_cast<uint32_t>(kMaxKeys))
    throw std::runtime_error("Interp::XLoad: too many keys (" + std::to_string(n) + ")");
  keys.resize(n);
  for (Key& k : keys) {
    // Takes time and value in one 8-byte read, matching the two floats XSave writes one after the
    // other.
    file.ReadRaw8(k.p);
    file.ReadRaw4(k.lt);
    file.ReadRaw4(k.rt);
    k.smooth = file.ReadU8() != 0;  // any other byte would not be a valid bool
  }
}

void Interp::XSer(XNode& node)
{
  if (!node.loading) {
    XNode& list = node.AddChild("keys");
    XNode::ClearValueText(list.value);
    for (Key& k : keys) {
      XNode& item = list.AddArrayItem();
      TVector2<float>::XSer(item.AddChild("p"), k.p);
      XNode::SetDouble(item.AddChild("lt").value, k.lt);
      XNode::SetDouble(item.AddChild("rt").value, k.rt);
      XNode::SetBool(item.AddChild("smooth").value, k.smooth);
    }
    return;
  }
  // Cleared first, so a node without a "keys" list also reaches the default curve below.
  keys.clear();
  if (XNode* list = node.FindChild("keys")) {
    keys.reserve(list->children.size());
    for (const auto& item : list->children) {
      // A fresh key per item: a missing "lt" or "rt" leaves a flat side, and a missing "smooth"
      // leaves true.
      Key k;
      if (XNode* p = item->FindChild("p")) TVector2<float>::XSer(*p, k.p);
      if (XNode* lt = item->FindChild("lt")) k.lt = static_cast<float>(XNode::GetDouble(lt->value));
      if (XNode* rt = item->FindChild("rt")) k.rt = static_cast<float>(XNode::GetDouble(rt->value));
      if (XNode* smooth = item->FindChild("smooth")) k.smooth = XNode::GetBool(smooth->value);
      keys.push_back(k);
    }
  }
  // A single item cannot form a segment, so it is replaced by the ramp too.
  if (keys.size() < 2) SetDefault(keys);
}

} // namespace ke
