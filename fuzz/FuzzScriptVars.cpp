// Script variable records from peers and files: the first byte picks the reader, the rest
// is its input. 0: a VarTable record (a table that loads is written and read again to the
// same bytes); 1: a received overrides record through Script::ApplySyncedVars (a record
// that fails keeps the previous overrides); 2: a VarTable's tree form from an XML text.
#include "FuzzCommon.h"

#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Scene/SceneTypeRegistration.h"
#include "Scene/Script.h"
#include "Scene/ScriptVars.h"

#include <mutex>
#include <stdexcept>
#include <string>

namespace {

void EnsureSceneTypes()
{
  static std::once_flag once;
  std::call_once(once, [] { ke::KETypeInstallSceneRegistrars(); });
  ke::fuzz::EnsureTypes();
}

std::string Saved(const ke::scene::VarTable& t)
{
  ke::XFile f;
  t.XSave(f);
  return f.data;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  EnsureSceneTypes();
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 3;
  ke::XFile file(data + 1, size - 1);
  if (mode == 0) {
    ke::scene::VarTable t;
    try {
      t.XLoad(file);
    } catch (const std::runtime_error&) {
      return 0;
    }
    const std::string once = Saved(t);
    ke::XFile again(once.data(), once.size());
    ke::scene::VarTable back;
    back.XLoad(again);
    ke::fuzz::Require(Saved(back) == once, "a loaded table saves and reloads to the same bytes");
    t.GetMemoryFootprint();
    t.Clone();
    t.ValidateMetadata(true);
  } else if (mode == 1) {
    ke::scene::Script script;
    script.mOverrides = std::make_shared<ke::scene::VarTable>();
    const auto before = script.mOverrides;
    try {
      script.ApplySyncedVars(file);
    } catch (const std::runtime_error&) {
      ke::fuzz::Require(script.mOverrides == before, "a failed record keeps the overrides");
    }
  } else {
    ke::XNode node;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (!ke::XNode::LoadXMLFileStr(node, text, "fuzz.xml")) return 0;
    node.loading = true;
    ke::scene::VarTable t;
    t.XSer(node);
    ke::XNode out;
    t.XSer(out);
  }
  return 0;
}
