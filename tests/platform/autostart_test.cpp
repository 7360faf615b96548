#include "platform/autostart.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "temp_home.h"

namespace nuvelo {
namespace {

using testing::read_text;
using testing::write_text;

class Autostart : public ::testing::Test {
 protected:
  Autostart() {
    if (const char* x = std::getenv("XDG_CONFIG_HOME")) old_xdg_ = x;
    unsetenv("XDG_CONFIG_HOME");
  }
  ~Autostart() override {
    if (old_xdg_)
      setenv("XDG_CONFIG_HOME", old_xdg_->c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
  }
  testing::TempHome home_;
  std::optional<std::string> old_xdg_;
};

TEST_F(Autostart, EntryLivesInTheUsersAutostartFolder) {
  const auto entry = home_.path() / ".config/autostart/io.nuvelo.desktop.desktop";
  EXPECT_EQ(autostart_entry_path(), entry);
  setenv("XDG_CONFIG_HOME", (home_.path() / "cfg").c_str(), 1);
  EXPECT_EQ(autostart_entry_path(), home_.path() / "cfg/autostart/io.nuvelo.desktop.desktop");
  setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // not absolute: ignored, as the XDG rules say
  EXPECT_EQ(autostart_entry_path(), entry);
  unsetenv("XDG_CONFIG_HOME");

  ASSERT_TRUE(enable_start_at_login());
  EXPECT_EQ(read_text(entry), "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Nuvelo Desktop\nExec=\"" +
                                  own_program_path() +
                                  "\" --hidden\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_TRUE(enable_start_at_login());  // again: replaced whole
  ASSERT_TRUE(disable_start_at_login());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(disable_start_at_login());  // nothing to remove is fine
}

TEST_F(Autostart, OwnProgramPathIsThisProgram) {
  const std::string path = own_program_path();
  EXPECT_TRUE(std::filesystem::equivalent(path, "/proc/self/exe")) << path;
}

TEST(DesktopExec, QuotesAndEscapesEveryLevel) {
  EXPECT_EQ(desktop_exec_argument("/usr/bin/nuvelo-desktop"), "\"/usr/bin/nuvelo-desktop\"");
  // Field codes are expanded over the whole line, quoted parts included: a literal '%' is doubled.
  EXPECT_EQ(desktop_exec_argument("/opt/100%/x"), "\"/opt/100%%/x\"");
  // '"', '`', '$' and '\\' take a backslash inside quotes; the key file then doubles every backslash.
  EXPECT_EQ(desktop_exec_argument("a\"b`c$d\\e"), "\"a\\\\\"b\\\\`c\\\\$d\\\\\\\\e\"");
  EXPECT_EQ(desktop_exec_argument("a\nb\tc\rd"), "\"a\\nb\\tc\\rd\"");
}

// The desktop reads the entry with GLib's own desktop-entry code: a program in a folder whose name holds the
// characters the quoting rules care about must be launched with its exact path and the one argument --hidden.
// (GLib looks the program up before it expands field codes, so a '%' in the path is left to the unit test
// above.)
TEST_F(Autostart, TheDesktopLaunchesTheExactProgramWithHidden) {
  const auto folder = home_.path() / "My Apps \"quoted\" $HOME `id` back\\slash\ttab\nline";
  const auto program = folder / "nuvelo desktop's";
  const auto out = home_.path() / "argv.txt";
  write_text(program,
             "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\0' \"$a\"; done > \"$NUVELO_ARGV_OUT\"\n");
  chmod(program.c_str(), 0755);
  setenv("NUVELO_ARGV_OUT", out.c_str(), 1);

  const auto entry = home_.path() / "entry.desktop";
  write_text(entry, autostart_entry_text(program.string()));
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_NE(info, nullptr) << read_text(entry);
  GError* error = nullptr;
  const gboolean launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
  g_object_unref(info);
  ASSERT_TRUE(launched) << (error ? error->message : "");

  for (int i = 0; i < 500 && read_text(out).find("--hidden") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(read_text(out), program.string() + '\0' + "--hidden" + '\0');
  unsetenv("NUVELO_ARGV_OUT");
}

}  // namespace
}  // namespace nuvelo
