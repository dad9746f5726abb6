#pragma once
// Screens in macOS's coordinates: points, origin at the bottom-left corner of
// the first screen (the one with the menu bar), which comes first in the list.

#include <memory>
#include <optional>
#include <vector>

namespace platform {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};
struct Point {
  double x = 0, y = 0;
};

struct Screen {
  Rect frame;
  Rect visible_frame;  // what the menu bar and the dock leave free
  double scale = 1.0;  // physical pixels per point
};

class Screens {
 public:
  virtual ~Screens() = default;
  virtual std::vector<Screen> screens() = 0;
  // The pointer in points, origin at the top-left corner of the first screen
  // (as key and mouse events report it); none when it cannot be read.
  virtual std::optional<Point> pointer_location() = 0;
};

std::shared_ptr<Screens> screens();
void set_screens(std::shared_ptr<Screens> screens);

}  // namespace platform
