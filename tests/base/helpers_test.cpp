/*
 * Tests for small helpers: ASCII-only case folding and comparison, hex digit values and hex text,
 * path joining, the owning file descriptor wrapper, and post_and_wait. post_and_wait hands a job
 * to a runner and waits up to a limit for the job's first answer, returning none if the answer is
 * dropped or comes too late.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "base/post_and_wait.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace nuvelo {
namespace {

using namespace std::chrono_literals;

TEST(AsciiCase, OnlyAsciiLettersChange) {
  EXPECT_EQ(ascii_lower("PDF.Tiff-Z@[`{"), "pdf.tiff-z@[`{");
  EXPECT_EQ(ascii_lower("\xC3\x84\xD7\x90"), "\xC3\x84\xD7\x90");  // non-ASCII bytes stay as they are
  EXPECT_TRUE(ascii_iequals("Authorization", "aUTHORIZATION"));
  EXPECT_FALSE(ascii_iequals("Authorization", "Authorizatio"));
  // Different non-ASCII bytes stay different, so the comparison folds no letters outside ASCII.
  EXPECT_FALSE(ascii_iequals("\xC3\x84", "\xC3\xA4"));
}

TEST(HexDigits, ValuesAndText) {
  const struct {
    char c;
    int value;
  } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'F', 15}, {'g', -1},
               {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}};
  // Letters just past 'f'/'F', and the characters next to the digit and letter ranges, all give
  // -1.
  for (const auto& c : cases) EXPECT_EQ(hex_digit_value(c.c), c.value) << c.c;
  EXPECT_EQ(hex_text(std::string_view("\x00\x7F\xAB\xFF", 4)), "007fabff");
  // kHexDigitsUpper selects upper-case digits; lower case is the default.
  EXPECT_EQ(hex_text(std::string_view("\x00\x7F\xAB\xFF", 4), kHexDigitsUpper), "007FABFF");
}

TEST(PathText, JoinPutsOneSlashBetween) {
  EXPECT_EQ(join_path("/home/u", "a.pdf"), "/home/u/a.pdf");
  EXPECT_EQ(join_path("/home/u/", "a.pdf"), "/home/u/a.pdf");
  // A base that already ends in '/' gets no second slash, and an empty base adds none.
  EXPECT_EQ(join_path("/", "a.pdf"), "/a.pdf");
  EXPECT_EQ(join_path("", "a.pdf"), "a.pdf");
  EXPECT_EQ(join_path("rel", "sub/b"), "rel/sub/b");
}

// F_GETFD fails on a closed descriptor, so this tells whether raw is still open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnceWhenItGoesAndNotWhenReleased) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd fd(raw);
    // Moving leaves fd empty, so only moved closes raw when the block ends, and it closes it once.
    UniqueFd moved = std::move(fd);
    EXPECT_FALSE(fd);
    EXPECT_EQ(moved.get(), raw);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd fd(raw);
    // release gives up ownership and returns the descriptor, so raw stays open; a temporary
    // wrapper's reset then closes it.
    EXPECT_EQ(fd.release(), raw);
  }
  EXPECT_TRUE(is_open(raw));
  UniqueFd(raw).reset();
  EXPECT_FALSE(is_open(raw));
}

TEST(PostAndWait, AnswerNowLaterOrNever) {
  // run_here runs the job inline, so the answer is given before post_and_wait starts to wait.
  const auto run_here = [](std::function<void()> job) { job(); };
  EXPECT_EQ(post_and_wait<int>(
                run_here, [](std::function<void(int)> give) { give(7); }, 1s),
            7);

  std::jthread other;
  // run_elsewhere starts the job on another thread, held in other, so it is joined when replaced
  // or when the test ends.
  const auto run_elsewhere = [&](std::function<void()> job) { other = std::jthread(std::move(job)); };
  EXPECT_EQ(post_and_wait<int>(
                run_elsewhere, [](std::function<void(int)> give) { give(8); }, 10s),
            8);

  // Dropped unanswered, whether the job ran or not: none at once, not after the limit.
  EXPECT_EQ(post_and_wait<int>(
                run_here, [](std::function<void(int)>) {}, 1h),
            std::nullopt);
  // A runner that drops the job without running it also gives none, even though the job would have
  // answered.
  EXPECT_EQ(
      post_and_wait<int>([](std::function<void()>) {}, [](std::function<void(int)> give) { give(1); }, 1h),
      std::nullopt);

  // Only the first answer counts.
  EXPECT_EQ(post_and_wait<int>(
                run_here, [](std::function<void(int)> give) { give(1), give(2); }, 1s),
            1);
}

TEST(PostAndWait, NoAnswerInTimeIsNone) {
  std::function<void(int)> kept;  // held, so the answer is neither given nor dropped
  EXPECT_EQ(post_and_wait<int>([](std::function<void()> job) { job(); },
                               [&](std::function<void(int)> give) { kept = std::move(give); }, 10ms),
            std::nullopt);
  kept(3);  // a late answer goes nowhere
}

}  // namespace
}  // namespace nuvelo
