// Config file reader (ke::ConfigMapBasic): the file's bytes as the loader sees them (the
// header, then the record). A map that loads is saved and must load again to as many
// entries; its tree form is written as well.
#include "FuzzCommon.h"

#include "Core/ConfigMapBasic.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  ke::fuzz::EnsureTypes();
  ke::XFile file(data, size);
  if (!file.ReadHeader()) return 0;
  ke::ConfigMapBasic map;
  try {
    map.XLoad(file);
  } catch (const std::runtime_error&) {
    ke::fuzz::Require(map.Count() == 0, "a record that fails to load changes nothing");
    return 0;
  }
  (void)map.GetMemoryFootprint();
  for (const auto& [key, value] : map.CopyValues()) (void)ke::ConfigMapBasic::ValueToString(value);

  ke::XFile saved;
  map.XSave(saved);
  ke::ConfigMapBasic again;
  try {
    again.XLoad(saved);
  } catch (const std::runtime_error&) {
    ke::fuzz::Require(false, "a saved config map loads again");
  }
  ke::fuzz::Require(again.Count() == map.Count(), "a saved config map keeps its entries");

  ke::XNode tree;
  tree.name = "config";
  map.XSer(tree);
  std::string text;
  (void)ke::XNode::BuildXMLText(tree, "", text);
  return 0;
}
