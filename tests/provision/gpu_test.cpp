// Which PyTorch build a machine gets: the drivers' answers read from a stand-in nvidia-smi and a
// stand-in kfd topology, the one table applied to them, and what uv is then asked to install.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "platform/probe.h"
#include "provision/gpu.h"
#include "provision/venv.h"
#include "provision_env.h"
#include "shell/log_file.h"
#include "shell/recording_shell.h"

using namespace zarn;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using provision::PytorchBuild;
using KfdDevice = test::ProvisionEnv::KfdDevice;

namespace {

constexpr const char* cu128 = "https://download.pytorch.org/whl/cu128";
constexpr const char* cu126 = "https://download.pytorch.org/whl/cu126";
constexpr const char* rocm72 = "https://download.pytorch.org/whl/rocm7.2";
constexpr const char* cpu = "https://download.pytorch.org/whl/cpu";
constexpr const char* cuda_12_8_status =
    "NVIDIA GPU detected \u2014 installing PyTorch CUDA 12.8 (RTX 50/40/30/20)...";
constexpr const char* cuda_12_6_status =
    "NVIDIA GPU detected \u2014 installing PyTorch CUDA 12.6 (GTX 900/1000, Titan V)...";
constexpr const char* rocm_status = "AMD GPU detected \u2014 installing PyTorch ROCm 7.2...";
constexpr const char* plain_status = "Installing PyTorch GPU/MPS runtime...";
constexpr auto probe_limit = 2s;

bool has_line_containing(const std::vector<std::string>& lines, const std::string& part) {
  return std::ranges::any_of(lines,
                             [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}

// A child of ours must be gone and reaped; what it started may linger as a zombie of whoever
// adopted it (a container's first process may never reap it), but must not run.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    char state = 0;
    int parent = 0;
    if (const auto close = stat.rfind(')');
        close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
        state == 'Z' && parent != ::getpid())
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

test::FakeNvidiaSmi nvidia(std::vector<test::FakeNvidiaGpu> gpus, std::string driver = "560.35.03") {
  return test::FakeNvidiaSmi{.gpus = std::move(gpus), .driver = std::move(driver)};
}

struct Machine {
  std::string name;
  std::optional<test::FakeNvidiaSmi> smi;  // nullopt: no nvidia-smi
  std::vector<std::uint32_t> amd_targets;
  KfdDevice kfd = KfdDevice::absent;
  const char* index;
  const char* status;
  std::vector<std::string> log;  // each appears in some line of the log
};

std::vector<Machine> machines() {
  using Stall = test::FakeNvidiaSmi::Stall;
  auto stalled = [](Stall when, bool ignores_sigterm) {
    auto smi = nvidia({{"NVIDIA GeForce RTX 4070", "8.9"}});
    smi.stall = when;
    smi.ignores_sigterm = ignores_sigterm;
    return smi;
  };
  auto old_driver = nvidia({{"NVIDIA GeForce GTX 1080", "6.1"}}, "470.182.03");
  old_driver.before_r525 = true;
  std::vector<Machine> all = {
      {"nothing",
       std::nullopt,
       {},
       KfdDevice::absent,
       cpu,
       plain_status,
       {"No GPU for PyTorch found", "PyTorch build: CPU, from https://download.pytorch.org/whl/cpu"}},
      {"RTX 4070",
       nvidia({{"NVIDIA GeForce RTX 4070", "8.9"}}),
       {},
       KfdDevice::absent,
       cu128,
       cuda_12_8_status,
       {"NVIDIA GPU: NVIDIA GeForce RTX 4070, compute capability 8.9, driver 560.35.03",
        "PyTorch build: CUDA 12.8, from https://download.pytorch.org/whl/cu128"}},
      {"RTX 2060 at the CUDA 12.8 floor",
       nvidia({{"NVIDIA GeForce RTX 2060", "7.5"}}),
       {},
       KfdDevice::absent,
       cu128,
       cuda_12_8_status,
       {}},
      // The listing order does not matter: the most capable GPU decides.
      {"GTX 1080 beside an RTX 3060",
       nvidia({{"NVIDIA GeForce GTX 1080", "6.1"}, {"NVIDIA GeForce RTX 3060", "8.6"}}),
       {},
       KfdDevice::absent,
       cu128,
       cuda_12_8_status,
       {"NVIDIA GPU: NVIDIA GeForce GTX 1080, compute capability 6.1, driver 560.35.03",
        "NVIDIA GPU: NVIDIA GeForce RTX 3060, compute capability 8.6, driver 560.35.03"}},
      {"Titan V", nvidia({{"NVIDIA TITAN V", "7.0"}}), {}, KfdDevice::absent, cu126, cuda_12_6_status, {}},
      {"GTX 960 at the CUDA 12.6 floor",
       nvidia({{"NVIDIA GeForce GTX 960", "5.2"}}),
       {},
       KfdDevice::absent,
       cu126,
       cuda_12_6_status,
       {"PyTorch build: CUDA 12.6, from https://download.pytorch.org/whl/cu126"}},
      {"Kepler on a driver new enough",
       nvidia({{"Tesla K80", "3.7"}}),
       {},
       KfdDevice::absent,
       cpu,
       plain_status,
       {"Tesla K80 (compute capability 3.7) is older than any PyTorch CUDA 12 build supports"}},
      {"nvidia-smi without devices",
       nvidia({}),
       {},
       KfdDevice::absent,
       cpu,
       plain_status,
       {"nvidia-smi -L found no usable NVIDIA GPU (exit code: 9)"}},
      {"driver before R525",
       old_driver,
       {},
       KfdDevice::absent,
       cpu,
       plain_status,
       {"nvidia-smi --query-gpu failed (exit code: 2): Field \"compute_cap\" is not a valid field to query.",
        "NVIDIA GPU: NVIDIA GeForce GTX 1080, compute capability unknown, driver unknown",
        "NVIDIA GeForce GTX 1080: NVIDIA driver older than R525 is too old for CUDA 12; update the NVIDIA "
        "driver to "
        "525.60.13 or newer, then Repair runtime"}},
      {"R520 driver that knows compute_cap",
       nvidia({{"NVIDIA GeForce RTX 3060", "8.6"}}, "520.61.05"),
       {},
       KfdDevice::absent,
       cpu,
       plain_status,
       {"NVIDIA GeForce RTX 3060: NVIDIA driver 520.61.05 is too old for CUDA 12; update the NVIDIA driver "
        "to "
        "525.60.13 or newer, then Repair runtime"}},
      {"listing never answers",
       stalled(Stall::listing, false),
       {},
       KfdDevice::absent,
       cpu,
       plain_status,
       {"nvidia-smi -L did not answer within 2 s and was abandoned"}},
      {"query never answers and ignores SIGTERM",
       stalled(Stall::query, true),
       {},
       KfdDevice::absent,
       cpu,
       plain_status,
       {"nvidia-smi --query-gpu did not answer within 2 s and was abandoned"}},
      {"RX 7900 XTX",
       std::nullopt,
       {110000},
       KfdDevice::usable,
       rocm72,
       rocm_status,
       {"AMD GPU: gfx1100", "PyTorch build: ROCm 7.2, from https://download.pytorch.org/whl/rocm7.2"}},
      {"MI210 and an unsupported APU",
       std::nullopt,
       {110003, 90010},
       KfdDevice::usable,
       rocm72,
       rocm_status,
       {"AMD GPU: gfx1103, a target PyTorch's ROCm builds do not support", "AMD GPU: gfx90a"}},
      {"RX 7900 XTX without /dev/kfd",
       std::nullopt,
       {110000},
       KfdDevice::absent,
       cpu,
       plain_status,
       {"AMD GPU gfx1100: /dev/kfd cannot be used by this user (No such file or directory (os error 2)); add "
        "the user "
        "to the render and video groups, log in again, then Repair runtime"}},
      {"Radeon 780M alone",
       std::nullopt,
       {110003},
       KfdDevice::usable,
       cpu,
       plain_status,
       {"AMD GPU: gfx1103, a target PyTorch's ROCm builds do not support"}},
      {"GTX 1080 and RX 7900 XTX: the NVIDIA GPU goes first",
       nvidia({{"NVIDIA GeForce GTX 1080", "6.1"}}),
       {110000},
       KfdDevice::usable,
       cu126,
       cuda_12_6_status,
       {"AMD GPU: gfx1100"}},
      {"NVIDIA driver before R525 and an RX 6800",
       old_driver,
       {100300},
       KfdDevice::usable,
       rocm72,
       rocm_status,
       {}},
  };
  // Root may open any file: the permission bits stop only other users.
  if (::geteuid() != 0)
    all.push_back({"RX 7900 XTX, /dev/kfd not ours",
                   std::nullopt,
                   {110000},
                   KfdDevice::forbidden,
                   cpu,
                   plain_status,
                   {"/dev/kfd cannot be used by this user (Permission denied (os error 13))"}});
  return all;
}

TEST(PytorchBuildChoice, EachMachineGetsTheIndexAndStatusOfItsRow) {
  for (const auto& m : machines()) {
    SCOPED_TRACE(m.name);
    test::ProvisionEnv env;
    env.put_uv_on_path();
    if (m.smi) env.set_gpu_tool(*m.smi);
    if (!m.amd_targets.empty()) env.set_kfd(m.amd_targets, m.kfd);

    const auto started = std::chrono::steady_clock::now();
    const provision::GpuSurvey survey = provision::survey_gpus(
        {.probe_limit = probe_limit, .kfd_root = env.kfd_root, .host = platform::HostSystem::posix});
    const auto took = std::chrono::steady_clock::now() - started;
    // A probe that does not answer costs its limit and not a moment more; the other one is quick.
    EXPECT_LT(took, probe_limit + 1500ms);

    const provision::PytorchChoice choice =
        provision::choose_pytorch_build(survey, platform::HostSystem::posix);
    EXPECT_EQ(choice.status, m.status);
    for (const auto& line : m.log)
      EXPECT_TRUE(has_line_containing(choice.log, line)) << line << "\nin\n" << joined(choice.log);

    auto shell = shell::make_recording_shell(shell::AppBuilder{}, {.data_dir = env.tmp / "data"});
    const fs::path venv_python = env.tmp / "venv" / "bin" / "python";
    ASSERT_TRUE(
        provision::install_pytorch(shell.app, {.program = env.bin / "uv", .env = {}}, venv_python, choice));
    EXPECT_EQ(test::read_invocations(env.uv_log),
              (std::vector<test::Invocation>{{"pip", "install", "--python", venv_python.string(), "torch",
                                              "torchvision", "--index-url", m.index}}));

    // The questions, exactly as the real tool takes them; the second only after a listing.
    if (m.smi) {
      const auto asked = test::read_invocations(env.gpu_tool_log);
      ASSERT_FALSE(asked.empty());
      EXPECT_EQ(asked[0], test::Invocation{"-L"});
      if (asked.size() > 1) {
        EXPECT_EQ(asked[1],
                  (test::Invocation{"--query-gpu=name,compute_cap,driver_version", "--format=csv,noheader"}));
      }
      EXPECT_EQ(asked.size(),
                m.smi->gpus.empty() || m.smi->stall == test::FakeNvidiaSmi::Stall::listing ? 1u : 2u);
    }
    // An abandoned probe is killed, SIGTERM or not, and reaped: nothing of it lingers.
    if (const fs::path stalled = env.bin / "nvidia-smi.stalled"; fs::exists(stalled)) {
      const pid_t pid = std::stoi(test::read_file(stalled));
      EXPECT_TRUE(ends_within(pid, 3000ms)) << "the abandoned nvidia-smi " << pid << " is still there";
    }
  }
}

TEST(PytorchBuildChoice, WindowsKeepsTheDefaultIndexWithoutAnNvidiaGpuAndItsOwnDriverFloor) {
  const auto gpu = [](std::string name, int major, int minor) {
    return provision::NvidiaGpu{.name = std::move(name),
                                .capability = provision::ComputeCapability{major, minor}};
  };
  struct Case {
    const char* name;
    provision::GpuSurvey survey;
    PytorchBuild build;
    std::optional<std::string_view> index;
    std::string log;
  } cases[] = {
      {"no GPU", {}, PytorchBuild::cpu, std::nullopt, "PyTorch build: CPU, from the default package index"},
      {"RTX 4070",
       {.nvidia = true, .nvidia_gpus = {gpu("RTX 4070", 8, 9)}, .nvidia_driver = "566.36"},
       PytorchBuild::cuda_12_8,
       cu128,
       "PyTorch build: CUDA 12.8, from https://download.pytorch.org/whl/cu128"},
      {"GTX 1060",
       {.nvidia = true, .nvidia_gpus = {gpu("GTX 1060", 6, 1)}, .nvidia_driver = "528.33"},
       PytorchBuild::cuda_12_6,
       cu126,
       "NVIDIA GPU: GTX 1060, compute capability 6.1, driver 528.33"},
      // New enough on Linux, not on Windows.
      {"RTX 3060 on 527.41",
       {.nvidia = true, .nvidia_gpus = {gpu("RTX 3060", 8, 6)}, .nvidia_driver = "527.41"},
       PytorchBuild::cpu,
       std::nullopt,
       "RTX 3060: NVIDIA driver 527.41 is too old for CUDA 12; update the NVIDIA driver to 528.33 or newer, "
       "then "
       "Repair runtime"},
      // Only Linux has ROCm builds to offer.
      {"an AMD GPU",
       {.amd_targets = {110000}},
       PytorchBuild::cpu,
       std::nullopt,
       "PyTorch build: CPU, from the default package index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto choice = provision::choose_pytorch_build(c.survey, platform::HostSystem::windows);
    EXPECT_EQ(choice.build, c.build);
    EXPECT_EQ(choice.index_url, c.index);
    EXPECT_TRUE(has_line_containing(choice.log, c.log)) << joined(choice.log);
  }
}

TEST(PytorchBuildChoice, TheDriversTextsAreReadAsTheyArePrinted) {
  std::string driver;
  const auto gpus = provision::parse_nvidia_query(
      "NVIDIA GeForce RTX 4070, 8.9, 560.35.03\r\nBoard, rev. 2, [N/A], 560.35.03\n\nnot a row\n", &driver);
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(gpus[0].name, "NVIDIA GeForce RTX 4070");
  EXPECT_EQ(gpus[0].capability, (provision::ComputeCapability{8, 9}));
  EXPECT_EQ(gpus[1].name, "Board, rev. 2") << "a comma in the name";
  EXPECT_FALSE(gpus[1].capability);
  EXPECT_EQ(driver, "560.35.03");
  EXPECT_EQ(provision::parse_nvidia_listing(
                "GPU 0: Tesla T4 (UUID: GPU-1)\nGPU 1: NVIDIA A100 (MIG) (UUID: GPU-2)\n"),
            (std::vector<std::string>{"Tesla T4", "NVIDIA A100 (MIG)"}));

  const std::pair<std::uint32_t, const char*> targets[] = {
      {90010, "gfx90a"},   {90402, "gfx942"},   {100300, "gfx1030"}, {110000, "gfx1100"},
      {110501, "gfx1151"}, {120001, "gfx1201"}, {90500, "gfx950"}};
  for (const auto& [version, name] : targets) {
    EXPECT_EQ(provision::gfx_target_name(version), name);
    EXPECT_TRUE(provision::rocm_build_supports(version)) << name;
  }
  for (std::uint32_t near_relative : {100301u, 100306u, 110003u, 80003u})
    EXPECT_FALSE(provision::rocm_build_supports(near_relative));
  EXPECT_EQ(provision::kfd_gfx_target_version("cpu_cores_count 16\ngfx_target_version 0\n"), 0u);
  EXPECT_EQ(provision::kfd_gfx_target_version("simd_count 192\ngfx_target_version 110000\nvendor_id 4098\n"),
            110000u);
}

// ---- The report after the PyTorch step --------------------------------------------------------

TEST(PytorchReport, OneLineWhateverTheVenvsPythonDoes) {
  test::TempDir tmp("zarn-report");
  // Debian's Python has no torch: the check itself says so, and the launch goes on.
  const fs::path venv = tmp / "venv";
  ASSERT_EQ(test::run_sh("/usr/bin/python3 -m venv --without-pip '" + venv.string() + "'"), 0);
  const fs::path log = tmp / "launcher.log";
  shell::AppBuilder builder;
  auto log_file = shell::start_log_file({.path = log});
  shell::manage(builder, log_file);
  auto shell = shell::make_recording_shell(std::move(builder), {.data_dir = tmp / "data"});
  provision::report_pytorch(shell.app, venv / "bin" / "python");
  ASSERT_TRUE(shell::flush_log_file(*log_file, 5s));

  // Stand-ins for a Python that fails, and for one that never answers.
  test::write_file(tmp / "failing", "#!/bin/sh\necho 'Fatal Python error: init_fs_encoding' >&2\nexit 1\n",
                   true);
  test::write_file(tmp / "stuck", "#!/bin/sh\ntrap '' TERM\nexec /usr/bin/sleep 300\n", true);
  provision::report_pytorch(shell.app, tmp / "failing");
  const auto started = std::chrono::steady_clock::now();
  provision::report_pytorch(shell.app, tmp / "stuck", 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  provision::report_pytorch(shell.app, tmp / "missing");

  std::vector<std::string> lines;
  for (const auto& e : shell::recorded_boot_events(*shell.recording)) {
    EXPECT_TRUE(e["error"].is_null() && e["pct"].is_null()) << e.dump();
    lines.push_back(e["log"].get<std::string>());
  }
  ASSERT_EQ(lines.size(), 4u) << joined(lines);
  EXPECT_EQ(lines[0], "PyTorch could not be imported: No module named 'torch'");
  EXPECT_EQ(lines[1],
            "PyTorch check: the venv's Python ended with exit code: 1: Fatal Python error: init_fs_encoding");
  EXPECT_EQ(lines[2], "PyTorch check: the venv's Python did not answer within 1 s");
  EXPECT_TRUE(lines[3].starts_with("PyTorch check: the venv's Python could not start: ")) << lines[3];
  EXPECT_NE(test::read_file(log).find("Z PyTorch could not be imported: No module named 'torch'\n"),
            std::string::npos)
      << test::read_file(log);
}

// What the stand-in python's check prints on a machine with torch, as the real one would reach it.
TEST(PytorchReport, TheCheckNamesWhatTorchSees) {
  test::TempDir tmp("zarn-report");
  // A torch module that answers as a CUDA build on a machine with one GPU, as a CPU build, and as a
  // CUDA build that finds no driver.
  const std::pair<std::string, std::string> cases[] = {
      {"__version__ = '2.11.0+cu128'\n"
       "class version:\n    cuda = '12.8'\n    hip = None\n"
       "class _P:\n    name = 'NVIDIA GeForce RTX 4070'\n    major = 8\n    minor = 9\n"
       "class cuda:\n    is_available = staticmethod(lambda: True)\n"
       "    get_device_properties = staticmethod(lambda i: _P())\n",
       "PyTorch 2.11.0+cu128 sees NVIDIA GeForce RTX 4070 (compute capability 8.9)"},
      {"__version__ = '2.13.0+cpu'\n"
       "class version:\n    cuda = None\n    hip = None\n"
       "class cuda:\n    is_available = staticmethod(lambda: False)\n",
       "PyTorch 2.13.0+cpu runs on the CPU"},
      {"__version__ = '2.11.0+cu128'\nimport warnings\n"
       "class version:\n    cuda = '12.8'\n    hip = None\n"
       "def _available():\n    warnings.warn('CUDA initialization: The NVIDIA driver on your system is too "
       "old')\n"
       "    return False\n"
       "def _init():\n    raise RuntimeError('The NVIDIA driver on your system is too old (found version "
       "11040).')\n"
       "class cuda:\n    is_available = staticmethod(_available)\n    init = staticmethod(_init)\n",
       "PyTorch 2.11.0+cu128 sees no GPU: The NVIDIA driver on your system is too old (found version 11040). "
       "(torch warns: CUDA initialization: The NVIDIA driver on your system is too old)"},
  };
  for (const auto& [module, expected] : cases) {
    test::write_file(tmp / "site" / "torch.py", module);
    test::write_file(tmp / "python",
                     "#!/bin/sh\nPYTHONPATH='" + (tmp / "site").string() + "' exec /usr/bin/python3 \"$@\"\n",
                     true);
    auto shell = shell::make_recording_shell(shell::AppBuilder{}, {.data_dir = tmp / "data"});
    provision::report_pytorch(shell.app, tmp / "python");
    const auto events = shell::recorded_boot_events(*shell.recording);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["log"], expected);
  }
}

// ---- Bounded probes ---------------------------------------------------------------------------

TEST(Probe, AnswersAreCapturedAndANonAnswerCostsOnlyTheLimit) {
  test::TempDir tmp("zarn-probe");
  auto quick =
      platform::run_probe({.program = "/bin/sh", .args = {"-c", "echo out; echo err >&2; exit 3"}}, 5s);
  ASSERT_TRUE(quick);
  ASSERT_TRUE(quick->status);
  EXPECT_EQ(quick->status->exit_code(), 3u);
  EXPECT_EQ(quick->out, "out\n");
  EXPECT_EQ(quick->err, "err\n");

  // A child that keeps the output open after its parent ignored SIGTERM and hung: both go.
  const fs::path pids = tmp / "pids";
  const auto started = std::chrono::steady_clock::now();
  auto stuck = platform::run_probe({.program = "/bin/sh",
                                    .args = {"-c", "trap '' TERM; /usr/bin/sleep 300 & echo $$ $! > '" +
                                                       pids.string() + "'; echo partial; wait"}},
                                   1s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ASSERT_TRUE(stuck);
  EXPECT_FALSE(stuck->status);
  EXPECT_EQ(stuck->out, "partial\n");
  std::istringstream ids(test::read_file(pids));
  pid_t shell_pid = 0, sleeper = 0;
  ids >> shell_pid >> sleeper;
  EXPECT_TRUE(ends_within(shell_pid, 3000ms));
  EXPECT_TRUE(ends_within(sleeper, 3000ms)) << "what the probe started outlived it";

  EXPECT_FALSE(platform::run_probe({.program = tmp / "no-such-program"}, 1s));
}

}  // namespace
