// Start-up and footprint of the real launcher binary on a provisioned data folder:
// - warm start: launcher start until the studio page is shown in its window, against the same
//   backend started directly until it accepts a connection;
// - footprint while the studio is shown: PSS of the launcher and of its web processes, the
//   launcher's CPU over 30 s of idle supervision, and the stripped binary's size.
// Needs an X display and an accessibility bus (scripts/bench.sh provides both).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/net.h"
#include "platform/process.h"

using namespace zarn;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path launcher = ZARN_LAUNCHER_PATH;
const fs::path studio = fs::path(ZARN_LAUNCHER_PATH).parent_path() / "resources";

int run(const std::vector<std::string>& argv) {
  platform::Command cmd{.program = argv.front(), .args = {argv.begin() + 1, argv.end()}};
  auto p = platform::spawn_process(cmd);
  if (!p) return -1;
  auto st = platform::wait_process(*p);
  return st && st->success() ? 0 : 1;
}

// A data folder as a finished first launch leaves it, from Debian's Python.
fs::path provision(const fs::path& xdg) {
  const fs::path data = xdg / "com.dolten.zarn-transition-studio";
  fs::create_directories(data / "runtime" / "ffmpeg");
  if (run({"/usr/bin/python3", "-m", "venv", "--system-site-packages", (data / ".venv").string()}) != 0) {
    std::fprintf(stderr, "cannot make a venv\n");
    std::exit(1);
  }
  (void)platform::write_file(data / ".installed_reqs.txt", *platform::read_file(studio / "requirements.txt"));
  (void)platform::write_file(data / ".runtime_ready_v1", "ok");
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    (void)platform::write_file(data / "runtime" / "ffmpeg" / tool, "#!/bin/sh\nexit 0\n");
    fs::permissions(data / "runtime" / "ffmpeg" / tool, fs::perms(0755));
  }
  return data;
}

double warm_start(const fs::path& xdg, platform::Process& launched) {
  const auto t0 = Clock::now();
  auto started = platform::spawn_process(platform::Command{.program = launcher, .env = {{"XDG_DATA_HOME", xdg}}});
  if (!started) std::exit(1);
  launched = std::move(*started);
  auto waiter = platform::spawn_process(platform::Command{
      .program = "/usr/bin/python3", .args = {ZARN_AWAIT_STUDIO, std::to_string(launched.id), "120"}});
  if (!waiter) std::exit(1);
  auto st = platform::wait_process(*waiter);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!st || !st->success()) {
    std::fprintf(stderr, "the studio page did not show\n");
    std::exit(1);
  }
  return seconds;
}

void stop(platform::Process& p) {
  ::kill(static_cast<pid_t>(p.id), SIGTERM);
  (void)platform::wait_process(p);
}

double direct_backend(const fs::path& data) {
  auto listener = platform::listen_loopback(0);
  const std::uint16_t port = *platform::local_port(*listener);
  listener = std::unexpected(std::string());
  const auto t0 = Clock::now();
  auto backend = platform::spawn_process(platform::Command{
      .program = data / ".venv" / "bin" / "python",
      .args = {"-m", "uvicorn", "backend.server:app", "--host", "127.0.0.1", "--port", std::to_string(port)},
      .env = {{"ZARN_DATA_DIR", data}, {"PYTHONPATH", studio}, {"PYTHONUTF8", "1"}},
      .cwd = studio,
      .std_out = platform::Stdio::discard,
      .std_err = platform::Stdio::discard});
  if (!backend) std::exit(1);
  while (!platform::connect_loopback(port)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  (void)platform::kill_process(*backend);
  (void)platform::wait_process(*backend);
  return seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long pss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

struct Stat {
  int ppid = 0;
  std::string comm;
  unsigned long long cpu_ticks = 0;
};

std::optional<Stat> read_stat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto open = line.find('('), close = line.rfind(')');
  Stat s;
  s.comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  s.ppid = std::stoi(fields[1]);
  s.cpu_ticks = std::stoull(fields[11]) + std::stoull(fields[12]);
  return s;
}

std::vector<int> web_processes(int launcher_pid) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto s = read_stat(std::stoi(name));
    if (s && s->ppid == launcher_pid && s->comm.starts_with("WebKit")) found.push_back(std::stoi(name));
  }
  return found;
}

std::uintmax_t stripped_size() {
  const fs::path copy = fs::temp_directory_path() / "zarn-bench-stripped";
  if (run({"/usr/bin/strip", "--strip-all", "-o", copy.string(), launcher.string()}) != 0) return 0;
  const auto size = fs::file_size(copy);
  fs::remove(copy);
  return size;
}

}  // namespace

int main() {
  char templ[] = "/tmp/zarn-bench-XXXXXX";
  const fs::path home = ::mkdtemp(templ);
  const fs::path xdg = home / "xdg";
  const fs::path data = provision(xdg);

  std::vector<double> starts, directs;
  platform::Process shown;
  for (int i = 0; i < 3; ++i) {
    directs.push_back(direct_backend(data));
    platform::Process launched;
    starts.push_back(warm_start(xdg, launched));
    if (i < 2) stop(launched); else shown = std::move(launched);
  }
  const double warm = median(starts), direct = median(directs);
  std::printf("warm_start_launcher_to_studio_page: %.0f ms\n", warm * 1000);
  std::printf("warm_start_backend_direct_to_accepting: %.0f ms\n", direct * 1000);
  std::printf("warm_start_difference: %.0f ms\n", (warm - direct) * 1000);
  std::fflush(stdout);

  const int pid = static_cast<int>(shown.id);
  long web_pss = 0;
  const auto web = web_processes(pid);
  for (int p : web) web_pss += pss_kib(p);
  std::printf("footprint_launcher_pss: %.1f MiB\n", static_cast<double>(pss_kib(pid)) / 1024.0);
  std::printf("footprint_web_processes_pss: %.1f MiB (%zu processes)\n", static_cast<double>(web_pss) / 1024.0, web.size());
  std::fflush(stdout);

  const auto before = read_stat(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(30));
  const auto after = read_stat(pid);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = static_cast<double>(after->cpu_ticks - before->cpu_ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::printf("idle_supervision_cpu: %.3f %% of one core over %.0f s\n", 100.0 * cpu / wall, wall);
  stop(shown);

  std::printf("binary_size_stripped: %.1f KiB\n", static_cast<double>(stripped_size()) / 1024.0);
  std::printf("binary_size_unstripped: %.1f KiB\n", static_cast<double>(fs::file_size(launcher)) / 1024.0);
  fs::remove_all(home);
}
