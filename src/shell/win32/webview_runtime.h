#pragma once
// Finding and loading the installed web view runtime ourselves, without the loader library its
// SDK ships (there is none for this toolchain): the runtime's install registers its versioned
// folder per machine or per user, and its engine library exports the environment's constructor.
#include <windows.h>

#include <expected>
#include <filesystem>
#include <string>

#include "shell/win32/webview_abi.h"

namespace zarn::shell {

struct InstalledRuntime {
  std::filesystem::path folder;  // the versioned folder the install registered
  std::string version;           // its last component, "120.0.2210.91"
  std::filesystem::path engine;  // EBWebView\x64\EmbeddedBrowserWebView.dll below it
};

// The newest channel first found, machine-wide before per-user, of a version the interfaces we
// declare exist in. The error says what was looked for.
std::expected<InstalledRuntime, std::string> find_installed_runtime();

struct LoadedRuntime {
  HMODULE module = nullptr;
  webview::CreateEnvironmentInternal create_environment = nullptr;
};
// Loads the engine library from its full path (never by a search that could find another copy).
std::expected<LoadedRuntime, std::string> load_runtime(const InstalledRuntime& runtime);

// What the user is told when no runtime is installed: what is missing and where to get it.
std::string missing_runtime_message(std::string_view product_name);

}  // namespace zarn::shell
