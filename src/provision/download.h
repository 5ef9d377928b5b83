#pragma once
// Fetching an archive with the system's downloader and checking it against the SHA-256 that its
// publisher lists beside it, before anything in it is unpacked or run.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/app.h"

namespace zarn::provision {

struct VerifiedDownload {
  std::string url;
  std::filesystem::path archive;
  std::string sums_url;
  std::filesystem::path sums_file;  // where the sums are fetched to; removed once read
  std::string listed_name;          // the archive's name inside the sums file
};

// The downloader's arguments: fail on HTTP errors, follow redirects, HTTPS only all the way.
std::vector<std::string> download_args(const std::string& url, const std::filesystem::path& out);

// Downloads the archive, then its sums, and compares. A mismatch (or no listed sum) deletes the
// archive and names it in the error. Downloader failures come back as the runner's texts.
std::expected<void, std::string> download_verified(const shell::AppHandle& app, const VerifiedDownload& download);

}  // namespace zarn::provision
