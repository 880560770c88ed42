// The node tree itself: structure, lookups and the lazily synchronised values.
#include "Core/XNode.h"

#include "Core/Text/StringUtils.h"

#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace ke {

namespace {

const XNode::Value& EmptyValue()
{
  static const XNode::Value empty = [] {
    XNode::Value v;
    v.kind = XNode::ValueKind::Text;
    v.synced = true; // classified as plain text: reads as "", 0, 0.0 and false
    return v;
  }();
  return empty;
}

// Truncation toward zero that stays defined for values outside the 64-bit range: they
// saturate, NaN reads as 0.
int64_t TruncateToInt64(double d)
{
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

void ClassifyText(XNode::Value& v)
{
  if (v.text == "true") {
    v.kind = XNode::ValueKind::Bool;
    v.number.i = 0;
    v.number.b = true;
    return;
  }
  if (v.text == "false") {
    v.kind = XNode::ValueKind::Bool;
    v.number.i = 0;
    v.number.b = false;
    return;
  }
  int64_t i = 0;
  if (str::ParseInt64(v.text, i)) {
    v.kind = XNode::ValueKind::Int;
    v.number.i = i;
    return;
  }
  double d = 0.0;
  if (str::ParseDouble(v.text, d)) {
    v.kind = XNode::ValueKind::Double;
    v.number.d = d;
  }
}

void PrepareTyped(XNode::Value& v)
{
  if (v.kind == XNode::ValueKind::Text && !v.synced) XNode::ParseValue(v);
}

} // namespace

XNode::~XNode()
{
  // Children first (depth-first), then attributes, text and name: the member order does it.
  children.clear();
}

XNode& XNode::AddChild(std::string_view childName)
{
  auto child = std::make_unique<XNode>();
  child->name.assign(childName);
  child->loading = loading;
  children.push_back(std::move(child));
  return *children.back();
}

XNode& XNode::AddArrayItem()
{
  return AddChild("v");
}

XNode* XNode::FindChild(std::string_view childName)
{
  const size_t n = children.size();
  if (n == 0) return nullptr;
  size_t i = cursor;
  for (size_t tries = 0; tries < n; ++tries) {
    const size_t j = i < n ? i : 0;
    if (children[j]->name == childName) {
      cursor = static_cast<uint32_t>(j + 1);
      return children[j].get();
    }
    i = j + 1;
  }
  return nullptr;
}

XNode& XNode::GetRoot()
{
  if (XNode* root = FindChild("kelvane")) return *root;
  if (loading) return *this;
  return AddChild("kelvane");
}

XNode* XNode::FindTypedRoot(std::string_view typeName)
{
  XNode& root = GetRoot();
  if (root.attributes && root.attributes->count("type")) return root.GetAttribute("type").text == typeName ? &root : nullptr;
  if (root.children.empty()) return nullptr;
  XNode* first = root.children.front().get();
  return first->GetAttribute("type").text == typeName ? first : nullptr;
}

void XNode::Clear(bool loadingFlag)
{
  name.clear();
  value.text.clear();
  value.kind = ValueKind::Object;
  value.synced = true;
  value.number.i = 0;
  attributes.reset();
  children.clear();
  loading = loadingFlag;
  cursor = 0;
}

void XNode::SetAttribute(std::string_view attributeName, std::string_view text)
{
  if (!attributes) attributes = std::make_unique<std::unordered_map<std::string, Value>>();
  Value& v = (*attributes)[std::string(attributeName)];
  v.kind = ValueKind::Text;
  v.text.assign(text);
  v.number.i = 0;
  v.synced = false;
}

const XNode::Value& XNode::GetAttribute(std::string_view attributeName)
{
  if (attributes) {
    auto it = attributes->find(std::string(attributeName));
    if (it != attributes->end()) return EnsureParsed(it->second);
  }
  return EmptyValue();
}

std::string XNode::GetTypeAttribute()
{
  if (attributes) {
    auto it = attributes->find("type");
    if (it != attributes->end()) return EnsureParsed(it->second).text;
  }
  if (XNode* child = FindChild("type")) return EnsureParsed(child->value).text;
  return {};
}

void XNode::ParseValue(Value& v)
{
  v.synced = true;
  switch (v.kind) {
    case ValueKind::Text:
      ClassifyText(v);
      break;
    case ValueKind::Int:
      v.text = fmt::format("{}", v.number.i);
      break;
    case ValueKind::UInt:
      v.text = fmt::format("{}", v.number.u);
      break;
    case ValueKind::Double:
      // The %.15g form of a standard text stream, independent of the process locale.
      v.text = fmt::format("{:.15g}", v.number.d);
      break;
    case ValueKind::Bool:
      v.text = v.number.b ? "true" : "false";
      break;
    case ValueKind::Array:
    case ValueKind::Object:
    case ValueKind::Null:
      v.text.clear();
      break;
  }
}

XNode::Value& XNode::EnsureParsed(Value& v)
{
  if (v.kind != ValueKind::Text && !v.synced) ParseValue(v);
  return v;
}

int64_t XNode::GetInt(Value& v)
{
  PrepareTyped(v);
  switch (v.kind) {
    case ValueKind::Int: return v.number.i;
    case ValueKind::UInt: return static_cast<int64_t>(v.number.u); // keeps the bits for unsigned fields
    case ValueKind::Double: return TruncateToInt64(v.number.d);
    default: return 0;
  }
}

double XNode::GetDouble(Value& v)
{
  PrepareTyped(v);
  switch (v.kind) {
    case ValueKind::Double: return v.number.d;
    case ValueKind::Int: return static_cast<double>(v.number.i);
    case ValueKind::UInt: return static_cast<double>(v.number.u);
    default: return 0.0;
  }
}

bool XNode::GetBool(Value& v)
{
  PrepareTyped(v);
  return v.kind == ValueKind::Bool && v.number.b;
}

int64_t XNode::GetInt(const Value& v)
{
  Value copy = v;
  return GetInt(copy);
}

double XNode::GetDouble(const Value& v)
{
  Value copy = v;
  return GetDouble(copy);
}

bool XNode::GetBool(const Value& v)
{
  Value copy = v;
  return GetBool(copy);
}

void XNode::SetInt(Value& v, int64_t i)
{
  v.kind = ValueKind::Int;
  v.number.i = i;
  v.synced = false;
  v.text.clear();
}

void XNode::SetDouble(Value& v, double d)
{
  v.kind = ValueKind::Double;
  v.number.d = d;
  v.synced = false;
  v.text.clear();
}

void XNode::SetBool(Value& v, bool b)
{
  v.kind = ValueKind::Bool;
  v.number.i = 0;
  v.number.b = b;
  v.synced = false;
  v.text.clear();
}

void XNode::SetString(Value& v, std::string_view s)
{
  v.kind = ValueKind::Text;
  v.text.assign(s);
  v.synced = false;
}

void XNode::ClearValueText(Value& v)
{
  v.kind = ValueKind::Array;
  v.synced = true;
  v.text.clear();
  v.number.i = 0;
}

void XNode::ClearValueTextAlt(Value& v)
{
  v.kind = ValueKind::Object;
  v.synced = true;
  v.text.clear();
  v.number.i = 0;
}

void XNode::ClearValueTextAlt2(Value& v)
{
  v.kind = ValueKind::Null;
  v.synced = true;
  v.text.clear();
  v.number.i = 0;
}

} // namespace ke
