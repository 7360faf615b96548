/*
 * Tests route_page_call, which takes a CommandCall (window label, command, JSON args, reply) and a
 * flag saying whether the call came from a local page, and answers through the call's
 * CommandReply. Shell commands shaped "plugin:...|..." are checked against the profile's ACL;
 * other commands reach the app's command handler only from the settings and onboarding windows and
 * only when local. The call helper turns each answer into one string, so cases can sit in tables.
 * The CommandReply test checks that only the first answer counts and that an unanswered reply
 * answers "error: no answer" once every copy is gone.
 */
#include <gtest/gtest.h>

#include <thread>

#include "context/shell_profile.h"
#include "platform/command_channel.h"
#include "recording_app.h"

namespace nuvelo {
namespace {

using testing::RecordingApp;

// Built on first use and reused by every call, so the app context is assembled once per test run.
const ShellProfile& profile() {
  static const ShellProfile p =
      shell_profile(std::make_shared<const AppContext>(build_app_context(embedded_page_assets())));
  return p;
}

// Sends one call through the channel and gives its answer: JSON text, or "error: <text>".
std::string call(App& app, std::string window, std::string command, bool local_page, std::string args = "{}") {
  std::optional<std::string> answer;
  // Success becomes its JSON text and failure "error: " plus the message, so both compare as one
  // string.
  CommandReply reply([&](Result<std::string> r) { answer = r ? *r : "error: " + r.error(); });
  route_page_call(app, profile(), CommandCall{std::move(window), std::move(command), std::move(args), reply},
                  local_page);
  // Dropping this copy of the reply means a call left unanswered, with no other copy kept, answers
  // "error: no answer" before the answer is read.
  reply = {};
  return answer.value_or("(no answer)");
}

// Both test windows load the same local page and differ only in label and title, so the ACL
// outcome rests on the label and the local flag.
WindowSpec page(std::string label, std::string title) {
  WindowSpec spec;
  spec.label = std::move(label);
  spec.url = "nuvelo://localhost/settings.html";
  spec.title = std::move(title);
  return spec;
}

TEST(CommandChannel, ShellOperations) {
  RecordingApp app;
  ASSERT_TRUE(app.create_window(page("settings", "Nuvelo — הגדרות")));
  ASSERT_TRUE(app.create_window(page("onboarding", "Nuvelo")));
  // Shell commands pass only from settings or onboarding, only when local, and only for the app
  // and window title queries; "main", "settings2", non-local calls, set_title and open_url are
  // refused by ACL, and plugin:menu|new gets its own "not available" error.
  const struct {
    std::string window, command;
    bool local;
    std::string answer;
  } cases[] = {
      {"settings", "plugin:app|name", true, "\"Nuvelo Desktop\""},
      {"settings", "plugin:app|version", true, "\"0.4.3\""},
      {"onboarding", "plugin:app|identifier", true, "\"io.nuvelo.desktop\""},
      {"settings", "plugin:window|title", true, "\"Nuvelo — הגדרות\""},
      {"onboarding", "plugin:window|title", true, "\"Nuvelo\""},
      {"settings", "plugin:window|set_title", true, "error: Command plugin:window|set_title not allowed by ACL"},
      {"main", "plugin:app|name", false, "error: Command plugin:app|name not allowed by ACL"},
      {"main", "plugin:app|name", true, "error: Command plugin:app|name not allowed by ACL"},
      {"settings", "plugin:app|name", false, "error: Command plugin:app|name not allowed by ACL"},
      {"settings2", "plugin:app|name", true, "error: Command plugin:app|name not allowed by ACL"},
      {"settings", "plugin:opener|open_url", true, "error: Command plugin:opener|open_url not allowed by ACL"},
      {"settings", "plugin:menu|new", true, "error: Command plugin:menu|new not available"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(app, c.window, c.command, c.local), c.answer) << c.command << " from " << c.window;
  }
}

TEST(CommandChannel, PageCommandsReachTheHandlerOnlyFromTheLocalPageWindows) {
  RecordingApp app;
  std::vector<std::string> seen;
  app.set_command_handler([&](CommandCall& c) {
    // Returning false leaves the command unclaimed, which the router reports as "not found"; names
    // are case-sensitive, and an empty name leaves two spaces in the message.
    if (c.command != "get_settings") return false;
    seen.push_back(c.window + " " + c.command + " " + c.args);
    c.reply.ok("{\"has_api_key\":false}");
    return true;
  });
  const struct {
    std::string window, command;
    bool local;
    std::string answer;
  } cases[] = {
      {"settings", "get_settings", true, "{\"has_api_key\":false}"},
      {"onboarding", "get_settings", true, "{\"has_api_key\":false}"},
      {"main", "get_settings", false, "error: Command get_settings not allowed in this window"},
      {"main", "get_settings", true, "error: Command get_settings not allowed in this window"},
      {"settings2", "get_settings", true, "error: Command get_settings not allowed in this window"},
      {"settings", "get_settings", false, "error: Command get_settings not allowed in this window"},
      {"settings", "Get_Settings", true, "error: Command Get_Settings not found"},
      {"settings", "", true, "error: Command  not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(app, c.window, c.command, c.local, "{\"a\":1}"), c.answer) << c.command << " from " << c.window;
  }
  // The handler ran only for the two allowed calls, with the args passed through unchanged.
  EXPECT_EQ(seen, (std::vector<std::string>{"settings get_settings {\"a\":1}", "onboarding get_settings {\"a\":1}"}));
}

TEST(CommandChannel, NoHandlerMeansEveryPageCommandIsUnknown) {
  RecordingApp app;
  EXPECT_EQ(call(app, "settings", "get_settings", true), "error: Command get_settings not found");
}

TEST(CommandReply, AnswersOnceFromAnyThreadAndNeverLeavesThePageWaiting) {
  std::mutex mutex;
  std::vector<std::string> answers;
  auto record = [&](Result<std::string> r) {
    std::lock_guard lock(mutex);
    answers.push_back(r ? *r : "error: " + r.error());
  };

  {
    CommandReply reply(record);
    // The copy on the other thread answers first, so the later ok and error on the original are
    // ignored, while answered() still sees the shared state.
    std::jthread later([copy = reply] { copy.ok("1"); });
    later.join();
    reply.ok("2");
    reply.error("3");
    EXPECT_TRUE(reply.answered());
  }
  {
    CommandReply reply(record);
    CommandReply copy = reply;
    EXPECT_FALSE(copy.answered());
  }  // every copy gone unanswered
  // Only two entries: "1" from the first block and the automatic "error: no answer" from the
  // second.
  EXPECT_EQ(answers, (std::vector<std::string>{"1", "error: no answer"}));
}

TEST(CommandChannel, AHandlerMayAnswerLaterFromAnotherThread) {
  RecordingApp app;
  std::jthread worker;
  app.set_command_handler([&](CommandCall& c) {
    // The reply is copied into a thread that outlives the handler, which returns true at once; the
    // answer arrives later, and the jthread joins when worker is destroyed.
    worker = std::jthread([reply = c.reply] { reply.ok("\"picked\""); });
    return true;
  });
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::string> answer;
  route_page_call(app, profile(),
                  CommandCall{"settings", "pick_folder", "{}", CommandReply([&](Result<std::string> r) {
                                std::lock_guard lock(mutex);
                                answer = r.value_or("error");
                                cv.notify_all();
                              })},
                  true);
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, "\"picked\"");
}

}  // namespace
}  // namespace nuvelo
