// JSON loader: any text either loads or is refused cleanly, and whatever loads is written
// back (plain and pretty) as a document that loads again, the same document both ways.
#include "FuzzCommon.h"

#include "Core/XNode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0) return 0; // an empty text means "read the file at the path"
  ke::XNode node;
  if (!ke::XNode::LoadJSONFileStr(node, ke::fuzz::Text(data, size), "fuzz.json")) return 0;
  std::string rewritten[2];
  for (bool pretty : {false, true}) {
    const std::string written = ke::XNode::ToJSONString(node, pretty);
    ke::XNode again;
    ke::fuzz::Require(ke::XNode::LoadJSONFileStr(again, written, "again.json"), "a written JSON document loads again");
    rewritten[pretty] = ke::XNode::ToJSONString(again, false);
  }
  // The compact form is our own writer, the pretty one the library's: both hold the same
  // data, number texts included.
  ke::fuzz::Require(rewritten[0] == rewritten[1], "the compact and pretty forms load as the same document");
  return 0;
}
