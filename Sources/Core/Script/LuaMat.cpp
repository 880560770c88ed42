// Script classes "Mat3" (TMatrix3<float>) and "Mat4" (TMatrix4<float>).
#include "Core/Math/Matrix.h"
#include "Core/Math/Quaternion.h"
#include "Core/Script/LuaMath.h"
#include "Core/Script/LuaMathFrame.h"

#include <fmt/format.h>

namespace {

using namespace ke::Lua::MathScript;
namespace lb = ke::lb;
namespace m = ke::math;
using Vec3 = TVector3<float>;
using Vec3i = TVector3<int>;
using Vec4 = TVector4<float>;
using Mat3 = TMatrix3<float>;
using Mat4 = TMatrix4<float>;
using Quat = ke::TQuaternion<float>;

// Handed to NewUsertype together with the script name; each matrix class needs its own id.
constexpr uint16_t kMat3Type = 122;
constexpr uint16_t kMat4Type = 123;

// Shared by both matrices through RowKey. The range and value texts below are separate for each
// class because the row count and row type differ.
constexpr const char* kIndexNotInteger = "Invalid index. Must be an integer";
constexpr const char* kMat3IndexRange = "Invalid index. Valid index is 1, 2 or 3";
constexpr const char* kMat3Value = "Invalid value. Must be a Vec3f";
constexpr const char* kMat4IndexRange = "Invalid index. Valid index is 1, 2, 3 or 4";
constexpr const char* kMat4Value = "Invalid value. Must be a Vec4f";

// Flattens a matrix row by row and formats it as one vector text. Element (r, c) lands at r * n +
// c, so (1, 2) of a Mat3 goes to slot 5 and the last one, (2, 2), to slot 8.
template <typename M>
std::string MatText(const char* word, const M& mat)
{
  // The dimension comes from the row array itself, 3 for Mat3 and 4 for Mat4, so one template
  // serves both.
  constexpr int n = static_cast<int>(sizeof(mat.row) / sizeof(mat.row[0]));
  // Sized for the larger matrix. A Mat3 fills only the first 9 slots and leaves the rest
  // uninitialised, which is why the count n * n has to go along to FormatVector.
  float e[16];
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) e[r * n + c] = mat(r, c);
  return m::FormatVector(word, e, n * n);
}

// The key of a row access: a Lua integer, tested before anything else.
int64_t RowKey(lua_State* L, int idx)
{
  // lua_tointeger alone would also convert the string "1" or the float 1.0, and would give 0 for a
  // key it cannot convert. The test refuses all of these with a message about the kind of key, not
  // its range.
  if (!lua_isinteger(L, idx)) Fail(kIndexNotInteger);
  return lua_tointeger(L, idx);
}

// (M, M), (number, M), (M, number): the element-wise and product operators.
template <typename M, typename TOp>
auto MatOps3()
{
  // The operation is a type and not an argument, so the lambdas capture nothing and unary plus can
  // turn them into plain function pointers. Operands keep their script order: 2 - m arrives as
  // (float, M) and computes 2 - m, not m - 2.
  return lb::Overload(+[](const M& a, const M& b) { return TOp{}(a, b); },
                      +[](float a, const M& b) { return TOp{}(a, b); },
                      +[](const M& a, float b) { return TOp{}(a, b); });
}
// Stateless function object for MatOps3. The deduced return type follows the operator that the
// operand types select, so the same struct serves every form in the overload set.
struct Plus
{
  template <typename A, typename B>
  auto operator()(const A& a, const B& b) const { return a + b; }
};
// Order matters here: a is the left operand of the script expression, whether it is the number or
// the matrix.
struct Minus
{
  template <typename A, typename B>
  auto operator()(const A& a, const B& b) const { return a - b; }
};
// Used for Mat4 only; Mat3 spells out its products because it also takes a Vec3 on the left.
struct Times
{
  template <typename A, typename B>
  auto operator()(const A& a, const B& b) const { return a * b; }
};
// Used for Mat4 only, for the same reason as Times. With a number on the left it evaluates number
// / matrix through the matrix type's own operator.
struct Over
{
  template <typename A, typename B>
  auto operator()(const A& a, const B& b) const { return a / b; }
};

// Builds the documentation entry of the constructor that takes every element as a number. Names
// join a row letter and a 1-based column: 3 by 3 gives x1, x2, x3, y1 and so on up to z3.
std::vector<ke::LuaDocFunction> NumberedParams(const char* cls, int rows, int cols)
{
  std::vector<std::string> params;
  // Four letters, so rows must not exceed 4.
  static const char kRowNames[] = {'x', 'y', 'z', 'w'};
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) params.push_back(fmt::format("{}{}:float", kRowNames[r], c + 1));
  // A list with a single entry, which the callers append to their other constructors.
  return {DocFn(cls, params, {cls}, "")};
}

// Makes the Mat3 class in the state and then its documentation record. The two halves name the
// same members, and CheckBindingDocs reports a name that is present in only one of them.
void RegisterMat3(lua_State* L)
{
  // A constructor has no address, so each form except the default one is wrapped in a lambda whose
  // parameter types make up the signature to match.
  auto ut = ke::Lua::NewUsertype<Mat3>(
    L, "Mat3", kMat3Type,
    lb::Overload(lb::Ctor<Mat3>(), +[](float s) { return Mat3(s); }, +[](const Mat3& a) { return a; },
                 +[](const Mat4& a) { return Mat3(a); }, +[](const Quat& q) { return Mat3(q); },
                 +[](const Vec3& a, const Vec3& b, const Vec3& c) { return Mat3(a, b, c); },
                 +[](const Vec3i& a, const Vec3i& b, const Vec3i& c) { return Mat3(a, b, c); },
                 +[](float a, float b, float c, float d, float e, float f, float g, float h, float i) {
                   return Mat3(a, b, c, d, e, f, g, h, i);
                 }));

  // Row reads are copies; writes take the Vec3 argument rule.
  auto row0 = +[](const Mat3& a) { return a.row[0]; };
  // The lambdas count rows from 0 like the C++ array, while the script names bound below count
  // from 1.
  auto row1 = +[](const Mat3& a) { return a.row[1]; };
  auto row2 = +[](const Mat3& a) { return a.row[2]; };
  auto set0 = +[](Mat3& a, const Vec3& v) { a.row[0] = v; };
  auto set1 = +[](Mat3& a, const Vec3& v) { a.row[1] = v; };
  auto set2 = +[](Mat3& a, const Vec3& v) { a.row[2] = v; };
  // The axis names and the row names share the same accessors, so xaxis and row1 both read and
  // write row[0], and zaxis and row3 both use row[2].
  ut.Prop("xaxis", row0, set0).Prop("yaxis", row1, set1).Prop("zaxis", row2, set2);
  ut.Prop("row1", row0, set0).Prop("row2", row1, set1).Prop("row3", row2, set2);

  ut.Fn("Copy", &Mat3::Copy)
    .Fn("GetDeterminant", &Mat3::GetDeterminant)
    .Fn("Transpose", &Mat3::Transpose)
    .Fn("GetTransposed", &Mat3::GetTransposed)
    .Fn("Invert", &Mat3::Invert)
    .Fn("GetInverted", &Mat3::GetInverted)
    .Fn("IsIdentity", &Mat3::IsIdentity)
    .Fn("IsZero", &Mat3::IsZero)
    .Fn("IsSingular", &Mat3::IsSingular)
    .Fn("IsAnyNaN", &Mat3::IsAnyNaN);

  // Addition and subtraction need only the three MatOps3 forms. Multiplication and division are
  // written out because they have a fourth one, with a Vec3 on the left, whose result is
  // documented as a Vec3.
  ut.Meta("__add", MatOps3<Mat3, Plus>())
    .Meta("__sub", MatOps3<Mat3, Minus>())
    .Meta("__mul", lb::Overload(+[](const Mat3& a, const Mat3& b) { return a * b; },
                                +[](const Vec3& v, const Mat3& b) { return v * b; },
                                +[](float a, const Mat3& b) { return a * b; },
                                +[](const Mat3& a, float b) { return a * b; }))
    .Meta("__div", lb::Overload(+[](const Mat3& a, const Mat3& b) { return a / b; },
                                +[](const Vec3& v, const Mat3& b) { return v / b; },
                                +[](float a, const Mat3& b) { return a / b; },
                                +[](const Mat3& a, float b) { return a / b; }))
    .Meta("__unm", +[](const Mat3& a) { return -a; })
    .Meta("__eq", +[](const Mat3& a, const Mat3& b) { return a == b; })
    .Meta("__tostring", +[](const Mat3& a) { return MatText("Mat3", a); })
    .Index(+[](lua_State* S, const Mat3& a, lb::Variadic) {
      // Slot 1 holds the matrix and slot 2 the key. The key is read raw from the stack so that a
      // wrong kind gets its own message and not a general overload error.
      const int64_t k = RowKey(S, 2);
      // Tested on the full 64-bit key before it is used as an array index. Key 3 reads row[2]; 0,
      // 4 and negative keys fail.
      if (k < 1 || k > 3) Fail(kMat3IndexRange);
      // The deduced return type is a value, so m[1].x = 5 changes a temporary copy; a script has
      // to assign the whole row with m[1] = v.
      return a.row[k - 1];
    })
    // Key kind, then value, then range: a wrong value is reported before a wrong row.
    .NewIndex(+[](lua_State* S, Mat3& a, lb::Variadic) {
      const int64_t k = RowKey(S, 2);
      // This check has to precede GetVec3Arg, which reads the same slot. With m[4] = "a" both the
      // row and the value are wrong, and the value message is the one raised.
      if (!ke::Lua::CheckVec3Arg(S, 3, nullptr)) Fail(kMat3Value);
      if (k < 1 || k > 3) Fail(kMat3IndexRange);
      // Reached only after all three checks, so a refused assignment leaves the matrix as it was.
      a.row[k - 1] = ke::Lua::GetVec3Arg(S, 3);
    });

  // Nothing may leave the function between here and Register: an unregistered record ends the
  // program in its destructor.
  ke::LuaDocClass doc("Mat3", true, true, false);
  // The optional scalar documents two bound forms in one entry, the call without arguments and the
  // call with one number.
  std::vector<ke::LuaDocFunction> ctors = {DocFn("Mat3", {"scalar:float?"}, {"Mat3"}, "")};
  for (auto& f : NumberedParams("Mat3", 3, 3)) ctors.push_back(f);
  // Elements of an initializer list are const, so each entry is copied into f and then into the
  // vector.
  for (auto f : {DocFn("Mat3", {"row1:Vec3", "row2:Vec3", "row3:Vec3"}, {"Mat3"}, ""),
                 DocFn("Mat3", {"row1:Vec3i", "row2:Vec3i", "row3:Vec3i"}, {"Mat3"}, ""),
                 DocFn("Mat3", {"mat:Mat3"}, {"Mat3"}, ""), DocFn("Mat3", {"mat4:Mat4"}, {"Mat3"}, ""),
                 DocFn("Mat3", {"quat:Quat"}, {"Mat3"}, "")})
    ctors.push_back(f);
  // Constructors go through the vector overload because NumberedParams makes its names at run
  // time; the other parts of the record use static tables.
  doc.AddConstructors(ctors);
  static constexpr ke::LuaDocPropLine kMat3Properties[] = {
    {"xaxis:Vec3", "Row 1 of the matrix"},
    {"yaxis:Vec3", "Row 2 of the matrix"},
    {"zaxis:Vec3", "Row 3 of the matrix"},
    {"row1:Vec3", "Row 1 of the matrix"},
    {"row2:Vec3", "Row 2 of the matrix"},
    {"row3:Vec3", "Row 3 of the matrix"},
  };
  doc.AddProperties(kMat3Properties);
  // An empty returns text means no result: Transpose and Invert are documented that way, while
  // GetTransposed and GetInverted give a Mat3.
  static constexpr ke::LuaDocFnLine kMat3Functions[] = {
    {"GetDeterminant", "", "float", ""},
    {"Transpose", "", "", ""},
    {"GetTransposed", "", "Mat3", ""},
    {"Invert", "", "", ""},
    {"GetInverted", "", "Mat3", ""},
    {"IsIdentity", "", "boolean", ""},
    {"IsZero", "", "boolean", ""},
    {"Copy", "", "Mat3", "Returns a copy of the matrix."},
    {"IsSingular", "", "boolean", ""},
    {"IsAnyNaN", "", "boolean", ""},
  };
  doc.AddFunctions(kMat3Functions);
  // One row per overload, in the order of the binding: three each for __add and __sub, four each
  // for __mul and __div.
  static constexpr ke::LuaDocFnLine kMat3Operators[] = {
    {"__add", "a : Mat3, b : Mat3", "Mat3", "Adds two matrices."},
    {"__add", "a : float, b : Mat3", "Mat3", "Adds a float to a matrix."},
    {"__add", "a : Mat3, b : float", "Mat3", "Adds a matrix to a float."},
    {"__sub", "a : Mat3, b : Mat3", "Mat3", "Subtracts two matrices."},
    {"__sub", "a : float, b : Mat3", "Mat3", "Subtracts a float from a matrix."},
    {"__sub", "a : Mat3, b : float", "Mat3", "Subtracts a matrix from a float."},
    {"__mul", "a : Mat3, b : Mat3", "Mat3", "Multiplies two matrices."},
    {"__mul", "a : Vec3, b : Mat3", "Vec3", "Multiplies a vector by a matrix. Returns Vec3."},
    {"__mul", "a : float, b : Mat3", "Mat3", "Multiplies a matrix by a float."},
    {"__mul", "a : Mat3, b : float", "Mat3", "Multiplies a float by a matrix."},
    {"__div", "a : Mat3, b : Mat3", "Mat3", "Divides two matrices."},
    {"__div", "a : Vec3, b : Mat3", "Vec3", "Divides a vector by a matrix. Returns Vec3."},
    {"__div", "a : float, b : Mat3", "Mat3", "Divides a matrix by a float."},
    {"__div", "a : Mat3, b : float", "Mat3", "Divides a float by a matrix."},
    {"__unm", "", "Mat3", "Negates a matrix."},
    {"__eq", "a : Mat3, b : Mat3", "boolean", "Checks if two matrices are equal."},
    {"__index", "key : int", "Vec3", "Get a row of the matrix by index. Valid indices are 1, 2, or 3."},
    {"__newindex", "key : int, value : Vec3", "", "Set a row of the matrix by index. Valid indices are 1, 2, or 3."},
    {"__tostring", "", "string", "Returns a string representation of the matrix."},
  };
  doc.AddOperators(kMat3Operators);
  // Has to come after the Add calls, since the class list receives a copy of the record as it
  // stands now.
  doc.Register(L);
}

// Reads elements 1-3 of a row as a Vec3; a write keeps element 4. A value that is no
// Vec3 argument matches nothing (the setter stands for an overload set).
template <int R>
Vec3 GetRow3(const Mat4& a)
{
  // R counts from 0, so GetRow3<3> reads the fourth row. Element 4 is not visible through these
  // properties; indexing, as in m[4], returns the full Vec4.
  return {a.row[R].x, a.row[R].y, a.row[R].z};
}
// A property setter sees the matrix in slot 1 and the new value in slot 2, unlike NewIndex, where
// the key takes slot 2 and the value slot 3.
template <int R>
void SetRow3(lua_State* S, Mat4& a, lb::Variadic)
{
  if (!ke::Lua::CheckVec3Arg(S, 2, nullptr)) Fail(lb::kNoMatchText);
  const Vec3 v = ke::Lua::GetVec3Arg(S, 2);
  // Assigned one by one to spare element 4: a row (1, 2, 3, 1) set to (5, 6, 7) becomes (5, 6, 7,
  // 1).
  a.row[R].x = v.x;
  a.row[R].y = v.y;
  a.row[R].z = v.z;
}

// Scripts give rotation angles in degrees and the builders take radians, so 90 is passed on as
// about 1.5708. The pointer type also selects the builder overload that takes three floats.
Mat4 Rad(Mat4 (*build)(float, float, float), float a, float b, float c)
{
  return build(a * m::kDegToRad, b * m::kDegToRad, c * m::kDegToRad);
}

// Follows the same course as RegisterMat3, with two differences: named properties cover three
// elements of a four-element row, and the class also has static builder functions.
void RegisterMat4(lua_State* L)
{
  auto ut = ke::Lua::NewUsertype<Mat4>(
    L, "Mat4", kMat4Type,
    lb::Overload(lb::Ctor<Mat4>(), +[](float s) { return Mat4(s); }, +[](const Mat3& a) { return Mat4(a); },
                 +[](const Mat4& a) { return a; }, +[](const Quat& q) { return Mat4(q); },
                 +[](const Vec4& a, const Vec4& b, const Vec4& c, const Vec4& d) { return Mat4(a, b, c, d); },
                 +[](float a, float b, float c, float d, float e, float f, float g, float h, float i, float j, float k,
                     float l, float m2, float n, float o, float p) {
                   // The thirteenth argument is called m2 because m is the alias of ke::math in
                   // this file.
                   return Mat4(a, b, c, d, e, f, g, h, i, j, k, l, m2, n, o, p);
                 }));

  // Each row has two names here as well; translation and row4 both stand for the first three
  // elements of row[3].
  ut.Prop("xaxis", &GetRow3<0>, &SetRow3<0>)
    .Prop("yaxis", &GetRow3<1>, &SetRow3<1>)
    .Prop("zaxis", &GetRow3<2>, &SetRow3<2>)
    .Prop("translation", &GetRow3<3>, &SetRow3<3>)
    .Prop("row1", &GetRow3<0>, &SetRow3<0>)
    .Prop("row2", &GetRow3<1>, &SetRow3<1>)
    .Prop("row3", &GetRow3<2>, &SetRow3<2>)
    .Prop("row4", &GetRow3<3>, &SetRow3<3>);

  ut.Fn("GetDeterminant", &Mat4::GetDeterminant)
    .Fn("Transpose", &Mat4::Transpose)
    .Fn("GetTransposed", &Mat4::GetTransposed)
    .Fn("Invert", &Mat4::Invert)
    .Fn("GetInverted", &Mat4::GetInverted)
    .Fn("Copy", &Mat4::Copy)
    .Fn("IsIdentity", &Mat4::IsIdentity)
    .Fn("IsZero", &Mat4::IsZero)
    .Fn("IsSingular", &Mat4::IsSingular)
    .Fn("IsAnyNaN", &Mat4::IsAnyNaN);

  // The Vec3 forms pass x, y, z on in that order. For RotationYawPitchRoll this makes x the yaw,
  // so Vec3(90, 0, 0) turns by a yaw of 90 degrees. Only the two rotation builders go through Rad;
  // Perspective and Ortho are bound directly and get their numbers unconverted.
  ut.StaticFn("Translation", lb::Overload(+[](float x, float y, float z) { return Mat4::Translation(x, y, z); },
                                          +[](const Vec3& v) { return Mat4::Translation(v); }))
    .StaticFn("RotationXYZ",
              lb::Overload(+[](float x, float y, float z) { return Rad(&Mat4::RotationXYZ, x, y, z); },
                           +[](const Vec3& v) { return Rad(&Mat4::RotationXYZ, v.x, v.y, v.z); }))
    .StaticFn("RotationYawPitchRoll",
              lb::Overload(+[](float y, float p, float r) { return Rad(&Mat4::RotationYawPitchRoll, y, p, r); },
                           +[](const Vec3& v) { return Rad(&Mat4::RotationYawPitchRoll, v.x, v.y, v.z); }))
    .StaticFn("Scaling", lb::Overload(+[](float x, float y, float z) { return Mat4::Scaling(Vec3(x, y, z)); },
                                      +[](const Vec3& v) { return Mat4::Scaling(v); }))
    .StaticFn("LookAt", +[](const Vec3& eye, const Vec3& target, const Vec3& up) {
      return Mat4::LookAt(eye, target, up);
    })
    .StaticFn("Perspective", &Mat4::Perspective)
    .StaticFn("Ortho", &Mat4::Ortho);

  // All four operators use the same three forms, so a Mat4 has no operator here that takes a
  // vector.
  ut.Meta("__add", MatOps3<Mat4, Plus>())
    .Meta("__sub", MatOps3<Mat4, Minus>())
    .Meta("__mul", MatOps3<Mat4, Times>())
    .Meta("__div", MatOps3<Mat4, Over>())
    .Meta("__unm", +[](const Mat4& a) { return -a; })
    .Meta("__eq", +[](const Mat4& a, const Mat4& b) { return a == b; })
    .Meta("__tostring", +[](const Mat4& a) { return MatText("Mat4", a); })
    .Index(+[](lua_State* S, const Mat4& a, lb::Variadic) {
      const int64_t k = RowKey(S, 2);
      // Same rule as for Mat3 with one more row: key 4 reads row[3], key 5 fails.
      if (k < 1 || k > 4) Fail(kMat4IndexRange);
      return a.row[k - 1];
    })
    .NewIndex(+[](lua_State* S, Mat4& a, lb::Variadic) {
      const int64_t k = RowKey(S, 2);
      // A null pointer means the value is no Vec4. The pointer is used only within this call, and
      // the row gets a copy of what it points to.
      const Vec4* v = lb::ClassPtr<Vec4>(S, 3);
      if (!v) Fail(kMat4Value);
      // Comes after the value check, so a wrong value is reported first here too.
      if (k < 1 || k > 4) Fail(kMat4IndexRange);
      // Replaces all four elements, whereas the named row properties keep element 4.
      a.row[k - 1] = *v;
    });

  ke::LuaDocClass doc("Mat4", true, true, false);
  std::vector<ke::LuaDocFunction> ctors = {DocFn("Mat4", {"scalar:float?"}, {"Mat4"}, "")};
  // Gives a single entry with sixteen parameters, x1 to w4.
  for (auto& f : NumberedParams("Mat4", 4, 4)) ctors.push_back(f);
  for (auto f : {DocFn("Mat4", {"row1:Vec4", "row2:Vec4", "row3:Vec4", "row4:Vec4"}, {"Mat4"}, ""),
                 DocFn("Mat4", {"mat:Mat3"}, {"Mat4"}, ""), DocFn("Mat4", {"mat4:Mat4"}, {"Mat4"}, ""),
                 DocFn("Mat4", {"quat:Quat"}, {"Mat4"}, "")})
    ctors.push_back(f);
  doc.AddConstructors(ctors);
  static constexpr ke::LuaDocPropLine kMat4Properties[] = {
    {"xaxis:Vec4", "Row 1 of the matrix"},
    {"yaxis:Vec4", "Row 2 of the matrix"},
    {"zaxis:Vec4", "Row 3 of the matrix"},
    {"translation:Vec4", "Row 4 of the matrix"},
    {"row1:Vec4", "Row 1 of the matrix"},
    {"row2:Vec4", "Row 2 of the matrix"},
    {"row3:Vec4", "Row 3 of the matrix"},
    {"row4:Vec4", "Row 4 of the matrix"},
  };
  doc.AddProperties(kMat4Properties);
  // Static functions share this table with the methods, and each overload of a builder has a row
  // of its own.
  static constexpr ke::LuaDocFnLine kMat4Functions[] = {
    {"GetDeterminant", "", "float", ""},
    {"Transpose", "", "", ""},
    {"GetTransposed", "", "Mat4", ""},
    {"Invert", "", "", ""},
    {"GetInverted", "", "Mat4", ""},
    {"Copy", "", "Mat4", "Returns a copy of the matrix."},
    {"IsIdentity", "", "boolean", ""},
    {"IsZero", "", "boolean", ""},
    {"IsSingular", "", "boolean", ""},
    {"IsAnyNaN", "", "boolean", ""},
    {"Translation", "x:float, y:float, z:float", "Mat4", ""},
    {"Translation", "vec:Vec3", "Mat4", ""},
    {"RotationXYZ", "x:float, y:float, z:float", "Mat4", ""},
    {"RotationXYZ", "angles:Vec3", "Mat4", ""},
    {"RotationYawPitchRoll", "angleYaw:float, anglePitch:float, angleRoll:float", "Mat4", ""},
    {"RotationYawPitchRoll", "angles:Vec3", "Mat4", ""},
    {"Scaling", "x:float, y:float, z:float", "Mat4", ""},
    {"Scaling", "scale:Vec3", "Mat4", ""},
    {"LookAt", "eyePos:Vec3, targetPos:Vec3, up:Vec3", "Mat4", ""},
    {"Perspective", "fovY:float, aspect:float, znear:float, zfar:float", "Mat4", ""},
    {"Ortho", "left:float, right:float, bottom:float, top:float, zNear:float, zFar:float", "Mat4", ""},
  };
  doc.AddFunctions(kMat4Functions);
  // Three rows for each arithmetic operator, matching the forms that MatOps3 makes.
  static constexpr ke::LuaDocFnLine kMat4Operators[] = {
    {"__add", "a : Mat4, b : Mat4", "Mat4", "Adds two matrices or a matrix and a scalar"},
    {"__add", "a : float, b : Mat4", "Mat4", "Adds a scalar to a matrix"},
    {"__add", "a : Mat4, b : float", "Mat4", "Adds a matrix and a scalar"},
    {"__sub", "a : Mat4, b : Mat4", "Mat4", "Subtracts two matrices or a matrix and a scalar"},
    {"__sub", "a : float, b : Mat4", "Mat4", "Subtracts a matrix from a scalar"},
    {"__sub", "a : Mat4, b : float", "Mat4", "Subtracts a scalar from a matrix"},
    {"__mul", "a : Mat4, b : Mat4", "Mat4", "Multiplies two matrices or a matrix and a scalar"},
    {"__mul", "a : float, b : Mat4", "Mat4", "Multiplies a matrix by a scalar"},
    {"__mul", "a : Mat4, b : float", "Mat4", "Multiplies a matrix by a scalar"},
    {"__div", "a : Mat4, b : Mat4", "Mat4", "Divides two matrices or a matrix by a scalar"},
    {"__div", "a : float, b : Mat4", "Mat4", "Divides a scalar by a matrix"},
    {"__div", "a : Mat4, b : float", "Mat4", "Divides a matrix by a scalar"},
    {"__index", "index : int", "Vec4", "Accesses a row of the matrix by index (1-4)"},
    {"__newindex", "index : int, value : Vec4", "", "Sets a row of the matrix by index (1-4)"},
    {"__unm", "", "Mat4", "Negates the matrix"},
    {"__eq", "a : Mat4, b : Mat4", "boolean", "Checks if two matrices are equal"},
    {"__tostring", "", "string", "Returns a string representation of the matrix."},
  };
  doc.AddOperators(kMat4Operators);
  doc.Register(L);
}

} // namespace

// Entry point with external linkage; the work stays in the unnamed namespace. It belongs between
// LuaDocBegin and LuaDocEnd: Begin empties the class list, so a record registered earlier would be
// lost, and End checks the records present by then.
void LuaReg_Mat3f(lua_State* L)
{
  RegisterMat3(L);
}

// The Mat4 counterpart, under the same rule about the documentation run.
void LuaReg_Mat4f(lua_State* L)
{
  RegisterMat4(L);
}
