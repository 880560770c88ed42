// XML and JSON load and save of a 1 MB document through ke::XNode, each beside the same
// work done with the library alone (RapidXML from cereal, RapidJSON): the ratio of the
// two is our overhead (tree conversion, the document frame, name checks).
#include "Core/XNode.h"

#include <benchmark/benchmark.h>
#include <cereal/macros.hpp>
#include <cereal/external/rapidxml/rapidxml.hpp>
#include <cereal/external/rapidxml/rapidxml_print.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <iterator>
#include <memory>
#include <string>

namespace {

namespace rx = cereal::rapidxml;

// A scene-like tree of about 1 MB of text: objects with names, flags, numbers and a
// vector with attributes.
void BuildTree(ke::XNode& root, bool typed)
{
  ke::XNode& objects = root.AddChild("Objects");
  ke::XNode::ClearValueText(objects.value);
  for (int i = 0; i < 9000; ++i) {
    ke::XNode& o = objects.AddArrayItem();
    o.AddChild("Name").SetString("Object number " + std::to_string(i));
    if (typed) {
      ke::XNode::SetBool(o.AddChild("Active").value, i % 3 != 0);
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
    out.clear();
    for (const rx::xml_node<char>* n = doc->first_node(); n; n = n->next_sibling())
      rx::print(std::back_inserter(out), *n, 0);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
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
    std::string out(buffer.GetString(), buffer.GetSize());
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

BENCHMARK(BM_XmlLoad_XNode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlLoad_RapidXml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlSave_XNode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlSave_RapidXml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonLoad_XNode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonLoad_RapidJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonSave_XNode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonSave_RapidJson)->Unit(benchmark::kMillisecond);

} // namespace
