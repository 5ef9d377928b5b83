// The real launcher while its backend floods standard error: 200 MB of 100-byte lines, relayed
// into the launcher page while the boot attempt waits for the port. Prints the launcher's peak RSS
// increase over the flood (and what it still holds after it), and, in a second run, how long a
// SIGTERM sent in the middle of the flood takes to end the launcher.
// Needs an X display (scripts/bench.sh provides one).
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <cstdio>
#include <string>
#include <thread>

#include "launcher_support.h"

using namespace zarn;
using namespace zarn::bench;
using Clock = std::chrono::steady_clock;

namespace {

// Stands in for the venv python: floods and then exits, so the boot attempt ends in a failure.
constexpr const char* flooding_python = R"(#!/bin/sh
echo $$ > "$ZARN_DATA_DIR/flood.pid"
exec /usr/bin/python3 -c '
import sys
chunk = (b"x" * 99 + b"\n") * 10000
out = sys.stderr.buffer
for _ in range(200):
    out.write(chunk)
out.flush()
'
)";

// Running, not a zombie: the launcher keeps an ended backend unreaped in its slot.
bool alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

int wait_for_flood(const fs::path& data) {
  const fs::path pid_file = data / "flood.pid";
  for (int i = 0; i < 60000; ++i) {
    if (auto text = platform::read_file(pid_file); text && !text->empty()) return std::stoi(*text);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::fprintf(stderr, "the backend never started\n");
  std::exit(1);
}

platform::Process start_launcher(const fs::path& xdg, const fs::path& data) {
  fs::remove(data / "flood.pid");
  auto p = platform::spawn_process(platform::Command{.program = launcher, .env = {{"XDG_DATA_HOME", xdg}}});
  if (!p) std::exit(1);
  return std::move(*p);
}

}  // namespace

int main() {
  char templ[] = "/tmp/zarn-flood-XXXXXX";
  const fs::path home = ::mkdtemp(templ);
  const fs::path xdg = home / "xdg";
  const fs::path data = provision(xdg);
  const fs::path python = data / ".venv" / "bin" / "python";
  fs::remove(python);
  (void)platform::write_file(python, flooding_python);
  fs::permissions(python, fs::perms(0755));

  {
    auto launched = start_launcher(xdg, data);
    const int pid = static_cast<int>(launched.id);
    const int flood = wait_for_flood(data);
    const long before = status_kib(pid, "VmRSS:");
    long peak = before;
    const auto t0 = Clock::now();
    while (alive(flood)) {
      peak = std::max(peak, status_kib(pid, "VmRSS:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long after = status_kib(pid, "VmRSS:");
    std::printf("flood_200mb_duration: %.1f s\n", seconds);
    std::printf("flood_200mb_launcher_rss_peak_increase: %.1f MiB (goal < 100 MiB)\n", static_cast<double>(peak - before) / 1024.0);
    std::printf("flood_200mb_launcher_rss_held_3s_after: %.1f MiB\n", static_cast<double>(after - before) / 1024.0);
    std::fflush(stdout);
    stop(launched);
  }
  {
    auto launched = start_launcher(xdg, data);
    (void)wait_for_flood(data);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto t0 = Clock::now();
    ::kill(static_cast<pid_t>(launched.id), SIGTERM);
    (void)platform::wait_process(launched);
    std::printf("flood_sigterm_to_exit: %.0f ms (goal < 1000 ms)\n",
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}
