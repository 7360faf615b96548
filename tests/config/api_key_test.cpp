#include "config/api_key.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/app_config.h"
#include "recording_app.h"
#include "temp_home.h"

namespace nuvelo {
namespace {

using testing::read_text;
using testing::write_text;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(ApiKey, ReadsTrimmedAndTreatsBlankAsNone) {
  testing::TempHome home;
  testing::RecordingApp app;
  const auto path = home.support() / "api_key";
  EXPECT_EQ(read_api_key(app), std::nullopt);
  const struct {
    std::string content;
    std::optional<std::string> key;
  } cases[] = {
      {"k-123\n", "k-123"},
      {" \t\xC2\xA0k 1\xE2\x80\x83\r\n", "k 1"},
      {"", std::nullopt},
      {" \n\t\xE3\x80\x80", std::nullopt},
      {"k\xFF", std::nullopt},
  };
  for (const auto& c : cases) {
    write_text(path, c.content);
    EXPECT_EQ(read_api_key(app), c.key) << c.content;
  }
}

TEST(ApiKey, WriteIsPrivateExactAndReplacesWhatWasThere) {
  testing::TempHome home;
  testing::RecordingApp app;
  const auto path = home.support() / "api_key";
  write_text(path, "a-much-longer-old-key-that-must-vanish");
  chmod(path.c_str(), 0644);
  ASSERT_TRUE(write_api_key(app, "new-key"));
  EXPECT_EQ(read_text(path), "new-key");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_api_key(app), "new-key");

  // A link planted at the path is replaced, never followed.
  const auto decoy = home.path() / "decoy";
  write_text(decoy, "decoy");
  std::filesystem::remove(path);
  std::filesystem::create_symlink(decoy, path);
  ASSERT_TRUE(write_api_key(app, "k2"));
  EXPECT_EQ(read_text(decoy), "decoy");
  EXPECT_EQ(read_text(path), "k2");
  EXPECT_EQ(mode_of(path), 0600u);

  erase_api_key(app);
  erase_api_key(app);  // silent the second time too
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(read_api_key(app), std::nullopt);
}

TEST(ApiKey, WithoutHomeThereIsNoKeyButSettingsStillResolve) {
  testing::TempHome home;
  testing::RecordingApp app;
  unsetenv("HOME");
  EXPECT_EQ(api_key_file_path(app), std::nullopt);
  EXPECT_EQ(read_api_key(app), std::nullopt);
  auto w = write_api_key(app, "k");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "no home dir");
  erase_api_key(app);
  // The settings' folder comes from the user database then; the folders are found when the handle is made.
  const testing::RecordingApp without_home;
  const passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(config_file_path(without_home),
            fs::path(user->pw_dir) / "Library" / "Application Support" / "io.nuvelo.desktop" / "config.json");
  setenv("HOME", "", 1);                   // an empty HOME counts as unset
  EXPECT_EQ(api_key_file_path(app), std::nullopt);
}

}  // namespace
}  // namespace nuvelo
