// Shape readers: the binary records of the six kinds and their tree forms from an XML
// document. A loaded shape gets its bounds, text and mesh geometry, is saved, and must load
// again to the same text.
#include "FuzzCommon.h"

#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Scene/Mesh.h"
#include "Scene/Shape.h"

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace {

using namespace ke::scene;

// Callers pass 0 to 5; 5 has no case of its own and reaches the polyhedron through the default.
ShapePtr Make(int kind)
{
  switch (kind) {
  case 0: return std::make_shared<BoxShape>();
  case 1: return std::make_shared<SphereShape>();
  case 2: return std::make_shared<CapsuleShape>();
  case 3: return std::make_shared<CylinderShape>();
  case 4: return std::make_shared<PolygonShape>();
  default: return std::make_shared<PolyhedronShape>();
  }
}

// Hands f the shape as its concrete class, so one generic lambda can call that class's own XLoad,
// XSave or XSer. The default casts to PolyhedronShape without a check, so a further kind needs a
// case both here and in Make.
template <typename F>
void Dispatch(Shape& s, F&& f)
{
  switch (s.GetType()) {
  case BoxShape::kType: f(static_cast<BoxShape&>(s)); break;
  case SphereShape::kType: f(static_cast<SphereShape&>(s)); break;
  case CapsuleShape::kType: f(static_cast<CapsuleShape&>(s)); break;
  case CylinderShape::kType: f(static_cast<CylinderShape&>(s)); break;
  case PolygonShape::kType: f(static_cast<PolygonShape&>(s)); break;
  default: f(static_cast<PolyhedronShape&>(s)); break;
  }
}

// The printed form stands in for equality in Use, so a field that the stream operator leaves out
// is not compared.
std::string Text(const Shape& s)
{
  std::ostringstream out;
  out << s;
  return out.str();
}

// Both readers end here, with a shape that has already loaded.
void Use(const ShapePtr& shape)
{
  (void)shape->ComputeAabb(8192);
  (void)shape->ComputePaddedAabb();
  const std::string text = Text(*shape);
  ke::fuzz::Require(Text(*shape->Clone()) == text, "a clone prints the same");
  for (auto topology : {ke::render::PrimitiveTopology::Triangles, ke::render::PrimitiveTopology::Lines}) {
    MeshDataBuilder mesh;
    mesh.topology = topology;
    try {
      mesh.AddShapeGeometry(shape, {1, 1, 1, 1});
    } catch (const std::runtime_error& e) {
      const std::string_view what = e.what();
      ke::fuzz::Require(what.starts_with("AddPolygon : ") || what.starts_with("AddPolyhedron : ") ||
                            what.starts_with("AddCapsule : ") || what.starts_with("AddCylinder : "),
                        "mesh building raises only its own texts");
    }
    // Runs after a caught refusal too, so a mesh left half built must also hold only indices below
    // its vertex count.
    for (uint32_t i : mesh.indices)
      ke::fuzz::Require(i < mesh.vertices.size(), "mesh indices refer to built vertices");
  }
  ke::XFile saved;
  Dispatch(*shape, [&](auto& s) { s.XSave(saved); });
  // The box is only a placeholder: the lambda below replaces it with a fresh shape of the same
  // class as the original.
  ShapePtr again = Make(0);
  Dispatch(*shape, [&](auto& s) {
    // s is deduced as a reference, which make_shared cannot build, hence the stripped type.
    auto copy = std::make_shared<std::remove_reference_t<decltype(s)>>();
    try {
      copy->XLoad(saved);
    } catch (const std::runtime_error&) {
      ke::fuzz::Require(false, "a saved shape loads again");
    }
    again = copy;
  });
  ke::fuzz::Require(Text(*again) == text, "a saved shape loads to the same text");
}

void Binary(int kind, const uint8_t* data, size_t size)
{
  ShapePtr shape = Make(kind);
  ke::XFile file(data, size);
  try {
    Dispatch(*shape, [&](auto& s) { s.XLoad(file); });
  } catch (const std::runtime_error& e) {
    const std::string_view what = e.what();
    ke::fuzz::Require(what == "XFile: File data load failed." ||
                          what == "XFile: LoadTypeVer: Serializable type mismatch." ||
                          what == "XFile: LoadTypeVer: Serializable version mismatch.",
                      "only the record texts are raised");
    // A refused record may have left the shape partly filled, so it is dropped unused.
    return;
  }
  // Stays outside the try, so that an exception from Use is not taken for a refused record.
  Use(shape);
}

void Tree(int kind, const uint8_t* data, size_t size)
{
  if (size == 0) return;
  ke::XNode document;
  if (!ke::XNode::LoadXMLFileStr(document, ke::fuzz::Text(data, size), "fuzz.xml")) return;
  ke::XNode& root = document.GetRoot();
  ShapePtr shape = Make(kind);
  // The shape is read from the first child when the root has children, otherwise from the root
  // itself.
  Dispatch(*shape, [&](auto& s) { s.XSer(root.children.empty() ? root : *root.children[0]); });
  Use(shape);
  ke::XNode written;
  written.name = "shape";
  Dispatch(*shape, [&](auto& s) { s.XSer(written); });
  std::string text;
  (void)ke::XNode::BuildXMLText(written, "", text);
}

} // namespace

// The first byte chooses the form (low bit: 0 binary, 1 tree) and the kind (the rest, mod 6).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  ke::fuzz::EnsureTypes();
  if (size == 0) return 0;
  // The shift drops the form bit: 11 gives a tree of kind 5, a polyhedron, and 12 gives a binary
  // record of kind 6 % 6 = 0, a box.
  const int kind = (data[0] >> 1) % 6;
  if (data[0] & 1) Tree(kind, data + 1, size - 1);
  else Binary(kind, data + 1, size - 1);
  return 0;
}
