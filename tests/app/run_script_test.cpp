// `bash scripts/run` on a machine without a display: it says what is needed before it builds anything.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "temp_home.h"

namespace nuvelo::testing {
namespace {

TEST(RunScript, WithoutADisplayItSaysAGraphicalSessionIsNeededAndHowToRunWithout) {
  const std::string source = NUVELO_SOURCE_DIR;
  const auto result = run_command({"bash", source + "/scripts/run"}, std::chrono::seconds(30),
                                  {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.err.find("needs a graphical session"), std::string::npos) << result.err;
  // The command it prints is the README's own.
  const std::string command = "dbus-run-session -- xvfb-run -a build/nuvelo-desktop";
  EXPECT_NE(result.err.find("    " + command + "\n"), std::string::npos) << result.err;
  EXPECT_NE(read_text(source + "/README.md").find(command), std::string::npos);
  EXPECT_EQ(result.err.find("error while building"), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace nuvelo::testing
