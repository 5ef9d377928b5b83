#include "provision/sha256.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"

namespace zarn::provision {

namespace {

constexpr std::array<std::uint32_t, 64> round_constants{
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void compress(Sha256& h, const unsigned char* p) {
  std::array<std::uint32_t, 64> w;
  for (int i = 0; i < 16; ++i)
    w[i] = (std::uint32_t{p[4 * i]} << 24) | (std::uint32_t{p[4 * i + 1]} << 16) |
           (std::uint32_t{p[4 * i + 2]} << 8) | std::uint32_t{p[4 * i + 3]};
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  auto [a, b, c, d, e, f, g, k] = h.state;
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                             round_constants[i] + w[i];
    const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  const std::array<std::uint32_t, 8> add{a, b, c, d, e, f, g, k};
  for (int i = 0; i < 8; ++i) h.state[i] += add[i];
}

bool is_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

void sha256_update(Sha256& h, std::string_view bytes) {
  h.total_bytes += bytes.size();
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  while (n > 0) {
    const std::size_t take = std::min(n, h.block.size() - h.block_used);
    std::copy_n(p, take, h.block.begin() + static_cast<std::ptrdiff_t>(h.block_used));
    h.block_used += take;
    p += take;
    n -= take;
    if (h.block_used == h.block.size()) {
      compress(h, h.block.data());
      h.block_used = 0;
    }
  }
}

std::string sha256_finish(Sha256& h) {
  const std::uint64_t bit_length = h.total_bytes * 8;
  h.block[h.block_used++] = 0x80;
  if (h.block_used > 56) {
    std::fill(h.block.begin() + static_cast<std::ptrdiff_t>(h.block_used), h.block.end(), 0);
    compress(h, h.block.data());
    h.block_used = 0;
  }
  std::fill(h.block.begin() + static_cast<std::ptrdiff_t>(h.block_used), h.block.begin() + 56, 0);
  for (int i = 0; i < 8; ++i) h.block[56 + i] = static_cast<unsigned char>(bit_length >> (56 - 8 * i));
  compress(h, h.block.data());

  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (std::uint32_t word : h.state)
    for (int shift = 28; shift >= 0; shift -= 4) hex.push_back(digits[(word >> shift) & 0xF]);
  return hex;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  sha256_update(h, bytes);
  return sha256_finish(h);
}

std::expected<std::string, std::string> sha256_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(platform::os_error_text(errno));
  Sha256 h;
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    sha256_update(h, std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) return std::unexpected(platform::os_error_text(errno));
  return sha256_finish(h);
}

std::optional<std::string> find_listed_sha256(std::string_view sums_text, std::string_view file_name) {
  std::optional<std::string> unnamed;
  int entries = 0;
  while (!sums_text.empty()) {
    const std::size_t eol = sums_text.find('\n');
    std::string_view line = platform::trim_unicode_space(sums_text.substr(0, eol));
    sums_text = eol == std::string_view::npos ? std::string_view{} : sums_text.substr(eol + 1);
    if (line.empty()) continue;
    const std::size_t gap = line.find_first_of(" \t");
    const std::string_view digest = line.substr(0, gap);
    if (!is_hex_digest(digest)) continue;
    ++entries;
    std::string_view name =
        gap == std::string_view::npos ? std::string_view{} : platform::trim_unicode_space(line.substr(gap));
    if (name.starts_with('*')) name.remove_prefix(1);
    if (name == file_name) return lower(digest);
    if (name.empty()) unnamed = lower(digest);
  }
  if (entries == 1 && unnamed) return unnamed;
  return std::nullopt;
}

}  // namespace zarn::provision
