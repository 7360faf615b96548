// The desktop entry that menus and "open with" lists show the program by: valid by the desktop's own validator,
// and named in Hebrew for Hebrew desktops.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"

namespace nuvelo::testing {
namespace {

const std::string kEntry = std::string(NUVELO_SOURCE_DIR) + "/packaging/io.nuvelo.desktop.desktop";

// True at the first code point in the Hebrew letter block, alef U+05D0 to tav U+05EA; the walk
// goes one UTF-8 character at a time.
bool has_hebrew_letter(const std::string& text) {
  for (const char* p = text.c_str(); *p; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (c >= 0x05D0 && c <= 0x05EA) return true;
  }
  return false;
}

TEST(DesktopEntry, PassesTheDesktopsValidator) {
  gchar* validator = g_find_program_in_path("desktop-file-validate");
  if (!validator) GTEST_SKIP() << "desktop-file-validate is not installed";
  g_free(validator);
  const auto result = run_command({"desktop-file-validate", kEntry});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  // A zero status alone would still let printed warnings or hints through, so any output at all
  // fails the test.
  EXPECT_EQ(result.out + result.err, "");
}

TEST(DesktopEntry, NamesTheProgramInEnglishAndInHebrew) {
  GKeyFile* entry = g_key_file_new();
  // KEEP_TRANSLATIONS keeps keys such as Name[he] whatever locale the test itself runs in.
  ASSERT_TRUE(g_key_file_load_from_file(entry, kEntry.c_str(), G_KEY_FILE_KEEP_TRANSLATIONS, nullptr));
  for (const char* key : {"Name", "GenericName", "Comment"}) {
    gchar* english = g_key_file_get_string(entry, "Desktop Entry", key, nullptr);
    // GLib falls back from he_IL.UTF-8 to he_IL and then he, so a plain [he] key is found.
    gchar* hebrew = g_key_file_get_locale_string(entry, "Desktop Entry", key, "he_IL.UTF-8", nullptr);
    ASSERT_TRUE(english) << key;
    ASSERT_TRUE(hebrew) << key;
    // A Hebrew value placed in the untranslated key fails here.
    EXPECT_FALSE(has_hebrew_letter(english)) << key << ": " << english;
    EXPECT_TRUE(has_hebrew_letter(hebrew)) << key << "[he] is missing: " << hebrew;
    g_free(english);
    g_free(hebrew);
  }
  g_key_file_free(entry);
}

}  // namespace
}  // namespace nuvelo::testing
