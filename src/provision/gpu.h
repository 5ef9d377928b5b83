#pragma once
// Which PyTorch build a first launch installs. The drivers are asked what GPUs there are, each
// question with a time limit; one table turns the answer into a package index, the status text and
// the free space the first launch needs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device.h"
#include "shell/app.h"

namespace zarn::provision {

struct ComputeCapability {
  int major = 0;
  int minor = 0;
  auto operator<=>(const ComputeCapability&) const = default;
};

struct NvidiaGpu {
  std::string name;
  std::optional<ComputeCapability> capability;  // nothing: the driver did not say
};

// What the drivers said.
struct GpuSurvey {
  // `nvidia-smi -L` answered within its limit, with exit code 0.
  bool nvidia = false;
  // One per GPU: from the query, or, when the query failed, the names the listing gave.
  std::vector<NvidiaGpu> nvidia_gpus;
  std::string nvidia_driver;  // as the query gave it; empty when unknown
  // The query ended with an error: drivers before R525 do not know its compute_cap field.
  bool nvidia_query_failed = false;
  // Each GPU in the kfd topology, by its gfx_target_version (gfx1100 is 110000).
  std::vector<std::uint32_t> amd_targets;
  // Why this user cannot use /dev/kfd; nothing when it can, or when no AMD GPU was found.
  std::optional<std::string> kfd_unusable;
  // What the log should say about the probes themselves: which one timed out, what one said.
  std::vector<std::string> notes;
};

enum class PytorchBuild { cuda_12_8, cuda_12_6, rocm_7_2, cpu };

struct PytorchChoice {
  PytorchBuild build = PytorchBuild::cpu;
  std::optional<std::string_view> index_url;  // nothing: the Python manager's default index
  std::string_view status;                    // the progress text while it installs
  std::uint64_t space_needed = 0;             // free bytes a first launch with this build needs
  // For the page log: every GPU found, what stands in the way of using one, the build chosen.
  std::vector<std::string> log;
};

// The one table. Pure: the survey and the host decide.
PytorchChoice choose_pytorch_build(const GpuSurvey& survey, platform::HostSystem host);

struct SurveyOptions {
  std::chrono::milliseconds probe_limit = std::chrono::seconds(5);
  // The kfd topology and device are looked for below this folder (tests put a stand-in there).
  std::filesystem::path kfd_root = "/";
  platform::HostSystem host = platform::host_system();
};
// As the launcher runs it: ZARN_KFD_ROOT, when set, stands in for "/".
SurveyOptions default_survey_options();

// Never fails and never waits beyond its limits: a probe that cannot start, fails or does not
// answer in time counts as finding nothing, and says so in `notes`.
GpuSurvey survey_gpus(const SurveyOptions& options);

// Surveys, chooses, and puts the choice's lines in the page log (and so the log file).
PytorchChoice detect_pytorch_build(const shell::AppHandle& app,
                                   const SurveyOptions& options = default_survey_options());

// The parts of a survey, exposed for tests.
// "NVIDIA GeForce RTX 4070, 8.9, 560.35.03" per line; lines that do not parse are left out.
std::vector<NvidiaGpu> parse_nvidia_query(std::string_view out, std::string* driver);
// "GPU 0: NVIDIA GeForce RTX 4070 (UUID: GPU-...)" per line: the names.
std::vector<std::string> parse_nvidia_listing(std::string_view out);
// gfx_target_version 90010 is "gfx90a": minor and stepping are written as hex digits.
std::string gfx_target_name(std::uint32_t gfx_target_version);
// The gfx_target_version of a kfd topology node's properties file; 0 for a CPU node or none.
std::uint32_t kfd_gfx_target_version(std::string_view properties);
// Whether PyTorch's ROCm builds carry kernels for this target.
bool rocm_build_supports(std::uint32_t gfx_target_version);

}  // namespace zarn::provision
