// Stands in for nvidia-smi.exe: answers "-L" and "--query-gpu=<fields> --format=csv,noheader"
// (fields among name, compute_cap and driver_version) as the real one does, and logs its arguments
// to %ZARN_FAKE_LOG_DIR%\nvidia-smi.log. What it has to tell, from the environment:
//   ZARN_FAKE_NVIDIA_GPUS        "<name>|<compute_cap>;..." (unset or empty: "No devices were found", exit 9)
//   ZARN_FAKE_NVIDIA_DRIVER      the driver version (default 566.36)
//   ZARN_FAKE_NVIDIA_BEFORE_R525 set: a driver that does not know the compute_cap field
//   ZARN_FAKE_NVIDIA_STALL       "listing" or "query": that question is never answered
#include <string>
#include <vector>

#include "fake_common.h"

using namespace zarn::fake;

namespace {

std::vector<std::string> split(const std::string& text, char at) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find(at, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

}  // namespace

int main() {
  log_invocation(L"nvidia-smi");
  const auto a = args();
  const std::string stall = env(L"ZARN_FAKE_NVIDIA_STALL").value_or("");
  const std::string driver = env(L"ZARN_FAKE_NVIDIA_DRIVER").value_or("566.36");
  std::vector<std::pair<std::string, std::string>> gpus;
  if (auto listed = env(L"ZARN_FAKE_NVIDIA_GPUS"); listed && !listed->empty())
    for (const auto& gpu : split(*listed, ';')) {
      const auto bar = gpu.find('|');
      gpus.emplace_back(gpu.substr(0, bar), bar == std::string::npos ? "" : gpu.substr(bar + 1));
    }

  if (a.size() == 1 && a[0] == L"-L") {
    if (stall == "listing") Sleep(INFINITE);
    if (gpus.empty()) {
      say_out("No devices were found\r\n");
      return 9;
    }
    for (std::size_t i = 0; i < gpus.size(); ++i)
      say_out("GPU " + std::to_string(i) + ": " + gpus[i].first +
              " (UUID: GPU-5a1e0000-0000-0000-0000-00000000000" + std::to_string(i) + ")\r\n");
    return 0;
  }
  const std::wstring query = L"--query-gpu=";
  if (a.size() == 2 && a[0].starts_with(query) && a[1] == L"--format=csv,noheader") {
    const auto fields = split(narrow(a[0].substr(query.size())), ',');
    for (const auto& field : fields)
      if (field != "name" && field != "driver_version" &&
          (field != "compute_cap" || env(L"ZARN_FAKE_NVIDIA_BEFORE_R525"))) {
        say_out("Field \"" + field + "\" is not a valid field to query.\r\n\r\n");
        return 2;
      }
    if (stall == "query") Sleep(INFINITE);
    if (gpus.empty()) {
      say_out("No devices were found\r\n");
      return 9;
    }
    for (const auto& [name, cap] : gpus) {
      std::string row;
      for (const auto& field : fields)
        row += (row.empty() ? "" : ", ") + (field == "name" ? name : field == "compute_cap" ? cap : driver);
      say_out(row + "\r\n");
    }
    return 0;
  }
  say_out("Invalid combination of input arguments. Please run 'nvidia-smi -h' for help.\r\n");
  return 2;
}
