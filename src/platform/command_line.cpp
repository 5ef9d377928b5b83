// Windows hands a child one command line, not an argument vector: the child's runtime splits it
// again. Kept free of Win32 so the rules can be checked as plain data.
#include "platform/process.h"

namespace zarn::platform {

namespace {

bool needs_quotes(std::string_view arg) {
  return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

void append_argument(std::string& line, std::string_view arg) {
  if (!needs_quotes(arg)) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them: then each one is doubled, and the
    // quote itself escaped.
    if (c == '"')
      line.append(2 * backslashes + 1, '\\');
    else
      line.append(backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  // The closing quote would turn trailing backslashes into escapes: double them.
  line.append(2 * backslashes, '\\');
  line += '"';
}

}  // namespace

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) line += ' ';
    append_argument(line, argv[i]);
  }
  return line;
}

}  // namespace zarn::platform
