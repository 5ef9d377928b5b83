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

void set_string(std::wstring_view key, const wchar_t* name, std::wstring_view value) {
  HKEY handle = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, std::wstring(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                   nullptr, &handle, nullptr);
  if (status == ERROR_SUCCESS) {
    status = RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.data()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(handle);
  }
  if (status != ERROR_SUCCESS)
    throw std::runtime_error("could not write HKCU\\" + narrow(key) + ": error " + std::to_string(status));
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

FakeRuntime register_fake_runtime() {
  FakeRuntime runtime;
  runtime.folder = local_app_data() / L"FakeWebRuntime" / std::wstring(fake_runtime_version);
  runtime.library = runtime.folder / L"EBWebView" / L"x64" / library_name;
  // Windows refuses to overwrite a loaded library; the loaded copy is the one this build made.
  if (!GetModuleHandleW(runtime.library.c_str())) {
    if (auto made = platform::create_dirs(runtime.library.parent_path()); !made)
      throw std::runtime_error(made.error());
    const fs::path built = programs_dir() / library_name;
    if (!CopyFileW(built.c_str(), runtime.library.c_str(), FALSE))
      throw std::runtime_error("could not copy " + utf8(built) + " to " + utf8(runtime.library));
  }
  set_string(updater_key(L"ClientState"), L"EBWebView", runtime.folder.native());
  set_string(updater_key(L"Clients"), L"pv", fake_runtime_version);
  return runtime;
}

void unregister_fake_runtime() {
  for (const wchar_t* kind : {L"ClientState", L"Clients"})
    RegDeleteTreeW(HKEY_CURRENT_USER, updater_key(kind).c_str());
}

}  // namespace zarn::wintest
