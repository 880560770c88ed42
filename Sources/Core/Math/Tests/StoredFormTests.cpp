/*
 * Fixes the stored forms of the math types, both as raw bytes in an XFile and as named children in
 * an XNode tree. Binary tests write through the WriteRaw and WritePair helpers or XSave, compare
 * hex text or sizes, then read back in the same order, since the data carries no field names. Tree
 * tests use one XSer call for both directions: it writes into a fresh node and reads once the
 * node's loading flag is set, which SetLoading does between the two halves. Damaged or incomplete
 * input is covered too, including what the target object holds after a failed or partial load.
 */
#include "Core/Math/Interp.h"
#include "Core/Tests/HexBytes.h"
#include "Core/Math/MathXFile.h"
#include "Core/Math/Matrix.h"
#include "Core/Math/Quaternion.h"
#include "Core/Math/Range.h"
#include "Core/Math/Rect.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using ke::test::Hex;

// Turns a written tree into one being read, as the text readers hand it over.
void SetLoading(ke::XNode& node)
{
  // The flag sits on the single node, so the children need it as well; a nested XSer call gets a
  // child node, not the root.
  node.loading = true;
  for (auto& child : node.children) SetLoading(*child);
}

std::string ChildNames(const ke::XNode& node)
{
  std::string out;
  for (const auto& c : node.children) out += (out.empty() ? "" : ",") + c->name;
  return out;
}

template <typename F>
void ExpectLoadFailed(F f)
{
  // Only std::runtime_error is caught here. Another exception type leaves the helper and fails the
  // test in the runner.
  try {
    f();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "XFile: File data load failed.");
  }
}

TEST(BinaryForm, ExactBytesPerSize)
{
  struct Case { std::string bytes, want; };
  auto bytesOf = [](auto write) { ke::XFile f; write(f); return f.data; };
  const Case cases[] = {
      {bytesOf([](ke::XFile& f) { ke::WriteRaw2(f, TVector2<bool>(true, false)); }), "01 00"},
      {bytesOf([](ke::XFile& f) { ke::WriteRaw3(f, TVector3<bool>(false, true, true)); }), "00 01 01"},
      {bytesOf([](ke::XFile& f) { ke::WriteRaw8(f, TVector2<int>(-1, 2)); }), "ff ff ff ff 02 00 00 00"},
      {bytesOf([](ke::XFile& f) { ke::WriteRaw12(f, TVector3<float>(1, 2, 3)); }),
       "00 00 80 3f 00 00 00 40 00 00 40 40"},
      {bytesOf([](ke::XFile& f) { ke::WriteRaw16(f, ke::TQuaternion<float>()); }),
       "00 00 00 00 00 00 00 00 00 00 00 00 00 00 80 3f"},
      {bytesOf([](ke::XFile& f) { ke::WriteRaw16(f, TVector2<double>(1, -2)); }),
       "00 00 00 00 00 00 f0 3f 00 00 00 00 00 00 00 c0"},
      {bytesOf([](ke::XFile& f) { ke::WritePair32(f, ke::Rangef(0.5f, -1)); }), "00 00 00 3f 00 00 80 bf"},
      {bytesOf([](ke::XFile& f) { ke::WritePair64(f, ke::Rangei(1, -2)); }),
       "01 00 00 00 00 00 00 00 fe ff ff ff ff ff ff ff"},
      {bytesOf([](ke::XFile& f) { ke::WritePair64(f, ke::Recti(1, 2, 3, 4)); }),
       "01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00"},
  };
  // Numbers are stored with the low byte first: 1.0f is 0x3f800000 and appears as 00 00 80 3f. The
  // quaternion keeps w last, so its identity ends with those four bytes.
  for (const Case& c : cases) EXPECT_EQ(Hex(c.bytes), c.want);

  // Matrices are their rows in order; the identity default round-trips through each size.
  ke::XFile f;
  ke::WriteRaw36(f, TMatrix3<float>(1, 2, 3, 4, 5, 6, 7, 8, 9));
  ke::WriteRaw48(f, TMatrix3x4<float>());
  ke::WriteRaw64(f, TMatrix4<float>::Translation(1, 2, 3));
  ke::WriteRaw72(f, TMatrix3<double>());
  ke::WriteRaw96(f, TMatrix3x4<double>());
  ke::WriteRaw128(f, TMatrix4<double>(2.0));
  ke::WriteRaw24(f, TVector3<double>(1, 2, 3));
  ke::WriteRaw32(f, TVector4<double>(1, 2, 3, 4));
  EXPECT_EQ(f.data.size(), 36u + 48 + 64 + 72 + 96 + 128 + 24 + 32);
  EXPECT_EQ(Hex(f.data.substr(4, 4)), "00 00 00 40");  // element (1, 2)
  // m3d is filled with zeros because the stored value equals its default, the identity; otherwise
  // a read that did nothing would still pass.
  TMatrix3<float> m3(0.0f);
  TMatrix3x4<float> m34;
  TMatrix4<float> m4;
  TMatrix3<double> m3d(0.0);
  TMatrix3x4<double> m34d;
  TMatrix4<double> m4d;
  TVector3<double> v3d;
  TVector4<double> v4d;
  // The reads must follow the order of the writes, since nothing in the data tells where one value
  // ends and the next begins.
  ke::ReadRaw36(f, m3);
  ke::ReadRaw48(f, m34);
  ke::ReadRaw64(f, m4);
  ke::ReadRaw72(f, m3d);
  ke::ReadRaw96(f, m34d);
  ke::ReadRaw128(f, m4d);
  ke::ReadRaw24(f, v3d);
  ke::ReadRaw32(f, v4d);
  EXPECT_EQ(m3, TMatrix3<float>(1, 2, 3, 4, 5, 6, 7, 8, 9));
  EXPECT_EQ(m4, TMatrix4<float>::Translation(1, 2, 3));
  EXPECT_EQ(m3d, TMatrix3<double>());
  EXPECT_EQ(m4d, TMatrix4<double>(2.0));
  EXPECT_EQ(v4d, TVector4<double>(1, 2, 3, 4));
  EXPECT_EQ(f.readPos, f.data.size());
}

TEST(BinaryForm, ShortDataThrowsAndKeepsThePosition)
{
  ke::XFile f;
  // Eleven bytes are one short of the twelve a three-float vector needs. The size is checked for
  // the whole vector, so neither the position nor the target changes.
  f.data.assign(11, '\x01');
  TVector3<float> v(7, 7, 7);
  ExpectLoadFailed([&] { ke::ReadRaw12(f, v); });
  EXPECT_EQ(f.readPos, 0u);
  EXPECT_EQ(v, TVector3<float>(7, 7, 7));
  f.data.push_back('\x01');
  ke::ReadRaw12(f, v);  // exactly up to the end
  EXPECT_EQ(f.readPos, 12u);

  // A pair checks each half: the first is stored and consumed before the throw.
  ke::XFile r;
  ke::WriteRaw4(r, 2.5f);
  ke::Rangef range(9, 9);
  ExpectLoadFailed([&] { ke::ReadPair32(r, range); });
  EXPECT_EQ(range.a, 2.5f);
  EXPECT_EQ(range.b, 9.0f);
  EXPECT_EQ(r.readPos, 4u);

  // Bool bytes other than 0 and 1 read as true, never as an invalid bool.
  ke::XFile b;
  // The length is given explicitly because the first byte is zero, and a string built from the
  // bare literal would end there and be empty.
  b.data = std::string("\x00\x02\xff", 3);
  TVector3<bool> vb;
  ke::ReadRaw3(b, vb);
  EXPECT_EQ(vb, TVector3<bool>(false, true, true));
}

TEST(TreeForm, ValueKindsAndRoundTrip)
{
  ke::XNode node;
  // The samples sit where a narrower or signed step would show: 0.1f is not exact in binary,
  // 4294967295 does not fit a signed 32-bit integer, and 2^40 needs 64 bits.
  TVector3<float> f(0.1f, -2.5f, 3e38f);
  TVector3<int> i(-1, 0, 2147483647);
  TVector3<unsigned> u(4294967295u, 0, 1);
  TVector2<bool> b(true, false);
  ke::Rangei ri(int64_t(1) << 40, -3);
  TVector3<float>::XSer(node.AddChild("f"), f);
  TVector3<int>::XSer(node.AddChild("i"), i);
  TVector3<unsigned>::XSer(node.AddChild("u"), u);
  TVector2<bool>::XSer(node.AddChild("b"), b);
  ke::Rangei::XSer(node.AddChild("ri"), ri);

  ke::XNode& fx = *node.children[0]->children[0];
  EXPECT_EQ(fx.value.kind, ke::XNode::ValueKind::Double);
  EXPECT_EQ(fx.value.number.d, static_cast<double>(0.1f));  // widened exactly
  EXPECT_EQ(node.children[1]->children[0]->value.number.i, -1);
  // The unsigned maximum is widened into the 64-bit field as a positive number rather than turning
  // into -1.
  EXPECT_EQ(node.children[2]->children[0]->value.number.i, 4294967295LL);
  EXPECT_EQ(node.children[3]->children[0]->value.kind, ke::XNode::ValueKind::Bool);
  EXPECT_EQ(ChildNames(*node.children[0]), "x,y,z");

  SetLoading(node);
  TVector3<float> f2;
  TVector3<int> i2;
  TVector3<unsigned> u2;
  TVector2<bool> b2;
  ke::Rangei ri2;
  TVector3<float>::XSer(*node.FindChild("f"), f2);
  TVector3<int>::XSer(*node.FindChild("i"), i2);
  TVector3<unsigned>::XSer(*node.FindChild("u"), u2);
  TVector2<bool>::XSer(*node.FindChild("b"), b2);
  ke::Rangei::XSer(*node.FindChild("ri"), ri2);
  EXPECT_EQ(f2, f);
  EXPECT_EQ(i2, i);
  EXPECT_EQ(u2, u);
  EXPECT_EQ(b2, b);
  EXPECT_EQ(ri2, ri);
}

TEST(TreeForm, ReadingOddKindsAndMissingChildren)
{
  ke::XNode node;
  node.loading = true;
  auto add = [&](const char* name) -> ke::XNode::Value& { return node.AddChild(name).value; };
  ke::XNode::SetDouble(add("x"), 2.9);
  ke::XNode::SetDouble(add("y"), -2.9);
  ke::XNode::SetString(add("z"), "not a number");
  ke::XNode::SetBool(add("w"), true);
  TVector4<int> v(5, 5, 5, 5);
  TVector4<int>::XSer(node, v);
  // Doubles are cut toward zero, while text and even a true bool read as 0 for an integer.
  // Starting from 5 shows that all four components were overwritten.
  EXPECT_EQ(v, TVector4<int>(2, -2, 0, 0));

  ke::XNode bnode;
  bnode.loading = true;
  ke::XNode::SetInt(bnode.AddChild("x").value, 1);  // an integer is not a bool
  TVector2<bool> b(true, true);
  TVector2<bool>::XSer(bnode, b);
  EXPECT_EQ(b, TVector2<bool>(false, true));  // y missing: unchanged

  // A Mat4 node with only "row2" changes only the second row.
  ke::XNode mnode;
  TVector4<float> row(1, 2, 3, 4);
  TVector4<float>::XSer(mnode.AddChild("row2"), row);
  SetLoading(mnode);
  TMatrix4<float> m;
  TMatrix4<float>::XSer(mnode, m);
  // The target starts as the identity, so the rows whose children are missing show through
  // unchanged.
  EXPECT_EQ(m, TMatrix4<float>(1, 0, 0, 0, 1, 2, 3, 4, 0, 0, 1, 0, 0, 0, 0, 1));
}

TEST(TreeForm, ChildNamesOfRectsQuatsAndMatrices)
{
  ke::XNode node;
  ke::Rectf r(1, 2, 3, 4);
  ke::Rectf::XSer(node, r);
  EXPECT_EQ(ChildNames(node), "x,y,xx,yy");
  ke::Rectf::XSer(node, r);  // writing twice adds a second set
  EXPECT_EQ(node.children.size(), 8u);

  ke::XNode q;
  ke::TQuaternion<float> quat(0.5f, 0, 0, 1);
  ke::TQuaternion<float>::XSer(q, quat);
  ke::XNode v4;
  TVector4<float> vec(0.5f, 0, 0, 1);
  TVector4<float>::XSer(v4, vec);
  // A quaternion and a Vec4 with the same four numbers produce identical text, so the names, order
  // and number kinds have to stay alike in both types.
  EXPECT_EQ(ke::XNode::ToJSONString(q, false), ke::XNode::ToJSONString(v4, false));

  ke::XNode mat;
  TMatrix3x4<double> m34;
  TMatrix3x4<double>::XSer(mat, m34);
  EXPECT_EQ(ChildNames(mat), "row1,row2,row3");
  EXPECT_EQ(ChildNames(*mat.children[2]), "x,y,z,w");

  ke::XNode rg;
  ke::Rangef range(0.5f, 2);
  ke::Rangef::XSer(rg, range);
  ke::Recti ri(1, 2, 3, 4);
  ke::Recti::XSer(rg, ri);
  // The range and the rectangle use different child names, so both can share one node and still be
  // found again by name.
  EXPECT_EQ(ChildNames(rg), "a,b,x,y,xx,yy");
  SetLoading(rg);
  ke::Rangef range2;
  ke::Recti ri2;
  ke::Rangef::XSer(rg, range2);
  ke::Recti::XSer(rg, ri2);
  EXPECT_EQ(range2, range);
  EXPECT_EQ(ri2, ri);
}

TEST(InterpStore, BinaryForm)
{
  ke::XFile f;
  ke::Interp().XSave(f);
  // A 2-byte version and a 4-byte key count come first, then 17 bytes per key: time and value, lt,
  // rt, and one byte for smooth. Two keys make 6 + 2 * 17 = 40 bytes.
  EXPECT_EQ(Hex(f.data), "01 00 02 00 00 00 "
                         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 "
                         "00 00 80 3f 00 00 80 3f 00 00 00 00 00 00 00 00 01");

  ke::Interp c;
  c.AddKey({0.25f, 0.75f});
  // The new key went in between the two end keys, so index 1 is the added one and index 2 the end
  // key at time 1. Values other than the defaults make a skipped or swapped field visible.
  c.keys[1].lt = -2;
  c.keys[2].smooth = false;
  ke::XFile g;
  c.XSave(g);
  ke::Interp back;
  back.XLoad(g);
  EXPECT_EQ(back, c);
  EXPECT_EQ(g.readPos, g.data.size());

  ke::XFile many;
  many.WriteU16(1);
  // One more than the limit, with no key data behind it: the message about the count can appear
  // only if the count is checked before the keys are read.
  many.WriteU32(4097);
  try {
    ke::Interp().XLoad(many);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Interp::XLoad: too many keys (4097)");
  }

  // One stored key loads as stored (no repair); its value is 0 everywhere.
  ke::XFile one;
  one.WriteU16(7);  // the version is not checked
  one.WriteU32(1);
  ke::WriteRaw8(one, TVector2<float>(0.5f, 0.5f));
  ke::WriteRaw4(one, 0.0f);
  ke::WriteRaw4(one, 0.0f);
  one.WriteU8(1);
  ke::Interp single;
  single.XLoad(one);
  EXPECT_EQ(single.GetKeyCount(), 1);
  EXPECT_EQ(single.GetValue(0.5f), 0.0f);

  // Short data: the count is kept and the keys read so far stay.
  ke::XFile cut;
  cut.data = g.data.substr(0, 6 + 17 + 9);  // the second key: p, then one byte of lt
  ke::Interp partial;
  ExpectLoadFailed([&] { partial.XLoad(cut); });
  // The list already has its full length of 3 when the read fails, so keys not reached are present
  // too.
  EXPECT_EQ(partial.GetKeyCount(), 3);
  EXPECT_EQ(partial.keys[0].p, c.keys[0].p);
  // The point of the second key was complete and is kept, although the read failed in the next
  // field.
  EXPECT_EQ(partial.keys[1].p.x, 0.25f);
  // An empty file fails as well, already at the version.
  ExpectLoadFailed([&] { ke::XFile e; ke::Interp().XLoad(e); });
}

TEST(InterpStore, TreeForm)
{
  ke::Interp c;
  c.AddKey({0.5f, 0.25f});
  c.keys[0].rt = 1.5f;
  c.keys[1].smooth = false;
  ke::XNode node;
  c.XSer(node);
  ASSERT_EQ(ChildNames(node), "keys");
  const ke::XNode& list = *node.children[0];
  EXPECT_EQ(list.value.kind, ke::XNode::ValueKind::Array);
  // The three items all carry the same name, so their order alone tells which key is which.
  EXPECT_EQ(ChildNames(list), "v,v,v");
  EXPECT_EQ(ChildNames(*list.children[0]), "p,lt,rt,smooth");
  const ke::XNode& item = *list.children[1];
  EXPECT_EQ(ChildNames(*item.children[0]), "x,y");
  EXPECT_EQ(item.children[0]->children[1]->value.number.d, 0.25);
  EXPECT_EQ(item.children[1]->value.kind, ke::XNode::ValueKind::Double);
  EXPECT_EQ(item.children[3]->value.kind, ke::XNode::ValueKind::Bool);
  EXPECT_FALSE(item.children[3]->value.number.b);

  SetLoading(node);
  ke::Interp back;
  // The default keys are removed first, so the result has to come from the tree.
  back.keys.clear();
  back.XSer(node);
  EXPECT_EQ(back, c);

  // Items are read whatever their name; missing fields keep the key defaults.
  ke::XNode partial;
  partial.loading = true;
  ke::XNode& keys = partial.AddChild("keys");
  for (int i = 0; i < 3; ++i) keys.AddChild("item");
  ke::XNode::SetDouble(keys.children[2]->AddChild("lt").value, 0.5);
  ke::Interp p;
  p.XSer(partial);
  // The number of items decides the number of keys, even for items without any fields.
  ASSERT_EQ(p.GetKeyCount(), 3);
  EXPECT_EQ(p.keys[2].lt, 0.5f);
  EXPECT_TRUE(p.keys[0].smooth);

  // No "keys" child, or fewer than two items: the default curve.
  ke::XNode empty;
  empty.loading = true;
  // Starting from an edited curve shows that the load really resets it, instead of leaving a
  // default curve alone.
  ke::Interp d = c;
  d.XSer(empty);
  EXPECT_EQ(d, ke::Interp());
  ke::XNode shortList;
  shortList.loading = true;
  shortList.AddChild("keys").AddArrayItem();
  d = c;
  d.XSer(shortList);
  EXPECT_EQ(d, ke::Interp());
}

} // namespace
