#include "provision/gpu.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "platform/fs.h"
#include "platform/probe.h"
#include "platform/process.h"
#include "provision/download_config.h"
#include "shell/boot_event.h"

namespace zarn::provision {

namespace {

namespace cfg = download_config;
using platform::HostSystem;

constexpr std::uint64_t gib = 1ULL << 30;

// Everything a build brings with it. Free space: the build's PyTorch and torchvision as uv leaves
// them (the venv's files hard-linked from uv's cache, so held once), plus Python 3.12, uv, FFmpeg,
// the studio's requirements and room to work; the README gives the sizes.
struct BuildRow {
  PytorchBuild build;
  std::optional<std::string_view> posix_index;
  std::optional<std::string_view> windows_index;
  std::string_view status;
  std::uint64_t space_needed;
  std::string_view description;  // for the log
};

// The CPU row is what every machine without a GPU PyTorch can use gets. On Windows the default
// index's torch is the CPU build already; on Linux it is a CUDA build with gigabytes of NVIDIA
// libraries, hence PyTorch's own CPU index there.
constexpr BuildRow build_table[] = {
    {PytorchBuild::cuda_12_8, cfg::pytorch_cuda_12_8_index_url, cfg::pytorch_cuda_12_8_index_url,
     "NVIDIA GPU detected \u2014 installing PyTorch CUDA 12.8 (RTX 50/40/30/20)...", 12 * gib, "CUDA 12.8"},
    {PytorchBuild::cuda_12_6, cfg::pytorch_cuda_12_6_index_url, cfg::pytorch_cuda_12_6_index_url,
     "NVIDIA GPU detected \u2014 installing PyTorch CUDA 12.6 (GTX 900/1000, Titan V)...", 12 * gib,
     "CUDA 12.6"},
    {PytorchBuild::rocm_7_2, cfg::pytorch_rocm_7_2_index_url, std::nullopt,
     "AMD GPU detected \u2014 installing PyTorch ROCm 7.2...", 24 * gib, "ROCm 7.2"},
    {PytorchBuild::cpu, cfg::pytorch_cpu_index_url, std::nullopt, "Installing PyTorch GPU/MPS runtime...",
     4 * gib, "CPU"},
};

// The CUDA 12.8 builds carry kernels from Turing on; the CUDA 12.6 builds from Maxwell.
constexpr ComputeCapability cuda_12_8_floor{7, 5};
constexpr ComputeCapability cuda_12_6_floor{5, 0};

// The oldest drivers that run CUDA 12 builds, as NVIDIA publishes them per system.
std::string_view minimum_cuda_12_driver(HostSystem host) {
  return host == HostSystem::windows ? "528.33" : "525.60.13";
}

// The targets PyTorch's ROCm builds are compiled for. Others, near relatives included (gfx1031
// to gfx1036, gfx1103), fault when forced onto these kernels.
constexpr std::uint32_t rocm_targets[] = {90000,  90006,  90008,  90010,  90402,  90500,  100300,
                                          110000, 110001, 110002, 110500, 110501, 120000, 120001};

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (auto line = trimmed(text.substr(0, end)); !line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<int> whole_number(std::string_view s) {
  int value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<ComputeCapability> parse_capability(std::string_view s) {
  const auto dot = s.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto major = whole_number(s.substr(0, dot));
  auto minor = whole_number(s.substr(dot + 1));
  if (!major || !minor) return std::nullopt;
  return ComputeCapability{*major, *minor};
}

// "525.60.13" against "528.33", part by part; nothing when either does not read as a version.
std::optional<bool> version_below(std::string_view version, std::string_view minimum) {
  auto parts = [](std::string_view v) -> std::optional<std::vector<int>> {
    std::vector<int> out;
    while (true) {
      const auto dot = v.find('.');
      auto n = whole_number(v.substr(0, dot));
      if (!n) return std::nullopt;
      out.push_back(*n);
      if (dot == std::string_view::npos) return out;
      v.remove_prefix(dot + 1);
    }
  };
  auto a = parts(version), b = parts(minimum);
  if (!a || !b) return std::nullopt;
  return std::lexicographical_compare(a->begin(), a->end(), b->begin(), b->end());
}

std::string capability_text(const ComputeCapability& c) {
  return std::to_string(c.major) + "." + std::to_string(c.minor);
}

std::string seconds_text(std::chrono::milliseconds limit) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(limit.count()) / 1000.0);
  return text;
}

// The first line a failed probe printed, for the log.
std::string first_words(const platform::ProbeAnswer& answer) {
  for (const std::string* stream : {&answer.out, &answer.err}) {
    auto lines = lines_of(*stream);
    if (!lines.empty()) return platform::replace_invalid_utf8(lines.front().substr(0, 300));
  }
  return {};
}

PytorchChoice choice_for(PytorchBuild build, HostSystem host) {
  const auto row = std::ranges::find(build_table, build, &BuildRow::build);
  PytorchChoice choice{.build = build,
                       .index_url = host == HostSystem::windows ? row->windows_index : row->posix_index,
                       .status = row->status,
                       .space_needed = row->space_needed,
                       .log = {}};
  return choice;
}

}  // namespace

std::vector<NvidiaGpu> parse_nvidia_query(std::string_view out, std::string* driver) {
  std::vector<NvidiaGpu> gpus;
  for (auto line : lines_of(out)) {
    // The name comes first and is the only field that could hold a comma: read from the right.
    const auto last = line.rfind(',');
    if (last == std::string_view::npos || last == 0) continue;
    const auto middle = line.rfind(',', last - 1);
    if (middle == std::string_view::npos) continue;
    const auto name = trimmed(line.substr(0, middle));
    if (name.empty()) continue;
    gpus.push_back(
        NvidiaGpu{.name = std::string(name),
                  .capability = parse_capability(trimmed(line.substr(middle + 1, last - middle - 1)))});
    if (driver && driver->empty()) *driver = std::string(trimmed(line.substr(last + 1)));
  }
  return gpus;
}

std::vector<std::string> parse_nvidia_listing(std::string_view out) {
  std::vector<std::string> names;
  for (auto line : lines_of(out)) {
    if (!line.starts_with("GPU ")) continue;
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    auto name = line.substr(colon + 2);
    if (const auto uuid = name.rfind(" (UUID:"); uuid != std::string_view::npos) name = name.substr(0, uuid);
    if (!trimmed(name).empty()) names.emplace_back(trimmed(name));
  }
  return names;
}

std::string gfx_target_name(std::uint32_t version) {
  char text[32];
  std::snprintf(text, sizeof text, "gfx%u%x%x", version / 10000, (version / 100) % 100, version % 100);
  return text;
}

std::uint32_t kfd_gfx_target_version(std::string_view properties) {
  for (auto line : lines_of(properties)) {
    constexpr std::string_view key = "gfx_target_version ";
    if (!line.starts_with(key)) continue;
    auto value = whole_number(trimmed(line.substr(key.size())));
    return value && *value > 0 ? static_cast<std::uint32_t>(*value) : 0;
  }
  return 0;
}

bool rocm_build_supports(std::uint32_t version) {
  return std::ranges::find(rocm_targets, version) != std::end(rocm_targets);
}

PytorchChoice choose_pytorch_build(const GpuSurvey& survey, HostSystem host) {
  std::vector<std::string> log = survey.notes;
  const std::string_view minimum_driver = minimum_cuda_12_driver(host);
  const std::string driver_text = survey.nvidia_driver.empty() ? "unknown" : survey.nvidia_driver;

  // NVIDIA: the most capable GPU decides, if the driver can run CUDA 12 at all.
  std::optional<PytorchBuild> nvidia_build;
  std::vector<std::string> advice;
  if (survey.nvidia) {
    const NvidiaGpu* best = nullptr;
    for (const auto& gpu : survey.nvidia_gpus) {
      log.push_back("NVIDIA GPU: " + gpu.name + ", compute capability " +
                    (gpu.capability ? capability_text(*gpu.capability) : std::string("unknown")) +
                    ", driver " + driver_text);
      if (gpu.capability && (!best || *gpu.capability > *best->capability)) best = &gpu;
    }
    const std::string named = best                         ? best->name
                              : survey.nvidia_gpus.empty() ? std::string("The NVIDIA GPU")
                                                           : survey.nvidia_gpus.front().name;
    const bool driver_too_old =
        survey.nvidia_query_failed || version_below(survey.nvidia_driver, minimum_driver).value_or(false);
    if (driver_too_old) {
      advice.push_back(named + ": NVIDIA driver " +
                       (survey.nvidia_query_failed ? std::string("older than R525") : survey.nvidia_driver) +
                       " is too old for CUDA 12; update the NVIDIA driver to " + std::string(minimum_driver) +
                       " or newer, then Repair runtime");
    } else if (!best) {
      advice.push_back(named +
                       ": the NVIDIA driver did not give its compute capability; update the NVIDIA driver "
                       "to " +
                       std::string(minimum_driver) + " or newer, then Repair runtime");
    } else if (*best->capability >= cuda_12_8_floor) {
      nvidia_build = PytorchBuild::cuda_12_8;
    } else if (*best->capability >= cuda_12_6_floor) {
      nvidia_build = PytorchBuild::cuda_12_6;
    } else {
      advice.push_back(best->name + " (compute capability " + capability_text(*best->capability) +
                       ") is older than any PyTorch CUDA 12 build supports");
    }
  }

  // AMD, on Linux: any GPU of a supported target, if this user may use the compute device.
  std::optional<PytorchBuild> amd_build;
  if (host == HostSystem::posix) {
    std::optional<std::uint32_t> supported;
    for (auto target : survey.amd_targets) {
      const bool ok = rocm_build_supports(target);
      log.push_back("AMD GPU: " + gfx_target_name(target) +
                    (ok ? "" : ", a target PyTorch's ROCm builds do not support"));
      if (ok && !supported) supported = target;
    }
    if (supported && survey.kfd_unusable) {
      advice.push_back("AMD GPU " + gfx_target_name(*supported) + ": /dev/kfd cannot be used by this user (" +
                       *survey.kfd_unusable +
                       "); add the user to the render and video groups, log in again, then Repair runtime");
    } else if (supported) {
      amd_build = PytorchBuild::rocm_7_2;
    }
  }

  const PytorchBuild build = nvidia_build.value_or(amd_build.value_or(PytorchBuild::cpu));
  PytorchChoice choice = choice_for(build, host);
  if (build == PytorchBuild::cpu) {
    if (!survey.nvidia && survey.amd_targets.empty()) log.emplace_back("No GPU for PyTorch found");
    log.insert(log.end(), advice.begin(), advice.end());
  }
  const auto row = std::ranges::find(build_table, build, &BuildRow::build);
  log.push_back(
      "PyTorch build: " + std::string(row->description) + ", from " +
      (choice.index_url ? std::string(*choice.index_url) : std::string("the default package index")));
  choice.log = std::move(log);
  return choice;
}

SurveyOptions default_survey_options() {
  SurveyOptions options;
  if (auto root = platform::get_env("ZARN_KFD_ROOT"); root && !root->empty()) options.kfd_root = *root;
  return options;
}

GpuSurvey survey_gpus(const SurveyOptions& options) {
  GpuSurvey survey;
  const std::string limit = seconds_text(options.probe_limit);
  auto probe = [&](std::vector<std::string> args) {
    return platform::run_probe(platform::Command{.program = "nvidia-smi", .args = std::move(args)},
                               options.probe_limit);
  };

  // The listing's exit code alone says whether there is a usable NVIDIA GPU.
  if (auto listed = probe({"-L"}); !listed) {
    // No driver installed: nothing to say.
  } else if (!listed->status) {
    survey.notes.push_back("nvidia-smi -L did not answer within " + limit +
                           " and was abandoned; going on as if there were no NVIDIA GPU");
  } else if (!listed->status->success()) {
    survey.notes.push_back("nvidia-smi -L found no usable NVIDIA GPU (" +
                           platform::exit_status_text(*listed->status) + ")");
  } else if (auto queried = probe({"--query-gpu=name,compute_cap,driver_version", "--format=csv,noheader"});
             !queried || !queried->status) {
    survey.notes.push_back(queried ? "nvidia-smi --query-gpu did not answer within " + limit +
                                         " and was abandoned; going on as if there were no NVIDIA GPU"
                                   : "nvidia-smi --query-gpu could not start: " + queried.error());
  } else if (!queried->status->success()) {
    survey.nvidia = true;
    survey.nvidia_query_failed = true;
    for (auto& name : parse_nvidia_listing(listed->out))
      survey.nvidia_gpus.push_back(NvidiaGpu{.name = name});
    const std::string said = first_words(*queried);
    survey.notes.push_back("nvidia-smi --query-gpu failed (" + platform::exit_status_text(*queried->status) +
                           ")" + (said.empty() ? "" : ": " + said));
  } else {
    survey.nvidia = true;
    survey.nvidia_gpus = parse_nvidia_query(queried->out, &survey.nvidia_driver);
    if (survey.nvidia_gpus.empty())
      for (auto& name : parse_nvidia_listing(listed->out))
        survey.nvidia_gpus.push_back(NvidiaGpu{.name = name});
  }

  if (options.host != platform::HostSystem::posix) return survey;
  // Every node of the kfd topology is a CPU or a GPU; a GPU's properties name its target.
  const auto nodes = options.kfd_root / "sys" / "class" / "kfd" / "kfd" / "topology" / "nodes";
  std::error_code ec;
  std::vector<std::filesystem::path> node_dirs;
  for (std::filesystem::directory_iterator it(nodes, ec), end; !ec && it != end; it.increment(ec))
    node_dirs.push_back(it->path());
  std::ranges::sort(node_dirs, [](const auto& a, const auto& b) {
    const auto na = a.filename().string(), nb = b.filename().string();
    return na.size() != nb.size() ? na.size() < nb.size() : na < nb;
  });
  for (const auto& node : node_dirs)
    if (auto properties = platform::read_file(node / "properties"))
      if (auto target = kfd_gfx_target_version(*properties)) survey.amd_targets.push_back(target);
  if (!survey.amd_targets.empty()) {
    const auto device = options.kfd_root / "dev" / "kfd";
    if (auto usable = platform::check_device_access(device); !usable) survey.kfd_unusable = usable.error();
  }
  return survey;
}

PytorchChoice detect_pytorch_build(const shell::AppHandle& app, const SurveyOptions& options) {
  PytorchChoice choice = choose_pytorch_build(survey_gpus(options), options.host);
  for (const auto& line : choice.log) shell::emit_log(app, line);
  return choice;
}

}  // namespace zarn::provision
