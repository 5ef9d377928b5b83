// The GUI tests' entry: the main thread serves the window (GTK wants the thread that initialised
// it), the tests run on a second thread.
#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "gui_harness.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace {
class SharedWindowEnvironment : public testing::Environment {
 public:
  void TearDown() override { zarn::test::gui::release_shared_app(); }
};
}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new SharedWindowEnvironment);
  zarn::platform::prepare_launcher_process();
  // WebKit's storage and caches, the launcher's data folder and the launcher started by the
  // no-display case all land in a folder of this run, removed at the end.
  zarn::test::TempDir home("zarn-gui");
  for (const char* var : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    const auto dir = home / var;
    std::filesystem::create_directories(dir);
    ::setenv(var, dir.c_str(), 1);
  }

  std::atomic<bool> done{false};
  int result = 1;
  std::thread tests([&] {
    result = RUN_ALL_TESTS();
    done = true;
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  tests.join();
  return result;
}
