/*
 * Turns shortcut text such as "CmdOrCtrl+Shift+V" into a keybinder accelerator and registers it as
 * a system-wide X11 key grab. parse_shortcut splits the text on '+', maps every part but the last
 * to a GTK modifier tag and checks the last part as a key. bind_global_shortcut initialises
 * keybinder once, then binds the accelerator with a heap-held callback that on_key invokes at each
 * press.
 */
#include "platform/linux/global_shortcut.h"

#include <gdk/gdk.h>
#include <keybinder.h>

#include <memory>

#include "base/text.h"

namespace nuvelo {
namespace {

// `data` is the heap std::function handed to keybinder_bind; the key string argument is ignored.
void on_key(const char*, void* data) { (*static_cast<std::function<void()>*>(data))(); }

}  // namespace

Result<std::string> parse_shortcut(std::string_view text) {
  std::string modifiers, key;
  size_t start = 0;
  // Using `<=` lets a trailing '+' produce one more, empty part: "Ctrl+" reaches start 5 == size,
  // the part is empty, and the empty-part error is returned.
  while (start <= text.size()) {
    const size_t plus = text.find('+', start);
    const std::string_view part = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    const bool last = plus == std::string_view::npos;
    if (part.empty()) return fail("empty part in shortcut \"" + std::string(text) + "\"");
    const std::string p = ascii_lower(part);
    if (!last) {
      if (p == "cmdorctrl" || p == "commandorcontrol" || p == "ctrl" || p == "control") modifiers += "<Ctrl>";
      else if (p == "shift") modifiers += "<Shift>";
      else if (p == "alt" || p == "option") modifiers += "<Alt>";
      else if (p == "super" || p == "meta" || p == "cmd" || p == "command") modifiers += "<Super>";
      else return fail("unknown modifier \"" + std::string(part) + "\"");
    } else {
      // A single letter or digit is uppercased, so "ctrl+v" gives "<Ctrl>V"; longer parts are
      // passed on as written when GDK knows them as key names.
      if (part.size() == 1 && std::isalnum(static_cast<unsigned char>(part[0])))
        key = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(part[0]))));
      else if (gdk_keyval_from_name(std::string(part).c_str()) != GDK_KEY_VoidSymbol) key = std::string(part);
      else return fail("unknown key \"" + std::string(part) + "\"");
      break;
    }
    start = plus + 1;
  }
  if (key.empty()) return fail("no key in shortcut \"" + std::string(text) + "\"");
  return modifiers + key;
}

Status bind_global_shortcut(const std::string& accelerator, std::function<void()> on_press) {
  // Asked by type name: gdkx.h brings Xlib's `Status` macro, which clashes with ours.
  GdkDisplay* display = gdk_display_get_default();
  if (!display || std::string_view(G_OBJECT_TYPE_NAME(display)) != "GdkX11Display")
    return fail("global shortcuts need an X11 display");
  // A plain static with no lock; it relies on every call coming from the main thread.
  static bool initialised = false;
  if (!initialised) {
    keybinder_init();
    // The default "cooked" matching never fires for Ctrl+Shift+letter although the grab succeeds.
    keybinder_set_use_cooked_accelerators(FALSE);
    initialised = true;
  }
  // Lives as long as the binding, which is the life of the process.
  auto* handler = new std::function<void()>(std::move(on_press));
  // On failure the handler is deleted because nothing will call it; on success it is never freed.
  if (!keybinder_bind(accelerator.c_str(), on_key, handler)) {
    delete handler;
    return fail("the shortcut " + accelerator + " is taken by another program");
  }
  return {};
}

}  // namespace nuvelo
