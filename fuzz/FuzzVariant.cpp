// Variant reader (ke::KEAny): the binary form under the config allow-list, and the tree
// form read from an XML document. A value that loads is saved and must load again.
#include "FuzzCommon.h"

#include "Core/KEAny.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <stdexcept>

namespace {

void Binary(const uint8_t* data, size_t size)
{
  ke::XFile file(data, size);
  ke::KEAny value;
  try {
    value.XLoad(file, ke::KETypeAllowList::ConfigValues());
  } catch (const std::runtime_error&) {
    return;
  }
  (void)value.GetMemoryFootprint();
  ke::KEAny copy = value;
  ke::XFile saved;
  copy.XSave(saved);
  ke::KEAny again;
  try {
    again.XLoad(saved, ke::KETypeAllowList::ConfigValues());
  } catch (const std::runtime_error&) {
    ke::fuzz::Require(false, "a saved variant loads again");
  }
  ke::fuzz::Require(saved.Remaining() == 0, "a saved variant is read to its end");
}

// The value's element: the first element of the document, below "kelvane" when present.
ke::XNode& ValueElement(ke::XNode& document)
{
  ke::XNode& root = document.GetRoot();
  return root.children.empty() ? root : *root.children[0];
}

void Tree(const uint8_t* data, size_t size)
{
  if (size == 0) return;
  ke::XNode document;
  if (!ke::XNode::LoadXMLFileStr(document, ke::fuzz::Text(data, size), "fuzz.xml")) return;
  ke::KEAny value;
  value.XSer(ValueElement(document), ke::KETypeAllowList::ConfigValues());
  ke::XNode written;
  written.name = "value";
  value.XSer(written, ke::KETypeAllowList::ConfigValues());
  std::string text;
  if (!ke::XNode::BuildXMLText(written, "", text)) return;
  ke::XNode reread;
  ke::fuzz::Require(ke::XNode::LoadXMLFileStr(reread, text, "again.xml"), "a written variant document loads again");
  ke::KEAny again;
  again.XSer(ValueElement(reread), ke::KETypeAllowList::ConfigValues());
  ke::fuzz::Require(again.GetType() == value.GetType(), "a written variant reads back as its type");
}

} // namespace

// The first byte chooses the form: even for binary, odd for the tree form.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  ke::fuzz::EnsureTypes();
  if (size == 0) return 0;
  if (data[0] & 1) Tree(data + 1, size - 1);
  else Binary(data + 1, size - 1);
  return 0;
}
