#pragma once
// The X display as the user sees it: top-level windows found by title, and the pixels read back from the root
// window. Without a compositing manager the root window's pixels are exactly what the screen shows; a
// window's own image can hold a frame that never reached the screen.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "child_process.h"

namespace nuvelo::testing {

struct ScreenArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool contains(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
};

// How the pixels of an area look: how many there are, how many are black, and how many are `colour`.
struct AreaLook {
  size_t pixels = 0;
  size_t black = 0;
  size_t coloured = 0;
  double black_share() const { return pixels ? double(black) / double(pixels) : 0; }
  double colour_share() const { return pixels ? double(coloured) / double(pixels) : 0; }
  std::string describe() const;
};

class Screen {
 public:
  Screen();  // the display of $DISPLAY
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  bool open() const;
  // The screen area of the content of the viewable top-level window titled exactly `title` (its client
  // window: the window manager's frame left out); none while no such window is shown.
  std::optional<ScreenArea> window_area(const std::string& title) const;
  // Reads `area` from the root window. Pixels inside `skip` (another window lying over it) are not counted.
  // `colour` is 0xRRGGBB; a channel within 2 of it counts as the same.
  AreaLook look(ScreenArea area, std::uint32_t colour, std::optional<ScreenArea> skip = std::nullopt) const;
  // Whether a window manager, and whether a compositing manager, holds the screen (the ICCCM and EWMH
  // selections WM_S<n> and _NET_WM_CM_S<n>).
  bool managed() const;
  bool composited() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Xfce's window manager, its compositor on or off (off as on desktops without compositing): started on the
// current display, ended with the object. Debian's xfwm4 keeps its settings through the session bus (xfconfd,
// started there by bus activation and ended with the bus) and in the home folder that `env` names.
class XfceWindowManager {
 public:
  XfceWindowManager(bool compositing, const std::filesystem::path& output_folder,
                    std::map<std::string, std::string> env);
  ~XfceWindowManager();
  // Waits until it holds the screen, compositing or not as asked; false when it did not come up so.
  bool ready(std::chrono::milliseconds timeout) const;
  std::string err() const { return process_->err(); }

 private:
  bool compositing_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace nuvelo::testing
