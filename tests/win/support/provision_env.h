#pragma once
// A Windows machine without the network or a GPU, as the provisioning code meets it: stand-in
// curl.exe, powershell.exe (and on request uv.exe, nvidia-smi.exe, ffmpeg.exe) first on PATH,
// fixture archives served with their published sums, and the system folders after them.
#include <optional>
#include <string>

#include "support/win_support.h"

namespace zarn::wintest {

// The current user's Internet Options (Connections tab) for the life of the object, as Windows
// keeps them: the "DefaultConnectionSettings" value under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections, which
// WinHttpGetIEProxyConfigForCurrentUser reads (Wine's included). Without the value Wine answers
// "detect automatically".
struct ScopedInternetOptions {
  static constexpr unsigned direct = 1, use_proxy = 2, use_script = 4, auto_detect = 8;
  std::optional<std::string> saved;
  ScopedInternetOptions(unsigned flags, std::string_view proxy = {}, std::string_view bypass = {},
                        std::string_view script_url = {});
  ~ScopedInternetOptions();
  ScopedInternetOptions(const ScopedInternetOptions&) = delete;
  ScopedInternetOptions& operator=(const ScopedInternetOptions&) = delete;
};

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
  // No proxy or uv certificate setting of the user running the tests: the variables unset (one name
  // each, Windows' variables know no case) and the Internet Options saying "no proxy"; a test sets
  // its own.
  ScopedEnv https_proxy{"HTTPS_PROXY", std::nullopt}, http_proxy{"HTTP_PROXY", std::nullopt},
      all_proxy{"ALL_PROXY", std::nullopt}, no_proxy{"NO_PROXY", std::nullopt};
  ScopedEnv system_certs{"UV_SYSTEM_CERTS", std::nullopt}, native_tls{"UV_NATIVE_TLS", std::nullopt};
  std::optional<ScopedInternetOptions> internet_options;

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
