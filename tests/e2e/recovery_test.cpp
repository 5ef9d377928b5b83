// When the studio cannot run, the user sees why and has a way forward: the real launcher in a real
// window: a crash of its backend, a runtime broken after it was marked ready.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "launcher_session.h"
#include "provision_env.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace zarn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path packaged_studio = fs::path(ZARN_BINARY_DIR) / "resources";

bool on_studio(const PageView& v) { return v.uri.starts_with("http://127.0.0.1:") && v.shows("Backend running."); }
int backend_pid(const PageView& v) {
  const std::string pid = v.value_after("Backend process");
  return pid.empty() ? -1 : std::stoi(pid);
}
class Recovery : public ::testing::Test {
 protected:
  ProvisionEnv env;
  TempDir home{"zarn-recovery"};
  fs::path xdg = home / "xdg";
  fs::path data = xdg / "com.dolten.zarn-transition-studio";

  void TearDown() override {
    std::vector<int> left;
    for (int i = 0; i < 100; ++i) {
      left = processes_with_env("XDG_DATA_HOME=" + xdg.string());
      if (left.empty()) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the launcher are still running";
  }

  void provision_ready_runtime() {
    fs::create_directories(data);
    ASSERT_EQ(run_sh("/usr/bin/python3 -m venv --system-site-packages '" + (data / ".venv").string() + "'"), 0);
    write_file(data / ".installed_reqs.txt", read_file(packaged_studio / "requirements.txt"));
    write_file(data / ".runtime_ready_v1", "ok");
    env.put_ffmpeg_on_path();
  }

  int backends_running() const {
    int count = 0;
    for (int pid : processes_with_env("XDG_DATA_HOME=" + xdg.string()))
      if (read_file("/proc/" + std::to_string(pid) + "/cmdline").find("uvicorn") != std::string::npos) ++count;
    return count;
  }
};

TEST_F(Recovery, ACrashedBackendBringsBackTheLauncherPageAndItsButtonStartsTheStudioAgain) {
  provision_ready_runtime();
  LauncherSession launcher(xdg);
  const PageView studio = launcher.wait_for(on_studio, 120s, "studio page");
  const int crashed = backend_pid(studio);
  ASSERT_GT(crashed, 0);
  ASSERT_EQ(::kill(crashed, SIGKILL), 0);  // as the out-of-memory killer would

  const PageView notice = launcher.wait_for(
      [](const PageView& v) {
        return v.uri.starts_with("zarn://") && v.shows("The studio stopped unexpectedly") &&
               v.shows("terminated by signal 9 (SIGKILL)") && v.find("push button", "Restart Studio");
      },
      60s, "the crash notice");
  save_screenshot("studio-stopped");
  EXPECT_TRUE(notice.shows("Uvicorn running")) << "the backend's last lines belong in the notice";

  launcher.click(*notice.find("push button", "Restart Studio"));
  const PageView again = launcher.wait_for(on_studio, 120s, "studio page after the restart");
  EXPECT_NE(backend_pid(again), crashed);

  // A restart request now starts one backend: the first supervisor has given way.
  launcher.click(*again.find("push button", "Restart backend"));
  launcher.wait_for([](const PageView& v) { return v.shows("Backend restarted."); }, 120s, "restarted studio");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(backends_running(), 1);
  launcher.close_window();
  ASSERT_TRUE(launcher.wait_exit(60s));
}

TEST_F(Recovery, RepairRuntimeReinstallsAVenvBrokenAfterItWasMarkedReady) {
  env.serve_uv();
  env.serve_ffmpeg();
  provision_ready_runtime();
  write_file(data / "projects" / "cut.json", "{}");
  // A half-finished update of the venv: its python no longer runs anything.
  fs::remove(data / ".venv" / "bin" / "python");
  write_file(data / ".venv" / "bin" / "python", "#!/bin/sh\necho 'Fatal Python error: init_fs_encoding' >&2\nexit 1\n",
             /*executable=*/true);

  LauncherSession launcher(xdg);
  PageView failed = launcher.wait_for(
      [](const PageView& v) { return v.shows("Backend server exited early") && v.find("push button", "Repair runtime"); },
      120s, "the failure with Repair runtime");
  EXPECT_TRUE(failed.find("push button", "Retry Setup"));
  // An installed update, which the repair must leave alone.
  fs::copy(packaged_studio, data / "studio_override", fs::copy_options::recursive);
  launcher.click(*failed.find("push button", "Repair runtime"));
  // One confirmation, in the page.
  const PageView confirm = launcher.wait_for(
      [](const PageView& v) { return v.find("push button", "Repair") != nullptr; }, 30s, "the repair confirmation");
  EXPECT_TRUE(fs::exists(data / ".runtime_ready_v1")) << "nothing is removed before the confirmation";
  launcher.click(*confirm.find("push button", "Repair"));

  const PageView studio = launcher.wait_for(on_studio, 180s, "studio page after the repair");
  EXPECT_GT(backend_pid(studio), 0);
  EXPECT_EQ(read_file(data / ".runtime_ready_v1"), "ok");
  EXPECT_TRUE(fs::is_regular_file(data / "studio_override" / "backend" / "server.py"));
  EXPECT_EQ(read_file(data / "projects" / "cut.json"), "{}");
  launcher.close_window();
  ASSERT_TRUE(launcher.wait_exit(60s));
}

}  // namespace
}  // namespace zarn::test
