// Curve reader (ke::Interp): the binary form and the tree form from an XML document. A
// loaded curve is evaluated across its range, saved, and must load again the same.
#include "FuzzCommon.h"

#include "Core/Math/Interp.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <stdexcept>

namespace {

void Use(ke::Interp& curve)
{
  for (float t : {-1.0f, 0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 2.0f}) (void)curve.GetValue(t);
  (void)curve.AddKey({0.5f, 0.5f});
  if (curve.GetKeyCount() > 2) (void)curve.RemoveKey(1);
  ke::XFile saved;
  curve.XSave(saved);
  ke::Interp again;
  try {
    again.XLoad(saved);
  } catch (const std::runtime_error&) {
    ke::fuzz::Require(false, "a saved curve loads again");
  }
  ke::fuzz::Require(again.GetKeyCount() == curve.GetKeyCount(), "a saved curve keeps its keys");
}

void Binary(const uint8_t* data, size_t size)
{
  ke::XFile file(data, size);
  ke::Interp curve;
  try {
    curve.XLoad(file);
  } catch (const std::runtime_error&) {
    return;
  }
  Use(curve);
}

void Tree(const uint8_t* data, size_t size)
{
  if (size == 0) return;
  ke::XNode document;
  if (!ke::XNode::LoadXMLFileStr(document, ke::fuzz::Text(data, size), "fuzz.xml")) return;
  ke::XNode& root = document.GetRoot();
  ke::Interp curve;
  curve.XSer(root.children.empty() ? root : *root.children[0]);
  Use(curve);
  ke::XNode written;
  written.name = "curve";
  curve.XSer(written);
  std::string text;
  (void)ke::XNode::BuildXMLText(written, "", text);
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
