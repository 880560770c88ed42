// XML loader: any text either loads or is refused cleanly, and whatever loads is written
// back as a document that loads again to the same tree (names, attributes, and the text of
// every element without child elements: the writer keeps no text beside children).
#include "FuzzCommon.h"

#include "Core/XNode.h"

namespace {

bool SameTree(ke::XNode& a, ke::XNode& b)
{
  if (a.name != b.name || a.children.size() != b.children.size()) return false;
  if (a.children.empty() && ke::XNode::EnsureParsed(a.value).text != ke::XNode::EnsureParsed(b.value).text) return false;
  const size_t attributes = a.attributes ? a.attributes->size() : 0;
  if (attributes != (b.attributes ? b.attributes->size() : 0)) return false;
  if (a.attributes)
    for (auto& [name, value] : *a.attributes)
      if (!b.attributes->count(name) || ke::XNode::EnsureParsed(value).text != b.GetAttribute(name).text) return false;
  for (size_t i = 0; i < a.children.size(); ++i)
    if (!SameTree(*a.children[i], *b.children[i])) return false;
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0) return 0; // an empty text means "read the file at the path"
  ke::XNode node;
  if (!ke::XNode::LoadXMLFileStr(node, ke::fuzz::Text(data, size), "fuzz.xml")) return 0;
  std::string written;
  if (!ke::XNode::BuildXMLText(node, "fuzz", written)) return 0; // names or depth the writer refuses
  ke::XNode again;
  ke::fuzz::Require(ke::XNode::LoadXMLFileStr(again, written, "again.xml"), "a written XML document loads again");
  ke::XNode& root = again.GetRoot();
  bool same = root.children.size() == node.children.size();
  for (size_t i = 0; same && i < node.children.size(); ++i) same = SameTree(*node.children[i], *root.children[i]);
  ke::fuzz::Require(same, "a written XML document loads to the tree it was written from");
  return 0;
}
