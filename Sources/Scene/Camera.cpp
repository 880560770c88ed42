// The camera component: its records and tree form, the projection queries scripts use
// and its script class.
#include "Scene/Components.h"

#include "Core/Script/LuaArgs.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Scene/ComponentLua.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "Scene/Transform.h"

#include <cmath>
#include <span>

namespace ke::scene {

namespace {

struct Vec4f
{
  float x, y, z, w;
};

// Row vector times matrix.
Vec4f Mul(const Vec4f& v, const TMatrix4<float>& m)
{
  // Each result component is v times one matrix column, so row 3 holds the translation and v.w
  // scales it: w = 1 moves a point, w = 0 would leave a direction unmoved.
  Vec4f r{};
  r.x = v.x * m(0, 0) + v.y * m(1, 0) + v.z * m(2, 0) + v.w * m(3, 0);
  r.y = v.x * m(0, 1) + v.y * m(1, 1) + v.z * m(2, 1) + v.w * m(3, 1);
  r.z = v.x * m(0, 2) + v.y * m(1, 2) + v.z * m(2, 2) + v.w * m(3, 2);
  r.w = v.x * m(0, 3) + v.y * m(1, 3) + v.z * m(2, 3) + v.w * m(3, 3);
  return r;
}

// Null without an object, as before BindTo and after DestroyBase.
Transform* TransformOf(const Camera& c)
{
  Object* o = c.GetObject();
  return o ? o->GetTransform() : nullptr;
}

} // namespace

// The order, own type tag, base record, frustum, is the one XLoad reads back; change both
// together.
void Camera::XSave(XFile& file) const
{
  file.SaveTypeVer(kType, kVersion);
  Component::XSave(file);
  mFrustum.XSave(file);
}

void Camera::XLoad(XFile& file)
{
  file.LoadTypeVer(kType, kVersion);
  Component::XLoad(file);
  // Read aside so a short record keeps the camera's frustum whole.
  Frustum read;
  read.XLoad(file);
  mFrustum = read;
}

void Camera::XSer(XNode& node)
{
  Component::XSer(node);
  if (node.loading) {
    // An item without this child leaves the current frustum in place.
    if (XNode* n = node.FindChild("Frustum")) mFrustum.XSer(*n);
  } else {
    mFrustum.XSer(node.AddChild("Frustum"));
  }
}

TVector3<float> Camera::WorldToScreen3f(const TVector3<float>& world)
{
  Transform* t = TransformOf(*this);
  if (!t) return {0, 0, 0};
  const TMatrix4<float>& projection = mFrustum.UpdateProjection().GetProjectionMatrix();
  const Vec4f view = Mul({world.x, world.y, world.z, 1.0f}, t->GetWorldToLocalMatrix());
  const Vec4f clip = Mul(view, projection);
  const float sx = (clip.x / clip.w) * 0.5f + 0.5f;
  const float sy = 0.5f - (clip.y / clip.w) * 0.5f;
  const float sz = clip.z / clip.w;
  // The divisions above have already run, but a w of zero or less drops their results here.
  // Without the test a point behind the camera would be mirrored into the visible range.
  if (std::isnan(sx) || std::isnan(sy) || std::isnan(sz) || std::isnan(clip.w) || clip.w <= 0.0f)
    return {-1.0f, -1.0f, -1.0f};
  return {sx, sy, sz};
}

TVector2<float> Camera::WorldToScreen(const TVector3<float>& world)
{
  const TVector3<float> s = WorldToScreen3f(world);
  return {s.x, s.y};
}

bool Camera::IsPointVisible(const TVector3<float>& world)
{
  const TVector3<float> s = WorldToScreen3f(world);
  // The (-1, -1, -1) answer fails the first comparison, so points behind the camera count as not
  // visible. The borders are inside, and depth runs -1..1, unlike x and y.
  return s.x >= 0.0f && s.x <= 1.0f && s.y >= 0.0f && s.y <= 1.0f && s.z >= -1.0f && s.z <= 1.0f;
}

// Undoes the mapping of WorldToScreen3f: screen (0.75, 0.25) becomes x = 0.5, y = 0.5. The
// unprojected point only serves to give a direction from the camera's position, returned with
// length 1.
TVector3<float> Camera::ScreenToWorldRay(const TVector2<float>& screen)
{
  Transform* t = TransformOf(*this);
  if (!t) return {0, 0, 0};
  const float x = (screen.x - 0.5f) * 2.0f;
  const float y = (0.5f - screen.y) * 2.0f;
  const TMatrix4<float> inverse = mFrustum.UpdateProjection().GetProjectionMatrix().GetInverted();
  // Depth 0 is the middle of the -1..1 range; another depth would give a point on the same line
  // through the camera. The inverse can leave a w other than 1, so the next line divides by it.
  const Vec4f q = Mul({x, y, 0.0f, 1.0f}, inverse);
  const TVector3<float> local{q.x / q.w, q.y / q.w, q.z / q.w};
  const TVector3<float> d = t->LocalToWorld(local) - t->GetWorldPosition();
  return d / d.Length();
}

namespace {

// Called after the frustum has changed, so the scene sees the new values; without a scene it does
// nothing.
void Notify(Camera& c)
{
  if (Scene* s = c.GetScene()) s->OnCameraChanged(&c);
}

} // namespace

// Both ends are excluded: 0 and 180 are ignored like -5, and setting the present value again sends
// no notification.
void Camera::ScriptSetFovY(float v)
{
  // NaN fails both comparisons.
  if (!(v > 0.0f && v < 180.0f) || v == mFrustum.GetFovY()) return;
  mFrustum.SetFovY(v);
  Notify(*this);
}

void Camera::ScriptSetNear(float v)
{
  if (!(v > 0.0f) || v == mFrustum.GetNearPlane()) return;
  mFrustum.SetNearPlane(v);
  Notify(*this);
}

void Camera::ScriptSetFar(float v)
{
  if (!(v > 0.0f) || v == mFrustum.GetFarPlane()) return;
  mFrustum.SetFarPlane(v);
  Notify(*this);
}

// The cast gives lb::Push the concrete type, where mSelf alone would go out as a plain Component.
void Camera::PushToLua(lua_State* L) const { lb::Push(L, std::static_pointer_cast<Camera>(mSelf)); }

namespace {

const LuaDocPropLine kCameraProperties[] = {
    {"fovY : float", "Get or set vertical field of view in degrees."},
    {"zNear : float", "Get or set the near clip plane distance."},
    {"zFar : float", "Get or set the far clip plane distance."},
    {"aspectRatio : float", "Get the camera's aspect ratio (width / height)."},
};

const LuaDocFnLine kCameraFunctions[] = {
    {"ScreenToWorldRay", "screenRelPos : Vec2", "Vec3",
     "Convert screen relative position (0..1) to world space ray direction."},
    {"WorldToScreen", "worldPos : Vec3", "Vec2", "Convert world position to screen relative position (0..1)."},
    {"WorldToScreen3f", "worldPos : Vec3", "Vec3",
     "Convert world position to screen relative position (0..1) and depth (z)."},
    {"IsPointVisible", "worldPos : Vec3", "bool",
     "True if the world position is inside the camera frustum (in front of the camera and within the visible "
     "screen rect)."},
};

const LuaDocFnLine kCameraOperators[] = {
    {"__eq", "a: Camera, b: Camera", "bool", "True if both reference the same instance."},
};

} // namespace

// Every entry calls ThrowIfDestroyed first, because a script value can outlive the component's
// destruction. The property setters go through the ScriptSet methods, which filter the value and
// tell the scene.
void Camera::LuaReg(lua_State* L)
{
  using V3 = const TVector3<float>&;
  auto ut = LuaBindComponent<Camera>(L, "Camera", kType);
  ut.Prop(
        "fovY",
        +[](const Camera& c) {
          c.ThrowIfDestroyed();
          return c.mFrustum.GetFovY();
        },
        +[](Camera& c, float v) {
          c.ThrowIfDestroyed();
          c.ScriptSetFovY(v);
        })
    .Prop(
        "zNear",
        +[](const Camera& c) {
          c.ThrowIfDestroyed();
          return c.mFrustum.GetNearPlane();
        },
        +[](Camera& c, float v) {
          c.ThrowIfDestroyed();
          c.ScriptSetNear(v);
        })
    .Prop(
        "zFar",
        +[](const Camera& c) {
          c.ThrowIfDestroyed();
          return c.mFrustum.GetFarPlane();
        },
        +[](Camera& c, float v) {
          c.ThrowIfDestroyed();
          c.ScriptSetFar(v);
        })
    .Readonly("aspectRatio",
              +[](const Camera& c) {
                c.ThrowIfDestroyed();
                return c.mFrustum.GetAspectRatio();
              })
    .Fn("ScreenToWorldRay",
        +[](Camera& c, const TVector2<float>& s) {
          c.ThrowIfDestroyed();
          return c.ScreenToWorldRay(s);
        })
    .Fn("WorldToScreen",
        +[](Camera& c, V3 p) {
          c.ThrowIfDestroyed();
          return c.WorldToScreen(p);
        })
    .Fn("WorldToScreen3f",
        +[](Camera& c, V3 p) {
          c.ThrowIfDestroyed();
          return c.WorldToScreen3f(p);
        })
    .Fn("IsPointVisible",
        +[](Camera& c, V3 p) {
          c.ThrowIfDestroyed();
          return c.IsPointVisible(p);
        })
    .Meta("__eq", +[](const Camera& a, const Camera& b) {
      a.ThrowIfDestroyed();
      return &a == &b;
    });

  // The scene:: qualifier is needed: inside the class the one-argument Component::LuaRegCommon
  // hides the overload that takes the usertype.
  LuaDocClass doc = scene::LuaRegCommon(ut, "Camera");
  doc.AddProperties(std::span<const LuaDocPropLine>(kCameraProperties));
  doc.AddFunctions(std::span<const LuaDocFnLine>(kCameraFunctions));
  doc.AddOperators(std::span<const LuaDocFnLine>(kCameraOperators));
  doc.Register(L);
}

} // namespace ke::scene
