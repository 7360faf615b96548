/*
 * Tests for the base layer: UTF-8 repair and trimming, percent and JSON string escaping, RFC 3339
 * formatting and parsing within the range a nanosecond time point holds, the strict JSON reader
 * and its conversion to nlohmann::json, atomic file writes, the multi-sender channel, and the
 * manual clock. With the manual clock, time moves only when a test calls advance. Tests that sleep
 * or receive on it start the waiting thread, call await_waiting until that thread is parked, and
 * only then advance or send. Without that order, the step being checked could run before the wait
 * is registered.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cfloat>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/channel.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "temp_home.h"

namespace nuvelo {
namespace {

using namespace std::chrono;

TEST(Text, LossyUtf8ReplacesEachInvalidSequence) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                    // truncated sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},        // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
    // Validity comes from the table itself: is_valid_utf8 must hold exactly for the inputs that
    // lossy_utf8 leaves unchanged.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  // Unicode white space is stripped from both ends, multibyte forms included, while inner spaces
  // stay; an input that is only white space becomes empty.
  EXPECT_EQ(trim_unicode_whitespace(" \t\xC2\xA0key\xE3\x80\x80\n"), "key");
  EXPECT_EQ(trim_unicode_whitespace("a b"), "a b");
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B" "k"), "\xE2\x80\x8B" "k");  // zero-width space is not White_Space
  EXPECT_EQ(trim_unicode_whitespace(" \n "), "");
}

TEST(Text, PercentEncodingAndJsonStrings) {
  EXPECT_EQ(percent_encode("Mac Book/\xD7\x90~"), "Mac%20Book%2F%D7%90~");
  // Lower-case hex digits decode too, '+' stays a plus rather than becoming a space, and a
  // trailing '%' with no digits is kept.
  EXPECT_EQ(percent_decode("Mac%20Book%2f%D7%90~+%"), "Mac Book/\xD7\x90~+%");
  // A '%' not followed by two hex digits is kept as it is, both in mid-text and with a single
  // digit left at the end.
  EXPECT_EQ(percent_decode("100%.pdf %4"), "100%.pdf %4");
  EXPECT_EQ(json_string("q\"b\\/\x7F\x01\n\xD7\x90"), "\"q\\\"b\\\\/\x7F\\u0001\\n\xD7\x90\"");
}

TEST(Time, FormatsWithTheFewestExactFractionDigits) {
  const SystemTime base = sys_days{2026y / 12 / 14} + 11h + 19min + 1s;
  EXPECT_EQ(rfc3339_utc(base), "2026-12-14T11:19:01+00:00");
  // The fraction is printed in groups of three digits, using the fewest that give the value
  // exactly: 250 ms needs three, 123456 us needs six and 1 ns needs nine.
  EXPECT_EQ(rfc3339_utc(base + 250ms), "2026-12-14T11:19:01.250+00:00");
  EXPECT_EQ(rfc3339_utc(base + 123456us), "2026-12-14T11:19:01.123456+00:00");
  EXPECT_EQ(rfc3339_utc(base + 1ns), "2026-12-14T11:19:01.000000001+00:00");
  // The ends of what a time point holds.
  EXPECT_EQ(rfc3339_utc(SystemTime(SystemTime::duration::min())), "1677-09-21T00:12:43.145224192+00:00");
  EXPECT_EQ(rfc3339_utc(SystemTime(SystemTime::duration::max())), "2262-04-11T23:47:16.854775807+00:00");
  // A time just before the epoch has a negative count, yet it prints as .999 of its second, so
  // seconds are floored rather than truncated toward zero.
  EXPECT_EQ(rfc3339_utc(sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 999ms), "1969-12-31T23:59:59.999+00:00");
}

TEST(Time, ParsesStrictRfc3339) {
  const SystemTime t = sys_days{2026y / 12 / 14} + 11h + 19min + 1s;
  EXPECT_EQ(parse_rfc3339("2026-12-14T11:19:01+00:00"), t);
  // Lower-case 't' and 'z' are taken as the separator and the zone.
  EXPECT_EQ(parse_rfc3339("2026-12-14t11:19:01z"), t);
  // A space may replace 'T', and the offset is subtracted: 13:19:01.5 at +02:00 is 11:19:01.5 UTC,
  // so t plus 500 ms.
  EXPECT_EQ(parse_rfc3339("2026-12-14 13:19:01.5+02:00"), t + 500ms);
  // Second 60 is carried into the next minute rather than refused: 11:18:60 is 11:19:00, one
  // second before t.
  EXPECT_EQ(parse_rfc3339("2026-12-14T11:18:60Z"), t - 1s);  // leap second
  // Refused inputs: no zone, an offset hour of 24, a day the month lacks, a trailing space, a dot
  // with no digits, a two-digit year, and empty text.
  for (const char* bad : {"2026-12-14T11:19:01", "2026-12-14T11:19:01+24:00", "2026-02-30T00:00:00Z",
                          "2026-12-14T11:19:01Z ", "2026-12-14T11:19:01.Z", "26-12-14T11:19:01Z", ""})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

// A time point holds nanoseconds in 64 bits: 1677-09-21 to 2262-04-11. A date-time outside is refused rather
// than read as some other date.
TEST(Time, RefusesDateTimesBeyondWhatATimePointHolds) {
  const SystemTime latest = SystemTime(SystemTime::duration::max());
  const SystemTime earliest = SystemTime(SystemTime::duration::min());
  EXPECT_EQ(parse_rfc3339("2262-04-11T23:47:16.854775807Z"), latest);
  // The bound applies to the UTC instant after the offset: a +02:00 reading two hours later is the
  // same latest instant.
  EXPECT_EQ(parse_rfc3339("2262-04-12T01:47:16.854775807+02:00"), latest);
  EXPECT_EQ(parse_rfc3339("1677-09-21T00:12:43.145224192Z"), earliest);
  // The same holds at the low end: -01:00 one hour earlier is the earliest instant.
  EXPECT_EQ(parse_rfc3339("1677-09-20T23:12:43.145224192-01:00"), earliest);
  // Refused: one nanosecond past either end, a whole second past the end, far-off years, and
  // extreme offsets whose UTC instant falls outside the range, even with second 60 and nine
  // fraction digits.
  for (const char* beyond : {"2262-04-11T23:47:16.854775808Z", "2262-04-11T23:47:17Z", "2300-01-01T00:00:00Z",
                             "9999-12-31T23:59:60.999999999-23:59", "1677-09-21T00:12:43.145224191Z",
                             "1600-01-01T00:00:00Z", "0000-01-01T00:00:00+23:59"})
    EXPECT_FALSE(parse_rfc3339(beyond)) << beyond;
}

TEST(Json, StrictReaderRefusesWhatRfc8259Refuses) {
  // Each refused text breaks one rule, for example: trailing content, trailing commas, comments,
  // single quotes, a leading zero, a dot with no digits, an unknown escape, a raw tab in a string,
  // a missing colon, form feed as white space, a lone surrogate escape, a byte that cannot be
  // UTF-8, and a cut-off literal.
  for (const char* bad : {"", "\xEF\xBB\xBF{}", "{} x", "{\"a\":1,}", "[1,]", "// c\n{}", "{'a':1}", "01",
                          "1.", "\"\\x\"", "\"\t\"", "{\"a\" 1}", "\f{}", "\"\\ud800\"", "\"\xFF\"", "nul"})
    EXPECT_FALSE(parse_json_strict(bad)) << bad;
  // Accepted: CR, LF and tab as white space, signed exponents and an escaped surrogate pair; a
  // bare number or string is a whole document.
  for (const char* good : {"{}", " [ ] ", "\r\n\t{\"a\":[1,-2.5e+3,true,false,null,\"\\u00e9\\ud83d\\ude00\"]}", "0",
                           "\"x\""})
    EXPECT_TRUE(parse_json_strict(good)) << good;
  // Three hundred nested arrays pass the reader's depth limit, so text that is valid but too deep
  // is refused as well.
  EXPECT_FALSE(parse_json_strict(std::string(300, '[') + std::string(300, ']')));
}

TEST(Json, KeepsRepeatedKeysInOrder) {
  auto v = parse_json_strict(R"({"a":1,"b":2,"a":"x"})");
  ASSERT_TRUE(v);
  // Members are kept as a list, not a map: count sees both "a" keys, find returns the later one,
  // and all three members stay in order.
  EXPECT_EQ(v->count("a"), 2u);
  EXPECT_EQ(v->find("a")->text, "x");
  EXPECT_EQ(v->members.size(), 3u);
  long long n;
  // as_int64 reports success and writes the value through its out-parameter.
  EXPECT_TRUE(v->find("b")->as_int64(n));
  EXPECT_EQ(n, 2);
}

// Valid JSON whose numbers do not fit 64-bit integers or doubles: the conversion keeps the nearest double (the
// largest finite one for what is too large) and never throws.
TEST(Json, NumbersBeyondAnyRangeConvertWithoutThrowing) {
  const struct {
    const char* literal;
    nlohmann::json converted;
    std::optional<double> as_double;  // none: refused as beyond a double
  } cases[] = {
      {"1e400", DBL_MAX, std::nullopt},
      {"-1e400", -DBL_MAX, std::nullopt},
      {"1E+99999999999999999999999", DBL_MAX, std::nullopt},
      {"0.000001e315", DBL_MAX, std::nullopt},
      {"1e-400", 0.0, 0.0},
      {"-1e-400", -0.0, -0.0},
      {"100000e-400", 0.0, 0.0},
      {"0e99999", 0.0, 0.0},
      {"123456789012345678901234567890", 1.2345678901234568e29, 1.2345678901234568e29},
      {"18446744073709551615", 18446744073709551615ull, 1.8446744073709552e19},
      {"18446744073709551616", 1.8446744073709552e19, 1.8446744073709552e19},
      {"-9223372036854775808", INT64_MIN, -9.223372036854775808e18},
      {"-9223372036854775809", -9.223372036854775808e18, -9.223372036854775808e18},
      {"120.5", 120.5, 120.5},
      {"-0", 0, -0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    const auto value = parse_json_strict(c.literal);
    ASSERT_TRUE(value);
    nlohmann::json converted;
    ASSERT_NO_THROW(converted = to_nlohmann(*value));
    // Overflow clamps to ±DBL_MAX and underflow becomes zero with its sign kept; integers that fit
    // uint64 or int64 stay integers, while one past either limit becomes a double.
    EXPECT_EQ(converted, c.converted);
    // Equality alone would let 0 match 0.0, so the kind of number is compared too: "-0" stays the
    // integer 0, while its as_double is negative zero.
    EXPECT_EQ(converted.is_number_float(), c.converted.is_number_float());
    double d = 7;
    // as_double refuses only magnitudes beyond a double; underflow to zero and rounding of long
    // integers both count as success.
    EXPECT_EQ(value->as_double(d), c.as_double.has_value());
    if (c.as_double) {
      EXPECT_EQ(d, *c.as_double);
      // signbit is checked because -0.0 and 0.0 compare equal.
      EXPECT_EQ(std::signbit(d), std::signbit(*c.as_double));
    }
  }

  // Inside an answer, and inside the deepest nesting the reader takes.
  const auto answer = parse_json_strict(R"({"error":"rejected","limit":1e400,"low":[-1e400]})");
  ASSERT_TRUE(answer);
  nlohmann::json converted;
  ASSERT_NO_THROW(converted = to_nlohmann(*answer));
  EXPECT_EQ(converted, (nlohmann::json{{"error", "rejected"}, {"limit", DBL_MAX}, {"low", {-DBL_MAX}}}));
  // Parsing the dumped text gives the same value back, so DBL_MAX is written with enough digits to
  // survive the round trip.
  EXPECT_EQ(nlohmann::json::parse(converted.dump()), converted);  // written and read back as the same numbers

  // The text is nested 256 levels deep and is still read, while 257 levels are refused below, so
  // the clamp is checked right at the limit.
  const auto deep = parse_json_strict(std::string(256, '[') + "1e400" + std::string(256, ']'));
  ASSERT_TRUE(deep);
  ASSERT_NO_THROW(converted = to_nlohmann(*deep));
  const nlohmann::json* inner = &converted;
  // The loop walks down the 256 single-element arrays to reach the clamped number.
  for (int i = 0; i < 256; ++i) inner = &inner->at(0);
  EXPECT_EQ(*inner, DBL_MAX);
  EXPECT_FALSE(parse_json_strict(std::string(257, '[') + "1" + std::string(257, ']')));
}

// A writer that asks json_fits_depth embeds only what the reader takes back: the two agree at every depth.
TEST(Json, DepthCheckAgreesWithTheReader) {
  // Depths are checked on both sides of kJsonMaxDepth, and each inner value adds its own depth: ""
  // and "1" add none beyond the arrays, while {"k":[]} adds two.
  for (const int levels : {1, 100, kJsonMaxDepth, kJsonMaxDepth + 1, kJsonMaxDepth + 2}) {
    for (const char* inner : {"", "1", "{}", R"({"k":[]})"}) {
      SCOPED_TRACE(std::to_string(levels) + " levels around " + inner);
      const std::string text = std::string(levels, '[') + inner + std::string(levels, ']');
      const auto read = parse_json_strict(text);
      const auto value = nlohmann::json::parse(text);
      // The second argument counts levels already used by enclosing text, so 0 must match the
      // reader on the bare text and 1 must match it inside one object.
      EXPECT_EQ(json_fits_depth(value, 0), bool(read));
      // One level inside a line: fits exactly when that line reads back.
      EXPECT_EQ(json_fits_depth(value, 1), bool(parse_json_strict("{\"a\":" + text + "}")));
    }
  }
}

TEST(Files, AtomicWriteReplacesSymlinkAndKeepsMode) {
  testing::TempHome home;
  const auto target = home.path() / "secret";
  const auto elsewhere = home.path() / "elsewhere";
  testing::write_text(elsewhere, "untouched");
  std::filesystem::create_symlink(elsewhere, target);
  // Writing to a symlinked path replaces the link with a regular file instead of following it, so
  // the file it pointed to keeps its contents and the new file gets mode 0600.
  ASSERT_TRUE(write_file_atomic(target, "new", 0600, true));
  EXPECT_EQ(testing::read_text(elsewhere), "untouched");
  EXPECT_FALSE(std::filesystem::is_symlink(target));
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::read_text(target), "new");
  // A failed write (no such folder) leaves nothing behind and says why.
  auto r = write_file_atomic(home.path() / "missing" / "x", "y");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No such file"), std::string::npos);
}

TEST(Channel, ClosesWhenTheLastSenderIsGone) {
  auto [tx, rx] = make_channel<int>();
  // tx2 is a second sender, so the channel stays open after the producer's copy is destroyed with
  // its thread.
  auto tx2 = tx;
  std::jthread producer([tx = std::move(tx)] {
    for (int i = 0; i < 100; ++i) tx.send(i);
  });
  producer.join();
  // Sending after join puts 100 after 0..99. reset then drops the last sender, so recv returns
  // none once the queue is drained instead of blocking.
  tx2.send(100);
  tx2.reset();
  int expected = 0;
  while (auto v = rx.recv()) EXPECT_EQ(*v, expected++);
  // 101 values in all: 0 to 99 from the thread, plus 100.
  EXPECT_EQ(expected, 101);
}

TEST(Channel, ReceiveWithDeadline) {
  auto [tx, rx] = make_channel<int>();
  // An empty, open channel times out. After a send, the value arrives. Once the only sender is
  // gone, the result is Closed rather than TimedOut.
  auto r = rx.recv_until(steady_clock::now() + 20ms);
  EXPECT_TRUE(std::holds_alternative<TimedOut>(r));
  tx.send(7);
  r = rx.recv_until(steady_clock::now() + 20ms);
  ASSERT_TRUE(std::holds_alternative<int>(r));
  EXPECT_EQ(std::get<int>(r), 7);
  { auto gone = std::move(tx); }
  EXPECT_TRUE(std::holds_alternative<Closed>(rx.recv_until(steady_clock::now() + 1s)));
}

TEST(ManualClock, StandsStillUntilAdvanced) {
  // With ManualTime, now and utc_now move only through advance, and both move by the same amount.
  const Clock clock{ManualTime{}};
  const Instant start = clock.now();
  const SystemTime wall = clock.utc_now();
  EXPECT_EQ(clock.now(), start);
  clock.advance(90s);
  EXPECT_EQ(clock.now() - start, 90s);
  EXPECT_EQ(clock.utc_now() - wall, 90s);
}

TEST(ManualClock, SleepEndsWhenTimeIsMovedToItsEnd) {
  const Clock clock{ManualTime{}};
  const Instant start = clock.now();
  std::atomic<int> ended{-1};
  std::jthread sleeper([&] { ended = clock.sleep_for(10s) ? 1 : 0; });
  ASSERT_TRUE(clock.await_waiting(1));
  EXPECT_EQ(clock.next_deadline(), start + 10s);
  // Nine seconds leave the deadline one second away, so the sleeper must still be counted and
  // ended must still be unset.
  clock.advance(9s);
  EXPECT_EQ(clock.waiting(), 1u) << "woke a second early";
  EXPECT_EQ(ended, -1);
  // The last second lands exactly on start plus 10 s, so a deadline equal to now ends the sleep,
  // and sleep_for returns true.
  clock.advance(1s);
  sleeper.join();
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(clock.waiting(), 0u);
}

TEST(ManualClock, StopEndsASleepWithoutMovingTime) {
  const Clock clock{ManualTime{}};
  std::stop_source stop;
  std::atomic<int> ended{-1};
  std::jthread sleeper([&] { ended = clock.sleep_for(1h, stop.get_token()) ? 1 : 0; });
  ASSERT_TRUE(clock.await_waiting(1));
  // request_stop ends the one-hour sleep, which returns false while the clock stays where it was.
  stop.request_stop();
  sleeper.join();
  EXPECT_EQ(ended, 0);
}

TEST(ManualClock, ReceiveWithDeadline) {
  const Clock clock{ManualTime{}};
  auto [tx, rx] = make_channel<int>();
  // got starts as Closed, so a TimedOut result shows the receive really ran and ended at its
  // deadline.
  std::variant<int, TimedOut, Closed> got = Closed{};
  std::jthread waiter([&] { got = rx.recv_until(clock, clock.now() + 5s); });
  ASSERT_TRUE(clock.await_waiting(1));
  // Advancing exactly to the deadline ends the receive as TimedOut.
  clock.advance(5s);
  waiter.join();
  EXPECT_TRUE(std::holds_alternative<TimedOut>(got));

  waiter = std::jthread([&] { got = rx.recv_until(clock, clock.now() + 5s); });
  ASSERT_TRUE(clock.await_waiting(1));
  // A send wakes the receiver before its deadline and takes its wait off the count.
  tx.send(7);
  waiter.join();
  ASSERT_TRUE(std::holds_alternative<int>(got));
  EXPECT_EQ(std::get<int>(got), 7);
  EXPECT_EQ(clock.waiting(), 0u);

  { auto gone = std::move(tx); }
  // With no sender left, the receive must return Closed on its own; nothing advances the clock
  // here, so it cannot end by timing out.
  EXPECT_TRUE(std::holds_alternative<Closed>(rx.recv_until(clock, clock.now() + 1h)));
}

TEST(ManualClock, WakesOnlyTheWaitsItsTimeReaches) {
  const Clock clock{ManualTime{}};
  std::atomic<int> short_done{0}, long_done{0};
  std::jthread a([&] { short_done = clock.sleep_for(1s); });
  std::jthread b([&] { long_done = clock.sleep_for(1min); });
  ASSERT_TRUE(clock.await_waiting(2));
  // 30 s passes the 1 s deadline but not the 1 min one, so only thread a wakes; the second 30 s
  // reaches exactly one minute.
  clock.advance(30s);
  a.join();
  EXPECT_EQ(short_done, 1);
  EXPECT_EQ(clock.waiting(), 1u);
  EXPECT_EQ(long_done, 0);
  clock.advance(30s);
  b.join();
  EXPECT_EQ(long_done, 1);
}

}  // namespace
}  // namespace nuvelo
