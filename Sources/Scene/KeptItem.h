// The file item of a component whose class is not built yet, kept whole so scene files,
// prefabs and clones carry it unchanged until the class reads it itself: a standalone
// copy of the item's node, its binary form inside the component's record, and the copy
// back into a written item.
#pragma once

#include <memory>

namespace ke {
class XFile;
class XNode;
} // namespace ke

namespace ke::scene {

// A standalone copy of item (its value, attributes and children; the name is the list's).
std::shared_ptr<XNode> CopyKeptItem(XNode& item);
// Writes the kept item's value, attributes and children into the new item out.
void WriteKeptItem(const XNode& kept, XNode& out);
// The kept item as one length-prefixed block of the binary record.
void SaveKeptItem(const XNode& kept, XFile& file);
// Reads a block SaveKeptItem wrote; raises the XFile errors or "Component XLoad failed,
// kept item is malformed" for a block that does not describe a tree.
std::shared_ptr<XNode> LoadKeptItem(XFile& file);

} // namespace ke::scene
