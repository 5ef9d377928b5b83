#include "support/fake_runtime.h"

#include <windows.h>
#include <shlobj.h>

#include <stdexcept>
#include <string>

#include "platform/fs.h"
#include "support/win_support.h"

namespace zarn::wintest {

namespace {

constexpr wchar_t library_name[] = L"EmbeddedBrowserWebView.dll";

std::wstring updater_key(std::wstring_view kind) {
  return L"Software\\Microsoft\\EdgeUpdate\\" + std::wstring(kind) + L"\\" + std::wstring(runtime_client_id);
}

void set_string(bool per_machine, std::wstring_view key, const wchar_t* name, std::wstring_view value) {
  HKEY handle = nullptr;
  LSTATUS status =
      RegCreateKeyExW(per_machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, std::wstring(key).c_str(), 0,
                      nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &handle, nullptr);
  if (status == ERROR_SUCCESS) {
    status = RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.data()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(handle);
  }
  if (status != ERROR_SUCCESS)
    throw std::runtime_error(
        std::string(per_machine ? "could not write HKLM (32-bit view)\\" : "could not write HKCU\\") +
        narrow(key) + ": error " + std::to_string(status));
}

fs::path local_app_data() {
  wchar_t* folder = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder);
  if (FAILED(hr)) {
    CoTaskMemFree(folder);
    throw std::runtime_error("no local application data folder");
  }
  fs::path root(folder);
  CoTaskMemFree(folder);
  return root;
}

}  // namespace

FakeRuntime register_fake_runtime(const RuntimeInstall& install) {
  FakeRuntime runtime;
  runtime.folder =
      local_app_data() / (install.engine ? L"FakeWebRuntime" : L"FakeWebRuntimeDamaged") / install.version;
  runtime.library = runtime.folder / L"EBWebView" / L"x64" / library_name;
  if (auto made = platform::create_dirs(runtime.library.parent_path()); !made)
    throw std::runtime_error(made.error());
  // Windows refuses to overwrite a loaded library; the loaded copy is the one this build made.
  if (install.engine && !GetModuleHandleW(runtime.library.c_str())) {
    const fs::path built = programs_dir() / library_name;
    if (!CopyFileW(built.c_str(), runtime.library.c_str(), FALSE))
      throw std::runtime_error("could not copy " + utf8(built) + " to " + utf8(runtime.library));
  }
  set_string(install.per_machine, updater_key(L"ClientState"), L"EBWebView", runtime.folder.native());
  set_string(install.per_machine, updater_key(L"Clients"), L"pv", install.version);
  return runtime;
}

void unregister_fake_runtime() {
  for (const wchar_t* kind : {L"ClientState", L"Clients"}) {
    RegDeleteTreeW(HKEY_CURRENT_USER, updater_key(kind).c_str());
    // Opened in the 32-bit view first: a path given to RegDeleteTreeW is not redirected.
    const std::wstring parent = L"Software\\Microsoft\\EdgeUpdate\\" + std::wstring(kind);
    HKEY machine = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, parent.c_str(), 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, &machine) ==
        ERROR_SUCCESS) {
      RegDeleteTreeW(machine, std::wstring(runtime_client_id).c_str());
      RegCloseKey(machine);
    }
  }
}

}  // namespace zarn::wintest
