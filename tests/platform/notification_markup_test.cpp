/*
 * Checks linux_shell::notification_markup against fixed pairs: &, <, >, double and single quotes
 * become entities, an existing entity is escaped again, other bytes including non-ASCII UTF-8 pass
 * through unchanged, and empty stays empty.
 */
#include <gtest/gtest.h>

#include "platform/linux/shell_internal.h"

namespace nuvelo {
namespace {

TEST(NotificationMarkup, SpecialCharactersBecomeEntitiesAndTheRestStays) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},
      {"R&D <b>bold</b>.pdf", "R&amp;D &lt;b&gt;bold&lt;/b&gt;.pdf"},
      {"&amp;", "&amp;amp;"},
      {"\"quotes\" and 'apostrophes' \xE2\x80\x9C\xD7\x90\xE2\x80\x9D",
       "&quot;quotes&quot; and &apos;apostrophes&apos; \xE2\x80\x9C\xD7\x90\xE2\x80\x9D"},
      {"", ""},
  };
  // Streaming the input makes a failing case name itself in the report.
  for (const auto& c : cases) EXPECT_EQ(linux_shell::notification_markup(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace nuvelo
