// A stand-in launcher for the ownership tests: starts `sleep 300` from a thread that ends at once
// (as boot threads do), prints the child's id, and then waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "platform/process.h"

int main() {
  zarn::platform::prepare_launcher_process();
  long long pid = -1;
  std::thread([&pid] {
    auto child = zarn::platform::spawn_process(zarn::platform::Command{.program = "sleep", .args = {"300"}});
    if (child) pid = child->id;
  }).join();
  std::printf("%lld\n", pid);
  std::fflush(stdout);
  for (;;) ::pause();
}
