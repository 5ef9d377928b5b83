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

// Why no runtime can be used: none is registered, the one registered is older than the interfaces
// we declare, or its folder lacks the engine library (a damaged or half-removed install). Each asks
// the user for something else.
enum class RuntimeProblem { not_installed, too_old, incomplete };
struct RuntimeNotFound {
  RuntimeProblem problem = RuntimeProblem::not_installed;
  std::string detail;            // for the log: what was looked at
  std::string version;           // too_old: the version found
  std::filesystem::path folder;  // incomplete: the folder registered
};

// The newest channel first found, machine-wide before per-user, of a version the interfaces we
// declare exist in. When none is usable, the first reason found.
std::expected<InstalledRuntime, RuntimeNotFound> find_installed_runtime();

struct LoadedRuntime {
  HMODULE module = nullptr;
  webview::CreateEnvironmentInternal create_environment = nullptr;
};
// Loads the engine library from its full path (never by a search that could find another copy).
std::expected<LoadedRuntime, std::string> load_runtime(const InstalledRuntime& runtime);

// What the user is told when no runtime can be used: what is wrong and what to do about it.
std::string runtime_problem_message(std::string_view product_name, const RuntimeNotFound& why);
// What the user is told when the runtime found cannot be loaded (`error` says why).
std::string runtime_load_message(std::string_view product_name, const std::string& error);

}  // namespace zarn::shell
