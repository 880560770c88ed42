// The XML reader against the library parser it follows: the same documents, parsed by
// RapidXML (flags 0) and turned into a tree the plain way, must give the same tree or the
// same error text. Hand-picked corner cases, then seeded random documents built from the
// forms that change what the parser does (references, markup, xml:space, truncation).
#include "Core/XNode.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cereal/macros.hpp>
#include <cereal/external/rapidxml/rapidxml.hpp>

#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace rx = cereal::rapidxml;
using ke::XNode;

// A plain tree: what a load must give.
struct Element
{
  std::string name;
  std::string text;
  std::map<std::string, std::string> attributes; // the last value of a repeated name
  std::vector<std::string> attributeOrder;        // first appearance
  std::vector<Element> children;
};

// A loaded document has ok set and its tree in top. A refused one has ok false, the message in
// error and an empty top, so ExpectSame compares either trees or messages.
struct Outcome
{
  bool ok = false;
  std::string error;
  std::vector<Element> top;
};

// The length is tested first, so memchr never runs on an empty range, whose pointer may be null.
bool HasNul(const char* p, size_t n) { return n && std::memchr(p, 0, n); }

std::string_view ElementText(const rx::xml_node<char>& e)
{
  // RapidXML allows last_node() only on a node that has children, hence the first_node() test. The
  // comparison below is of addresses, not characters: when the last child is a data node that
  // starts where the element's own value starts, the child's length is the one used.
  const rx::xml_node<char>* last = e.first_node() ? e.last_node() : nullptr;
  if (last && last->type() == rx::node_data && last->value() == e.value()) return {last->value(), last->value_size()};
  return {e.value(), e.value_size()};
}

// Document order conversion; returns false on a NUL (the reader refuses those).
bool Convert(const rx::xml_node<char>& n, std::vector<Element>& out)
{
  // Data and CDATA nodes have no name. They add no element, yet their characters are still
  // checked, so a zero byte in any text run refuses the document.
  if (n.name_size() == 0) return !HasNul(n.value(), n.value_size());
  Element e;
  e.name.assign(n.name(), n.name_size());
  const std::string_view text = ElementText(n);
  if (HasNul(text.data(), text.size())) return false;
  e.text.assign(text);
  for (const rx::xml_attribute<char>* a = n.first_attribute(); a; a = a->next_attribute()) {
    if (HasNul(a->value(), a->value_size())) return false;
    std::string name(a->name(), a->name_size());
    // The count must come before the assignment below, which creates the key. With k='1' k='2'
    // l='3' the order becomes k, l while the map ends with k = 2.
    if (!e.attributes.count(name)) e.attributeOrder.push_back(name);
    e.attributes[name].assign(a->value(), a->value_size());
  }
  for (const rx::xml_node<char>* c = n.first_node(); c; c = c->next_sibling())
    if (!Convert(*c, e.children)) return false;
  // The element is appended only after its whole subtree converted. On a failure, siblings already
  // in out stay there, so Reference clears its list.
  out.push_back(std::move(e));
  return true;
}

// Only for documents well within the parser's own recursion.
Outcome Reference(const std::string& text)
{
  Outcome o;
  // RapidXML rewrites the text in place and its nodes point into it, so it gets a private copy
  // that lives as long as the document.
  std::string copy = text;
  auto doc = std::make_unique<rx::xml_document<char>>();
  try {
    doc->parse<0>(copy.data());
  } catch (const std::exception& e) {
    o.error = e.what();
    return o;
  }
  for (const rx::xml_node<char>* n = doc->first_node(); n; n = n->next_sibling()) {
    // Conversion starts only after the whole text has parsed, so a syntax error anywhere outranks
    // a zero reference: <a k='&#0;'>x</b reports its syntax error, not this message.
    if (!Convert(*n, o.top)) {
      o.top.clear();
      o.error = "character reference to U+0000, which XML cannot hold";
      return o;
    }
  }
  o.ok = true;
  return o;
}

Element FromNode(XNode& n)
{
  Element e;
  e.name = n.name;
  e.text = n.value.text;
  // Without an attribute store both containers stay empty, as for a reference element without
  // attributes. Each stored entry adds to the order, so a name held twice would make Same fail.
  if (n.attributes) {
    for (auto& [name, value] : *n.attributes) {
      e.attributeOrder.push_back(name);
      e.attributes[name] = value.text;
    }
  }
  for (auto& c : n.children) e.children.push_back(FromNode(*c));
  return e;
}

Outcome Ours(const std::string& text)
{
  Outcome o;
  // The capture has to exist before ParseXML runs, because the error text is read back from the
  // log.
  ke::test::LogCapture log;
  XNode node;
  std::string copy = text;
  o.ok = XNode::ParseXML(node, copy.data());
  if (o.ok) {
    for (auto& c : node.children) o.top.push_back(FromNode(*c));
  } else {
    const std::vector<std::string> texts = log.Texts();
    const std::string prefix = "Failed to parse XML file: ";
    // Just the first captured message counts, and only if it begins with the prefix. Otherwise
    // error stays empty and the comparison with the reference message fails.
    if (!texts.empty() && texts[0].rfind(prefix, 0) == 0) o.error = texts[0].substr(prefix.size());
    EXPECT_TRUE(node.children.empty());
  }
  return o;
}

bool Same(const Element& a, const Element& b)
{
  if (a.name != b.name || a.text != b.text || a.attributes != b.attributes || a.attributeOrder != b.attributeOrder ||
      a.children.size() != b.children.size())
    return false;
  // The child counts were found equal above, so one index serves both lists.
  for (size_t i = 0; i < a.children.size(); ++i)
    if (!Same(a.children[i], b.children[i])) return false;
  return true;
}

// Returns whether the document loaded.
bool ExpectSame(const std::string& text)
{
  const Outcome want = Reference(text);
  const Outcome got = Ours(text);
  // EXPECT_EQ records a failure but does not stop, so the return below keeps two unlike outcomes
  // from being compared further. False therefore means either a refused document or a
  // disagreement.
  EXPECT_EQ(got.ok, want.ok) << text << "\nreference error: " << want.error << "\nours: " << got.error;
  if (got.ok != want.ok) return false;
  if (!want.ok) {
    EXPECT_EQ(got.error, want.error) << text;
    return false;
  }
  // The size comparison seeds the flag, so the loop never indexes past the shorter list.
  bool same = got.top.size() == want.top.size();
  for (size_t i = 0; same && i < got.top.size(); ++i) same = Same(got.top[i], want.top[i]);
  EXPECT_TRUE(same) << text;
  return true;
}

TEST(XNodeXmlReader, CornerCasesMatchTheLibraryParser)
{
  // These are C strings, so a zero character can reach the parser only through a reference such as
  // &#0;.
  const char* cases[] = {
      "",
      "   \n\t ",
      "\xEF\xBB\xBF<a/>",
      "<?xml version=\"1.0\"?><a>1</a>",
      "<?xml?><a/>",
      "<?pi stuff?><a x='1' y=\"2\"/>",
      "<!-- c --><a><!--x-->t<!---->u</a>",
      "<!DOCTYPE a [<!ENTITY x '>'> [nested] ]><a/>",
      "<!DOCTYPEa><a/>",
      "<!foo><a/>",
      "<![CDATA[top]]><a/>",
      "<a><![CDATA[x<y]]>tail</a>",
      "<a> lead and trail \n</a>",
      "<a>x<b/>y<c>z</c>w</a>",
      "<a>&lt;&gt;&amp;&quot;&apos;&unknown;&</a>",
      "<a>&#65;&#x42;&#x10FFFF;&#128;&#2048;</a>",
      "<a>&#x110000;</a>",
      "<a>&#65</a>",
      "<a>&#;</a>",
      "<a>&#0;</a>",
      "<a k='&#0;'/>",
      "<a k='&#0;'>x</b",
      "<a>&#18446744073709551681;</a>",
      "<a k=\"a&amp;b'c\" j='x\"y'/>",
      "<a k=1/>",
      "<a k='1/>",
      "<a k = '1' k='2' l='3'/>",
      "<a k='1'j='2'/>",
      "<a xml:space=\"preserve\">  </a>",
      "<a xml:space=\"preserve\"> x&amp;y </a>",
      "<a xml:space=\"preserve\">x<b/>  </a>",
      "<a xml:space=\"preserve\">x<!--c-->y</a>",
      "<a xml:space=\"preserve\">x&lt;<!--c-->  </a>",
      "<a xml:space=\"preserve\"><![CDATA[q]]> </a>",
      "<a xml:space='preserve' xml:space='default'> </a>",
      "<a xml:space='default' xml:space='preserve'> </a>",
      "<a xml:space='Preserve'> </a>",
      "<a><b></a>",
      "<a></b>",
      "<a></ b>",
      "<a></a >",
      "<a></a x>",
      "<a/ >",
      "<a>",
      "<a><",
      "<a><b",
      "<>",
      "< a/>",
      "<a/>text",
      "<a/><b/>",
      "<!--",
      "<?",
      "<!DOCTYPE a [",
      "<a><![CDATA[",
      "<a>x",
      "<=/>",
      "<a!b/>",
  };
  for (const char* c : cases) ExpectSame(c);
}

// Random documents from pieces that steer the parser into its different paths.
std::string RandomDocument(std::mt19937& rng)
{
  static const char* names[] = {"a", "b", "item", "x:y", "v"};
  static const char* texts[] = {" ",      "t",      "1.5",  "&amp;", "&lt;",       "&#65;", "&#x3A9;", "&#x7E;",
                                "&bad;",  "&",      "\n\t", "q&quot;", "&#x1F600;", "x y",   "]]>",     ">"};
  static const char* faults[] = {"&#0;", "&#99", "&#x110000;", "<", "</"};
  static const char* markup[] = {"<!--c-->", "<?p x?>", "<![CDATA[d]]>", "<!x>", "<!DOCTYPE d [x]>"};
  static const char* values[] = {"1", "", "a&amp;b", "&#10;", "\"", "'", "&lt;", "preserve", "&#x41;"};
  // The divisors 2, 4, 5 and 10 divide 100 evenly, so those picks are uniform. Others lean to low
  // values: % 40 gives 0 to 19 three chances each and 20 to 39 two. A document has 5 to 44 steps.
  std::uniform_int_distribution<int> pick(0, 99);
  std::string s;
  std::vector<std::string> open;
  const int steps = 5 + pick(rng) % 40;
  for (int i = 0; i < steps; ++i) {
    const int r = pick(rng);
    // While an element is open, the shares are 30% start tag, 2% fault, 23% text, 10% markup and
    // 35% end tag. With nothing open, a start tag is forced, so open.back() below is valid.
    if (r < 30 || open.empty()) {
      const std::string name = names[pick(rng) % 5];
      s += "<" + name;
      const int attributes = pick(rng) % 4;
      for (int k = 0; k < attributes; ++k) {
        // Two of the values are themselves a quote character. When it equals the surrounding
        // quote, the value ends early and a stray quote follows.
        const char quote = pick(rng) % 2 ? '"' : '\'';
        const std::string attributeName = pick(rng) % 4 == 0 ? "xml:space" : std::string(1, char('k' + pick(rng) % 3));
        s += " " + attributeName + "=" + quote + values[pick(rng) % 9] + quote;
      }
      if (pick(rng) % 4 == 0) {
        s += "/>";
      } else {
        s += ">";
        open.push_back(name);
      }
    } else if (r < 32) {
      s += faults[pick(rng) % 5];
    } else if (r < 55) {
      s += texts[pick(rng) % 16];
    } else if (r < 65) {
      s += markup[pick(rng) % 5];
    } else {
      // One end tag in ten carries the wrong name. With flags 0 RapidXML does not compare end tag
      // names, so this alone does not refuse the document, and the element is popped either way.
      s += "</" + (pick(rng) % 10 == 0 ? std::string("zz") : open.back()) + ">";
      open.pop_back();
    }
  }
  const bool closeAll = pick(rng) % 10 != 0;
  while (!open.empty() && closeAll) {
    s += "</" + open.back() + ">";
    open.pop_back();
  }
  // Now and then cut the text short or flip one byte.
  if (!s.empty() && pick(rng) % 10 == 0) s.resize(pick(rng) % s.size());
  // The cut above can leave nothing, so emptiness is tested again before the modulo. The position
  // comes from a pick of at most 99, so just the first 100 bytes can change.
  if (!s.empty() && pick(rng) % 10 == 0) s[pick(rng) % s.size()] = "<>/&;'\"= x"[pick(rng) % 10];
  return s;
}

TEST(XNodeXmlReader, RandomDocumentsMatchTheLibraryParser)
{
  // The fixed seed repeats the same documents on each run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 rng(17);
  int loaded = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = RandomDocument(rng);
    loaded += ExpectSame(text);
    // The loop stops at the first mismatch, leaving one document to study.
    if (HasFailure()) break;
  }
  // The generator must reach both sides, or the comparison proves little.
  EXPECT_GT(loaded, 300);
  // Of 3000 documents, more than a tenth must load and more than a tenth must be refused.
  EXPECT_LT(loaded, 2700);
}

} // namespace
