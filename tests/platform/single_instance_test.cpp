/*
 * Tests the single-instance guard. The first acquire_single_instance call on a folder returns a
 * running instance, and its listen callback receives each later launch's arguments and working
 * directory. Any later call on the same folder returns false, so its caller exits. Inbox gathers
 * the handed-over launches under a mutex and lets the test wait for them. The tests also check
 * that the folder is owner-only, that a leftover socket file does not stop a new first instance,
 * that junk on the socket does not stop later hand-overs, and that another user cannot connect.
 */
#include "platform/linux/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "temp_home.h"

namespace nuvelo {
namespace {

// Gathers the launches pushed by the listen callback. The mutex guards launches because the
// callback may run on a thread other than the test's.
struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<SecondLaunch> launches;
  void push(SecondLaunch l) {
    std::lock_guard lock(m);
    launches.push_back(std::move(l));
    cv.notify_all();
  }
  // Waits at most ten seconds for at least n launches and returns false on timeout, so an ASSERT
  // fails instead of the test hanging.
  bool wait_for(size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return launches.size() >= n; });
  }
};

TEST(SingleInstance, SecondLaunchHandsItsArgumentsToTheFirst) {
  testing::TempHome home;
  const auto folder = home.path() / "run";
  Inbox inbox;
  // The outer result carries an error text on failure. The inner value is true only for the
  // running instance, so the test checks both levels.
  auto first = acquire_single_instance(folder, {{"nuvelo-desktop"}, "/"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  (*first)->listen([&](SecondLaunch l) { inbox.push(std::move(l)); });
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  // Only the permission bits are compared: read, write and search for the owner, nothing for
  // anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The arguments include a non-ASCII byte sequence and an empty string, so the hand-over must
  // keep every argument as it is, empty ones included.
  const SecondLaunch second{{"/usr/bin/nuvelo-desktop", "--hidden", "receipt \xD7\x90.pdf", ""}, "/home/u/docs"};
  auto handed = acquire_single_instance(folder, second);
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_FALSE(*handed);  // not the running instance: the caller exits
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.launches[0].args, second.args);
  EXPECT_EQ(inbox.launches[0].cwd, second.cwd);

  // Once the first instance is gone, the next launch becomes the running instance, despite the old socket file.
  first->reset();
  auto next = acquire_single_instance(folder, {{"nuvelo-desktop"}, "/"});
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(*next);
}

TEST(SingleInstance, GarbageOnTheSocketDoesNotStopTheGuard) {
  testing::TempHome home;
  const auto folder = home.path() / "run";
  Inbox inbox;
  auto first = acquire_single_instance(folder, {{"a"}, "/"});
  ASSERT_TRUE(first && *first);
  (*first)->listen([&](SecondLaunch l) { inbox.push(std::move(l)); });
  // Three payloads that are not valid launch messages, the last one empty. Each connection closes
  // right after sending.
  for (const std::string& junk : {std::string("\xFF\xFF\xFF\xFF", 4), std::string("\x01\0\0\0", 4), std::string()}) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (folder / "instance.sock").c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE and killing the test process.
    send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
    close(fd);
  }
  auto handed = acquire_single_instance(folder, {{"b", "x.pdf"}, "/w"});
  ASSERT_TRUE(handed) << handed.error();
  ASSERT_TRUE(inbox.wait_for(1));
  // Exactly one launch arrives, so none of the junk connections was delivered as a launch.
  EXPECT_EQ(inbox.launches.size(), 1u);
  EXPECT_EQ(inbox.launches[0].args.back(), "x.pdf");
}

TEST(SingleInstance, AnotherUserCannotHandOverFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing::TempHome home;
  const auto folder = home.path() / "run";
  // The home folder is opened to others, so only the guard's own protection can keep the other
  // user out.
  chmod(home.path().c_str(), 0755);
  Inbox inbox;
  auto first = acquire_single_instance(folder, {{"a"}, "/"});
  ASSERT_TRUE(first && *first);
  (*first)->listen([&](SecondLaunch l) { inbox.push(std::move(l)); });
  const pid_t child = fork();
  if (child == 0) {
    // Exit code 3 marks a failed switch of user. setgid comes first because once the uid is
    // dropped the process can no longer change its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (folder / "instance.sock").c_str());
    // The child exits 0 when connect is refused and 1 when it succeeds, so the parent's check
    // treats a refusal as success.
    _exit(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another user reached the socket";
  EXPECT_TRUE(inbox.launches.empty());
}

}  // namespace
}  // namespace nuvelo
