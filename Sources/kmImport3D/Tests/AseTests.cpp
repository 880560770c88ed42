// The ASE grammars and list readers over small texts written to temporary
// files: tag hashes, the tags of each block kind, the list statuses, the face
// and normal layouts, the bad-vertex message and the hostile-line limits.
#include "kmImport3D/kmImportASEParser.h"

#include "km_t/TCont.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A text as an open file positioned at its start (the line after the list's opener).
struct TextFile
{
  // Takes the length from the string, so a text with a NUL inside is written whole.
  explicit TextFile(const std::string& text)
  {
    // tmpfile opens in binary update mode, so newlines and the NUL byte reach the readers
    // unchanged, and the file is removed when it is closed.
    file = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), file);
    // A stream that was just written must be repositioned before it is read.
    std::rewind(file);
  }
  ~TextFile() { std::fclose(file); }
  FILE* file;
};

// Owns what a reader returned and frees it at the end of the scope, also when an ASSERT leaves the
// test early. The arrow operator does not check for null, so a test that doubts the result looks
// at r first.
struct Result
{
  explicit Result(KmAseListResult* r) : r(r) {}
  ~Result() { KmAseListResult::Destroy(r); }
  KmAseListResult* operator->() const { return r; }
  // No bounds or type check: T must be the element type of the list's kind, and i must be below
  // list->count.
  template <typename T> const T& At(uint32_t i) const { return static_cast<const T*>(r->list->elements)[i]; }
  KmAseListResult* r;
};

// The log takes a plain function pointer, which can carry no state, so the captured text lives in
// a global.
std::string gAseLogText;
void AseLogWriter(const char* text) { gAseLogText += text; }

TEST(AseGrammar, HashesAndTheTagsOfEachKind)
{
  // '*' is 0x2A and stays in place; 'A' is 0x41 and turns right by one bit into 0x80000020; the
  // XOR of the two is 0x8000000A.
  EXPECT_EQ(_KmImportAseTag::Hash("*A"), 0x8000000Au);
  struct Case
  {
    uint32_t kind;
    std::vector<std::string> names;
  };
  // Names stand in row order, because a tag's index in a built grammar is its row's index. Kinds 0
  // and 15 have no rows: Build still returns 0 and adds nothing.
  const Case cases[] = {
      {1, {"*3DSMAX_ASCIIEXPORT", "*COMMENT", "*SCENE", "*MATERIAL_LIST", "*GROUP", "*GEOMOBJECT", "*SHAPEOBJECT",
           "*CAMERAOBJECT"}},
      {14, {"*NODE_NAME", "*CONTROL_ROT_TRACK", "*CONTROL_POS_TRACK", "*CONTROL_SCALE_TRACK"}},
      {30, {"*NODE_NAME", "*NODE_TM", "*SHAPE_LINECOUNT", "*SHAPE_LINE"}},
      {0, {}},
      {15, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    _KmImportAseGrammar g;
    EXPECT_EQ(g.Build(c.kind), 0);
    ASSERT_EQ(g.count, c.names.size());
    for (uint32_t k = 0; k < g.count; ++k) {
      EXPECT_STREQ(g.tags[k]->name.Get(), c.names[k].c_str());
      EXPECT_EQ(g.tags[k]->hash, _KmImportAseTag::Hash(c.names[k].c_str()));
    }
    g.Clear();
    EXPECT_EQ(g.count, 0u);
    EXPECT_EQ(g.tags, nullptr);
  }

  _KmImportAseGrammar mesh;
  // Three different values, so that a tag picking the wrong byte shows up.
  const uint8_t options[3] = {7, 8, 9};
  ASSERT_EQ(mesh.Build(18, options), 0);
  ASSERT_EQ(mesh.count, 15u);
  EXPECT_STREQ(mesh.tags[3]->name.Get(), "*MESH_VERTEX_LIST");
  EXPECT_EQ(mesh.tags[3]->type, KM_ASE_LIST);
  EXPECT_EQ(mesh.tags[3]->reader, &KmAseReadVertices);
  EXPECT_EQ(mesh.tags[4]->options, 9) << "MESH_FACE_LIST takes byte 2";
  EXPECT_EQ(mesh.tags[6]->options, 8) << "MESH_TVERTLIST takes byte 1";
  EXPECT_EQ(mesh.tags[14]->options, 7) << "MESH_NORMALS takes byte 0";
  EXPECT_EQ(mesh.tags[13]->reader, &KmAseSkipLine) << "the second MESH_NUMCVERTEX";
  _KmImportAseGrammar material;
  ASSERT_EQ(material.Build(4), 0);
  EXPECT_EQ(material.tags[1]->type, KM_ASE_INDEXED_BLOCK);
  EXPECT_EQ(material.tags[1]->count, 2u);
  // A child is the address of the shared grammar for that kind, so it can be compared although
  // kind 5 was not built here.
  EXPECT_EQ(material.tags[1]->child, KmAseGrammarOfKind(5));

  // A pool with tags in use refuses clearing.
  EXPECT_EQ(TCont::Instance<_KmImportAseTag>()->Clear(), -1);
  // Gives the tags back to the pool that has just refused to clear.
  mesh.Clear();
  material.Clear();
}

TEST(AseLists, StatusesAndIndices)
{
  struct Case
  {
    const char* what;
    KmAseListReader reader;
    std::string text;
    uint32_t status, count;
  };
  // Status 3 means the closing brace was met, 2 that the list stopped without it, 1 that an
  // element was refused. The shape case counts 2 because the slot is appended before its index 5
  // is compared with position 1. The rotation case has five fields where six are needed, so
  // nothing is appended.
  const Case cases[] = {
      {"closed", KmAseReadVertices, "*MESH_VERTEX 0 1 2 3\n*MESH_VERTEX 1 4 5 6\n}\n", 3, 2},
      {"cut at the end", KmAseReadVertices, "*MESH_VERTEX 0 1 2 3\n*MESH_VERTEX 1 4 5 6\n", 2, 2},
      {"a vertex index is not checked", KmAseReadVertices, "*MESH_VERTEX 0 1 2 3\n*MESH_VERTEX 5 4 5 6\n}\n", 3, 2},
      {"a shape vertex index is", KmAseReadShapeLine,
       "*SHAPE_VERTEXCOUNT 2\n*SHAPE_VERTEX_KNOT 0 1 2 3\n*SHAPE_VERTEX_INTERP 5 1 2 3\n", 1, 2},
      {"another keyword", KmAseReadPosSamples, "*CONTROL_POS_SAMPLE 0 1 2 3\n*CONTROL_ROT_SAMPLE 0 1 2 3 4\n", 2, 1},
      {"too few fields", KmAseReadRotSamples, "*CONTROL_ROT_SAMPLE 0 1 2 3\n", 2, 0},
      {"texture faces", KmAseReadTFaces, "*MESH_TFACE 0 4 5 6\n*MESH_TFACE 1 7 8 9\n}\n", 3, 2},
      {"a line over 255 characters", KmAseReadVertices,
       "*MESH_VERTEX 0 1 2 3\n*MESH_VERTEX 1 2 3 4" + std::string(300, ' ') + "\n}\n", 2, 1},
      {"a NUL inside a line over 255 characters", KmAseReadVertices,
       "*MESH_VERTEX 0 1 2 3\n*MESH_VERTEX 1 2 3 4" + std::string(1, '\0') + std::string(300, ' ') + "\n}\n", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TextFile file(c.text);
    Result r(c.reader(file.file));
    ASSERT_NE(r.r, nullptr);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->list->count, c.count);
  }
  TextFile file("*MESH_VERTEX 0 1 2 3\n*MESH_VERTEX 5 4 5 6\n}\n");
  Result r(KmAseReadVertices(file.file));
  // The element sits at position 1 but keeps the index 5 written in the file.
  EXPECT_EQ(r.At<KmAseVertex>(1).index, 5);
  EXPECT_EQ(r.At<KmAseVertex>(1).z, 6.0f);
  // The rest of a long line is never read as a line of its own.
  TextFile longLine("*MESH_VERTEX 0 1 2 3" + std::string(300, ' ') + "*MESH_VERTEX 1 1 1 1\n}\n");
  Result l(KmAseReadVertices(longLine.file));
  EXPECT_EQ(l->status, 2u);
  EXPECT_EQ(l->list->count, 0u);
  // The overlong line was consumed up to and including its newline, so the next byte is the brace.
  EXPECT_EQ(std::fgetc(longLine.file), '}');
}

TEST(AseLists, FacesNormalsAndTheBadVertexMessage)
{
  // The second face has a smoothing keyword with no value, so the token after it is the material
  // keyword. That must leave all six groups at -1 and still let the material number be found.
  TextFile faces("*MESH_FACE    0:    A:    0 B:    1 C:    2 AB:    1 BC:    1 CA:    0\t *MESH_SMOOTHING 1 \t*MESH_MTLID 3\n"
                 "*MESH_FACE    1:    A:    0 B:    1 C:    2 AB:    1 BC:    1 CA:    0\t *MESH_SMOOTHING \t*MESH_MTLID 3\n}\n");
  Result f(KmAseReadFaces(faces.file));
  ASSERT_EQ(f->status, 3u);
  ASSERT_EQ(f->list->count, 2u);
  const KmAseFace& a = f.At<KmAseFace>(0);
  EXPECT_EQ(std::vector<int32_t>({a.a, a.b, a.c, a.ab, a.bc, a.ca}), (std::vector<int32_t>{0, 1, 2, 1, 1, 0}));
  EXPECT_EQ(std::vector<int32_t>(a.smoothing, a.smoothing + 6), (std::vector<int32_t>{1, -1, -1, -1, -1, -1}));
  EXPECT_EQ(a.materialId, 3);
  EXPECT_EQ(a.spare[2], -1);
  const KmAseFace& b = f.At<KmAseFace>(1);
  EXPECT_EQ(std::vector<int32_t>(b.smoothing, b.smoothing + 6), std::vector<int32_t>(6, -1));
  EXPECT_EQ(b.materialId, 3);

  // Four lines per face, one face normal and then three vertex normals. Vertex indices are 10 *
  // face + v, so the last one of face 1 is 12.
  std::string normals;
  for (int face = 0; face < 2; ++face) {
    normals += "*MESH_FACENORMAL " + std::to_string(face) + " 0 0 1\n";
    for (int v = 0; v < 3; ++v) normals += "*MESH_VERTEXNORMAL " + std::to_string(10 * face + v) + " 0 1 0\n";
  }
  TextFile nf(normals + "}\n");
  Result n(KmAseReadNormals(nf.file));
  EXPECT_EQ(n->status, 3u);
  ASSERT_EQ(n->list->count, 2u);
  EXPECT_EQ(n.At<KmAseNormal>(1).faceIndex, 1);
  EXPECT_EQ(n.At<KmAseNormal>(1).vertexIndex[2], 12);
  EXPECT_EQ(n.At<KmAseNormal>(1).vertexNormal[2][1], 1.0f);

  gAseLogText.clear();
  KmAseLog().mConsoleWriter = &AseLogWriter;
  // "1 7" gives three fields of five, so the vertex is kept and its x of 7 is reset to 0. The
  // empty line yields no field and ends the list, so the last vertex is not read and the count
  // stays 2.
  TextFile bad("*MESH_VERTEX 0 1 2 3\n*MESH_VERTEX 1 7\n\n*MESH_VERTEX 3 1 1 1\n");
  Result v(KmAseReadVertices(bad.file));
  // Put back before the checks, since a failing ASSERT would return with the capture still
  // installed.
  KmAseLog().mConsoleWriter = &TLogStream::DiscardWriter;
  EXPECT_EQ(v->status, 2u);
  ASSERT_EQ(v->list->count, 2u) << "the short vertex is kept with zero coordinates";
  EXPECT_EQ(v.At<KmAseVertex>(1).x, 0.0f);
  EXPECT_EQ(v.At<KmAseVertex>(1).index, 1);
  EXPECT_NE(gAseLogText.find("ASE import file read error in Sources/kmImport3D/kmImportASEParser.cpp : "),
            std::string::npos);
  EXPECT_NE(gAseLogText.find("; bad vertex #1\n"), std::string::npos) << gAseLogText;
  EXPECT_NE(gAseLogText.find("; bad vertex #0\n"), std::string::npos) << "the empty line";
}

TEST(AseLists, KindsAndPayloads)
{
  // One result is reused for all kinds, which also exercises SetKind freeing the list before it.
  KmAseListResult r;
  for (uint32_t kind = 1; kind <= 13; ++kind) {
    EXPECT_EQ(r.SetKind(kind), 0);
    ASSERT_NE(r.list, nullptr);
    // Kind 13 gets a list object but has no element size, so Append would refuse it.
    if (kind <= 12) {
      EXPECT_EQ(r.list->Append(kind), 0) << kind;
    }
  }
  // A refused kind still drops the old list and stays recorded in r.kind until Free resets it to
  // 0.
  EXPECT_EQ(r.SetKind(14), -1);
  EXPECT_EQ(r.list, nullptr);
  r.Free();
  EXPECT_EQ(r.kind, 0u);
  // Growth by the kind's step, and the element cap.
  KmAseList list;
  // Kind 1 grows by 64 elements, so the 65th append is the one that raises the capacity to 128.
  for (int k = 0; k < 65; ++k) ASSERT_EQ(list.Append(1), k);
  EXPECT_EQ(list.capacity, 128u);
  // The cap is tested before any growth, so faking the count needs no memory behind it.
  list.count = kKmAseMaxElements;
  EXPECT_EQ(list.Append(1), -1);
  std::free(list.elements);
}

} // namespace
