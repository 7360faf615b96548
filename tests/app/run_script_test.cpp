// `bash scripts/run` without an X display: it says what is needed before it builds anything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "temp_home.h"

namespace nuvelo::testing {
namespace {

TEST(RunScript, WithoutAnXDisplayItSaysWhatIsNeededAndHowToRunWithoutAScreen) {
  const std::string source = NUVELO_SOURCE_DIR;
  // The command it prints for a machine without a screen is the README's own: scripts/run itself under a virtual
  // display, with the session bus started inside it (a daemon the bus starts, the notifications', needs the
  // display), so the program is built once, as scripts/test builds it.
  const std::string command = "bash scripts/bootstrap && xvfb-run -a dbus-run-session -- bash scripts/run";
  ASSERT_NE(read_text(source + "/README.md").find(command), std::string::npos);
  const struct {
    const char* name;
    std::string wayland_display;
    std::vector<std::string> named;  // beside the X11 display, the package and the command
  } cases[] = {
      {"no session at all", "", {"DISPLAY is not set"}},
      {"a Wayland session without XWayland", "wayland-0", {"this Wayland session has no XWayland"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run_command({"bash", source + "/scripts/run"}, std::chrono::seconds(30),
                                    {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", c.wayland_display}});
    EXPECT_NE(result.status, 0);
    for (const std::string text : {"needs an X11 display", "the package xwayland"})
      EXPECT_NE(result.err.find(text), std::string::npos) << text << "\n" << result.err;
    for (const auto& text : c.named)
      EXPECT_NE(result.err.find(text), std::string::npos) << text << "\n" << result.err;
    EXPECT_NE(result.err.find("    " + command + "\n"), std::string::npos) << result.err;
    // No build of its own beside the scripts': one without their settings would be built again by scripts/test.
    EXPECT_EQ(result.err.find("cmake"), std::string::npos) << result.err;
    // It stops before installing or building anything.
    EXPECT_EQ(result.err.find("bootstrap:"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("error while building"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
}  // namespace nuvelo::testing
