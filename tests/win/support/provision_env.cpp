#include "support/provision_env.h"

#include <windows.h>

#include <cstdint>
#include <stdexcept>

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
  internet_options.emplace(ScopedInternetOptions::direct);
  install_program("fake_curl.exe", bin / L"curl.exe");
  install_program("fake_powershell.exe", bin / L"powershell.exe");
  write_file(logs / L".keep", "");
}

namespace {

constexpr const wchar_t* connections_key =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr const wchar_t* connection_settings = L"DefaultConnectionSettings";

void write_connection_settings(const std::optional<std::string>& bytes) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, connections_key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    throw std::runtime_error("cannot open the Internet Options' key");
  const LSTATUS status =
      bytes ? RegSetValueExW(key, connection_settings, 0, REG_BINARY,
                             reinterpret_cast<const BYTE*>(bytes->data()), static_cast<DWORD>(bytes->size()))
            : RegDeleteValueW(key, connection_settings);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS && !(status == ERROR_FILE_NOT_FOUND && !bytes))
    throw std::runtime_error("cannot write the Internet Options");
}

void put_dword(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

ScopedInternetOptions::ScopedInternetOptions(unsigned flags, std::string_view proxy, std::string_view bypass,
                                             std::string_view script_url) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, connections_key, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
    DWORD size = 0, type = 0;
    if (RegQueryValueExW(key, connection_settings, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      std::string bytes(size, '\0');
      if (RegQueryValueExW(key, connection_settings, nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()),
                           &size) == ERROR_SUCCESS)
        saved = bytes.substr(0, size);
    }
    RegCloseKey(key);
  }
  // Version 0x46, a change counter, the flags, then each string with its length before it.
  std::string bytes;
  put_dword(bytes, 0x46);
  put_dword(bytes, 1);
  put_dword(bytes, flags);
  for (std::string_view text : {proxy, bypass, script_url}) {
    put_dword(bytes, static_cast<std::uint32_t>(text.size()));
    bytes += text;
  }
  bytes += std::string(32, '\0');  // what Windows keeps after them: nothing the launcher reads
  write_connection_settings(bytes);
}

ScopedInternetOptions::~ScopedInternetOptions() {
  try {
    write_connection_settings(saved);
  } catch (...) {
  }
}

std::string ProvisionEnv::uv_url() const {
  return std::string(cfg::uv_release_url) + std::string(cfg::uv_asset);
}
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
  write_file(served_path(uv_url() + ".sha256"),
             platform::sha256_hex(bytes) + " *" + std::string(cfg::uv_asset) + "\n");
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

void ProvisionEnv::put_on_path(std::string_view fake, std::string_view as) {
  install_program(fake, bin / widen(as));
}

std::vector<Invocation> ProvisionEnv::calls(std::string_view program) const {
  return read_invocations(logs / (widen(program) + L".log"));
}

}  // namespace zarn::wintest
