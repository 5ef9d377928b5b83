#include "support/fakes.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace zarn::test {

namespace {

// Single-quoted for sh; a quote inside becomes '\''.
std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Appends the arguments to the log: one per line, an empty line after the last.
std::string log_arguments(const std::filesystem::path& log) {
  return "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; printf '\\n'; } >> " + sh_quote(log.string()) + "\n";
}

}  // namespace

std::vector<Invocation> read_invocations(const std::filesystem::path& log) {
  std::vector<Invocation> calls;
  std::ifstream in(log);
  Invocation current;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      calls.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return calls;
}

void write_fake_curl(const std::filesystem::path& file, const std::filesystem::path& served,
                     const std::filesystem::path& log) {
  write_file(file,
             "#!/bin/sh\n" + log_arguments(log) +
                 "out=; url=\n"
                 "while [ $# -gt 0 ]; do\n"
                 "  case \"$1\" in\n"
                 "    -o) out=$2; shift 2; continue ;;\n"
                 "    --proto|--proto-redir) shift 2; continue ;;\n"
                 "    -*) ;;\n"
                 "    *) url=$1 ;;\n"
                 "  esac\n"
                 "  shift\n"
                 "done\n"
                 "case \"$url\" in\n"
                 "  https://*) ;;\n"
                 "  *) echo \"curl: (1) Protocol not supported: $url\" >&2; exit 1 ;;\n"
                 "esac\n"
                 "[ -n \"$out\" ] || { echo 'curl: no -o given' >&2; exit 2; }\n"
                 "src=" + sh_quote(served.string()) + "/${url#https://}\n"
                 "if [ ! -f \"$src\" ]; then\n"
                 "  echo 'curl: (22) The requested URL returned error: 404' >&2\n"
                 "  exit 22\n"
                 "fi\n"
                 "/bin/cat \"$src\" > \"$out\" || exit 23\n"
                 "echo \"fetched $url\" >&2\n",
             true);
}

void write_fake_uv(const std::filesystem::path& file, const std::filesystem::path& log,
                   const std::filesystem::path& fail_pip_if) {
  write_file(file,
             "#!/bin/sh\n" + log_arguments(log) +
                 "case \"$1\" in\n"
                 "  venv)\n"
                 "    for dir; do :; done\n"
                 "    echo \"Creating virtual environment at: $dir\"\n"
                 "    exec /usr/bin/python3 -m venv --system-site-packages --without-pip --clear \"$dir\" ;;\n"
                 "  pip)\n"
                 "    if [ -e " + sh_quote(fail_pip_if.string()) + " ]; then\n"
                 "      echo 'error: Failed to fetch: network unreachable' >&2\n"
                 "      exit 2\n"
                 "    fi\n"
                 "    echo 'Resolved packages'\n"
                 "    echo 'Installed packages' >&2 ;;\n"
                 "  *) echo \"uv: unexpected command $1\" >&2; exit 2 ;;\n"
                 "esac\n",
             true);
}

void write_fake_program(const std::filesystem::path& file, int exit_code) {
  write_file(file, "#!/bin/sh\necho \"$0 (test stand-in)\"\nexit " + std::to_string(exit_code) + "\n", true);
}

void link_system_tools(const std::filesystem::path& dir, std::initializer_list<std::string_view> names) {
  std::filesystem::create_directories(dir);
  for (auto name : names) {
    const std::filesystem::path target = std::filesystem::path("/usr/bin") / name;
    if (!std::filesystem::exists(target)) throw std::runtime_error("missing system tool " + target.string());
    std::filesystem::create_symlink(target, dir / name);
  }
}

ScopedPath::ScopedPath(const std::string& value) : saved(platform::get_env("PATH")) {
  ::setenv("PATH", value.c_str(), 1);
}

ScopedPath::~ScopedPath() {
  if (saved) ::setenv("PATH", saved->c_str(), 1);
  else ::unsetenv("PATH");
}

int run_sh(const std::string& script) {
  auto child = platform::spawn_process(platform::Command{.program = "/bin/sh", .args = {"-c", script}});
  if (!child) return -1;
  auto status = platform::wait_process(*child);
  if (!status || status->signal) return -1;
  return static_cast<int>(status->code);
}

std::filesystem::path served_path(const std::filesystem::path& served, std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) throw std::runtime_error("not an https address: " + std::string(url));
  return served / url.substr(scheme.size());
}

}  // namespace zarn::test
