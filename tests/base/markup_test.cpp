#include "base/markup.h"

#include <gtest/gtest.h>

namespace nuvelo {
namespace {

TEST(NotificationMarkup, EscapesOnlyAmpersandAndAngleBrackets) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},
      {"R&D <b>bold</b>.pdf", "R&amp;D &lt;b&gt;bold&lt;/b&gt;.pdf"},
      {"&amp;", "&amp;amp;"},
      {"\"quotes\" and 'apostrophes' \xE2\x80\x9C\xD7\x90\xE2\x80\x9D", "\"quotes\" and 'apostrophes' \xE2\x80\x9C\xD7\x90\xE2\x80\x9D"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_notification_markup(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace nuvelo
