#include "support/provision_env.h"

#include "platform/digest.h"
#include "provision/download_config.h"

namespace zarn::wintest {

namespace cfg = provision::download_config;

ProvisionEnv::ProvisionEnv()
    : path("PATH", utf8(tmp / L"fake bin") + ";C:\\windows\\system32;C:\\windows"),
      served_env("ZARN_FAKE_SERVED", utf8(tmp / L"served")),
      log_env("ZARN_FAKE_LOG_DIR", utf8(tmp / L"logs")),
      python_env("ZARN_FAKE_PYTHON", utf8(programs_dir() / L"fake_python.exe")),
      pip_env("ZARN_FAKE_PIP_FAILS", utf8(tmp / L"pip-fails")),
      retry_pause("ZARN_DOWNLOAD_RETRY_PAUSE_MS", "20"),
      stall_limit("ZARN_DOWNLOAD_STALL_SECONDS", "1"),
      connect_limit("ZARN_DOWNLOAD_CONNECT_SECONDS", "1") {
  install_program("fake_curl.exe", bin / L"curl.exe");
  install_program("fake_powershell.exe", bin / L"powershell.exe");
  write_file(logs / L".keep", "");
}

std::string ProvisionEnv::uv_url() const { return std::string(cfg::uv_release_url) + std::string(cfg::uv_asset); }
std::string ProvisionEnv::ffmpeg_url() const {
  return std::string(cfg::ffmpeg_release_url) + std::string(cfg::ffmpeg_asset);
}
std::string ProvisionEnv::ffmpeg_sums_url() const {
  return std::string(cfg::ffmpeg_release_url) + std::string(cfg::ffmpeg_checksums_file);
}

fs::path ProvisionEnv::served_path(std::string_view url) const {
  std::wstring rest = widen(url.substr(std::string_view("https://").size()));
  for (auto& c : rest)
    if (c == L'/') c = L'\\';
  return served / rest;
}

void ProvisionEnv::serve_uv(std::string_view fixture) {
  const std::string bytes = read_file(programs_dir() / L"fixtures" / widen(fixture));
  write_file(served_path(uv_url()), bytes);
  // The uv project's form: "<digest> *<asset>".
  write_file(served_path(uv_url() + ".sha256"), platform::sha256_hex(bytes) + " *" + std::string(cfg::uv_asset) + "\n");
}

void ProvisionEnv::serve_ffmpeg(std::string_view fixture) {
  const std::string bytes = read_file(programs_dir() / L"fixtures" / widen(fixture));
  write_file(served_path(ffmpeg_url()), bytes);
  // The builds host's form: the digest alone, beside the archive.
  write_file(served_path(ffmpeg_sums_url()), platform::sha256_hex(bytes));
}

void ProvisionEnv::publish_wrong_sum(const std::string& sums_url) {
  write_file(served_path(sums_url), platform::sha256_hex("other bytes"));
}

void ProvisionEnv::put_on_path(std::string_view fake, std::string_view as) { install_program(fake, bin / widen(as)); }

std::vector<Invocation> ProvisionEnv::calls(std::string_view program) const {
  return read_invocations(logs / (widen(program) + L".log"));
}

}  // namespace zarn::wintest
