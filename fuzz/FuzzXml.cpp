// XML loader: any text either loads or is refused cleanly, and whatever loads is written
// back as a document that loads again.
#include "FuzzCommon.h"

#include "Core/XNode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0) return 0; // an empty text means "read the file at the path"
  ke::XNode node;
  if (!ke::XNode::LoadXMLFileStr(node, ke::fuzz::Text(data, size), "fuzz.xml")) return 0;
  std::string written;
  if (!ke::XNode::BuildXMLText(node, "fuzz", written)) return 0; // names or depth the writer refuses
  ke::XNode again;
  ke::fuzz::Require(ke::XNode::LoadXMLFileStr(again, written, "again.xml"), "a written XML document loads again");
  return 0;
}
