// Hit (602) and RigidBody (710) readers: the binary records and the tree forms from an XML
// document. A loaded record is saved and must load again to the same bytes.
#include "FuzzCommon.h"

#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Scene/RigidBody.h"
#include "Scene/VoxelApi/VoxelQuery.h"

#include <stdexcept>
#include <string_view>

namespace {

bool RecordText(std::string_view what)
{
  return what == "XFile: File data load failed." || what == "XFile: LoadTypeVer: Serializable type mismatch." ||
         what == "XFile: LoadTypeVer: Serializable version mismatch.";
}

template <typename T>
void RoundTrip(const T& value)
{
  ke::XFile saved;
  value.XSave(saved);
  T again;
  try {
    again.XLoad(saved);
  } catch (const std::runtime_error&) {
    ke::fuzz::Require(false, "a saved record loads again");
  }
  ke::fuzz::Require(saved.Remaining() == 0, "a saved record is read whole");
  ke::XFile twice;
  again.XSave(twice);
  ke::fuzz::Require(twice.data == saved.data, "a record saves to the same bytes twice");
}

template <typename T>
void Binary(const uint8_t* data, size_t size)
{
  T value;
  ke::XFile file(data, size);
  try {
    value.XLoad(file);
  } catch (const std::runtime_error& e) {
    ke::fuzz::Require(RecordText(e.what()), "only the record texts are raised");
    return;
  }
  RoundTrip(value);
}

template <typename T>
void Tree(const uint8_t* data, size_t size)
{
  if (size == 0) return;
  ke::XNode document;
  if (!ke::XNode::LoadXMLFileStr(document, ke::fuzz::Text(data, size), "fuzz.xml")) return;
  ke::XNode& root = document.GetRoot();
  T value;
  value.XSer(root.children.empty() ? root : *root.children[0]);
  RoundTrip(value);
  ke::XNode written;
  written.name = "record";
  value.XSer(written);
  std::string text;
  (void)ke::XNode::BuildXMLText(written, "", text);
}

} // namespace

// The first byte chooses the form (low bit: 0 binary, 1 tree) and the record (bit 1: 0 Hit,
// 1 RigidBody).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  ke::fuzz::EnsureTypes();
  if (size == 0) return 0;
  const bool tree = data[0] & 1, body = data[0] & 2;
  if (body) tree ? Tree<ke::scene::RigidBody>(data + 1, size - 1) : Binary<ke::scene::RigidBody>(data + 1, size - 1);
  else tree ? Tree<ke::scene::Hit>(data + 1, size - 1) : Binary<ke::scene::Hit>(data + 1, size - 1);
  return 0;
}
