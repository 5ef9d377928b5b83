// No child outlives the launcher, and none ends early because the thread that started it did.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/pipe_io.h"

using namespace zarn::platform;
using namespace std::chrono_literals;

namespace {

// Running, as opposed to gone or a zombie nobody has reaped yet.
bool running(long long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

bool ends_within(long long pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

long long first_line_number(ReadPipe& pipe) {
  std::string line;
  char c;
  while (line.size() < 32) {
    auto n = read_pipe(pipe, &c, 1);
    if (!n || *n == 0 || c == '\n') break;
    line += c;
  }
  return line.empty() ? -1 : std::stoll(line);
}

}  // namespace

TEST(Ownership, AChildOutlivesItsStartingThreadButNotTheLauncherKilledOutright) {
  auto launcher = spawn_process(Command{.program = ZARN_SPAWN_FIXTURE, .std_out = Stdio::pipe});
  ASSERT_TRUE(launcher) << launcher.error();
  const long long child = first_line_number(launcher->out);
  ASSERT_GT(child, 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(running(child)) << "the child died with the thread that started it";

  ASSERT_EQ(::kill(static_cast<pid_t>(launcher->id), SIGKILL), 0);
  ASSERT_TRUE(wait_process(*launcher));
  EXPECT_TRUE(ends_within(child, 1000ms)) << "the child outlived a SIGKILLed launcher";
}

TEST(Ownership, KillEndsWhatTheChildStartedItself) {
  auto parent = spawn_process(
      Command{.program = "sh", .args = {"-c", "sleep 300 & echo $!; wait"}, .std_out = Stdio::pipe});
  ASSERT_TRUE(parent) << parent.error();
  const long long grandchild = first_line_number(parent->out);
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(kill_process(*parent));
  ASSERT_TRUE(wait_process(*parent));
  EXPECT_TRUE(ends_within(grandchild, 1000ms));
}

TEST(Ownership, EndAllChildrenStopsChildrenOthersAreWaitingFor) {
  auto waited = std::async(std::launch::async, [] {
    auto p = spawn_process(Command{.program = "sleep", .args = {"300"}});
    if (!p) return std::string("start failed: ") + p.error();
    auto st = wait_process(*p);
    return st ? exit_status_text(*st) : st.error();
  });
  std::this_thread::sleep_for(300ms);
  const auto t0 = std::chrono::steady_clock::now();
  end_all_children(5s);
  ASSERT_EQ(waited.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(waited.get(), "terminated by signal 9 (SIGKILL)");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << "returned only at its time limit";
}
