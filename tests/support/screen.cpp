/*
 * Opens its own Xlib connection to inspect the display: window_area finds a viewable window by its
 * UTF-8 _NET_WM_NAME and returns its root-relative geometry. look copies the area of the root
 * window, clipped to the screen, and counts near-black pixels and pixels near a given colour.
 * managed and composited test whether the per-screen window-manager and compositing-manager
 * selections have owners. XfceWindowManager runs xfwm4 and reports it ready once both selections
 * match the requested compositing mode.
 */
#include "screen.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace nuvelo::testing {

std::string AreaLook::describe() const {
  // int() truncates, so a share of 0.996 prints as 99%.
  std::ostringstream text;
  text << pixels << " pixels, " << int(black_share() * 100) << "% black, " << int(colour_share() * 100)
       << "% in the page's colour";
  return text.str();
}

namespace {

// Windows of other clients (menus, tooltips, frames) can go while the tree is walked: the errors about them
// are expected, not fatal as in Xlib's default handler. The process's own handler (GDK's) is back afterwards.
class IgnoredErrors {
 public:
  // The replacement handler returns 0, which discards the error; previous_ keeps whatever handler
  // was installed.
  explicit IgnoredErrors(Display* display)
      : display_(display), previous_(XSetErrorHandler([](Display*, XErrorEvent*) { return 0; })) {}
  ~IgnoredErrors() {
    // Syncing first makes errors for requests sent while ignoring arrive now, before the previous
    // handler is back.
    XSync(display_, False);
    XSetErrorHandler(previous_);
  }

 private:
  Display* display_;
  XErrorHandler previous_;
};

}  // namespace

struct Screen::Impl {
  Display* display = nullptr;

  std::string title_of(Window w) const {
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    // The length is in 32-bit units, so up to 4096 bytes are read. A title of any other type, or
    // set only through WM_NAME, reads as empty.
    if (XGetWindowProperty(display, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data && type == utf8) {
      title.assign(reinterpret_cast<char*>(data), count);
    }
    if (data) XFree(data);
    return title;
  }

  // Depth-first through the tree under `w`: the window manager puts each client window inside a frame.
  std::optional<Window> find(Window w, const std::string& title, int depth) const {
    XWindowAttributes attributes;
    // A window that is gone fails XGetWindowAttributes; it and any unmapped window end the search
    // of that subtree.
    if (!XGetWindowAttributes(display, w, &attributes) || attributes.map_state != IsViewable)
      return std::nullopt;
    // Depth 0 is the root itself, which is never a match.
    if (depth > 0 && title_of(w) == title) return w;
    // Children of a depth-4 window are not searched, so a match lies at most four levels below the
    // root.
    if (depth == 4) return std::nullopt;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, w, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    // XQueryTree lists children bottom to top in stacking order, so counting down visits the
    // topmost first, and the first match ends the loop.
    for (unsigned int i = count; i-- > 0 && !found;)
      found = find(children[i], title, depth + 1);  // topmost first
    if (children) XFree(children);
    return found;
  }

  bool selection_owned(const std::string& prefix) const {
    // On screen 0 a prefix of "WM_S" gives "WM_S0".
    const std::string name = prefix + std::to_string(DefaultScreen(display));
    return XGetSelectionOwner(display, XInternAtom(display, name.c_str(), False)) != None;
  }
};

// XOpenDisplay(nullptr) connects to $DISPLAY and yields null on failure, which open() then
// reports.
Screen::Screen() : impl_(std::make_unique<Impl>()) { impl_->display = XOpenDisplay(nullptr); }

Screen::~Screen() {
  if (impl_->display) XCloseDisplay(impl_->display);
}

bool Screen::open() const { return impl_->display != nullptr; }

std::optional<ScreenArea> Screen::window_area(const std::string& title) const {
  if (!open()) return std::nullopt;
  const IgnoredErrors ignored(impl_->display);
  const Window root = DefaultRootWindow(impl_->display);
  const auto window = impl_->find(root, title, 0);
  if (!window) return std::nullopt;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(impl_->display, *window, &attributes)) return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  // Translating the window's origin (0, 0) into root coordinates gives its screen position even
  // when it sits inside a frame.
  if (!XTranslateCoordinates(impl_->display, *window, root, 0, 0, &x, &y, &child)) return std::nullopt;
  return ScreenArea{x, y, attributes.width, attributes.height};
}

AreaLook Screen::look(ScreenArea area, std::uint32_t colour, std::optional<ScreenArea> skip) const {
  AreaLook look;
  if (!open()) return look;
  // Only what lies on the screen can be read.
  const int screen_width = DisplayWidth(impl_->display, DefaultScreen(impl_->display));
  const int screen_height = DisplayHeight(impl_->display, DefaultScreen(impl_->display));
  // With area.x -10 and width 50 on a 1024-wide screen, left is 0 and right is 40.
  const int left = std::max(area.x, 0), top = std::max(area.y, 0);
  const int right = std::min(area.x + area.width, screen_width);
  const int bottom = std::min(area.y + area.height, screen_height);
  // An area entirely off the screen returns an empty look with zero pixels.
  if (right <= left || bottom <= top) return look;
  const IgnoredErrors ignored(impl_->display);
  XImage* image =
      XGetImage(impl_->display, DefaultRootWindow(impl_->display), left, top,
                static_cast<unsigned>(right - left), static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
  if (!image) return look;
  // Each channel may differ by up to 2 from the wanted value to count as the page's colour.
  auto near = [](unsigned long a, unsigned long b) { return (a > b ? a - b : b - a) <= 2; };
  const unsigned long want_r = (colour >> 16) & 0xff, want_g = (colour >> 8) & 0xff, want_b = colour & 0xff;
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      // Skipped pixels are left out of every count, pixels included.
      if (skip && skip->contains(x, y)) continue;
      const unsigned long pixel = XGetPixel(image, x - left, y - top);
      // The 24-bit TrueColor layout of the virtual display: 0xRRGGBB.
      const unsigned long r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
      ++look.pixels;
      // A pixel counts as black when all channels are at most 8, so it may also count as coloured
      // when the wanted colour is near black.
      if (r <= 8 && g <= 8 && b <= 8) ++look.black;
      if (near(r, want_r) && near(g, want_g) && near(b, want_b)) ++look.coloured;
    }
  }
  XDestroyImage(image);
  return look;
}

bool Screen::managed() const { return open() && impl_->selection_owned("WM_S"); }

bool Screen::composited() const { return open() && impl_->selection_owned("_NET_WM_CM_S"); }

XfceWindowManager::XfceWindowManager(bool compositing, const std::filesystem::path& output_folder,
                                     std::map<std::string, std::string> env)
    : compositing_(compositing),
      process_(std::make_unique<ChildProcess>(
          ChildSpec{.argv = {"xfwm4", compositing ? "--compositor=on" : "--compositor=off"},
                    .env_overrides = std::move(env),
                    .output_folder = output_folder})) {}

// The window manager is stopped with this object, so a test's window manager ends with its scope.
XfceWindowManager::~XfceWindowManager() { process_->stop(); }

bool XfceWindowManager::ready(std::chrono::milliseconds timeout) const {
  Screen screen;
  const auto settled = [&] { return screen.managed() && screen.composited() == compositing_; };
  // The wait also ends when xfwm4 exits, so success needs the process still running and the
  // selections settled. A manager that exits after taking the selections reports false.
  return wait_until([&] { return settled() || process_->poll().has_value(); }, timeout) &&
         !process_->poll().has_value() && settled();
}

}  // namespace nuvelo::testing
