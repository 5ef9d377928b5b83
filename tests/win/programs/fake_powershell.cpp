// Stands in for powershell.exe, which Wine does not have (its own stub does nothing and exits 0).
// It carries out exactly the command the launcher sends to expand an archive,
//   -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command
//   "Expand-Archive -Force -LiteralPath '<zip>' -DestinationPath '<folder>'"
// reading the two single-quoted strings by PowerShell's own rule (any of the five single-quote
// characters ends the string unless another one follows it), and refuses anything else. So a
// path the launcher failed to escape is seen here as a refused or wrong command, not run.
#include <zlib.h>

#include "fake_common.h"

using namespace zarn::fake;

namespace {

bool is_single_quote(wchar_t c) { return c == L'\'' || (c >= 0x2018 && c <= 0x201B); }

// Reads a single-quoted string at `pos`; advances past its closing quote.
std::optional<std::wstring> quoted(const std::wstring& s, std::size_t& pos) {
  if (pos >= s.size() || !is_single_quote(s[pos])) return std::nullopt;
  std::wstring value;
  for (++pos; pos < s.size(); ++pos) {
    if (!is_single_quote(s[pos])) {
      value += s[pos];
      continue;
    }
    if (pos + 1 < s.size() && is_single_quote(s[pos + 1])) {
      value += s[pos];
      ++pos;
      continue;
    }
    ++pos;
    return value;
  }
  return std::nullopt;
}

bool literal(const std::wstring& s, std::size_t& pos, std::wstring_view word) {
  if (s.compare(pos, word.size(), word) != 0) return false;
  pos += word.size();
  return true;
}

std::uint32_t u16(const std::string& d, std::size_t at) {
  return static_cast<unsigned char>(d[at]) | static_cast<unsigned char>(d[at + 1]) << 8;
}
std::uint32_t u32(const std::string& d, std::size_t at) { return u16(d, at) | u16(d, at + 2) << 16; }

int refuse(const std::string& why) {
  say_err("powershell (test stand-in): " + why + "\n");
  return 1;
}

// Expand-Archive: every entry below `dest`, folders created, existing files replaced.
int expand(const std::wstring& zip, const std::wstring& dest) {
  auto data = read_whole_file(zip);
  if (!data) return refuse("Expand-Archive: cannot read " + narrow(zip));
  const std::string& d = *data;
  std::size_t eocd = std::string::npos;
  for (std::size_t i = d.size() >= 22 ? d.size() - 22 : 0; i != std::string::npos && i + 22 <= d.size(); --i) {
    if (u32(d, i) == 0x06054b50) {
      eocd = i;
      break;
    }
    if (i == 0) break;
  }
  if (eocd == std::string::npos) return refuse("Expand-Archive: not a zip archive: " + narrow(zip));
  if (!make_dirs(dest)) return refuse("Expand-Archive: cannot create " + narrow(dest));
  const std::uint32_t entries = u16(d, eocd + 10);
  std::size_t at = u32(d, eocd + 16);
  for (std::uint32_t e = 0; e < entries; ++e) {
    if (at + 46 > d.size() || u32(d, at) != 0x02014b50) return refuse("Expand-Archive: damaged archive");
    const std::uint32_t method = u16(d, at + 10), packed = u32(d, at + 20), size = u32(d, at + 24);
    const std::uint32_t name_len = u16(d, at + 28), extra_len = u16(d, at + 30), comment_len = u16(d, at + 32);
    const std::uint32_t local = u32(d, at + 42);
    std::wstring name = widen(d.substr(at + 46, name_len));
    at += 46 + name_len + extra_len + comment_len;
    for (auto& c : name)
      if (c == L'/') c = L'\\';
    if (name.starts_with(L"\\") || name.find(L':') != std::wstring::npos || name.find(L"..") != std::wstring::npos)
      return refuse("Expand-Archive: entry outside the destination: " + narrow(name));
    const std::wstring target = dest + L"\\" + name;
    if (name.ends_with(L"\\")) {
      make_dirs(target.substr(0, target.size() - 1));
      continue;
    }
    make_dirs(target.substr(0, target.find_last_of(L'\\')));
    const std::size_t body = local + 30 + u16(d, local + 26) + u16(d, local + 28);
    std::string content;
    if (method == 0) {
      content = d.substr(body, size);
    } else if (method == 8) {
      content.resize(size);
      z_stream z{};
      inflateInit2(&z, -MAX_WBITS);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(d.data() + body));
      z.avail_in = packed;
      z.next_out = reinterpret_cast<Bytef*>(content.data());
      z.avail_out = size;
      const int rc = inflate(&z, Z_FINISH);
      inflateEnd(&z);
      if (rc != Z_STREAM_END) return refuse("Expand-Archive: damaged entry " + narrow(name));
    } else {
      return refuse("Expand-Archive: unsupported compression");
    }
    if (!write_whole_file(target, content)) return refuse("Expand-Archive: cannot write " + narrow(target));
  }
  return 0;
}

}  // namespace

int main() {
  log_invocation(L"powershell");
  const auto a = args();
  const std::vector<std::wstring> expected_flags{L"-NoProfile", L"-NonInteractive", L"-ExecutionPolicy", L"Bypass",
                                                 L"-Command"};
  if (a.size() != expected_flags.size() + 1 || !std::equal(expected_flags.begin(), expected_flags.end(), a.begin()))
    return refuse("refused: unexpected arguments");
  const std::wstring& script = a.back();
  std::size_t pos = 0;
  std::optional<std::wstring> zip, dest;
  if (!literal(script, pos, L"Expand-Archive -Force -LiteralPath ") || !(zip = quoted(script, pos)) ||
      !literal(script, pos, L" -DestinationPath ") || !(dest = quoted(script, pos)) || pos != script.size())
    return refuse("refused: " + narrow(script));
  return expand(*zip, *dest);
}
