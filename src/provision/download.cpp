#include "provision/download.h"

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "runner/command.h"
#include "provision/sha256.h"

namespace zarn::provision {

namespace {

std::expected<void, std::string> fetch(const shell::AppHandle& app, const std::string& url,
                                       const std::filesystem::path& out) {
  platform::Command curl{.program = platform::executable_file_name("curl"), .args = download_args(url, out)};
  return runner::run_command(app, curl);
}

std::expected<std::string, std::string> listed_sha256(const shell::AppHandle& app, const VerifiedDownload& d) {
  auto fetched = fetch(app, d.sums_url, d.sums_file);
  if (!fetched) {
    (void)platform::remove_file(d.sums_file);
    return std::unexpected(fetched.error());
  }
  auto text = platform::read_file(d.sums_file);
  (void)platform::remove_file(d.sums_file);
  if (!text) return std::unexpected("Could not read the SHA-256 sums of " + d.archive.string() + ": " + text.error());
  auto digest = find_listed_sha256(*text, d.listed_name);
  if (!digest)
    return std::unexpected("No SHA-256 sum is listed for " + d.archive.string() + " in " + d.sums_url);
  return *digest;
}

}  // namespace

std::vector<std::string> download_args(const std::string& url, const std::filesystem::path& out) {
  // The usual four first, in their usual places; the HTTPS-only rule follows them.
  return {"-fSL", url, "-o", out.string(), "--proto", "=https", "--proto-redir", "=https"};
}

std::expected<void, std::string> download_verified(const shell::AppHandle& app, const VerifiedDownload& d) {
  if (auto fetched = fetch(app, d.url, d.archive); !fetched) return fetched;

  // An archive that cannot be vouched for is never kept, so nothing can unpack it later.
  auto reject = [&](std::string why) -> std::expected<void, std::string> {
    (void)platform::remove_file(d.archive);
    return std::unexpected(std::move(why));
  };
  auto expected_digest = listed_sha256(app, d);
  if (!expected_digest) return reject(expected_digest.error());
  auto actual = sha256_file(d.archive);
  if (!actual) return reject("Could not read " + d.archive.string() + " to check it: " + actual.error());
  if (*actual != *expected_digest)
    return reject("SHA-256 mismatch for " + d.archive.string() + " (expected " + *expected_digest + ", got " +
                  *actual + "); the download was deleted");
  return {};
}

}  // namespace zarn::provision
