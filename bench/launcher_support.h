#pragma once
// What the benchmarks that run the real launcher binary share: a provisioned data folder, process
// helpers and figures read from /proc.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"

namespace zarn::bench {

namespace fs = std::filesystem;

inline const fs::path launcher = ZARN_LAUNCHER_PATH;
inline const fs::path studio = fs::path(ZARN_LAUNCHER_PATH).parent_path() / "resources";

inline int run(const std::vector<std::string>& argv) {
  platform::Command cmd{.program = argv.front(), .args = {argv.begin() + 1, argv.end()}};
  auto p = platform::spawn_process(cmd);
  if (!p) return -1;
  auto st = platform::wait_process(*p);
  return st && st->success() ? 0 : 1;
}

// A data folder as a finished first launch leaves it, from Debian's Python.
inline fs::path provision(const fs::path& xdg) {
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

inline void stop(platform::Process& p) {
  ::kill(static_cast<pid_t>(p.id), SIGTERM);
  (void)platform::wait_process(p);
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The number after `key` ("VmRSS:", "Pss:", "voluntary_ctxt_switches:") in a /proc file of
// "key value" lines; 0 when the file or the key is missing.
inline long long proc_field(const fs::path& file, const std::string& key) {
  std::ifstream in(file);
  std::string name;
  long long value = 0;
  while (in >> name) {
    if (name == key) {
      in >> value;
      return value;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

// A field of /proc/PID/status in KiB ("VmRSS:", "VmHWM:"); 0 when the process is gone.
inline long status_kib(int pid, const std::string& field) {
  return static_cast<long>(proc_field("/proc/" + std::to_string(pid) + "/status", field));
}

// A process's parent and name, from /proc/PID/stat.
struct Stat {
  int ppid = 0;
  std::string comm;
};

inline std::optional<Stat> read_stat(int pid) {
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
  return s;
}

// The launcher's web processes (the page's, the network's), as its children.
inline std::vector<int> web_processes(int launcher_pid) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto s = read_stat(std::stoi(name));
    if (s && s->ppid == launcher_pid && s->comm.starts_with("WebKit")) found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace zarn::bench
