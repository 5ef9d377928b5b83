// The GUI tests' entry: the main thread serves the window (GTK wants the thread that initialised
// it), the tests run on a second thread.
#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <thread>

#include "gui_harness.h"
#include "platform/process.h"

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
