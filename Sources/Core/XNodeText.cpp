// XML and JSON text of node trees: XML is read and printed here by RapidXML's rules (its
// character tables come from cereal's copy), JSON parsed by RapidJSON and written by its
// writer (pretty) or in that writer's exact form by our own (compact). This
// file owns the mapping between those forms and ke::XNode, the document frame
// (declaration, root "kelvane") and the failure behaviour.
#include "Core/XNode.h"

#include "Core/File/FileStream.h"
#include "Core/Log/Log.h"
#include "km_t/KmUtf8.h"

#include <cereal/macros.hpp>
#include <cereal/external/rapidxml/rapidxml.hpp>
#include <rapidjson/reader.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

namespace ke {

namespace rx = cereal::rapidxml;

// The readers' way into a tree whose own copy of the document they parse: names and
// texts are taken where they lie in it instead of being copied out.
struct XNodeReaderAccess
{
  // NUL-terminated bytes of the tree without a NUL among them.
  static void SetAttributeInTree(XNode& node, std::string_view attributeName, std::string_view text)
  {
    XNode::Value& v = node.AttributeEntry(attributeName, true).second;
    v.kind = XNode::ValueKind::Text;
    XNodeStrAccess::SetView(v.text, text.data(), text.size(), true);
    v.number.i = 0;
    v.synced = false;
  }
};

namespace {

const char* kDepthMessage = "nesting deeper than 512 levels";
static_assert(XNode::kMaxDepth == 512, "keep kDepthMessage in step");

// ---------------------------------------------------------------------------------------
// XML reading

// The reader parses the text in place by RapidXML's rules with flags 0 (its character
// tables, markup forms, in-place expansion of references and error texts) straight into
// the tree, without recursing: open elements are kept on a stack of our own, so nesting is
// limited as each start tag completes, in the same pass.
using XmlTables = rx::internal::lookup_tables<0>;

bool IsXmlSpace(char c) { return XmlTables::lookup_whitespace[static_cast<unsigned char>(c)]; }
bool IsXmlNodeNameChar(char c) { return XmlTables::lookup_node_name[static_cast<unsigned char>(c)]; }
bool IsXmlAttributeNameChar(char c) { return XmlTables::lookup_attribute_name[static_cast<unsigned char>(c)]; }

// A character reference to U+0000 (&#0; or &#;) is the one way a parsed value can hold a
// zero byte. XML cannot carry that character at all, so a tree holding it would be
// written back as a document that no longer loads: refuse it (once the parse is through,
// so that a parse error is still the one reported).
const char* kNulMessage = "character reference to U+0000, which XML cannot hold";

[[noreturn]] void XmlError(const char* what) { throw std::runtime_error(what); }

class XmlReader
{
public:
  // inTree: the text is the tree's own copy, kept as long as the tree, so names and texts
  // stay where they lie (each is NUL-terminated by the time the parse is through; one
  // that holds a NUL fails the parse).
  XmlReader(XNode& document, bool inTree) : mDocument(document), mInTree(inTree) {}

  void Parse(char* text)
  {
    if (static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
        static_cast<unsigned char>(text[2]) == 0xBF)
      text += 3;
    for (;;) {
      SkipSpace(text);
      if (*text == 0) break;
      if (*text != '<') XmlError("expected <");
      ++text;
      ParseNode(text, mDocument);
      if (!mOpen.empty()) ParseContents(text);
    }
    if (mSawNul) throw std::runtime_error(kNulMessage);
  }

private:
  // An element whose contents are being read.
  struct Open
  {
    XNode* node;
    const char* value; // the element's value as the parser keeps it
    size_t valueSize;
    const char* lastData; // the data node last appended, when it is the last child
    size_t lastDataSize;
    bool preserve; // xml:space="preserve"
  };

  static void SkipSpace(char*& p)
  {
    while (IsXmlSpace(*p)) ++p;
  }

  void NoteNul(const char* p, size_t n)
  {
    if (!mSawNul && n && std::memchr(p, 0, n)) mSawNul = true;
  }

  // Expands the references in place up to the stop character; returns the new end.
  template <const unsigned char* kStop, const unsigned char* kStopPure>
  char* Expand(char*& text)
  {
    while (kStopPure[static_cast<unsigned char>(*text)]) ++text;
    char* src = text;
    char* dest = src;
    while (kStop[static_cast<unsigned char>(*src)]) {
      if (src[0] == '&') {
        switch (src[1]) {
          case 'a':
            if (src[2] == 'm' && src[3] == 'p' && src[4] == ';') {
              *dest++ = '&';
              src += 5;
              continue;
            }
            if (src[2] == 'p' && src[3] == 'o' && src[4] == 's' && src[5] == ';') {
              *dest++ = '\'';
              src += 6;
              continue;
            }
            break;
          case 'q':
            if (src[2] == 'u' && src[3] == 'o' && src[4] == 't' && src[5] == ';') {
              *dest++ = '"';
              src += 6;
              continue;
            }
            break;
          case 'g':
            if (src[2] == 't' && src[3] == ';') {
              *dest++ = '>';
              src += 4;
              continue;
            }
            break;
          case 'l':
            if (src[2] == 't' && src[3] == ';') {
              *dest++ = '<';
              src += 4;
              continue;
            }
            break;
          case '#': {
            unsigned long code = 0;
            const unsigned long base = src[2] == 'x' ? 16 : 10;
            src += base == 16 ? 3 : 2;
            for (;;) {
              const unsigned char digit = XmlTables::lookup_digits[static_cast<unsigned char>(*src)];
              if (digit == 0xFF) break;
              code = code * base + digit;
              ++src;
            }
            // Text and attribute values get their zero bytes only from here (the
            // parser stops at the first one of the text itself).
            if (code == 0) mSawNul = true;
            InsertCodedCharacter(dest, code);
            if (*src != ';') XmlError("expected ;");
            ++src;
            continue;
          }
          default:
            break;
        }
      }
      *dest++ = *src++;
    }
    text = src;
    return dest;
  }

  static void InsertCodedCharacter(char*& text, unsigned long code)
  {
    if (code < 0x80) {
      text[0] = static_cast<char>(code);
      text += 1;
    } else if (code < 0x800) {
      text[1] = static_cast<char>((code | 0x80) & 0xBF);
      code >>= 6;
      text[0] = static_cast<char>(code | 0xC0);
      text += 2;
    } else if (code < 0x10000) {
      text[2] = static_cast<char>((code | 0x80) & 0xBF);
      code >>= 6;
      text[1] = static_cast<char>((code | 0x80) & 0xBF);
      code >>= 6;
      text[0] = static_cast<char>(code | 0xE0);
      text += 3;
    } else if (code < 0x110000) {
      text[3] = static_cast<char>((code | 0x80) & 0xBF);
      code >>= 6;
      text[2] = static_cast<char>((code | 0x80) & 0xBF);
      code >>= 6;
      text[1] = static_cast<char>((code | 0x80) & 0xBF);
      code >>= 6;
      text[0] = static_cast<char>(code | 0xF0);
      text += 4;
    } else {
      XmlError("invalid numeric character entity");
    }
  }

  static void SkipPast(char*& text, const char* terminator, size_t length)
  {
    for (;;) {
      size_t i = 0; // byte by byte, so that the terminating zero is never passed
      while (i < length && text[i] == terminator[i]) ++i;
      if (i == length) break;
      if (!text[0]) XmlError("unexpected end of data");
      ++text;
    }
    text += length;
  }

  // text after '<'. Nodes the tree does not keep (declaration, processing instructions,
  // comments, DOCTYPE, unknown "<!" forms) are skipped; a CDATA section is kept by the
  // parser as a nameless node, which the tree drops too.
  void ParseNode(char*& text, XNode& parent)
  {
    switch (text[0]) {
      case '?':
        ++text;
        SkipPast(text, "?>", 2);
        return;
      case '!':
        switch (text[1]) {
          case '-':
            if (text[2] == '-') {
              text += 3;
              SkipPast(text, "-->", 3);
              return;
            }
            break;
          case '[':
            if (std::strncmp(text + 2, "CDATA[", 6) == 0) {
              text += 8;
              char* value = text;
              SkipPast(text, "]]>", 3);
              NoteNul(value, static_cast<size_t>(text - 3 - value));
              text[-3] = 0;
              if (!mOpen.empty()) mOpen.back().lastData = nullptr;
              return;
            }
            break;
          case 'D':
            if (std::strncmp(text + 2, "OCTYPE", 6) == 0 && IsXmlSpace(text[8])) {
              text += 9;
              while (*text != '>') {
                if (*text == '[') {
                  ++text;
                  for (int depth = 1; depth > 0; ++text) {
                    if (*text == '[') ++depth;
                    else if (*text == ']') --depth;
                    else if (*text == 0) XmlError("unexpected end of data");
                  }
                } else if (*text == 0) {
                  XmlError("unexpected end of data");
                } else {
                  ++text;
                }
              }
              ++text;
              return;
            }
            break;
          default:
            break;
        }
        ++text;
        while (*text != '>') {
          if (*text == 0) XmlError("unexpected end of data");
          ++text;
        }
        ++text;
        return;
      default:
        ParseElement(text, parent);
        return;
    }
  }

  void ParseElement(char*& text, XNode& parent)
  {
    char* name = text;
    while (IsXmlNodeNameChar(*text)) ++text;
    if (text == name) XmlError("expected element name");
    const size_t nameSize = static_cast<size_t>(text - name);
    XNode& element = parent.AddChild(mInTree ? std::string_view() : std::string_view(name, nameSize));
    if (mInTree) XNodeStrAccess::SetView(element.name, name, nameSize, true);
    element.value.kind = XNode::ValueKind::Text;
    SkipSpace(text);
    bool preserve = false;
    bool sawSpace = false;
    while (IsXmlAttributeNameChar(*text)) {
      char* attributeName = text;
      ++text;
      while (IsXmlAttributeNameChar(*text)) ++text;
      const size_t attributeNameSize = static_cast<size_t>(text - attributeName);
      SkipSpace(text);
      if (*text != '=') XmlError("expected =");
      ++text;
      attributeName[attributeNameSize] = 0;
      SkipSpace(text);
      const char quote = *text;
      if (quote != '\'' && quote != '"') XmlError("expected ' or \"");
      ++text;
      char* value = text;
      char* end = quote == '\''
                      ? Expand<XmlTables::lookup_attribute_data_1, XmlTables::lookup_attribute_data_1_pure>(text)
                      : Expand<XmlTables::lookup_attribute_data_2, XmlTables::lookup_attribute_data_2_pure>(text);
      if (*text != quote) XmlError("expected ' or \"");
      ++text;
      const size_t valueSize = static_cast<size_t>(end - value);
      *end = 0;
      const std::string_view n(attributeName, attributeNameSize);
      const std::string_view v(value, valueSize);
      // The parser asks the first attribute of that name.
      if (!sawSpace && n == "xml:space") {
        sawSpace = true;
        preserve = v == "preserve";
      }
      if (mInTree) XNodeReaderAccess::SetAttributeInTree(element, n, v);
      else element.SetAttribute(n, v);
      SkipSpace(text);
    }
    bool selfClosing;
    if (*text == '>') {
      ++text;
      selfClosing = false;
    } else if (*text == '/') {
      ++text;
      if (*text != '>') XmlError("expected >");
      ++text;
      selfClosing = true;
    } else {
      XmlError("expected >");
    }
    // A self-closing element is a level too.
    if (mOpen.size() + 1 > XNode::kMaxDepth) XmlError(kDepthMessage);
    if (selfClosing) {
      name[nameSize] = 0;
      if (!mOpen.empty()) mOpen.back().lastData = nullptr;
      return;
    }
    if (!mOpen.empty()) mOpen.back().lastData = nullptr;
    mOpen.push_back(Open{&element, "", 0, nullptr, 0, preserve});
    mNames.push_back(name + nameSize);
  }

  // The contents of the innermost open element, up to the closing tag of the outermost
  // one this call began with (the stack empties).
  void ParseContents(char*& text)
  {
    while (!mOpen.empty()) {
      char* contentsStart = text;
      SkipSpace(text);
      char next = *text;
      for (;;) {
        if (next == '<') {
          if (text[1] == '/') {
            Open& open = mOpen.back();
            char* contentsEnd = open.preserve ? text : nullptr;
            text += 2;
            while (IsXmlNodeNameChar(*text)) ++text;
            SkipSpace(text);
            if (*text != '>') XmlError("expected >");
            ++text;
            if (contentsEnd && contentsEnd != contentsStart) {
              open.value = contentsStart;
              open.valueSize = static_cast<size_t>(contentsEnd - contentsStart);
              *contentsEnd = 0;
            }
            Close(open);
          } else {
            ++text;
            ParseNode(text, *mOpen.back().node);
          }
          break;
        }
        if (next == 0) XmlError("unexpected end of data");
        next = AppendData(text, contentsStart);
      }
    }
  }

  // Text inside an element: a data node of the parser, and the element's value when it
  // has none yet. Returns the character that ended it (the terminator overwrote it).
  char AppendData(char*& text, char* contentsStart)
  {
    Open& open = mOpen.back();
    text = contentsStart;
    char* value = text;
    char* end = Expand<XmlTables::lookup_text, XmlTables::lookup_text_pure_no_ws>(text);
    const size_t size = static_cast<size_t>(end - value);
    open.lastData = value;
    open.lastDataSize = size;
    if (*open.value == 0) {
      open.value = value;
      open.valueSize = size;
    }
    const char ch = *text;
    *end = 0;
    return ch;
  }

  // Under xml:space="preserve" the parser takes the raw span before the closing tag, but
  // by then it has expanded the references in that span in place: the text has shrunk and
  // the span ends in a zero byte and stale bytes. The data node that starts the span holds
  // the text as it reads.
  void Close(Open& open)
  {
    std::string_view text(open.value, open.valueSize);
    if (open.lastData && open.lastData == open.value) text = std::string_view(open.lastData, open.lastDataSize);
    else if (open.preserve) NoteNul(text.data(), text.size()); // the raw span may hold terminators
    if (mInTree) XNodeStrAccess::SetView(open.node->value.text, text.data(), text.size(), true);
    else open.node->value.text.assign(text);
    *mNames.back() = 0;
    mNames.pop_back();
    mOpen.pop_back();
    if (!mOpen.empty()) mOpen.back().lastData = nullptr;
  }

  XNode& mDocument;
  bool mInTree;
  std::vector<Open> mOpen;
  std::vector<char*> mNames; // where each open element's name ends: terminated on closing
  bool mSawNul = false;
};

bool ReadTextFile(std::string_view utf8Path, std::string& text)
{
  return FileStream::ReadTextFile(FilePath(utf8Path), text) && !text.empty();
}

// Up to this size the per-thread buffers below keep their memory between calls, so a
// thread reading or writing one document after another does not take fresh pages from
// the kernel each time (and give them back); a larger one is let go after its call.
constexpr size_t kKeptBufferBytes = size_t(4) << 20;

// Releases a kept buffer's memory when it grew past what a thread keeps.
void TrimKept(std::string& text)
{
  if (text.capacity() > kKeptBufferBytes) std::string().swap(text);
}

void TrimKept(rapidjson::StringBuffer& buffer)
{
  if (buffer.GetSize() > kKeptBufferBytes) {
    buffer.Clear();
    buffer.ShrinkToFit();
  }
}

// The thread's kept buffer of type T, or a buffer of its own when a call on this thread
// already uses that one (a log sink that reads a document while an error of another is
// being logged).
template <class T>
class KeptBuffer
{
public:
  KeptBuffer()
  {
    Shared& shared = TheShared();
    if (!shared.inUse) {
      shared.inUse = true;
      mShared = &shared;
      mBuffer = &shared.buffer;
    } else {
      mOwn.emplace();
      mBuffer = &*mOwn;
    }
  }
  KeptBuffer(const KeptBuffer&) = delete;
  KeptBuffer& operator=(const KeptBuffer&) = delete;
  ~KeptBuffer()
  {
    if (!mShared) return;
    TrimKept(*mBuffer);
    mShared->inUse = false;
  }

  T& Get() { return *mBuffer; }

private:
  struct Shared
  {
    T buffer;
    bool inUse = false;
  };
  static Shared& TheShared()
  {
    thread_local Shared shared;
    return shared;
  }

  Shared* mShared = nullptr;
  T* mBuffer = nullptr;
  std::optional<T> mOwn;
};

// The writable copy a text is parsed from.
class ParseBuffer
{
public:
  explicit ParseBuffer(std::string_view text) { mText.Get().assign(text); }

  char* Data() { return mText.Get().data(); }

private:
  KeptBuffer<std::string> mText;
};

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

// Whether the tree can be written: every element and attribute name a valid XML name, no
// deeper than the reader's limit, and no printed text holding U+0000 (XML cannot carry it
// even as a reference and the reader refuses it; every other byte is written as it is
// and read back so). depth counts the root element "kelvane" as level 1. Checked before
// anything is printed, in the order the printer meets the nodes, so the first fault is
// the one reported and the output is untouched on failure.
bool CheckXmlTree(XNode& node, uint32_t depth)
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
    for (auto& [attributeName, attributeValue] : *node.attributes) {
      if (!IsXmlName(attributeName)) {
        KE_LOG_ERROR("XNode::BuildXMLText: '{}' is not a valid XML attribute name, not written", attributeName);
        return false;
      }
      if (XNode::EnsureParsed(attributeValue).text.HasNul()) {
        KE_LOG_ERROR("XNode::BuildXMLText: attribute '{}' holds U+0000, which XML cannot carry, not written",
                     attributeName);
        return false;
      }
    }
  }
  // The printer writes an element's text only when it has no children.
  if (node.children.empty() && XNode::EnsureParsed(node.value).text.HasNul()) {
    KE_LOG_ERROR("XNode::BuildXMLText: the text of '{}' holds U+0000, which XML cannot carry, not written", node.name);
    return false;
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
    const XNodeStr& text = XNode::EnsureParsed(node.value).text;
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
      // The reader skips white space before a child element, so a text of white space
      // alone would read back empty: its first character goes as a reference.
      if (std::all_of(text.begin(), text.end(), IsXmlSpace)) {
        mOut.append("&#");
        mOut.append(std::to_string(static_cast<unsigned char>(text[0])));
        mOut += ';';
        mOut.append(text.data() + 1, text.size() - 1);
      } else {
        Escaped(text, '\0');
      }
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

// RapidJSON's reader hands the values over one by one and they go straight into the tree
// (no document in between). The document node stands for the root container and keeps
// its Object kind; a root that is no container loads as an empty tree. A container more
// than kMaxDepth levels down that holds anything makes the load fail, but only once the
// whole text has parsed: a syntax error is still the one reported.
class JsonTreeHandler
{
public:
  // adopt: the text being parsed is the tree's own copy, kept as long as the tree, so
  // names and strings are taken as they lie in it instead of being copied out.
  JsonTreeHandler(XNode& document, bool adopt) : mDocument(document), mAdopt(adopt) {}

  bool TooDeep() const { return mTooDeep; }

  bool Null()
  {
    if (XNode* n = NextValue()) XNode::ClearValueTextAlt2(n->value);
    return true;
  }
  bool Bool(bool b)
  {
    if (XNode* n = NextValue()) XNode::SetBool(n->value, b);
    return true;
  }
  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned u) { return Int64(u); }
  bool Int64(int64_t i)
  {
    if (XNode* n = NextValue()) XNode::SetInt(n->value, i);
    return true;
  }
  bool Uint64(uint64_t u)
  {
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Int64(static_cast<int64_t>(u));
    if (XNode* n = NextValue()) {
      // 2^63 to 2^64-1: kept exactly instead of dropped.
      n->value.kind = XNode::ValueKind::UInt;
      n->value.number.u = u;
      n->value.synced = false;
      n->value.text.clear();
    }
    return true;
  }
  bool Double(double d)
  {
    if (XNode* n = NextValue()) XNode::SetDouble(n->value, d);
    return true;
  }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; } // not asked for
  bool String(const char* text, rapidjson::SizeType length, bool)
  {
    if (XNode* n = NextValue()) {
      const std::string_view s = UpToNul(text, length);
      if (mAdopt) {
        // In place, the reader leaves a NUL after each string (or s stops at one).
        XNodeStrAccess::SetView(n->value.text, s.data(), s.size(), true);
        n->value.kind = XNode::ValueKind::Text;
        n->value.synced = false;
      } else {
        XNode::SetString(n->value, s);
      }
    }
    return true;
  }
  // The member's node is made here, while the reader's buffer still holds its name.
  bool Key(const char* text, rapidjson::SizeType length, bool)
  {
    const std::string_view s = UpToNul(text, length);
    if (mAdopt) {
      mMember = AddItem(std::string_view());
      if (mMember) XNodeStrAccess::SetView(mMember->name, s.data(), s.size(), true);
    } else {
      mMember = AddItem(s);
    }
    return true;
  }
  bool StartObject() { return Start(false); }
  bool EndObject(rapidjson::SizeType) { return End(); }
  bool StartArray() { return Start(true); }
  bool EndArray(rapidjson::SizeType) { return End(); }

private:
  // Member names and strings are taken up to their first NUL character.
  static std::string_view UpToNul(const char* text, rapidjson::SizeType length)
  {
    for (rapidjson::SizeType i = 0; i < length; ++i)
      if (text[i] == 0) return std::string_view(text, i);
    return std::string_view(text, length);
  }

  // A new child of the innermost container; null while skipping.
  XNode* AddItem(std::string_view childName)
  {
    if (mSkipping) return nullptr;
    if (mOpen.size() > XNode::kMaxDepth) {
      mTooDeep = true;
      mSkipping = true;
      return nullptr;
    }
    return &mOpen.back().node->AddChild(childName);
  }

  // The node the next value goes into; null for a root scalar and while skipping.
  XNode* NextValue()
  {
    if (mOpen.empty() || mSkipping) return nullptr;
    if (!mOpen.back().array) return mMember;
    XNode* item = AddItem(std::string_view());
    if (item) XNodeStrAccess::SetConstant(item->name, std::string_view("v", 1));
    return item;
  }

  bool Start(bool array)
  {
    if (mSkipping) return true;
    XNode* node = &mDocument;
    if (!mOpen.empty()) {
      node = NextValue();
      if (!node) return true;
      if (array) XNode::ClearValueText(node->value);
      else XNode::ClearValueTextAlt(node->value);
    }
    mOpen.push_back(Open{node, array});
    return true;
  }

  bool End()
  {
    if (!mSkipping) mOpen.pop_back();
    return true;
  }

  struct Open
  {
    XNode* node;
    bool array;
  };

  XNode& mDocument;
  std::vector<Open> mOpen;
  XNode* mMember = nullptr; // made by the last key
  bool mAdopt = false;
  bool mTooDeep = false;
  bool mSkipping = false;
};

// Names and texts are short: a plain loop beats a library call per string. Most hold no
// NUL, and know it.
std::string_view UpToNul(const XNodeStr& text)
{
  if (!text.HasNul()) return text.view();
  const std::string_view s = text.view();
  const char* p = s.data();
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i)
    if (p[i] == 0) return std::string_view(p, i);
  return std::string_view(p, n);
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
  void Key(const XNodeStr& s)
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
      // The typed kinds read their number directly (what GetInt, GetDouble and GetBool
      // give for them), without a call per value.
      case XNode::ValueKind::Int:
        mWriter.Int64(v.number.i);
        break;
      case XNode::ValueKind::UInt:
        mWriter.Uint64(v.number.u);
        break;
      case XNode::ValueKind::Double: {
        const double d = v.number.d;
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
        mWriter.Bool(v.number.b);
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
            if (attributeValue.kind != XNode::ValueKind::Text && !attributeValue.synced) XNode::ParseValue(attributeValue);
            const std::string_view s = UpToNul(attributeValue.text);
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
  std::string out(buffer.GetString(), buffer.GetSize());
  if (emitter.SawNonFinite()) KE_LOG_WARN("XNode::ToJSONString: NaN or infinite number written as null");
  return out;
}

} // namespace

// -----------------------------------------------------------------------------------------

bool XNode::LoadXMLFile(XNode& node, std::string_view utf8Path)
{
  std::string text;
  if (!ReadTextFile(utf8Path, text)) return false;
  return LoadXMLFileStr(node, text, utf8Path);
}

namespace {

// The node is empty when this starts, and again when the parse fails.
bool ParseXmlInto(XNode& node, char* text, bool inTree)
{
  try {
    XmlReader(node, inTree).Parse(text);
  } catch (const std::exception& e) {
    node.Clear(true);
    KE_LOG_ERROR("Failed to parse XML file: {}", e.what());
    return false;
  }
  return true;
}

} // namespace

bool XNode::LoadXMLFileStr(XNode& node, std::string_view text, std::string_view utf8Path)
{
  std::string fileText;
  if (text.empty()) {
    if (!ReadTextFile(utf8Path, fileText)) return false;
    text = fileText;
  }
  bool parsed;
  if (text.size() <= XNodeStr::kMaxSize) {
    // Parsed in the tree's own copy, where its names and texts then stay: one copy of the
    // document instead of one per text.
    parsed = ParseXmlInto(node, node.ClearAndCopyIn(text), true);
  } else if (!fileText.empty()) {
    parsed = ParseXML(node, fileText.data());
  } else {
    ParseBuffer copy(text);
    parsed = ParseXML(node, copy.Data());
  }
  if (!parsed) {
    KE_LOG_ERROR("Failed to parse XML file: {}", utf8Path);
    return false;
  }
  return true;
}

bool XNode::ParseXML(XNode& node, char* text)
{
  node.Clear(true);
  return ParseXmlInto(node, text, false);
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
  std::string fileText;
  if (text.empty()) {
    node.Clear(true);
    if (!ReadTextFile(utf8Path, fileText)) {
      kelogerr("Failed to read JSON file: " + std::string(utf8Path));
      return false;
    }
  }
  try {
    // A text handed in is copied into the tree's own blocks, where its names and strings
    // stay once parsed; a file's text (or one too long for a tree's text) is parsed in a
    // buffer of its own and copied out.
    const bool adopt = !text.empty() && text.size() <= XNodeStr::kMaxSize;
    std::optional<ParseBuffer> copy;
    char* parsed = fileText.data();
    // The text is copied before the tree lets its blocks go: it may lie in them.
    if (adopt) {
      parsed = node.ClearAndCopyIn(text);
    } else if (!text.empty()) {
      parsed = copy.emplace(text).Data();
      node.Clear(true);
    }
    // The iterative parser keeps the call stack flat whatever the nesting of the input.
    // The NUL-terminated form: unlike the sized one it does not skip a byte order mark.
    // Strings are decoded in place, so the reader does not gather each one on its stack
    // first.
    rapidjson::Reader reader;
    rapidjson::InsituStringStream stream(parsed);
    JsonTreeHandler handler(node, adopt);
    reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag>(stream, handler);
    if (reader.HasParseError()) {
      node.Clear(true);
      kelogerr("Failed to parse JSON file: " + std::string(utf8Path));
      return false;
    }
    if (handler.TooDeep()) throw std::runtime_error(kDepthMessage);
  } catch (const std::exception& e) {
    node.Clear(true);
    kelogerr("Failed to load JSON file: " + std::string(utf8Path) + " - " + e.what());
    return false;
  }
  return true;
}

namespace {

// The writer's output buffer, kept per thread like the parse buffer.
class JsonOutput
{
public:
  JsonOutput() { mBuffer.Get().Clear(); }

  rapidjson::StringBuffer& Buffer() { return mBuffer.Get(); }

private:
  KeptBuffer<rapidjson::StringBuffer> mBuffer;
};

// The compact form, byte for byte what RapidJSON's writer makes of the same calls (its
// escapes, and its own integer and shortest-double conversions), written straight from
// the tree: a string is reserved for once and escaped in one pass, where the library's
// writer goes through its output stream for every byte.
class CompactJsonWriter
{
public:
  explicit CompactJsonWriter(rapidjson::StringBuffer& buffer) : mBuffer(buffer) {}
  CompactJsonWriter(const CompactJsonWriter&) = delete;
  CompactJsonWriter& operator=(const CompactJsonWriter&) = delete;

  bool SawNonFinite() const { return mNonFinite; }

  void Document(XNode& node)
  {
    // The document node stands for the root container: its own attributes are not written.
    if (node.value.kind == XNode::ValueKind::Array) Array(node);
    else Object(node, false);
    mBuffer.Pop(static_cast<size_t>(mEnd - mCur)); // the unused part of the last reservation
    mCur = mEnd = nullptr;
  }

private:
  void Reserve(size_t n)
  {
    if (static_cast<size_t>(mEnd - mCur) >= n) return;
    mBuffer.Pop(static_cast<size_t>(mEnd - mCur));
    const size_t chunk = std::max<size_t>(n, size_t(64) << 10);
    mCur = mBuffer.Push(chunk);
    mEnd = mCur + chunk;
  }

  void Put(char c)
  {
    Reserve(1);
    *mCur++ = c;
  }

  void String(std::string_view s)
  {
    // The library's escapes: control characters, the quote and the backslash.
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr auto kEscape = [] {
      std::array<char, 256> table{};
      for (int c = 0; c < 0x20; ++c) table[c] = 'u';
      table['\b'] = 'b';
      table['\t'] = 't';
      table['\n'] = 'n';
      table['\f'] = 'f';
      table['\r'] = 'r';
      table['"'] = '"';
      table['\\'] = '\\';
      return table;
    }();
    Reserve(2 + s.size() * 6);
    char* p = mCur;
    *p++ = '"';
    for (const char ch : s) {
      const unsigned char c = static_cast<unsigned char>(ch);
      const char e = kEscape[c];
      if (e == 0) {
        *p++ = ch;
        continue;
      }
      *p++ = '\\';
      *p++ = e;
      if (e == 'u') {
        *p++ = '0';
        *p++ = '0';
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 15];
      }
    }
    *p++ = '"';
    mCur = p;
  }

  void Value(XNode& node)
  {
    XNode::Value& v = node.value;
    switch (v.kind) {
      case XNode::ValueKind::Text:
        String(UpToNul(v.text));
        break;
      case XNode::ValueKind::Int:
        Reserve(21);
        mCur = rapidjson::internal::i64toa(v.number.i, mCur);
        break;
      case XNode::ValueKind::UInt:
        Reserve(21);
        mCur = rapidjson::internal::u64toa(v.number.u, mCur);
        break;
      case XNode::ValueKind::Double:
        // JSON has no NaN or infinity: null keeps the document whole.
        if (std::isfinite(v.number.d)) {
          Reserve(25);
          mCur = rapidjson::internal::dtoa(v.number.d, mCur, rapidjson::Writer<rapidjson::StringBuffer>::kDefaultMaxDecimalPlaces);
        } else {
          mNonFinite = true;
          Literal("null", 4);
        }
        break;
      case XNode::ValueKind::Bool:
        if (v.number.b) Literal("true", 4);
        else Literal("false", 5);
        break;
      case XNode::ValueKind::Null:
        Literal("null", 4);
        break;
      case XNode::ValueKind::Array:
        Array(node);
        break;
      case XNode::ValueKind::Object:
        Object(node, true);
        break;
    }
  }

  void Literal(const char* text, size_t n)
  {
    Reserve(n);
    std::memcpy(mCur, text, n);
    mCur += n;
  }

  void Array(XNode& node)
  {
    Put('[');
    bool first = true;
    for (auto& child : node.children) {
      if (!first) Put(',');
      first = false;
      Value(*child);
    }
    Put(']');
  }

  void Object(XNode& node, bool withAttributes)
  {
    Put('{');
    bool first = true;
    if (withAttributes && node.attributes) {
      for (auto& [attributeName, attributeValue] : *node.attributes) {
        if (!first) Put(',');
        first = false;
        String(UpToNul(attributeName));
        Put(':');
        if (attributeValue.kind != XNode::ValueKind::Text && !attributeValue.synced) XNode::ParseValue(attributeValue);
        String(UpToNul(attributeValue.text));
      }
    }
    for (auto& child : node.children) {
      if (!first) Put(',');
      first = false;
      String(UpToNul(child->name));
      Put(':');
      Value(*child);
    }
    Put('}');
  }

  rapidjson::StringBuffer& mBuffer;
  char* mCur = nullptr;
  char* mEnd = nullptr;
  bool mNonFinite = false;
};

} // namespace

std::string XNode::ToJSONString(XNode& node, bool pretty)
{
  JsonOutput output;
  rapidjson::StringBuffer& buffer = output.Buffer();
  if (pretty) {
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent(' ', 4);
    return WriteJson(node, buffer, writer);
  }
  CompactJsonWriter writer(buffer);
  writer.Document(node);
  std::string out(buffer.GetString(), buffer.GetSize());
  if (writer.SawNonFinite()) KE_LOG_WARN("XNode::ToJSONString: NaN or infinite number written as null");
  return out;
}

} // namespace ke
