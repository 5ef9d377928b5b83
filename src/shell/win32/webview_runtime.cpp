#include "shell/win32/webview_runtime.h"

#include <array>
#include <charconv>
#include <optional>

#include "platform/error.h"
#include "platform/wide_win32.h"

namespace zarn::shell {

namespace {

using platform::win32::to_utf8;
using platform::win32::to_wide;

// The runtime's channels, stable first; each install registers under its channel's client id.
constexpr std::array<const wchar_t*, 4> channel_clients = {
    L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
    L"{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}",
    L"{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}",
    L"{65C35B14-6C1D-4122-AC46-7148CC9D6497}",
};

// Older runtimes lack interfaces the window uses.
constexpr std::array<unsigned, 4> oldest_usable = {86, 0, 616, 0};
constexpr const char* oldest_usable_text = "86.0.616.0";

std::optional<std::array<unsigned, 4>> parse_version(std::string_view text) {
  std::array<unsigned, 4> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parts[i]);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (i + 1 < parts.size()) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
  }
  if (!text.empty()) return std::nullopt;
  return parts;
}

// The versioned folder registered for `client` in `root`, if any. The machine-wide key lives in
// the 32-bit view of the registry; asking for that view is harmless for the per-user one.
std::optional<std::wstring> registered_folder(HKEY root, const wchar_t* client) {
  const std::wstring subkey = std::wstring(L"Software\\Microsoft\\EdgeUpdate\\ClientState\\") + client;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subkey.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
    return std::nullopt;
  std::wstring value(MAX_PATH, L'\0');
  for (;;) {
    DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    const LSTATUS status =
        RegGetValueW(key, nullptr, L"EBWebView", RRF_RT_REG_SZ, nullptr, value.data(), &bytes);
    if (status == ERROR_MORE_DATA) {
      value.resize(bytes / sizeof(wchar_t) + 1);
      continue;
    }
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return std::nullopt;
    value.resize(bytes / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    if (value.empty()) return std::nullopt;
    return value;
  }
}

bool is_file(const std::filesystem::path& p) {
  const DWORD attributes = GetFileAttributesW(platform::win32::long_path(p).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

std::expected<InstalledRuntime, RuntimeNotFound> find_installed_runtime() {
  std::optional<RuntimeNotFound> rejected;
  for (const wchar_t* client : channel_clients) {
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      auto folder = registered_folder(root, client);
      if (!folder) continue;
      while (!folder->empty() && (folder->back() == L'\\' || folder->back() == L'/')) folder->pop_back();
      const std::filesystem::path path(*folder);
      const std::string shown = to_utf8(path.wstring());
      const std::string version = to_utf8(path.filename().wstring());
      const auto parsed = parse_version(version);
      const std::filesystem::path engine = path / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
      std::optional<RuntimeNotFound> problem;
      if (!parsed)
        problem =
            RuntimeNotFound{.problem = RuntimeProblem::incomplete,
                            .detail = "the registered runtime folder " + shown + " is not a versioned folder",
                            .folder = path};
      else if (*parsed < oldest_usable)
        problem = RuntimeNotFound{
            .problem = RuntimeProblem::too_old,
            .detail = "the registered runtime " + shown + " is older than " + oldest_usable_text,
            .version = version};
      else if (!is_file(engine))
        problem =
            RuntimeNotFound{.problem = RuntimeProblem::incomplete,
                            .detail = "the registered runtime folder " + shown + " has no engine library",
                            .folder = path};
      if (!problem) return InstalledRuntime{.folder = path, .version = version, .engine = engine};
      // The first reason stands; a usable runtime found later still wins.
      if (!rejected) rejected = std::move(problem);
    }
  }
  if (rejected) return std::unexpected(*rejected);
  return std::unexpected(RuntimeNotFound{.detail = "the WebView2 Runtime is not installed"});
}

std::expected<LoadedRuntime, std::string> load_runtime(const InstalledRuntime& runtime) {
  // The engine's own dependencies are found beside it, not in the launcher's folder.
  HMODULE module = LoadLibraryExW(runtime.engine.wstring().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module)
    return std::unexpected("cannot load " + to_utf8(runtime.engine.wstring()) + ": " +
                           platform::os_error_text(platform::last_os_error()));
  auto* entry = GetProcAddress(module, webview::create_environment_export);
  if (!entry) {
    FreeLibrary(module);
    return std::unexpected(to_utf8(runtime.engine.wstring()) + " does not export " +
                           webview::create_environment_export);
  }
  return LoadedRuntime{.module = module,
                       .create_environment = reinterpret_cast<webview::CreateEnvironmentInternal>(
                           reinterpret_cast<void*>(entry))};
}

namespace {

constexpr const char* where_to_get =
    "Get the Evergreen WebView2 Runtime from https://developer.microsoft.com/microsoft-edge/webview2/ , "
    "install it, then start ";

}  // namespace

std::string runtime_problem_message(std::string_view product_name, const RuntimeNotFound& why) {
  const std::string name(product_name);
  switch (why.problem) {
    case RuntimeProblem::too_old:
      return name + " cannot open its window: the WebView2 Runtime on this computer (version " + why.version +
             ") is too old; it needs version " + oldest_usable_text + " or newer.\n\n" + where_to_get + name +
             " again.";
    case RuntimeProblem::incomplete:
      return name + " cannot open its window: the WebView2 Runtime on this computer is incomplete (" +
             to_utf8(why.folder.wstring()) + " has no engine library).\n\nRepair it: " + where_to_get + name +
             " again.";
    case RuntimeProblem::not_installed:
      break;
  }
  return name + " cannot open its window: the WebView2 Runtime is not installed on this computer.\n\n" +
         where_to_get + name + " again.";
}

std::string runtime_load_message(std::string_view product_name, const std::string& error) {
  const std::string name(product_name);
  return name + " cannot open its window: the WebView2 Runtime could not be loaded: " + error +
         "\n\nRepair it: " + where_to_get + name + " again.";
}

}  // namespace zarn::shell
