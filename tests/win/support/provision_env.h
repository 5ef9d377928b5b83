#pragma once
// A Windows machine without the network or a GPU, as the provisioning code meets it: stand-in
// curl.exe, powershell.exe (and on request uv.exe, nvidia-smi.exe, ffmpeg.exe) first on PATH,
// fixture archives served with their published sums, and the system folders after them.
#include <optional>
#include <string>

#include "support/win_support.h"

namespace zarn::wintest {

struct ProvisionEnv {
  TempDir tmp{L"zarn provision"};
  fs::path bin = tmp / L"fake bin";
  fs::path served = tmp / L"served";
  fs::path logs = tmp / L"logs";
  fs::path pip_fails = tmp / L"pip-fails";  // present: every "uv pip install" fails
  ScopedEnv path;
  ScopedEnv served_env, log_env, python_env, pip_env;
  // Downloads retry after a few milliseconds and stall or fail to connect within a second.
  ScopedEnv retry_pause, stall_limit, connect_limit;

  ProvisionEnv();

  std::string uv_url() const;
  std::string ffmpeg_url() const;
  std::string ffmpeg_sums_url() const;
  // Publishes a fixture archive (by its file name in the fixtures folder) at the address of the
  // real one, with the sum beside it in the publisher's form.
  void serve_uv(std::string_view fixture = "uv.zip");
  void serve_ffmpeg(std::string_view fixture = "ffmpeg.zip");
  void publish_wrong_sum(const std::string& sums_url);
  void put_on_path(std::string_view fake, std::string_view as);

  std::vector<Invocation> calls(std::string_view program) const;
  fs::path served_path(std::string_view url) const;
};

}  // namespace zarn::wintest
