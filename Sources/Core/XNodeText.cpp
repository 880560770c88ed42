// XML and JSON text of node trees: RapidXML (from cereal) parses and prints XML, RapidJSON
// parses and writes JSON. This file owns the mapping between their trees and ke::XNode,
// the document frame (declaration, root "kelvane") and the failure behaviour.
#include "Core/XNode.h"

#include "Core/File/FileStream.h"
#include "Core/Log/Log.h"
#include "km_t/KmUtf8.h"

#include <cereal/macros.hpp>
#include <cereal/external/rapidxml/rapidxml.hpp>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace ke {

namespace rx = cereal::rapidxml;

namespace {

const char* kDepthMessage = "nesting deeper than 512 levels";
static_assert(XNode::kMaxDepth == 512, "keep kDepthMessage in step");

// ---------------------------------------------------------------------------------------
// XML reading

// RapidXML recurses once per element level. The pre-scan below walks the text by the
// parser's own rules (the same character tables, the same markup forms, flags 0) without
// recursing, and refuses documents nested deeper than we allow before the parser sees
// them. Where the parser would stop with an error the scan stops too and lets the parser
// report it: up to that point both have seen the same elements.
using XmlTables = rx::internal::lookup_tables<0>;

bool IsXmlSpace(char c) { return XmlTables::lookup_whitespace[static_cast<unsigned char>(c)]; }
bool IsXmlNodeNameChar(char c) { return XmlTables::lookup_node_name[static_cast<unsigned char>(c)]; }
bool IsXmlAttributeNameChar(char c) { return XmlTables::lookup_attribute_name[static_cast<unsigned char>(c)]; }

void SkipXmlSpace(const char*& p)
{
  while (IsXmlSpace(*p)) ++p;
}

// Moves p past the terminator; false at the end of the text (the parser's "unexpected end
// of data").
bool SkipPast(const char*& p, const char* terminator)
{
  const char* found = std::strstr(p, terminator);
  if (!found) return false;
  p = found + std::strlen(terminator);
  return true;
}

// p after "<!" or "<?": skips what the parser skips there, with the parser's tests.
bool SkipXmlMarkup(const char*& p)
{
  if (*p == '?') {
    // Declaration and processing instruction alike: neither is kept with flags 0.
    return SkipPast(++p, "?>");
  }
  // *p == '!'
  if (p[1] == '-' && p[2] == '-') {
    p += 3;
    return SkipPast(p, "-->");
  }
  if (std::strncmp(p + 1, "[CDATA[", 7) == 0) {
    p += 8;
    return SkipPast(p, "]]>");
  }
  if (std::strncmp(p + 1, "DOCTYPE", 7) == 0 && IsXmlSpace(p[8])) {
    // Only here do brackets group: the internal subset may hold '>'.
    p += 9;
    while (*p != '>') {
      if (*p == '\0') return false;
      if (*p++ != '[') continue;
      for (int depth = 1; depth > 0; ++p) {
        if (*p == '[') ++depth;
        else if (*p == ']') --depth;
        else if (*p == '\0') return false;
      }
    }
    ++p;
    return true;
  }
  // Any other "<!" form runs to the first '>'.
  const char* close = std::strchr(p, '>');
  if (!close) return false;
  p = close + 1;
  return true;
}

// p after '<' of an element: consumes its start tag. False where the parser fails.
bool SkipXmlStartTag(const char*& p, bool& selfClosing)
{
  const char* name = p;
  while (IsXmlNodeNameChar(*p)) ++p;
  if (p == name) return false;
  SkipXmlSpace(p);
  while (IsXmlAttributeNameChar(*p)) {
    ++p;
    while (IsXmlAttributeNameChar(*p)) ++p;
    SkipXmlSpace(p);
    if (*p++ != '=') return false;
    SkipXmlSpace(p);
    const char quote = *p;
    if (quote != '\'' && quote != '"') return false;
    // Character references never reach past the value's end: it ends at the quote.
    const char* end = std::strchr(p + 1, quote);
    if (!end) return false;
    p = end + 1;
    SkipXmlSpace(p);
  }
  if (*p == '>') {
    ++p;
    selfClosing = false;
    return true;
  }
  if (p[0] == '/' && p[1] == '>') {
    p += 2;
    selfClosing = true;
    return true;
  }
  return false;
}

bool XmlDepthWithin(const char* p, uint32_t limit)
{
  if (std::strncmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
  uint32_t depth = 0; // open elements around p
  for (;;) {
    // Between nodes: white space, and text only inside an element.
    if (depth == 0) {
      SkipXmlSpace(p);
      if (*p != '<') return true; // the end, or the parser's "expected <"
    } else {
      while (*p && *p != '<') ++p;
      if (!*p) return true;
    }
    ++p;
    if (*p == '/' && depth > 0) {
      ++p;
      while (IsXmlNodeNameChar(*p)) ++p;
      SkipXmlSpace(p);
      if (*p != '>') return true;
      ++p;
      --depth;
    } else if (*p == '?' || *p == '!') {
      if (!SkipXmlMarkup(p)) return true;
    } else {
      bool selfClosing = false;
      if (!SkipXmlStartTag(p, selfClosing)) return true;
      // A self-closing element is a level too, though the parser leaves it at once: the
      // tree conversion refuses it at the same depth.
      if (depth + 1 > limit) return false;
      if (!selfClosing) ++depth;
    }
  }
}

// A character reference to U+0000 (&#0; or &#;) is the one way a parsed value can hold a
// zero byte. XML cannot carry that character at all, so a tree holding it would be
// written back as a document that no longer loads: refuse it here instead.
const char* kNulMessage = "character reference to U+0000, which XML cannot hold";

void RefuseNul(const char* text, size_t size)
{
  if (size && std::memchr(text, 0, size)) throw std::runtime_error(kNulMessage);
}

// The element's text. Under xml:space="preserve" the parser takes the raw span before the
// closing tag, but by then it has expanded the character references in that span in place:
// the text has shrunk and the span ends in a zero byte and stale bytes. The data node that
// starts the span holds the text as it reads.
std::string_view ElementText(const rx::xml_node<char>& element)
{
  const rx::xml_node<char>* last = element.first_node() ? element.last_node() : nullptr;
  if (last && last->type() == rx::node_data && last->value() == element.value())
    return std::string_view(last->value(), last->value_size());
  return std::string_view(element.value(), element.value_size());
}

void ConvertXml(const rx::xml_node<char>& source, XNode& parent, uint32_t depth)
{
  if (source.name_size() == 0) { // text, CDATA and other nameless nodes
    RefuseNul(source.value(), source.value_size());
    return;
  }
  if (depth > XNode::kMaxDepth) throw std::runtime_error(kDepthMessage);
  const std::string_view text = ElementText(source);
  RefuseNul(text.data(), text.size());
  XNode& child = parent.AddChild(std::string_view(source.name(), source.name_size()));
  XNode::SetString(child.value, text);
  child.value.number.i = 0;
  for (const rx::xml_attribute<char>* a = source.first_attribute(); a; a = a->next_attribute()) {
    RefuseNul(a->value(), a->value_size());
    child.SetAttribute(std::string_view(a->name(), a->name_size()), std::string_view(a->value(), a->value_size()));
  }
  size_t elements = 0;
  for (const rx::xml_node<char>* n = source.first_node(); n; n = n->next_sibling()) elements += n->name_size() != 0;
  child.ReserveChildren(elements);
  for (const rx::xml_node<char>* n = source.first_node(); n; n = n->next_sibling()) ConvertXml(*n, child, depth + 1);
}

bool ReadTextFile(std::string_view utf8Path, std::string& text)
{
  return FileStream::ReadTextFile(FilePath(utf8Path), text) && !text.empty();
}

// ---------------------------------------------------------------------------------------
// XML writing

bool IsNameStartChar(uint32_t c)
{
  return c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsNameChar(uint32_t c)
{
  return IsNameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// XML's Name production: names taken from data are checked so that a key like "a b" or
// "x><y" can never change the document's structure.
bool IsXmlName(std::string_view name)
{
  if (name.empty()) return false;
  size_t i = 0;
  bool first = true;
  while (i < name.size()) {
    char32_t cp = static_cast<unsigned char>(name[i]);
    if (cp < 0x80) {
      ++i; // the common case: one byte, no decoding
    } else if (!str::DecodeUtf8(name, i, cp)) {
      return false;
    }
    if (first ? !IsNameStartChar(cp) : !IsNameChar(cp)) return false;
    first = false;
  }
  return true;
}

// Whether the tree can be written: every element and attribute name a valid XML name and
// no deeper than the reader's limit. depth counts the root element "kelvane" as level 1.
// Checked before anything is printed, in the order the printer meets the nodes, so the
// first fault is the one reported and the output is untouched on failure.
bool CheckXmlTree(const XNode& node, uint32_t depth)
{
  if (depth > XNode::kMaxDepth) {
    KE_LOG_ERROR("XNode::BuildXMLText: tree deeper than {} levels, not written", XNode::kMaxDepth);
    return false;
  }
  if (!IsXmlName(node.name)) {
    KE_LOG_ERROR("XNode::BuildXMLText: '{}' is not a valid XML element name, not written", node.name);
    return false;
  }
  if (node.attributes) {
    for (const auto& [attributeName, attributeValue] : *node.attributes) {
      if (!IsXmlName(attributeName)) {
        KE_LOG_ERROR("XNode::BuildXMLText: '{}' is not a valid XML attribute name, not written", attributeName);
        return false;
      }
    }
  }
  for (const auto& child : node.children)
    if (!CheckXmlTree(*child, depth + 1)) return false;
  return true;
}

// The printer's layout with flags 0: one tab per level, each node on its own line, an
// element without children and value as an empty-element tag, an element without
// children with its value between the tags, and the five entities in values (the quote
// that delimits nothing left as it is).
class XmlPrinter
{
public:
  explicit XmlPrinter(std::string& out) : mOut(out) {}

  void Escaped(std::string_view s, char keep)
  {
    const char* p = s.data();
    const char* end = p + s.size();
    const char* run = p;
    for (; p != end; ++p) {
      const char c = *p;
      const char* entity;
      size_t length;
      switch (c) {
        case '<': entity = "&lt;"; length = 4; break;
        case '>': entity = "&gt;"; length = 4; break;
        case '\'': entity = "&apos;"; length = 6; break;
        case '"': entity = "&quot;"; length = 6; break;
        case '&': entity = "&amp;"; length = 5; break;
        default: continue;
      }
      if (c == keep) continue;
      mOut.append(run, p);
      mOut.append(entity, length);
      run = p + 1;
    }
    mOut.append(run, end);
  }

  void Attribute(std::string_view attributeName, std::string_view text)
  {
    mOut += ' ';
    mOut.append(attributeName);
    mOut += '=';
    const char quote = text.find('"') != std::string_view::npos ? '\'' : '"';
    mOut += quote;
    Escaped(text, quote == '"' ? '\'' : '"');
    mOut += quote;
  }

  void Indent(uint32_t levels) { mOut.append(levels, '\t'); }

  void Element(XNode& node, uint32_t indent)
  {
    const std::string& text = XNode::EnsureParsed(node.value).text;
    Indent(indent);
    mOut += '<';
    mOut.append(node.name);
    if (node.attributes)
      for (auto& [attributeName, attributeValue] : *node.attributes)
        Attribute(attributeName, XNode::EnsureParsed(attributeValue).text);
    if (node.children.empty()) {
      if (text.empty()) {
        mOut.append("/>\n", 3);
        return;
      }
      mOut += '>';
      Escaped(text, '\0');
    } else {
      mOut.append(">\n", 2);
      for (auto& child : node.children) Element(*child, indent + 1);
      Indent(indent);
    }
    mOut.append("</", 2);
    mOut.append(node.name);
    mOut.append(">\n", 2);
  }

private:
  std::string& mOut;
};

// ---------------------------------------------------------------------------------------
// JSON

void ConvertJsonContainer(const rapidjson::Value& container, XNode& node, uint32_t depth);

void ConvertJsonValue(const rapidjson::Value& v, XNode& child, uint32_t depth)
{
  switch (v.GetType()) {
    case rapidjson::kNullType:
      XNode::ClearValueTextAlt2(child.value);
      break;
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
      XNode::SetBool(child.value, v.GetBool());
      break;
    case rapidjson::kStringType:
      XNode::SetString(child.value, v.GetString()); // up to the first NUL
      break;
    case rapidjson::kNumberType:
      if (v.IsInt64()) {
        XNode::SetInt(child.value, v.GetInt64());
      } else if (v.IsUint64()) {
        // 2^63 to 2^64-1: kept exactly instead of dropped.
        child.value.kind = XNode::ValueKind::UInt;
        child.value.number.u = v.GetUint64();
        child.value.synced = false;
        child.value.text.clear();
      } else {
        XNode::SetDouble(child.value, v.GetDouble());
      }
      break;
    case rapidjson::kArrayType:
      XNode::ClearValueText(child.value);
      ConvertJsonContainer(v, child, depth + 1);
      break;
    case rapidjson::kObjectType:
      XNode::ClearValueTextAlt(child.value);
      ConvertJsonContainer(v, child, depth + 1);
      break;
  }
}

void ConvertJsonContainer(const rapidjson::Value& container, XNode& node, uint32_t depth)
{
  if (!container.IsObject() && !container.IsArray()) return;
  const bool empty = container.IsObject() ? container.ObjectEmpty() : container.Empty();
  if (empty) return;
  if (depth > XNode::kMaxDepth) throw std::runtime_error(kDepthMessage);
  node.ReserveChildren(container.IsObject() ? container.MemberCount() : container.Size());
  if (container.IsObject()) {
    for (auto it = container.MemberBegin(); it != container.MemberEnd(); ++it)
      ConvertJsonValue(it->value, node.AddChild(it->name.GetString()), depth);
  } else {
    for (const rapidjson::Value& item : container.GetArray()) ConvertJsonValue(item, node.AddArrayItem(), depth);
  }
}

std::string_view UpToNul(const std::string& s)
{
  const size_t nul = s.find('\0');
  return std::string_view(s.data(), nul == std::string::npos ? s.size() : nul);
}

template <typename TWriter>
class JsonEmitter
{
public:
  explicit JsonEmitter(TWriter& writer) : mWriter(writer) {}

  void Members(XNode& node, bool toArray)
  {
    for (auto& child : node.children) {
      if (!toArray) Key(child->name);
      Emit(*child);
    }
  }

  bool SawNonFinite() const { return mNonFinite; }

private:
  void Key(const std::string& s)
  {
    const std::string_view k = UpToNul(s);
    mWriter.Key(k.data(), static_cast<rapidjson::SizeType>(k.size()));
  }

  void Emit(XNode& node)
  {
    XNode::Value& v = node.value;
    switch (v.kind) {
      case XNode::ValueKind::Text: {
        const std::string_view s = UpToNul(v.text);
        mWriter.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
        break;
      }
      case XNode::ValueKind::Int:
        mWriter.Int64(XNode::GetInt(v));
        break;
      case XNode::ValueKind::UInt:
        mWriter.Uint64(v.number.u);
        break;
      case XNode::ValueKind::Double: {
        const double d = XNode::GetDouble(v);
        // JSON has no NaN or infinity; the writer would stop there and leave a truncated
        // text behind. null keeps the document whole.
        if (std::isfinite(d)) {
          mWriter.Double(d);
        } else {
          mNonFinite = true;
          mWriter.Null();
        }
        break;
      }
      case XNode::ValueKind::Bool:
        mWriter.Bool(XNode::GetBool(v));
        break;
      case XNode::ValueKind::Null:
        mWriter.Null();
        break;
      case XNode::ValueKind::Array:
        mWriter.StartArray();
        Members(node, true);
        mWriter.EndArray();
        break;
      case XNode::ValueKind::Object:
        mWriter.StartObject();
        if (node.attributes) {
          for (auto& [attributeName, attributeValue] : *node.attributes) {
            Key(attributeName);
            const std::string_view s = UpToNul(XNode::EnsureParsed(attributeValue).text);
            mWriter.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
          }
        }
        Members(node, false);
        mWriter.EndObject();
        break;
    }
  }

  TWriter& mWriter;
  bool mNonFinite = false;
};

template <typename TWriter>
std::string WriteJson(XNode& node, rapidjson::StringBuffer& buffer, TWriter& writer)
{
  JsonEmitter<TWriter> emitter(writer);
  const bool asArray = node.value.kind == XNode::ValueKind::Array;
  if (asArray) writer.StartArray();
  else writer.StartObject();
  emitter.Members(node, asArray);
  if (asArray) writer.EndArray();
  else writer.EndObject();
  if (emitter.SawNonFinite()) KE_LOG_WARN("XNode::ToJSONString: NaN or infinite number written as null");
  return std::string(buffer.GetString(), buffer.GetSize());
}

} // namespace

// -----------------------------------------------------------------------------------------

bool XNode::LoadXMLFile(XNode& node, std::string_view utf8Path)
{
  std::string text;
  if (!ReadTextFile(utf8Path, text)) return false;
  return LoadXMLFileStr(node, text, utf8Path);
}

bool XNode::LoadXMLFileStr(XNode& node, std::string_view text, std::string_view utf8Path)
{
  std::string copy;
  if (text.empty()) {
    if (!ReadTextFile(utf8Path, copy)) return false;
  } else {
    copy.assign(text);
  }
  if (!ParseXML(node, copy.data())) {
    KE_LOG_ERROR("Failed to parse XML file: {}", utf8Path);
    return false;
  }
  return true;
}

bool XNode::ParseXML(XNode& node, char* text)
{
  node.Clear(true);
  try {
    if (!XmlDepthWithin(text, kMaxDepth)) throw std::runtime_error(kDepthMessage);
    // The document holds a 64 KiB pool: keep it off the stack.
    auto doc = std::make_unique<rx::xml_document<char>>();
    doc->parse<0>(text);
    for (const rx::xml_node<char>* n = doc->first_node(); n; n = n->next_sibling()) ConvertXml(*n, node, 1);
  } catch (const std::exception& e) {
    node.Clear(true);
    KE_LOG_ERROR("Failed to parse XML file: {}", e.what());
    return false;
  }
  return true;
}

bool XNode::BuildXMLText(XNode& node, std::string_view typeName, std::string& out)
{
  const bool asChildren = node.name.empty();
  if (asChildren) {
    for (auto& child : node.children)
      if (!CheckXmlTree(*child, 2)) return false;
  } else if (!CheckXmlTree(node, 2)) {
    return false;
  }
  out.clear();
  XmlPrinter printer(out);
  out.append("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<kelvane");
  if (!typeName.empty()) printer.Attribute("type", typeName);
  if (asChildren && node.children.empty()) {
    out.append("/>\n", 3);
    return true;
  }
  out.append(">\n", 2);
  if (asChildren) {
    for (auto& child : node.children) printer.Element(*child, 1);
  } else {
    printer.Element(node, 1);
  }
  out.append("</kelvane>\n");
  return true;
}

bool XNode::SaveXMLFile(XNode& node, std::string_view utf8Path, std::string_view typeName)
{
  std::string text;
  if (!BuildXMLText(node, typeName, text)) return false;
  return FileStream::WriteTextFile(FilePath(utf8Path), text);
}

bool XNode::SaveXMLFileIfChanged(XNode& node, std::string_view utf8Path, std::string_view typeName)
{
  std::string text;
  if (!BuildXMLText(node, typeName, text)) return false;
  return FileStream::WriteTextFileIfChanged(FilePath(utf8Path), text);
}

bool XNode::LoadJSONFileStr(XNode& node, std::string_view text, std::string_view utf8Path)
{
  node.Clear(true);
  std::string copy;
  if (text.empty()) {
    if (!ReadTextFile(utf8Path, copy)) {
      kelogerr("Failed to read JSON file: " + std::string(utf8Path));
      return false;
    }
  } else {
    copy.assign(text);
  }
  try {
    rapidjson::Document doc;
    // The iterative parser keeps the call stack flat whatever the nesting of the input.
    // The NUL-terminated form: unlike the sized one it does not skip a byte order mark.
    doc.Parse<rapidjson::kParseIterativeFlag>(copy.c_str());
    if (doc.HasParseError()) {
      kelogerr("Failed to parse JSON file: " + std::string(utf8Path));
      return false;
    }
    ConvertJsonContainer(doc, node, 1);
  } catch (const std::exception& e) {
    node.Clear(true);
    kelogerr("Failed to load JSON file: " + std::string(utf8Path) + " - " + e.what());
    return false;
  }
  return true;
}

std::string XNode::ToJSONString(XNode& node, bool pretty)
{
  rapidjson::StringBuffer buffer;
  if (pretty) {
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent(' ', 4);
    return WriteJson(node, buffer, writer);
  }
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  return WriteJson(node, buffer, writer);
}

} // namespace ke
