#pragma once
// The fake web view runtime, installed for the current user as the real runtime installs itself:
// the engine library in a versioned runtime folder, and the two registry values by which the
// launcher finds an installed runtime (the version under Clients, the folder under ClientState).
#include <filesystem>
#include <string>
#include <string_view>

namespace zarn::wintest {

inline constexpr std::wstring_view fake_runtime_version = L"120.0.2210.91";
// The runtime's client identifier in the updater's registry keys.
inline constexpr std::wstring_view runtime_client_id = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

struct FakeRuntime {
  std::filesystem::path folder;   // the versioned runtime folder, as registered
  std::filesystem::path library;  // <folder>\EBWebView\x64\EmbeddedBrowserWebView.dll
};

// How a runtime is installed: for the user (HKCU) or for the machine (HKLM, in the 32-bit view
// of the registry where the runtime's updater writes), at which version, with or without the engine
// library in its folder (a damaged install).
struct RuntimeInstall {
  bool per_machine = false;
  std::wstring version = std::wstring(fake_runtime_version);
  bool engine = true;
};

// Copies the built fake (beside the suites) into
// %LOCALAPPDATA%\FakeWebRuntime\<version>\EBWebView\x64\ (without the engine library:
// FakeWebRuntimeDamaged\<version>) and registers that folder. Throws on failure. A copy this
// process has already loaded stays as it is.
FakeRuntime register_fake_runtime(const RuntimeInstall& install = {});
// Removes the registry keys of both scopes; the files stay (a loaded library cannot be deleted).
void unregister_fake_runtime();

// Registered for the life of a fixture or test.
struct ScopedFakeRuntime {
  FakeRuntime runtime;
  explicit ScopedFakeRuntime(const RuntimeInstall& install = {}) : runtime(register_fake_runtime(install)) {}
  ~ScopedFakeRuntime() { unregister_fake_runtime(); }
  ScopedFakeRuntime(const ScopedFakeRuntime&) = delete;
  ScopedFakeRuntime& operator=(const ScopedFakeRuntime&) = delete;
};

}  // namespace zarn::wintest
