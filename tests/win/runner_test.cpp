// The command runner and its relay against real Windows children under Wine.
#include <gtest/gtest.h>

#include "runner/command.h"
#include "shell/recording_shell.h"
#include "support/win_support.h"

using namespace zarn;
using namespace zarn::wintest;

namespace {

struct Outcome {
  std::expected<void, std::string> result;
  std::vector<std::string> logs;
};

struct Runner : ::testing::Test {
  TempDir dir{L"zarn runner"};
  fs::path child = dir / L"prögram files" / L"child.exe";
  void SetUp() override { install_program("child.exe", child); }

  Outcome run(std::vector<std::string> args) {
    auto shell = shell::make_recording_shell(shell::AppBuilder{}, {});
    platform::Command cmd{.program = child, .args = std::move(args)};
    Outcome r{runner::run_command(shell.app, cmd), {}};
    for (const auto& e : shell::recorded_boot_events(*shell.recording)) {
      EXPECT_TRUE(e["message"].is_null() && e["pct"].is_null() && e["error"].is_null() && e["url"].is_null());
      r.logs.push_back(e["log"].get<std::string>());
    }
    return r;
  }
};

using Lines = std::vector<std::string>;

}  // namespace

TEST_F(Runner, RelaysLinesAndJudgesExitStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Lines logs;
    std::string error;  // empty: success
  } cases[] = {
      {"silent", {"exit", "0"}, {}, ""},
      {"blank lines", {"write", "out", "   \\n\\t\\n\\r\\n\\n"}, {}, ""},
      {"crlf and unterminated last line", {"write", "out", "one\\r\\ntwo"}, {"one", "two"}, ""},
      {"inner carriage return kept", {"write", "out", "a\\rb\\n"}, {"a\rb"}, ""},
      {"stderr only", {"write", "err", "warn\\n"}, {"warn"}, ""},
      {"non-zero exit",
       {"write", "out", "partial\\n", "1"},
       {"partial"},
       "Command exited with status exit code: 1"},
      {"crash", {"crash"}, {}, "Command exited with status exit code: 0xc0000005"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    EXPECT_EQ(r.logs, c.logs);
    if (c.error.empty()) {
      EXPECT_TRUE(r.result) << r.result.error();
    } else {
      ASSERT_FALSE(r.result);
      EXPECT_EQ(r.result.error(), c.error);
    }
  }
}

TEST_F(Runner, StartFailures) {
  auto shell = shell::make_recording_shell(shell::AppBuilder{}, {});
  ScopedEnv path("PATH", "C:\\windows\\system32");
  platform::Command bare{.program = "zarn-no-such-tool"};
  EXPECT_EQ(runner::run_command(shell.app, bare).error(),
            "Failed to start command: program not found: zarn-no-such-tool");
  platform::Command missing{.program = dir / L"uv.exe"};
  auto r = runner::run_command(shell.app, missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to start command: ")) << r.error();
  EXPECT_TRUE(r.error().ends_with(" (os error 2)")) << r.error();
  EXPECT_TRUE(shell::recorded_boot_events(*shell.recording).empty());
}

TEST_F(Runner, InvalidUtf8IsReplacedAndTheRelayGoesOn) {
  auto r = run({"write", "out", "before\\n\\xff\\xfebad\\nafter\\n"});
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.logs, (Lines{"before",
                           "\xEF\xBF\xBD\xEF\xBF\xBD"
                           "bad",
                           "after"}));
}

TEST_F(Runner, DrainsBothStreamsOfAChattyChildInOrder) {
  // Far more than a pipe holds on either stream: a runner that waited before reading would hang.
  auto r = run({"lines", "20000", "both"});
  ASSERT_TRUE(r.result) << r.result.error();
  ASSERT_EQ(r.logs.size(), 40000u);
  int next_out = 0, next_err = 0;
  for (const auto& line : r.logs) {
    if (line[0] == 'o')
      EXPECT_EQ(line, "o" + std::to_string(next_out++));
    else
      EXPECT_EQ(line, "e" + std::to_string(next_err++));
  }
  EXPECT_EQ(next_out, 20000);
  EXPECT_EQ(next_err, 20000);
}
