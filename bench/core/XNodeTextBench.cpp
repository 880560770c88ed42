// XML and JSON load and save of a 1 MB document through ke::XNode, each beside the same
// work done with the library alone (RapidXML from cereal, RapidJSON in its default and in
// its iterative mode). Before timing, each pair is checked to give the same tree or the
// same bytes. The *_Ratio benchmarks time both sides in turn inside one loop and report
// ours / peer as the counter "ratio": run with --benchmark_repetitions=5 for its spread.
// They also count the page faults each side takes per run (ours_faults, peer_faults).
//
// XML load is timed under two conditions. BM_XmlLoad_Ratio gives the peer a fresh
// document and text copy each time, its plain use: the C library then hands its freed
// blocks back to the system after a load and takes fresh zeroed pages for the next, while
// our tree keeps its blocks per thread. BM_XmlLoad_Ratio_MemoryKept keeps the peer's
// memory too (one document whose pool takes back the blocks it gave up, one text buffer),
// so both sides parse into memory the process already has.
#include "Core/XNode.h"

#include <benchmark/benchmark.h>
#include <cereal/macros.hpp>
#include <cereal/external/rapidxml/rapidxml.hpp>
#include <cereal/external/rapidxml/rapidxml_print.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>

namespace {

namespace rx = cereal::rapidxml;

// A scene-like tree of about 1 MB of text: objects with names, flags, numbers and a
// vector with attributes.
void BuildTree(ke::XNode& root, bool typed)
{
  // Both forms carry the same data: typed stores real booleans, integers and doubles for JSON,
  // otherwise the values go in as text for XML. For i = 4 the typed object has Active true, Id
  // 1000004 and Mass 1.0, while the text one has "true", "1000004" and "1.000000".
  ke::XNode& objects = root.AddChild("Objects");
  ke::XNode::ClearValueText(objects.value);
  for (int i = 0; i < 9000; ++i) {
    ke::XNode& o = objects.AddArrayItem();
    o.AddChild("Name").SetString("Object number " + std::to_string(i));
    if (typed) {
      ke::XNode::SetBool(o.AddChild("Active").value, i % 3 != 0);
      // Starting at 1000000 keeps the ids seven digits long, up to 1008999 for the last object.
      ke::XNode::SetInt(o.AddChild("Id").value, 1000000 + i);
      ke::XNode::SetDouble(o.AddChild("Mass").value, i * 0.25);
    } else {
      o.AddChild("Active").SetString(i % 3 ? "true" : "false");
      o.AddChild("Id").SetString(std::to_string(1000000 + i));
      o.AddChild("Mass").SetString(std::to_string(i * 0.25));
    }
    ke::XNode& p = o.AddChild("Position");
    p.SetAttribute("x", std::to_string(i));
    p.SetAttribute("y", "2.5");
    p.SetAttribute("z", "-1");
  }
}

// Built on first use and shared from then on, so the XML benchmarks parse identical bytes. The
// text comes from our own writer; CheckXmlLoad and CheckXmlSave then hold it against RapidXML.
const std::string& XmlText()
{
  static const std::string text = [] {
    ke::XNode tree;
    BuildTree(tree, false);
    std::string out;
    ke::XNode::BuildXMLText(tree, "Scene", out);
    return out;
  }();
  return text;
}

// The JSON counterpart of XmlText, made from the typed tree so that numbers and booleans appear as
// JSON values and not as quoted strings.
const std::string& JsonText()
{
  static const std::string text = [] {
    ke::XNode tree;
    BuildTree(tree, true);
    return ke::XNode::ToJSONString(tree, false);
  }();
  return text;
}

void BM_XmlLoad_XNode(benchmark::State& state)
{
  const std::string& text = XmlText();
  for (auto _ : state) {
    // The node is created and destroyed inside the loop, so releasing the tree is part of the load
    // time. The peer's document is scoped the same way.
    ke::XNode node;
    benchmark::DoNotOptimize(ke::XNode::LoadXMLFileStr(node, text, "bench"));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_XmlLoad_RapidXml(benchmark::State& state)
{
  const std::string& text = XmlText();
  for (auto _ : state) {
    std::string copy = text; // the loader parses a copy too
    // RapidXML parses in place: it writes into the text, and its nodes point into it. The copy is
    // therefore needed, and being declared first it outlives the document. The document goes on
    // the heap because it carries its first memory block inside itself.
    auto doc = std::make_unique<rx::xml_document<char>>();
    doc->parse<0>(copy.data());
    benchmark::DoNotOptimize(doc->first_node());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_XmlSave_XNode(benchmark::State& state)
{
  ke::XNode tree;
  ke::XNode::LoadXMLFileStr(tree, XmlText(), "bench");
  // Loading puts a document node above the file's outermost element, so child 0 is the Scene
  // element, which is written back under that name.
  ke::XNode& root = tree.GetRoot();
  std::string out;
  for (auto _ : state) {
    ke::XNode::BuildXMLText(*root.children[0], "Scene", out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}

void BM_XmlSave_RapidXml(benchmark::State& state)
{
  std::string copy = XmlText();
  auto doc = std::make_unique<rx::xml_document<char>>();
  doc->parse<0>(copy.data());
  std::string out;
  for (auto _ : state) {
    // The printer appends through the back inserter, so without this the text would grow with each
    // pass. Clearing keeps the capacity, and later passes reuse it.
    out.clear();
    for (const rx::xml_node<char>* n = doc->first_node(); n; n = n->next_sibling())
      rx::print(std::back_inserter(out), *n, 0);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}

// The parse flags are a template argument because RapidJSON takes them at compile time; each set
// of flags gives its own benchmark function.
template <unsigned kFlags>
void BM_JsonLoad_RapidJsonFlags(benchmark::State& state)
{
  const std::string& text = JsonText();
  for (auto _ : state) {
    // Parse leaves its input unchanged, so the copy isn't required for correctness; it is simply
    // part of the timed work, as in the other peer loads.
    std::string copy = text;
    rapidjson::Document doc;
    doc.Parse<kFlags>(copy.c_str());
    benchmark::DoNotOptimize(doc.HasParseError());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_JsonLoad_XNode(benchmark::State& state)
{
  const std::string& text = JsonText();
  for (auto _ : state) {
    ke::XNode node;
    benchmark::DoNotOptimize(ke::XNode::LoadJSONFileStr(node, text, ""));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_JsonLoad_RapidJson(benchmark::State& state)
{
  const std::string& text = JsonText();
  for (auto _ : state) {
    std::string copy = text;
    rapidjson::Document doc;
    doc.Parse(copy.c_str());
    benchmark::DoNotOptimize(doc.HasParseError());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_JsonSave_XNode(benchmark::State& state)
{
  ke::XNode tree;
  BuildTree(tree, true);
  size_t size = 0;
  for (auto _ : state) {
    std::string out = ke::XNode::ToJSONString(tree, false);
    // The size is taken from the output itself and carried out of the loop, since the string is
    // gone by the time the byte rate is set.
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void BM_JsonSave_RapidJson(benchmark::State& state)
{
  rapidjson::Document doc;
  doc.Parse(JsonText().c_str());
  size_t size = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    // Copies the result into a std::string because ToJSONString also hands its caller a string;
    // both sides end with the same kind of output.
    std::string out(buffer.GetString(), buffer.GetSize());
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}


// ---------------------------------------------------------------------------------------
// Both sides give the same result

std::string_view View(const char* p, size_t n) { return std::string_view(p, n); }

// The element's text as the loader takes it: its own value (the first text segment).
bool SameXml(ke::XNode& ours, const rx::xml_node<char>& peer)
{
  // RapidXML names and values come as a pointer with a length, so they are compared as views. The
  // order of the tests goes from cheap to costly: name, own text, attributes, then the children by
  // recursion.
  if (ours.name != View(peer.name(), peer.name_size())) return false;
  // The value is read through EnsureParsed and not directly, so the comparison sees the finished
  // text.
  if (ke::XNode::EnsureParsed(ours.value).text != View(peer.value(), peer.value_size())) return false;
  size_t attributes = 0;
  const rx::xml_attribute<char>* a = peer.first_attribute();
  if (ours.attributes) {
    for (auto& [attributeName, attributeValue] : *ours.attributes) {
      // Attributes are walked in step, so their order counts too. A null here means that ours has
      // more attributes than the peer.
      if (!a || attributeName != View(a->name(), a->name_size()) ||
          ke::XNode::EnsureParsed(attributeValue).text != View(a->value(), a->value_size()))
        return false;
      a = a->next_attribute();
      ++attributes;
    }
  }
  // An attribute left over means the peer has more than ours.
  if (a) return false;
  size_t i = 0;
  for (const rx::xml_node<char>* n = peer.first_node(); n; n = n->next_sibling()) {
    // RapidXML also keeps text as child nodes. Those are skipped, since the element's text was
    // already compared through value(), and the index into our children moves on for elements
    // alone.
    if (n->type() != rx::node_element) continue;
    if (i >= ours.children.size() || !SameXml(*ours.children[i], *n)) return false;
    ++i;
  }
  // The loop catches a child missing on our side; this catches one too many.
  return i == ours.children.size();
}

// Compares the kind as well as the value, so a number that one side holds as an integer and the
// other as a double counts as different.
bool SameJson(ke::XNode& ours, const rapidjson::Value& peer)
{
  using Kind = ke::XNode::ValueKind;
  ke::XNode::Value& v = ours.value;
  switch (peer.GetType()) {
    case rapidjson::kNullType: return v.kind == Kind::Null;
    case rapidjson::kFalseType:
    case rapidjson::kTrueType: return v.kind == Kind::Bool && ke::XNode::GetBool(v) == peer.GetBool();
    case rapidjson::kStringType: return v.kind == Kind::Text && v.text == peer.GetString();
    case rapidjson::kNumberType:
      // Integers that fit 64 signed bits must be Int on our side, the rest Double. An Id such as
      // 1000004 takes the first way; a Mass of 0.25 takes the second and must match exactly,
      // without a tolerance.
      if (peer.IsInt64()) return v.kind == Kind::Int && ke::XNode::GetInt(v) == peer.GetInt64();
      return v.kind == Kind::Double && ke::XNode::GetDouble(v) == peer.GetDouble();
    case rapidjson::kArrayType: {
      if (v.kind != Kind::Array || ours.children.size() != peer.Size()) return false;
      for (rapidjson::SizeType i = 0; i < peer.Size(); ++i)
        if (ours.children[i]->name != "v" || !SameJson(*ours.children[i], peer[i])) return false;
      return true;
    }
    case rapidjson::kObjectType: {
      // Members are compared by position, so the same members in another order count as a
      // difference. The count is checked first, which keeps the indexing below within range.
      if (v.kind != Kind::Object || ours.children.size() != peer.MemberCount()) return false;
      size_t i = 0;
      for (auto it = peer.MemberBegin(); it != peer.MemberEnd(); ++it, ++i)
        if (ours.children[i]->name != it->name.GetString() || !SameJson(*ours.children[i], it->value)) return false;
      return true;
    }
  }
  return false;
}

// The document node of a JSON load keeps the Object kind whatever the root is.
bool SameJsonDocument(ke::XNode& ours, const rapidjson::Value& root)
{
  return root.IsObject() && SameJson(ours, root);
}

bool SameXmlDocument(ke::XNode& node, const rx::xml_document<char>& doc)
{
  size_t i = 0;
  // Compares the top-level nodes pair by pair; the final count test then rejects trees where ours
  // has extra ones.
  for (const rx::xml_node<char>* n = doc.first_node(); n; n = n->next_sibling(), ++i)
    if (i >= node.children.size() || !SameXml(*node.children[i], *n)) return false;
  return i == node.children.size();
}

bool CheckXmlLoad()
{
  ke::XNode node;
  std::string copy = XmlText();
  auto doc = std::make_unique<rx::xml_document<char>>();
  doc->parse<0>(copy.data());
  if (!ke::XNode::LoadXMLFileStr(node, XmlText(), "bench")) return false;
  return SameXmlDocument(node, *doc);
}

std::string RapidXmlPrint(const rx::xml_document<char>& doc)
{
  std::string out;
  for (const rx::xml_node<char>* n = doc.first_node(); n; n = n->next_sibling()) rx::print(std::back_inserter(out), *n, 0);
  return out;
}

// The printer sees no declaration (the parser drops it): ours adds its one line.
bool CheckXmlSave(const std::string& ours, const std::string& peer)
{
  // The size test comes first for a reason: once it holds, ours is at least as long as the
  // declaration, so the second substr can't start beyond the end and throw.
  static const std::string_view declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  return ours.size() == declaration.size() + peer.size() && std::string_view(ours).substr(0, declaration.size()) == declaration &&
         std::string_view(ours).substr(declaration.size()) == peer;
}

template <unsigned kFlags>
bool CheckJsonLoad()
{
  ke::XNode node;
  if (!ke::XNode::LoadJSONFileStr(node, JsonText(), "")) return false;
  std::string copy = JsonText();
  rapidjson::Document doc;
  doc.Parse<kFlags>(copy.c_str());
  // The parse error is tested before the trees are compared, because a failed parse leaves no
  // usable document. The flags match those of the timed run, so the check covers the parser mode
  // that is measured.
  return !doc.HasParseError() && SameJsonDocument(node, doc);
}

std::string RapidJsonWrite(const rapidjson::Document& doc)
{
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  doc.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// ---------------------------------------------------------------------------------------
// The two sides in turn

using Clock = std::chrono::steady_clock;

// Counts page faults served without disk access, for the whole process and since its start, so
// just the difference between two readings means anything. The zeroed struct gives 0 if the call
// fails.
long MinorFaults()
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Running both sides in turn within one iteration exposes them to the same machine conditions, so
// slow drifts largely cancel in the ratio. The time the library itself reports for such a
// benchmark is therefore the sum of both sides.
template <typename Ours, typename Peer>
void RunRatio(benchmark::State& state, Ours ours, Peer peer)
{
  double oursSeconds = 0.0;
  double peerSeconds = 0.0;
  long oursFaults = 0;
  long peerFaults = 0;
  for (auto _ : state) {
    const long f0 = MinorFaults();
    // The fault counts are read outside the clock readings around our side, so the cost of asking
    // for them isn't charged to it.
    const auto t0 = Clock::now();
    ours();
    const auto t1 = Clock::now();
    const long f1 = MinorFaults();
    peer();
    const auto t2 = Clock::now();
    const long f2 = MinorFaults();
    oursSeconds += std::chrono::duration<double>(t1 - t0).count();
    peerSeconds += std::chrono::duration<double>(t2 - t1).count();
    oursFaults += f1 - f0;
    peerFaults += f2 - f1;
  }
  // A ratio of totals, not an average of per-iteration ratios: 30 ms against 20 ms gives 1.5, and
  // values under 1 mean ours is faster. A peer time of zero reports 0 and avoids a division by
  // zero.
  state.counters["ratio"] = peerSeconds > 0.0 ? oursSeconds / peerSeconds : 0.0;
  // kAvgIterations divides the total by the iteration count, so the report shows faults per run.
  state.counters["ours_faults"] = benchmark::Counter(double(oursFaults), benchmark::Counter::kAvgIterations);
  state.counters["peer_faults"] = benchmark::Counter(double(peerFaults), benchmark::Counter::kAvgIterations);
}

void XNodeXmlLoadOnce(const std::string& text)
{
  ke::XNode node;
  benchmark::DoNotOptimize(ke::XNode::LoadXMLFileStr(node, text, "bench"));
}

void RapidXmlLoadOnce(const std::string& text)
{
  std::string copy = text;
  auto doc = std::make_unique<rx::xml_document<char>>();
  doc->parse<0>(copy.data());
  benchmark::DoNotOptimize(doc->first_node());
}

// The peer set up to keep its memory between loads: one document, cleared before each
// parse, whose pool takes its blocks from the ones it gave back, and one text buffer.
class KeptRapidXml
{
public:
  // Must be set before the first parse, as the pool has to get and give back its blocks through
  // the same pair of functions.
  KeptRapidXml() { mDoc->set_allocator(&Allocate, &Release); }
  KeptRapidXml(const KeptRapidXml&) = delete;
  KeptRapidXml& operator=(const KeptRapidXml&) = delete;
  ~KeptRapidXml()
  {
    // The document goes first: its pool hands its blocks to Release, which puts them on the spare
    // list. Freeing the list before that would leave those blocks behind.
    mDoc.reset();
    for (void* block : Spares()) std::free(block);
    Spares().clear();
  }

  const rx::xml_document<char>& Load(const std::string& text)
  {
    mText.assign(text);
    // Parsing again would drop the old nodes but not return their memory. Clearing resets the
    // pool, whose blocks go to the spare list and are taken up again by the parse that follows.
    // The returned document is valid until the next Load, which overwrites both it and its text.
    mDoc->clear();
    mDoc->parse<0>(mText.data());
    return *mDoc;
  }

private:
  // Each block remembers its size in front of it; blocks of the pool's usual size are
  // kept for the next load, others go back at once.
  static constexpr size_t kHeader = 16;
  // The allocator hooks are plain function pointers with no object passed to them, so the list has
  // to be static and is shared by all instances.
  static std::vector<void*>& Spares()
  {
    static std::vector<void*> spares;
    return spares;
  }
  static size_t& UsualSize()
  {
    static size_t size = 0;
    return size;
  }
  static void* Allocate(size_t size)
  {
    // The first request sets the usual size. RapidXML asks for blocks of one standard size unless
    // a single item needs more, so the first request stands for the ones that follow.
    if (UsualSize() == 0) UsualSize() = size;
    std::vector<void*>& spares = Spares();
    if (size == UsualSize() && !spares.empty()) {
      void* block = spares.back();
      spares.pop_back();
      // A reused block still has its size in the header, so nothing needs to be written again.
      return static_cast<char*>(block) + kHeader;
    }
    // The header takes 16 bytes though the size needs fewer, so the address handed out keeps the
    // 16-byte alignment that malloc gives on common 64-bit systems.
    auto* block = static_cast<char*>(std::malloc(kHeader + size));
    // RapidXML expects an allocator that fails to throw and not to return null.
    if (!block) throw std::bad_alloc();
    std::memcpy(block, &size, sizeof(size));
    return block + kHeader;
  }
  static void Release(void* memory)
  {
    // Steps back to the address malloc returned, which is the one free needs and the one the spare
    // list stores.
    char* block = static_cast<char*>(memory) - kHeader;
    size_t size;
    std::memcpy(&size, block, sizeof(size));
    if (size == UsualSize()) Spares().push_back(block);
    else std::free(block);
  }

  std::unique_ptr<rx::xml_document<char>> mDoc = std::make_unique<rx::xml_document<char>>();
  std::string mText;
};

void XNodeJsonLoadOnce(const std::string& text)
{
  ke::XNode node;
  benchmark::DoNotOptimize(ke::XNode::LoadJSONFileStr(node, text, ""));
}

template <unsigned kFlags>
void RapidJsonLoadOnce(const std::string& text)
{
  std::string copy = text;
  rapidjson::Document doc;
  doc.Parse<kFlags>(copy.c_str());
  benchmark::DoNotOptimize(doc.HasParseError());
}

void BM_XmlLoad_Ratio(benchmark::State& state)
{
  // The check comes before the timing, so a ratio is never reported for two loads that produce
  // different trees. It also builds the shared text, which keeps that work out of the loop.
  if (!CheckXmlLoad()) return state.SkipWithError("the XML trees differ");
  const std::string& text = XmlText();
  RunRatio(state, [&] { XNodeXmlLoadOnce(text); }, [&] { RapidXmlLoadOnce(text); });
}

void BM_XmlLoad_Ratio_MemoryKept(benchmark::State& state)
{
  if (!CheckXmlLoad()) return state.SkipWithError("the XML trees differ");
  const std::string& text = XmlText();
  KeptRapidXml peer;
  {
    // Twice, so the second parse runs on the blocks the first gave back.
    ke::XNode node;
    peer.Load(text);
    // The conditions run left to right, so our tree is complete when the peer's second load is
    // compared with it. The inner scope frees that tree before the timing starts.
    if (!ke::XNode::LoadXMLFileStr(node, text, "bench") || !SameXmlDocument(node, peer.Load(text)))
      return state.SkipWithError("the XML trees differ with the peer's memory kept");
  }
  RunRatio(state, [&] { XNodeXmlLoadOnce(text); }, [&] { benchmark::DoNotOptimize(peer.Load(text).first_node()); });
}

void BM_XmlSave_Ratio(benchmark::State& state)
{
  ke::XNode tree;
  ke::XNode::LoadXMLFileStr(tree, XmlText(), "bench");
  ke::XNode& objects = *tree.GetRoot().children[0];
  std::string copy = XmlText();
  auto doc = std::make_unique<rx::xml_document<char>>();
  doc->parse<0>(copy.data());
  std::string ours;
  ke::XNode::BuildXMLText(objects, "Scene", ours);
  // Compares one full output of each side before timing. Both write from trees parsed out of the
  // same text, so a difference would come from the writers.
  if (!CheckXmlSave(ours, RapidXmlPrint(*doc))) return state.SkipWithError("the XML texts differ");
  std::string peer;
  RunRatio(
      state,
      [&] {
        ke::XNode::BuildXMLText(objects, "Scene", ours);
        benchmark::DoNotOptimize(ours.data());
      },
      [&] {
        // Cleared and refilled, so after the first pass the peer prints into storage it already
        // has; our string is likewise declared outside the loop.
        peer.clear();
        for (const rx::xml_node<char>* n = doc->first_node(); n; n = n->next_sibling())
          rx::print(std::back_inserter(peer), *n, 0);
        benchmark::DoNotOptimize(peer.data());
      });
}

void BM_JsonLoad_Ratio(benchmark::State& state)
{
  if (!CheckJsonLoad<rapidjson::kParseDefaultFlags>()) return state.SkipWithError("the JSON trees differ");
  const std::string& text = JsonText();
  RunRatio(state, [&] { XNodeJsonLoadOnce(text); }, [&] { RapidJsonLoadOnce<rapidjson::kParseDefaultFlags>(text); });
}

void BM_JsonLoad_RatioIterative(benchmark::State& state)
{
  // Checked again with the iterative flag, because this mode runs a different parser from the
  // default and an agreement there says nothing about this one.
  if (!CheckJsonLoad<rapidjson::kParseIterativeFlag>()) return state.SkipWithError("the JSON trees differ");
  const std::string& text = JsonText();
  RunRatio(state, [&] { XNodeJsonLoadOnce(text); }, [&] { RapidJsonLoadOnce<rapidjson::kParseIterativeFlag>(text); });
}

void BM_JsonSave_Ratio(benchmark::State& state)
{
  ke::XNode tree;
  BuildTree(tree, true);
  rapidjson::Document doc;
  doc.Parse(JsonText().c_str());
  // Requires byte-for-byte equality, including how doubles are printed, so both sides are timed
  // producing the same text.
  if (ke::XNode::ToJSONString(tree, false) != RapidJsonWrite(doc)) return state.SkipWithError("the JSON texts differ");
  // The temporary strings live until the end of the full expression, so the pointers are still
  // valid when DoNotOptimize receives them. Building and freeing the string are both timed.
  RunRatio(
      state, [&] { benchmark::DoNotOptimize(ke::XNode::ToJSONString(tree, false).data()); },
      [&] { benchmark::DoNotOptimize(RapidJsonWrite(doc).data()); });
}

BENCHMARK(BM_XmlLoad_XNode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlLoad_RapidXml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlSave_XNode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlSave_RapidXml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonLoad_XNode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonLoad_RapidJson)->Unit(benchmark::kMillisecond);
// The flag variant is registered for the iterative mode alone; the default mode has its own
// function above.
BENCHMARK_TEMPLATE(BM_JsonLoad_RapidJsonFlags, rapidjson::kParseIterativeFlag)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonSave_XNode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonSave_RapidJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlLoad_Ratio)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlLoad_Ratio_MemoryKept)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlSave_Ratio)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonLoad_Ratio)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonLoad_RatioIterative)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonSave_Ratio)->Unit(benchmark::kMillisecond);

} // namespace
