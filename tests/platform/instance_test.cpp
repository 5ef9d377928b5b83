// The socket through which a later start reaches the launcher that holds the data folder's lock:
// what the running launcher does with what it finds at the socket's name, and how long a start
// that asks can be kept waiting.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/file_lock.h"
#include "platform/instance_posix.h"
#include "support/temp_dir.h"

using namespace zarn::platform;
using namespace zarn::platform::posix;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A socket bound at `path` whose listener has ended: what a killed launcher leaves.
void leave_dead_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// Answers one request on `listener` as the running launcher's window does, within 5 s.
std::thread answer_one(int listener) {
  return std::thread([listener] {
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      if (auto peer = accept_show_request(listener)) return answer_show_request(*peer);
      std::this_thread::sleep_for(5ms);
    }
  });
}

struct Found {
  const char* name;
  void (*make)(const fs::path& at);  // what sits at the socket's name before the launcher listens
  const char* listens_at;
  const char* note;  // the log's reason for the other name, if any
};

void PrintTo(const Found& f, std::ostream* os) { *os << f.name; }

class ShowSocket : public testing::TestWithParam<Found> {};

// The running launcher always listens somewhere a later start looks, and leaves what is not its
// own as it found it.
TEST_P(ShowSocket, TheRunningLauncherListensWhereALaterStartLooks) {
  const auto& c = GetParam();
  zarn::test::TempDir data("zarn-show");
  c.make(data / show_socket_name);
  auto listener = listen_for_show_requests(data.path);
  ASSERT_TRUE(listener) << listener.error();
  EXPECT_EQ(listener->name, c.listens_at);
  if (c.note) {
    ASSERT_EQ(listener->notes.size(), 1u);
    EXPECT_EQ(listener->notes[0], std::string(show_socket_name) + ": " + c.note);
    EXPECT_FALSE(fs::is_socket(fs::symlink_status(data / show_socket_name))) << "not ours to replace";
  } else {
    EXPECT_TRUE(listener->notes.empty());
  }
  auto answering = answer_one(listener->fd);
  EXPECT_EQ(ask_to_show(data.path, 3s), ShowAsked::answered);
  answering.join();
  ::close(listener->fd);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShowSocket,
    testing::Values(Found{"Nothing", [](const fs::path&) {}, show_socket_name, nullptr},
                    Found{"ASocketAnEndedLauncherLeft", leave_dead_socket, show_socket_name, nullptr},
                    Found{"AFolder", [](const fs::path& at) { fs::create_directories(at / "inside"); },
                          show_socket_fallback_name, "it is taken by a folder"},
                    Found{"AFile", [](const fs::path& at) { zarn::test::write_file(at, "mine"); },
                          show_socket_fallback_name, "it is taken by a file"},
                    Found{"ASymbolicLink", [](const fs::path& at) { fs::create_symlink("/tmp", at); },
                          show_socket_fallback_name, "it is taken by a symbolic link"}),
    [](const testing::TestParamInfo<Found>& p) { return std::string(p.param.name); });

TEST(ShowSocket, BothNamesTakenListensNowhereAndSaysWhy) {
  zarn::test::TempDir data("zarn-show");
  fs::create_directories(data / show_socket_name);
  zarn::test::write_file(data / show_socket_fallback_name, "x");
  auto listener = listen_for_show_requests(data.path);
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error(), std::string(show_socket_name) + ": it is taken by a folder; " +
                                  show_socket_fallback_name + ": it is taken by a file");
}

// What a start that asks meets, and how soon it knows.
TEST(ShowSocket, AStartThatAsksIsNeverKeptBeyondItsLimit) {
  struct Case {
    const char* name;
    ShowAsked asked;
    std::chrono::milliseconds at_most;
  };
  for (const Case& c :
       {Case{"a deleted socket", ShowAsked::no_listener, 200ms},
        Case{"a dead socket", ShowAsked::no_listener, 200ms},
        Case{"a listener that never accepts, its queue full", ShowAsked::not_responding, 200ms},
        Case{"a listener that never accepts, room in its queue", ShowAsked::not_responding, 1200ms}}) {
    SCOPED_TRACE(c.name);
    zarn::test::TempDir data("zarn-show");
    auto listener = listen_for_show_requests(data.path);
    ASSERT_TRUE(listener);
    const std::string name = c.name;
    std::vector<int> waiting;
    if (name == "a deleted socket") {
      fs::remove(data / show_socket_name);
    } else if (name == "a dead socket") {
      ::close(std::exchange(listener->fd, -1));
    } else if (name.ends_with("its queue full")) {
      // As a launcher stopped in a debugger, after earlier starts gave up on it.
      for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (data / show_socket_name).c_str());
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
          ::close(fd);
          break;
        }
        waiting.push_back(fd);
      }
      ASSERT_LT(waiting.size(), 64u) << "the queue never filled";
    }
    const auto asked = Clock::now();
    EXPECT_EQ(ask_to_show(data.path, 1s), c.asked);
    EXPECT_LT(Clock::now() - asked, c.at_most);
    for (int fd : waiting) ::close(fd);
    if (listener->fd >= 0) ::close(listener->fd);
  }
}

TEST(ShowSocket, TheLockSaysHowLongAgoItWasTaken) {
  zarn::test::TempDir data("zarn-show");
  EXPECT_FALSE(time_since_locked(data / ".launcher_lock"));
  zarn::test::write_file(data / ".launcher_lock", "");
  fs::last_write_time(data / ".launcher_lock", fs::file_time_type::clock::now() - 1min);
  const auto since = time_since_locked(data / ".launcher_lock");
  ASSERT_TRUE(since);
  EXPECT_GT(*since, 55s);
  EXPECT_LT(*since, 65s);
  // Taking it marks the moment (this process holds it until it ends; the folder goes before).
  ASSERT_EQ(lock_for_process_life(data / ".launcher_lock"), LockOutcome::acquired);
  EXPECT_LT(*time_since_locked(data / ".launcher_lock"), 5s);
}

}  // namespace
