// The program's windows as the screen shows them under a window manager that does not composite: each window
// opened must show its page there, read back from the root window (what the user sees), not only hold it in
// its own image.
#include <gtest/gtest.h>

#include <sstream>

#include "program_run.h"
#include "screen.h"

namespace nuvelo::testing {
namespace {

constexpr const char* kMainTitle = "Nuvelo";
constexpr const char* kSettingsTitle = "Nuvelo — הגדרות";
constexpr const char* kOnboardingTitle = "Nuvelo";
constexpr const char* kOpenItem = "פתח את נובלו";
constexpr const char* kSettingsItem = "הגדרות";

// The pages' background colours: the service's page (served below) and the two embedded pages.
constexpr std::uint32_t kServicePage = 0x1e6f5c;
constexpr std::uint32_t kSettingsPage = 0xf6f8fb;
constexpr std::uint32_t kOnboardingPage = 0xfaf8f5;

// A window shows its page when a good part of it has the page's background and little of it is black (an
// unpainted window on this display). The settings page is mostly cards: its background is about a sixth.
constexpr double kPageShare = 0.10;
constexpr double kBlackShare = 0.10;
// Room around a window for its frame, when another window's uncovered part is read.
constexpr int kFrame = 40;

bool shows_page(const AreaLook& look) {
  return look.pixels > 0 && look.colour_share() >= kPageShare && look.black_share() < kBlackShare;
}

// One window brought up: through the tray item `item` (none: shown at start), titled `title`, its page in
// `colour`.
struct Opened {
  const char* item;
  const char* title;
  std::uint32_t colour;
};

struct PaintCase {
  const char* name;
  bool key;  // with a stored key the program starts hidden; without one it shows the onboarding window
  std::vector<Opened> steps;
  bool compositing = false;
};

void PrintTo(const PaintCase& c, std::ostream* out) { *out << c.name; }

class WindowPaintTest : public ::testing::TestWithParam<PaintCase> {
 protected:
  void SetUp() override {
    const FakeAnswer page{.status = 200,
                          .body = "<html style=\"background:#1e6f5c\"><body>Nuvelo</body></html>",
                          .headers = {{"content-type", "text/html"}}};
    service_.on("GET", "/", page);
    service_.on("GET", "/desktop/login", page);
    service_.on("POST", "/api/v1/desktop/login-token", FakeAnswer::json(200, R"({"loginToken":"e2e"})"));
    service_.on("GET", "/api/v1/health", FakeAnswer::json(200, "{}"));
    home_.write_config(service_.base_url(), {});
    ASSERT_TRUE(screen_.open()) << "no X display";
    wm_ = std::make_unique<XfceWindowManager>(GetParam().compositing, home_.path() / "wm", home_.env());
    ASSERT_TRUE(wm_->ready(kOutcomeWait)) << "the window manager did not take the screen: " << wm_->err();
  }

  // Waits until the window titled `title` shows its page on the screen; the last look is kept for the
  // message.
  bool wait_for_page(const Opened& window, std::optional<ScreenArea>& area, AreaLook& look) {
    return wait_until(
        [&] {
          area = screen_.window_area(window.title);
          if (!area) return false;
          look = screen_.look(*area, window.colour);
          return shows_page(look);
        },
        kOutcomeWait);
  }

  void quit(ChildProcess& program) {
    TrayMenu menu;
    std::optional<std::pair<std::string, int>> item;
    ASSERT_TRUE(wait_until([&] { return (item = menu.find_item(program.pid(), "יציאה")).has_value(); },
                           kOutcomeWait));
    (void)menu.click(item->first, item->second);
    EXPECT_EQ(program.wait(kOutcomeWait), 0) << program.err();
  }

  FakeService service_;
  ProgramHome home_;
  Screen screen_;
  std::unique_ptr<XfceWindowManager> wm_;  // outlives the program, which is declared in the test
};

TEST_P(WindowPaintTest, EachWindowShowsItsPageOnTheScreen) {
  const PaintCase& c = GetParam();
  if (c.key) home_.write_key("key-e2e");
  auto program = home_.start(c.key ? std::vector<std::string>{"--hidden"} : std::vector<std::string>{});
  ASSERT_TRUE(wait_for_tray(program->pid())) << program->err();

  struct Shown {
    Opened window;
    ScreenArea area;
  };
  std::vector<Shown> shown;
  for (const Opened& window : c.steps) {
    if (window.item) {
      TrayMenu menu;
      const auto item = menu.find_item(program->pid(), window.item);
      ASSERT_TRUE(item.has_value()) << window.item;
      ASSERT_TRUE(menu.click(item->first, item->second)) << menu.last_error();
    }
    std::optional<ScreenArea> area;
    AreaLook look;
    ASSERT_TRUE(wait_for_page(window, area, look))
        << "\"" << window.title << "\" on the screen: " << (area ? look.describe() : std::string("not shown"))
        << "\n"
        << program->err();

    // A window already open keeps showing its page where the new one leaves it uncovered.
    ScreenArea cover = *area;
    cover.x -= kFrame, cover.y -= kFrame, cover.width += 2 * kFrame, cover.height += 2 * kFrame;
    for (const Shown& before : shown) {
      const AreaLook uncovered = screen_.look(before.area, before.window.colour, cover);
      constexpr size_t kEnough = 20'000;  // a part too small to judge is left alone
      if (uncovered.pixels < kEnough) continue;
      EXPECT_TRUE(shows_page(uncovered))
          << "\"" << before.window.title << "\" beside \"" << window.title << "\": " << uncovered.describe();
    }
    shown.push_back({window, *area});
  }
  quit(*program);
}

INSTANTIATE_TEST_SUITE_P(
    UnderXfwm, WindowPaintTest,
    ::testing::Values(
        PaintCase{"Settings", true, {{kSettingsItem, kSettingsTitle, kSettingsPage}}},
        PaintCase{"Onboarding", false, {{nullptr, kOnboardingTitle, kOnboardingPage}}},
        PaintCase{
            "OnboardingThenSettings",
            false,
            {{nullptr, kOnboardingTitle, kOnboardingPage}, {kSettingsItem, kSettingsTitle, kSettingsPage}}},
        PaintCase{"MainThenSettings",
                  true,
                  {{kOpenItem, kMainTitle, kServicePage}, {kSettingsItem, kSettingsTitle, kSettingsPage}}},
        PaintCase{"SettingsThenMain",
                  true,
                  {{kSettingsItem, kSettingsTitle, kSettingsPage}, {kOpenItem, kMainTitle, kServicePage}}},
        PaintCase{"MainThenSettingsComposited",
                  true,
                  {{kOpenItem, kMainTitle, kServicePage}, {kSettingsItem, kSettingsTitle, kSettingsPage}},
                  true}),
    [](const ::testing::TestParamInfo<PaintCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nuvelo::testing
