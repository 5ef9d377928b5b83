// A stand-in launcher for the ownership table: starts one child that starts a grandchild, holds
// it as the launcher would (a backend in the child slot, watched every tick; an installer waited
// for by its boot thread), and on SIGTERM stops as the launcher's exit handler does.
//   tree_owner_fixture backend|installer 'shell script of the child'
// The child's standard output is ours, so the test reads the grandchild's id from it.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "backend/child.h"
#include "platform/process.h"

using namespace zarn;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  platform::prepare_launcher_process();
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // every thread started below inherits the mask

  backend::BackendChild child;
  auto started = platform::spawn_process(platform::Command{.program = "sh", .args = {"-c", argv[2]}});
  if (!started) return 3;
  if (std::strcmp(argv[1], "backend") == 0) {
    backend::put_process(*child.slot, std::move(*started));
    std::thread([slot = child.slot] {
      for (;;) {
        std::this_thread::sleep_for(300ms);
        if (auto status = backend::reap_exited(*slot)) std::fprintf(stderr, "reaped\n");
      }
    }).detach();
  } else {
    std::thread([process = std::move(*started)]() mutable {
      (void)platform::wait_process(process);
      std::fprintf(stderr, "reaped\n");
    }).detach();
  }

  int signal = 0;
  sigwait(&stop, &signal);
  backend::on_app_exit(child);
  platform::end_all_children(2s);
  return 0;
}
