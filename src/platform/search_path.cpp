#include "platform/paths.h"

namespace zarn::platform {

std::vector<std::string> split_search_path_posix(std::string_view value) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = value.find(':', start);
    entries.emplace_back(value.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return entries;
}

std::vector<std::string> split_search_path_windows(std::string_view value) {
  std::vector<std::string> entries;
  std::string current;
  bool quoted = false;
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      entries.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  entries.push_back(std::move(current));
  return entries;
}

std::string windows_program_file_name(std::string_view name) {
  if (name.size() >= 4 && name.ends_with(".exe")) return std::string(name);
  return std::string(name) + ".exe";
}

}  // namespace zarn::platform
