#pragma once
// The fake web view runtime, installed for the current user as the real runtime installs itself:
// the engine library in a versioned runtime folder, and the two registry values by which the
// launcher finds an installed runtime (the version under Clients, the folder under ClientState).
#include <filesystem>
#include <string_view>

namespace zarn::wintest {

inline constexpr std::wstring_view fake_runtime_version = L"120.0.2210.91";
// The runtime's client identifier in the updater's registry keys.
inline constexpr std::wstring_view runtime_client_id = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

struct FakeRuntime {
  std::filesystem::path folder;  // the versioned runtime folder, as registered
  std::filesystem::path library;  // <folder>\EBWebView\x64\EmbeddedBrowserWebView.dll
};

// Copies the built fake (beside the suites) into
// %LOCALAPPDATA%\FakeWebRuntime\<version>\EBWebView\x64\ and registers that folder. Throws on
// failure. A copy this process has already loaded stays as it is.
FakeRuntime register_fake_runtime();
// Removes both registry keys; the files stay (a loaded library cannot be deleted).
void unregister_fake_runtime();

// Registered for the life of a fixture or test.
struct ScopedFakeRuntime {
  FakeRuntime runtime = register_fake_runtime();
  ScopedFakeRuntime() = default;
  ~ScopedFakeRuntime() { unregister_fake_runtime(); }
  ScopedFakeRuntime(const ScopedFakeRuntime&) = delete;
  ScopedFakeRuntime& operator=(const ScopedFakeRuntime&) = delete;
};

}  // namespace zarn::wintest
