// ke::XNode: the node tree behind every XML and JSON text the program reads or writes
// (scenes, assets, effect descriptions, config files, the server ports file, JSON-RPC and
// REST messages). A node has a name, one value kept as text and lazily as a typed number
// or bool, ordered children and optional attributes. Every serialisable type has one XSer
// function that reads or writes a node, choosing the direction by the node's `loading`.
//
// XML is read and printed by RapidXML's rules (cereal's copy), JSON read through
// RapidJSON's reader and written in its writer's byte form; both stay inside the .cpp
// files. Enum fields are written as their
// item names through the type registry. Trees read from text are limited to kMaxDepth
// levels, in the same pass: outside documents (bridge socket, web answers, downloaded
// plexas) must not be able to exhaust the stack.
//
// A tree's nodes, child arrays, attribute maps and texts live in blocks owned by its top
// node (the one built alone); they go with it, or when it is cleared, without a visit to
// each node. Nodes cannot move between trees; values and texts are copied between them.
#pragma once

#include "Core/KEType.h"
#include "Core/XNodeStr.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ke {

class XNodeArena;

class XNode
{
public:
  enum class ValueKind : uint8_t {
    Text = 0,   // the text is the value; classified as a number or bool on first typed read
    Int = 1,    // signed 64-bit integer
    Double = 2, // IEEE double
    Bool = 3,
    Array = 4,  // a JSON array: the children are the items
    Object = 5, // a plain element or JSON object (every new node)
    Null = 6,   // JSON null
    // A JSON integer from 2^63 to 2^64-1, which fits no signed kind; GetInt gives its bits.
    UInt = 7,
  };

  struct Value
  {
    XNodeStr text;
    union Number {
      int64_t i;
      uint64_t u;
      double d;
      bool b;
    } number{0};
    ValueKind kind = ValueKind::Object;
    bool synced = false; // text and typed form agree; for Text: already classified
  };

  // Nesting limit of trees read from XML or JSON and of trees written as XML.
  static constexpr uint32_t kMaxDepth = 512;

  // One child slot: owns the child, which lives in the tree's arena (so its address stays
  // put while siblings are added, and freeing the tree frees a few blocks, not every node).
  class ChildPtr
  {
  public:
    XNode* get() const { return mNode; }
    XNode* operator->() const { return mNode; }
    XNode& operator*() const { return *mNode; }
    explicit operator bool() const { return mNode != nullptr; }

  private:
    friend class XNode;
    XNode* mNode = nullptr;
  };

  // The children in the order they were added: a vector-like view over an arena array.
  class ChildList
  {
  public:
    size_t size() const { return mSize; }
    bool empty() const { return mSize == 0; }
    ChildPtr& operator[](size_t i) { return mData[i]; }
    const ChildPtr& operator[](size_t i) const { return mData[i]; }
    ChildPtr& front() { return mData[0]; }
    const ChildPtr& front() const { return mData[0]; }
    ChildPtr& back() { return mData[mSize - 1]; }
    const ChildPtr& back() const { return mData[mSize - 1]; }
    ChildPtr* begin() { return mData; }
    ChildPtr* end() { return mData + mSize; }
    const ChildPtr* begin() const { return mData; }
    const ChildPtr* end() const { return mData + mSize; }

  private:
    friend class XNode;
    ChildPtr* mData = nullptr;
    uint32_t mSize = 0;
    uint32_t mCapacity = 0;
  };

  struct Attribute
  {
    XNodeStr first; // the name
    Value second;
  };

  // The attributes in the order they were first set; names compared byte for byte.
  // Lookups scan the few entries an element usually has and switch to a hash index for
  // elements with many, so a hostile document with thousands stays linear to load.
  class AttributeMap
  {
  public:
    AttributeMap() = default;
    AttributeMap(const AttributeMap&) = delete;
    AttributeMap& operator=(const AttributeMap&) = delete;

    size_t size() const { return mSize; }
    bool empty() const { return mSize == 0; }
    Attribute* begin() { return mData; }
    Attribute* end() { return mData + mSize; }
    const Attribute* begin() const { return mData; }
    const Attribute* end() const { return mData + mSize; }
    Attribute* find(std::string_view attributeName);
    const Attribute* find(std::string_view attributeName) const;
    size_t count(std::string_view attributeName) const { return find(attributeName) ? 1 : 0; }

  private:
    friend class XNode;
    struct Index;
    XNodeArena* mArena = nullptr;
    Attribute* mData = nullptr;
    uint32_t mSize = 0;
    uint32_t mCapacity = 0;
    Index* mIndex = nullptr; // in the arena too
  };

  // Owns the node's attribute map (arena-held); null until the first attribute is set.
  class AttributesPtr
  {
  public:
    AttributeMap* get() const { return mMap; }
    AttributeMap* operator->() const { return mMap; }
    AttributeMap& operator*() const { return *mMap; }
    explicit operator bool() const { return mMap != nullptr; }
    friend bool operator==(const AttributesPtr& p, std::nullptr_t) { return p.mMap == nullptr; }

  private:
    friend class XNode;
    AttributeMap* mMap = nullptr;
  };

  XNodeStr name;
  Value value;
  AttributesPtr attributes;
  ChildList children;
  uint32_t cursor = 0;  // index just after the child last found by FindChild
  bool loading = false; // true while the tree is being read into values

private:
  // The blocks every node of the tree lives in: made by the tree's top node when it first
  // grows (owned there) and handed to each node it adds. Kept beside the flag above so a
  // node stays at 104 bytes.
  bool mOwnsArena = false;
  XNodeArena* mArena = nullptr;

public:
  XNode() = default;
  XNode(const XNode&) = delete;
  XNode& operator=(const XNode&) = delete;
  ~XNode();

  // --- Structure ---
  XNode& AddChild(std::string_view childName);
  // A list item: a child named "v".
  XNode& AddArrayItem();
  // Resumable search: starts after the last match and wraps round once, so children read
  // in the order they were written cost one comparison each.
  XNode* FindChild(std::string_view childName);
  // The child "kelvane". Reading: the node itself when there is none. Writing: made once.
  XNode& GetRoot();
  // The root whose "type" attribute is typeName (on the root, else on its first child).
  XNode* FindTypedRoot(std::string_view typeName);
  // Empties the node and sets its direction.
  void Clear(bool loadingFlag);
  void SetAttribute(std::string_view attributeName, std::string_view text);
  // The attribute's value with its text made current; a shared empty value when absent.
  const Value& GetAttribute(std::string_view attributeName);
  // "type" from the attribute, else from a child of that name (JSON form), else empty.
  std::string GetTypeAttribute();
  void SetString(std::string_view text) { SetString(value, text); }

  // --- Settings written only when they differ from their defaults ---
  // Both directions by `loading`. Reading: the child's text (or its number, narrowed to
  // float; a text that is no number reads as 0), or the default when there is no such
  // child. Writing: a child only when the value differs (a NaN float is always written);
  // texts as the text kind, floats as the double kind.
  void XSerStringDefault(std::string& v, const char* childName, std::string_view defaultValue);
  void XSerFloatDefault(float& v, const char* childName, float defaultValue);
  // Reading: the child's bool, or the default when absent. Writing: a bool child only
  // when the value differs from the default.
  void XSerBoolDefault(bool& v, const char* childName, bool defaultValue);

  // --- Value operations ---
  static void ParseValue(Value& v);
  // Makes the text current (formats a typed value that changed since).
  static Value& EnsureParsed(Value& v);
  static int64_t GetInt(Value& v);
  static double GetDouble(Value& v);
  static bool GetBool(Value& v);
  // The same for a value that must not change (GetAttribute's result): an unclassified
  // text is classified on a copy.
  static int64_t GetInt(const Value& v);
  static double GetDouble(const Value& v);
  static bool GetBool(const Value& v);
  static void SetInt(Value& v, int64_t i);
  static void SetDouble(Value& v, double d);
  static void SetBool(Value& v, bool b);
  static void SetString(Value& v, std::string_view s);
  static void ClearValueText(Value& v);     // kind Array
  static void ClearValueTextAlt(Value& v);  // kind Object
  static void ClearValueTextAlt2(Value& v); // kind Null

  // --- Enum fields as item names ---
  // The item name of a value; a shared empty text (and an error line) on failure.
  static const std::string& EnumToStringKEType(uint16_t type, int64_t enumValue);
  // Sets out and returns true when the name is an item of the enum; out untouched otherwise.
  static bool StringToEnumKEType(uint16_t type, const char* text, int64_t& out);
  template <typename E>
  static void StringToEnum(E& field, const char* text);

  // --- XML and JSON text ---
  static bool LoadXMLFile(XNode& node, std::string_view utf8Path);
  // Parses text, or the file when text is empty; the path names the source in messages.
  static bool LoadXMLFileStr(XNode& node, std::string_view text, std::string_view utf8Path);
  // Parses NUL-terminated text in place (the buffer is modified).
  static bool ParseXML(XNode& node, char* text);
  static bool SaveXMLFile(XNode& node, std::string_view utf8Path, std::string_view typeName);
  // False when the file already held the same text (untouched) or on failure.
  static bool SaveXMLFileIfChanged(XNode& node, std::string_view utf8Path, std::string_view typeName);
  // The document SaveXMLFile writes, into out; false (and an error line) when an element
  // or attribute name is not a valid XML name, a text holds U+0000 or the tree is deeper
  // than kMaxDepth. The save functions replace the file through a temporary one.
  static bool BuildXMLText(XNode& node, std::string_view typeName, std::string& out);
  // Parses text, or the file when text is empty. Callers parsing a received message pass
  // an empty path.
  static bool LoadJSONFileStr(XNode& node, std::string_view text, std::string_view utf8Path);
  static std::string ToJSONString(XNode& node, bool pretty);

  // Reserves room for n more children (the readers know the count before adding).
  void ReserveChildren(size_t n);

private:
  // A child in the tree's arena; its texts live there too.
  XNode(XNodeArena* arena, bool loadingFlag);

  friend struct XNodeReaderAccess;

  XNodeArena& Arena();
  // n bytes in the tree's arena, for texts the tree refers to without copying them.
  char* AllocateText(size_t n);
  // Empties the node (as Clear(true)) and returns a NUL-terminated copy of text in its
  // arena; text may lie in the blocks the node lets go.
  char* ClearAndCopyIn(std::string_view text);
  // The attribute's entry, made when absent: named by a copy of attributeName, or by
  // attributeName itself when it lies in the tree's own bytes (nameInTree).
  Attribute& AttributeEntry(std::string_view attributeName, bool nameInTree);
  void DestroyContents();

  static void ReportEnumNotRegistered(const char* signature, const char* text);
};

template <typename E>
void XNode::StringToEnum(E& field, const char* text)
{
  static_assert(std::is_enum_v<E>);
  const uint16_t type = KETypeOf<E>();
  if (type == 0) {
    ReportEnumNotRegistered(__PRETTY_FUNCTION__, text);
    return;
  }
  int64_t temporary = 0;
  if (StringToEnumKEType(type, text, temporary))
    field = static_cast<E>(static_cast<std::underlying_type_t<E>>(temporary));
}

} // namespace ke
