// Writes the seed corpus of the fuzz targets (fuzz/corpus/<target>/) from the forms the
// tests pin: one value of every type the config allow-list takes in the binary and the
// tree form, config files, curves, the XML and JSON documents of the loader tests and the
// Base64 table. Run by hand after a form changes: fuzz_make_seeds fuzz/corpus
#include "Core/ConfigMapBasic.h"
#include "Core/KEAny.h"
#include "Core/KEType.h"
#include "Core/Math/Interp.h"
#include "Core/Math/Vector.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Set once by main before the first Put, which resolves each target folder against it.
fs::path gRoot;

// Creates the target's folder on demand and replaces a file of the same name. It deletes nothing,
// so a seed that is renamed or dropped leaves its old file in the corpus.
void Put(const char* target, const std::string& name, const std::string& bytes)
{
  const fs::path folder = gRoot / target;
  fs::create_directories(folder);
  // Binary mode keeps newlines and zero bytes exactly as they were built.
  std::ofstream(folder / name, std::ios::binary) << bytes;
}

// An empty result means the writer refused the tree.
std::string TreeText(ke::XNode& node)
{
  std::string text;
  return ke::XNode::BuildXMLText(node, "", text) ? text : std::string();
}

// Ids that are not allowed, or that have no default value, are skipped, so the corpus follows the
// allow-list without a table here.
void Variants()
{
  const ke::KETypeAllowList& allowed = ke::KETypeAllowList::ConfigValues();
  for (uint16_t id = 1; id < KETYPE_COUNT; ++id) {
    if (!allowed.Allows(id)) continue;
    ke::KEAny value;
    if (!value.CreateDefault(id)) continue;
    const std::string name = KETypeGetName(id);
    ke::XFile binary;
    // The first byte marks the form: 0 ahead of binary bytes, 1 ahead of XML text. Both forms
    // share one folder.
    binary.WriteU8(0);
    value.XSave(binary);
    Put("variant", name + ".bin", binary.data);
    ke::XNode tree;
    tree.name = "value";
    value.XSer(tree, allowed);
    const std::string text = TreeText(tree);
    if (!text.empty()) Put("variant", name + ".xml", "\x01" + text);
  }
}

void Configs()
{
  ke::ConfigMapBasic map;
  map.Set("a", 7);
  map.Set("Windows/Main Window/SizeX", 1280);
  map.Set("StartUp/PlexalLink", std::string("plexa://demo"), KETYPE_string);
  map.Set("UI/UserUIScale", 1.25f, KETYPE_float);
  map.Set("Camera/Offset", Vec3f(1, 2, 3), KETYPE_Vec3f);
  map.Set("u16", uint16_t(65535), KETYPE_uint16);
  // Needs more than 32 bits: cut to its low half, 0x100000005 would become 5.
  map.Set("i64", int64_t(0x100000005), KETYPE_int64);
  ke::XFile file;
  file.WriteRaw(ke::XFile::kHeader, sizeof(ke::XFile::kHeader));
  map.XSave(file);
  Put("config", "settings.cfg", file.data);

  // The map without entries gets its own seed, still behind the file header.
  ke::ConfigMapBasic empty;
  ke::XFile bare;
  bare.WriteRaw(ke::XFile::kHeader, sizeof(ke::XFile::kHeader));
  empty.XSave(bare);
  Put("config", "empty.cfg", bare.data);
}

void Curves()
{
  ke::Interp ramp;
  ke::Interp three;
  three.AddKey({0.5f, 1.0f});
  // Indexing keys[1] relies on a default curve holding at least one key before AddKey.
  three.keys[1].smooth = false;
  int n = 0;
  // Going through pointers serializes the curves themselves; ramp becomes curve0 and three becomes
  // curve1.
  for (ke::Interp* curve : {&ramp, &three}) {
    ke::XFile binary;
    binary.WriteU8(0);
    curve->XSave(binary);
    Put("curve", "curve" + std::to_string(n) + ".bin", binary.data);
    ke::XNode tree;
    tree.name = "curve";
    curve->XSer(tree);
    Put("curve", "curve" + std::to_string(n) + ".xml", "\x01" + TreeText(tree));
    ++n;
  }
}

// One input made of a header and then a run of operations, each an opcode byte from 1 to 8
// followed by its operands. A changed operand layout shifts everything after it.
void Records()
{
  ke::XFile f;
  f.WriteU8(0); // header
  f.WriteRaw(ke::XFile::kHeader, sizeof(ke::XFile::kHeader));
  f.WriteU32(0);
  f.WriteU8(1); // short string
  f.WriteString("hello");
  f.WriteU8(1); // long string
  // 300 characters, a length that does not fit in one byte.
  f.WriteString(std::string(300, 'x'));
  f.WriteU8(2); // string list
  f.SaveStringVector({"a", "", "bc"});
  f.WriteU8(3); // byte block
  f.WriteBytes("\x01\x02\x03");
  f.WriteU8(4); // record header
  f.WriteU16(127);
  f.SaveTypeVer(127, 1);
  ke::XFile packed;
  ke::XFile::CompressZstd(std::string(64, 'z') + "tail", packed, 3);
  f.WriteU8(5); // zstd block
  f.WriteBytes(packed.data);
  f.WriteU8(6);
  f.WriteU64(0x0123456789abcdefull);
  f.WriteU8(7);
  f.WriteU16(2);
  f.WriteU16(0);
  f.WriteU8(8);
  f.Write(1.5f);
  Put("record", "ops.bin", f.data);
}

void Documents()
{
  // Written without a form byte, since FuzzXml hands its whole input to the loader. The last
  // literal is split after \x9F because the following e would otherwise count as another hex
  // digit.
  const char* xml[] = {
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<kelvane type=\"cfg\">\n\t<server>\n\t\t<voxel_port>1234</voxel_port>\n"
      "\t\t<text>a&lt;b&amp;c&quot;d&apos;e&gt;</text>\n\t\t<attr q=\"say &quot;hi&quot; 'x'\"/>\n\t</server>\n</kelvane>\n",
      "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- c --><!DOCTYPE x [<!ENTITY e \"v\">]>"
      "<a k=\"1\" k=\"2\">\n  5  \n<b>&lt;&#65;&#x42;</b>tail</a>",
      "<a xml:space=\"preserve\">   </a>",
      "<a x='>'><!-- <b> --><![CDATA[<c>]]><d/></a>",
      "<!x [><a></a>",
      "<?pi <a> ?><r><gr\xC3\xB6\xC3\x9F" "e_1.x-y xml:lang=\"de\"/></r>",
  };
  int n = 0;
  for (const char* text : xml) Put("xml", "doc" + std::to_string(n++) + ".xml", text);

  // The integers sit on the 64-bit edges: the signed maximum, one above it, the unsigned maximum
  // and one beyond that.
  const char* json[] = {
      R"({"s":"12","i":12,"d":0.5,"t":true,"n":null,"a":[1,"x"],"o":{"k":-3},"z":"a\u0000b","big":9223372036854775807,)"
      R"("u63":9223372036854775808,"u64":18446744073709551615,"over":18446744073709551616})",
      "[1,2,3]",
      R"({"c":{"type":"A","x":1}})",
      R"({"one":1.0,"tenth":0.1,"e21":1e21,"b":false,"list":[7],"nothing":null,"esc":"q\"\\\n\u0001"})",
      R"({"u":18446744073709551615,"m":-9223372036854775808})",
      "42",
  };
  n = 0;
  for (const char* text : json) Put("json", "doc" + std::to_string(n++) + ".json", text);

  // Covers full groups, one and two pads, a line break, a lone character, a leading pad and
  // missing padding.
  const char* base64[] = {"TWFu", "TWE=", "TQ==", "TWFu\nTWFu", "T", "=TWFu", "TWFuTQ", "/+/+"};
  n = 0;
  for (const char* text : base64) Put("base64", "text" + std::to_string(n++) + ".txt", text);
}

} // namespace

int main(int argc, char** argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds <corpus folder>\n");
    return 2;
  }
  gRoot = argv[1];
  // Types are registered before any generator runs, as Variants looks up names and defaults by
  // type id.
  KETypeInstallMathRegistrars();
  KETypeRegisterAll();
  Variants();
  Configs();
  Curves();
  Records();
  Documents();
  return 0;
}
