// ke::scene::Shape: the base of the shape values a mesh can take its geometry from. The
// shape classes themselves come with the shapes subsystem; until then no script value
// is a shape.
#pragma once

#include <cstdint>
#include <memory>

namespace ke::lb {
class Object;
}

namespace ke::scene {

class Shape
{
public:
  virtual ~Shape() = default;
  virtual uint16_t GetType() const = 0;

  // Empty for nil or none; raises "Shape: cannot convert sol::object to Shape" for any
  // other value (none is a shape yet).
  static std::shared_ptr<Shape> FromLua(const lb::Object& value);
};

} // namespace ke::scene
