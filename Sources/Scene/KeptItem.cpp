/*
 * Copies an item's node tree into a detached root and back into a written item, and turns such a
 * tree into one binary block and back. A node's own part goes through CopyOwn, SaveOwn and
 * LoadOwn, while the walks over children keep an explicit stack instead of recursing. The block
 * holds a node before its children, along with their count, which is enough to rebuild the tree
 * from a flat stream. SaveOwn and LoadOwn must agree field by field, as the block carries no
 * version.
 */
#include "Scene/KeptItem.h"

#include "Core/XFile.h"
#include "Core/XNode.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ke::scene {

namespace {

// The smallest encoded attribute (empty name and text) and node (no attributes or children).
constexpr uint64_t kMinAttributeBytes = 1 + 1 + 1 + 8 + 1;
constexpr uint64_t kMinNodeBytes = 1 + kMinAttributeBytes + 4 + 4;

[[noreturn]] void Malformed() { throw std::runtime_error("Component XLoad failed, kept item is malformed"); }

// Value, attributes; the children are added by the walk.
void CopyOwn(const XNode& from, XNode& to)
{
  to.value = from.value;
  if (!from.attributes) return;
  for (const XNode::Attribute& a : *from.attributes) {
    // SetAttribute takes only text, so it just creates the entry; the assignment after it brings
    // over the whole value, with kind, number and synced flag.
    to.SetAttribute(a.first.view(), "");
    to.attributes->find(a.first.view())->second = a.second;
  }
}

// Copies the children of from under to, depth first, without recursion.
void CopyChildren(const XNode& from, XNode& to)
{
  struct Step
  {
    const XNode* src;
    XNode* dst;
    uint32_t depth;
  };
  std::vector<Step> stack{{&from, &to, 0}};
  while (!stack.empty()) {
    const Step step = stack.back();
    stack.pop_back();
    if (step.depth >= XNode::kMaxDepth) continue; // parsed trees never get here
    for (const auto& child : step.src->children) {
      XNode& made = step.dst->AddChild(child->name.view());
      CopyOwn(*child, made);
      // Siblings keep their order because one pass adds them all, even though the stack then
      // visits the last one first.
      stack.push_back({child.get(), &made, step.depth + 1});
    }
  }
}

void SaveValue(const XNode::Value& v, XFile& file)
{
  file.WriteU8(static_cast<uint8_t>(v.kind));
  file.WriteString(v.text.view());
  file.WriteU64(v.number.u);
  file.WriteU8(v.synced ? 1 : 0);
}

void LoadValue(XFile& file, XNode::Value& v)
{
  const uint8_t kind = file.ReadU8();
  // Checked before the cast, so a byte above UInt cannot become a kind with no enumerator.
  if (kind > static_cast<uint8_t>(XNode::ValueKind::UInt)) Malformed();
  std::string text;
  file.ReadString(text);
  v.text = text;
  v.number.u = file.ReadU64();
  v.kind = static_cast<XNode::ValueKind>(kind);
  v.synced = file.ReadU8() != 0;
}

void SaveOwn(const XNode& node, XFile& file)
{
  file.WriteString(node.name.view());
  SaveValue(node.value, file);
  file.WriteU32(node.attributes ? static_cast<uint32_t>(node.attributes->size()) : 0);
  if (node.attributes)
    for (const XNode::Attribute& a : *node.attributes) {
      file.WriteString(a.first.view());
      SaveValue(a.second, file);
    }
  file.WriteU32(static_cast<uint32_t>(node.children.size()));
}

// Reads one node's own part; returns its child count, checked against the bytes left.
uint32_t LoadOwn(XFile& file, XNode& node, bool named)
{
  std::string name;
  file.ReadString(name);
  // The root's stored name is read to move past it, then dropped.
  if (named) node.name = name;
  LoadValue(file, node.value);
  const uint32_t attributes = file.ReadU32();
  // Bounds the loop by the data present: with 120 bytes left, at most 10 attributes of 12 bytes
  // can follow.
  if (attributes > file.Remaining() / kMinAttributeBytes) Malformed();
  for (uint32_t i = 0; i < attributes; ++i) {
    std::string attribute;
    file.ReadString(attribute);
    XNode::Value v;
    LoadValue(file, v);
    node.SetAttribute(attribute, "");
    node.attributes->find(attribute)->second = v;
  }
  const uint32_t children = file.ReadU32();
  if (children > file.Remaining() / kMinNodeBytes) Malformed();
  return children;
}

} // namespace

std::shared_ptr<XNode> CopyKeptItem(XNode& item)
{
  auto kept = std::make_shared<XNode>();
  kept->Clear(false);
  CopyOwn(item, *kept);
  CopyChildren(item, *kept);
  return kept;
}

void WriteKeptItem(const XNode& kept, XNode& out)
{
  CopyOwn(kept, out);
  CopyChildren(kept, out);
}

void SaveKeptItem(const XNode& kept, XFile& file)
{
  XFile block;
  std::vector<std::pair<const XNode*, size_t>> stack;
  SaveOwn(kept, block);
  stack.emplace_back(&kept, 0);
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    if (next == node->children.size()) {
      stack.pop_back();
      continue;
    }
    // next is advanced before emplace_back, which may reallocate the stack and leave node and next
    // dangling.
    const XNode* child = node->children[next++].get();
    SaveOwn(*child, block);
    stack.emplace_back(child, 0);
  }
  file.WriteBytes(block.data);
}

std::shared_ptr<XNode> LoadKeptItem(XFile& file)
{
  XFile block;
  // Parsing from a separate block makes Remaining count this item's bytes only, not the rest of
  // the record.
  file.ReadBytes(block.data);
  auto kept = std::make_shared<XNode>();
  kept->Clear(false);
  // Each entry: a node and how many of its children are still to be read.
  std::vector<std::pair<XNode*, uint32_t>> stack;
  stack.emplace_back(kept.get(), LoadOwn(block, *kept, false));
  while (!stack.empty()) {
    auto& [node, left] = stack.back();
    if (left == 0) {
      stack.pop_back();
      continue;
    }
    --left;
    // The stack is the path from the root to node, so its size is node's level; this keeps the
    // tree to kMaxDepth levels, root included.
    if (stack.size() >= XNode::kMaxDepth) Malformed();
    XNode& child = node->AddChild("");
    const uint32_t children = LoadOwn(block, child, true);
    stack.emplace_back(&child, children);
  }
  // Bytes left over mean that the counts and the block length disagree.
  if (block.Remaining() != 0) Malformed();
  return kept;
}

} // namespace ke::scene
