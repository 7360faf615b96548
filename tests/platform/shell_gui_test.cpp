#include <gtest/gtest.h>

#include "gui_app.h"
#include "main/windows.h"

namespace nuvelo {
namespace {

using testing::GuiApp;

TEST(Smoke, SettingsWindowAnswers) {
  GuiApp gui;
  show_settings_window(gui.app());
  ASSERT_TRUE(gui.wait_for_page("settings", "nuvelo://localhost/settings.html"));
  auto r = gui.eval("settings", "return await __SHELL__.core.invoke('plugin:app|name', {});");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Nuvelo Desktop");
  auto t = gui.eval("settings", "try { await __SHELL__.core.invoke('plugin:window|set_title', {}); return 'no'; } catch (e) { return typeof e + ':' + e; }");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(*t, "string:Command plugin:window|set_title not allowed by ACL");
}

}  // namespace
}  // namespace nuvelo
