// The installers one at a time, against fake programs on PATH and the real tar.
#include <gtest/gtest.h>

#include <array>

#include "platform/fs.h"
#include "provision/download_config.h"
#include "provision/ffmpeg.h"
#include "provision/requirements.h"
#include "provision/unpack.h"
#include "provision/uv.h"
#include "provision/venv.h"
#include "provision_env.h"
#include "shell/recording_shell.h"

using namespace zarn;
namespace fs = std::filesystem;
namespace cfg = provision::download_config;

namespace {

class Installers : public ::testing::Test {
 protected:
  test::ProvisionEnv env;
  fs::path data = env.tmp / "data";
  fs::path runtime = data / "runtime";
  fs::path ffmpeg_dir = runtime / "ffmpeg";
  shell::RecordingShell shell =
      shell::make_recording_shell(shell::AppBuilder{}, {.data_dir = data, .resource_dir = env.tmp / "app"});

  std::vector<nlohmann::ordered_json> events() const { return shell::recorded_boot_events(*shell.recording); }
  std::vector<int> progress() const {
    std::vector<int> pcts;
    for (const auto& e : events())
      if (!e["pct"].is_null()) pcts.push_back(e["pct"].get<int>());
    return pcts;
  }
  std::vector<test::Invocation> curl_calls() const { return test::read_invocations(env.curl_log); }
  std::vector<test::Invocation> uv_calls() const { return test::read_invocations(env.uv_log); }
};

test::Invocation fetch(const std::string& url, const fs::path& out) {
  return {"-fSL", url, "-o", out.string(), "--proto", "=https", "--proto-redir", "=https"};
}

// ---- Python manager --------------------------------------------------------------------------

TEST_F(Installers, UvAlreadyAtHandIsUsedSilently) {
  for (bool local : {true, false}) {
    SCOPED_TRACE(local ? "runtime copy" : "on PATH");
    fs::remove_all(runtime);
    fs::remove(env.bin / "uv");
    if (local) test::write_fake_program(runtime / "uv", 0);
    else env.put_uv_on_path();
    auto uv = provision::ensure_uv(shell.app, runtime);
    ASSERT_TRUE(uv) << uv.error();
    EXPECT_EQ(*uv, local ? runtime / "uv" : env.bin / "uv");
  }
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(curl_calls().empty());
}

TEST_F(Installers, UvIsDownloadedOverHttpsOnlyVerifiedAndExpandedIntoTheRuntimeFolder) {
  env.serve_uv();
  auto uv = provision::ensure_uv(shell.app, runtime);
  ASSERT_TRUE(uv) << uv.error();
  EXPECT_EQ(*uv, runtime / "uv");
  EXPECT_EQ(progress(), std::vector<int>{12});
  EXPECT_EQ(events().front()["message"], "Downloading portable Python manager (uv)...");

  const std::string archive(cfg::uv_archive_file);
  EXPECT_EQ(curl_calls(), (std::vector<test::Invocation>{fetch(env.uv_url(), runtime / archive),
                                                         fetch(env.uv_url() + ".sha256", runtime / (archive + ".sha256"))}));
  // The top folder of the archive is gone; only its programs remain, and no download is left.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(runtime)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"uv", "uvx"}));
  // The expanded program is the one that was published, and it runs.
  EXPECT_EQ(test::run_sh("'" + uv->string() + "' pip install x > /dev/null 2>&1"), 0);
}

// Releases put their programs in one top folder; an archive with them at its top works the same.
TEST_F(Installers, UvFromAnArchiveWithoutTopFolder) {
  env.serve_uv();
  const fs::path served = test::served_path(env.served, env.uv_url());
  const fs::path stage = env.tmp / "flat";
  test::write_fake_uv(stage / "uv", env.uv_log, env.pip_fails);
  ASSERT_EQ(test::run_sh("cd '" + stage.string() + "' && tar -czf '" + served.string() + "' uv && cd '" +
                         served.parent_path().string() + "' && sha256sum -b '" + served.filename().string() + "' > '" +
                         served.filename().string() + ".sha256'"),
            0);
  auto uv = provision::ensure_uv(shell.app, runtime);
  ASSERT_TRUE(uv) << uv.error();
  EXPECT_EQ(*uv, runtime / "uv");
  EXPECT_FALSE(fs::exists(runtime / std::string(cfg::uv_extract_folder)));
}

TEST_F(Installers, UvDownloadFailuresEndWithTheirTexts) {
  const fs::path archive = runtime / std::string(cfg::uv_archive_file);
  enum class Break { unpublished, unpublished_sums, wrong_sum, archive_without_uv, runtime_not_creatable };
  struct Case {
    const char* name;
    Break what;
    std::string expected_prefix;
  } cases[] = {
      {"archive missing on the host", Break::unpublished, "Command exited with status exit code: 22"},
      {"sums missing on the host", Break::unpublished_sums, "Command exited with status exit code: 22"},
      {"archive does not match its sum", Break::wrong_sum, "SHA-256 mismatch for " + archive.string() + " (expected "},
      {"archive without uv", Break::archive_without_uv, "uv binary was not found after extraction"},
      {"runtime folder blocked by a file", Break::runtime_not_creatable, "mkdir runtime failed: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    env.serve_uv(c.what != Break::archive_without_uv);
    if (c.what == Break::unpublished) env.unpublish(env.uv_url());
    if (c.what == Break::unpublished_sums) env.unpublish(env.uv_url() + ".sha256");
    if (c.what == Break::wrong_sum) env.publish_wrong_sum(env.uv_url());
    if (c.what == Break::runtime_not_creatable) test::write_file(data, "a file where the data folder belongs");

    auto uv = provision::ensure_uv(shell.app, runtime);
    ASSERT_FALSE(uv);
    EXPECT_TRUE(uv.error().starts_with(c.expected_prefix)) << uv.error();
    EXPECT_FALSE(platform::is_file(runtime / "uv"));
    // Nothing unverified is kept, and nothing was expanded from it.
    if (c.what == Break::wrong_sum || c.what == Break::unpublished_sums) {
      EXPECT_FALSE(fs::exists(archive));
      EXPECT_FALSE(fs::exists(runtime / "uvx"));
    }
  }
}

// ---- FFmpeg ----------------------------------------------------------------------------------

TEST_F(Installers, FfmpegAlreadyAtHandIsUsedSilently) {
  test::write_fake_program(ffmpeg_dir / "ffmpeg", 0);
  test::write_fake_program(ffmpeg_dir / "ffprobe", 0);
  auto portable = provision::ensure_ffmpeg(shell.app, runtime);
  ASSERT_TRUE(portable) << portable.error();
  EXPECT_EQ(*portable, std::optional<fs::path>(ffmpeg_dir));

  fs::remove_all(ffmpeg_dir);
  env.put_ffmpeg_on_path();
  auto on_path = provision::ensure_ffmpeg(shell.app, runtime);
  ASSERT_TRUE(on_path) << on_path.error();
  EXPECT_EQ(*on_path, std::nullopt);
  EXPECT_FALSE(fs::exists(ffmpeg_dir));

  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(curl_calls().empty());
}

TEST_F(Installers, FfmpegIsDownloadedVerifiedAndItsNestedProgramsCopiedFlat) {
  env.put_ffmpeg_on_path(/*with_ffprobe=*/false);  // half a pair on PATH does not count
  test::write_fake_program(ffmpeg_dir / "ffmpeg", 0);  // nor does half a pair in the folder
  env.serve_ffmpeg();
  auto installed = provision::ensure_ffmpeg(shell.app, runtime);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, std::optional<fs::path>(ffmpeg_dir));
  EXPECT_EQ(progress(), std::vector<int>{78});
  EXPECT_EQ(events().front()["message"], "Downloading portable FFmpeg + FFprobe...");
  EXPECT_EQ(curl_calls(), (std::vector<test::Invocation>{
                              fetch(env.ffmpeg_url(), ffmpeg_dir / "ffmpeg.tar.xz"),
                              fetch(env.ffmpeg_sums_url(), ffmpeg_dir / "checksums.sha256")}));

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(ffmpeg_dir)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"ffmpeg", "ffprobe"}));
  EXPECT_EQ(test::run_sh("'" + (ffmpeg_dir / "ffprobe").string() + "' > /dev/null"), 0) << "copied without its mode";
}

TEST_F(Installers, FfmpegFailuresEndWithTheirTexts) {
  const fs::path archive = ffmpeg_dir / "ffmpeg.tar.xz";
  const std::string fallback =
      "FFmpeg could not be installed automatically. Please install FFmpeg (brew install ffmpeg / winget install "
      "Gyan.FFmpeg) and retry.";
  enum class Break { unpublished, wrong_sum, unlisted, without_ffmpeg, stale_extract_with_ffmpeg };
  struct Case {
    const char* name;
    Break what;
    std::string expected_prefix;
  } cases[] = {
      {"archive missing on the host", Break::unpublished, "Command exited with status exit code: 22"},
      {"archive does not match its sum", Break::wrong_sum, "SHA-256 mismatch for " + archive.string() + " (expected "},
      {"archive not in the sums", Break::unlisted,
       "No SHA-256 sum is listed for " + archive.string() + " in " + env.ffmpeg_sums_url()},
      {"archive without ffmpeg", Break::without_ffmpeg, fallback},
      // A leftover of an earlier failed expansion must not stand in for what the archive lacks.
      {"stale extraction holding an ffmpeg", Break::stale_extract_with_ffmpeg, fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    const bool broken_archive = c.what == Break::without_ffmpeg || c.what == Break::stale_extract_with_ffmpeg;
    env.serve_ffmpeg(/*with_ffmpeg=*/!broken_archive);
    if (c.what == Break::unpublished) env.unpublish(env.ffmpeg_url());
    if (c.what == Break::wrong_sum) env.publish_wrong_sum(env.ffmpeg_url());
    if (c.what == Break::unlisted)
      test::write_file(test::served_path(env.served, env.ffmpeg_sums_url()), std::string(64, 'a') + "  other.tar.xz\n");
    if (c.what == Break::stale_extract_with_ffmpeg)
      test::write_fake_program(ffmpeg_dir / "_extract" / "old" / "bin" / "ffmpeg", 0);

    auto installed = provision::ensure_ffmpeg(shell.app, runtime);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with(c.expected_prefix)) << installed.error();
    EXPECT_FALSE(fs::exists(ffmpeg_dir / "ffmpeg"));
    if (c.what == Break::wrong_sum || c.what == Break::unlisted) {
      EXPECT_FALSE(fs::exists(archive));
      EXPECT_FALSE(fs::exists(ffmpeg_dir / "_extract"));
    }
  }
}

TEST_F(Installers, FlatCopyTakesRegularFilesOnlyAndNeverFollowsLinks) {
  const fs::path tree = env.tmp / "tree", outside = env.tmp / "outside", to = env.tmp / "to";
  test::write_file(outside / "ffprobe", "outside the archive");
  test::write_file(outside / "secret", "not to be copied");
  test::write_file(tree / "a" / "b" / "bin" / "ffprobe", "probe", true);
  test::write_file(tree / "ffmpeg-notes" / "README", "readme");
  fs::create_directories(tree / "c");
  fs::create_symlink(outside / "secret", tree / "c" / "ffmpeg");  // link to a file
  fs::create_symlink(outside, tree / "linked");                   // link to a folder
  fs::create_directories(tree / "d" / "ffmpeg");                  // a folder of that name
  fs::create_directories(to);
  // A link already at the destination is replaced, not written through.
  fs::create_symlink(outside / "secret", to / "ffprobe");

  const std::array<std::string, 2> names{"ffmpeg", "ffprobe"};
  auto copied = provision::copy_named_files_flat(tree, names, to);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_FALSE(fs::exists(to / "ffmpeg"));
  EXPECT_FALSE(fs::is_symlink(to / "ffprobe"));
  EXPECT_EQ(test::read_file(to / "ffprobe"), "probe");
  EXPECT_EQ(test::read_file(outside / "secret"), "not to be copied");
}

// ---- Studio requirements ---------------------------------------------------------------------

TEST_F(Installers, RequirementsSyncInstallsOnlyChangedTextAndKeepsTheCacheOnFailure) {
  const fs::path studio = env.tmp / "studio", requirements = studio / "requirements.txt";
  const fs::path cache = data / ".installed_reqs.txt", venv_python = data / ".venv" / "bin" / "python";
  struct Case {
    const char* name;
    std::optional<std::string> requirements;  // nullopt: no file
    std::optional<std::string> cache;         // nullopt: no cache
    bool pip_fails;
    bool installs;
  } cases[] = {
      {"same text but a trailing newline", "uvicorn\nnumpy", "uvicorn\nnumpy\n", false, false},
      {"same text, other white space at both ends", "\xC2\xA0 uvicorn\n", "uvicorn\r\n\t\n", false, false},
      {"a line gained", "uvicorn\nnumpy\n", "uvicorn\n", false, true},
      {"inner blank line", "uvicorn\n\nnumpy\n", "uvicorn\nnumpy\n", false, true},
      {"case changed", "Uvicorn\n", "uvicorn\n", false, true},
      {"no cache yet", "uvicorn\n", std::nullopt, false, true},
      {"cache not UTF-8", "uvicorn\n", "uvicorn\xFF\n", false, true},
      {"install fails", "uvicorn\nnumpy\n", "uvicorn\n", true, true},
      {"no requirements file", std::nullopt, "uvicorn\n", false, false},
      {"requirements not UTF-8", "uvicorn\xC3\n", "uvicorn\n", false, false},
  };
  test::write_fake_uv(runtime / "uv", env.uv_log, env.pip_fails);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(requirements);
    fs::remove(cache);
    fs::remove(env.uv_log);
    fs::remove(env.pip_fails);
    if (c.requirements) test::write_file(requirements, *c.requirements);
    if (c.cache) test::write_file(cache, *c.cache);
    if (c.pip_fails) test::write_file(env.pip_fails, "");

    provision::sync_requirements(shell.app, runtime, venv_python, studio, data);

    const std::vector<test::Invocation> expected_calls =
        c.installs ? std::vector<test::Invocation>{{"pip", "install", "--python", venv_python.string(), "-r",
                                                    requirements.string()}}
                   : std::vector<test::Invocation>{};
    EXPECT_EQ(uv_calls(), expected_calls);
    const bool rewritten = c.installs && !c.pip_fails;
    EXPECT_EQ(test::read_file(cache), rewritten ? *c.requirements : c.cache.value_or(""));
  }
  // The sync reports nothing of its own; only the Python manager's output reaches the page.
  for (const auto& e : events()) EXPECT_TRUE(e["pct"].is_null() && e["error"].is_null()) << e.dump();
}

// ---- GPU detection ---------------------------------------------------------------------------

TEST_F(Installers, GpuIsDetectedExactlyWhenTheToolRunsAndSucceeds) {
  struct Case {
    const char* name;
    std::optional<int> exit_code;
    bool detected;
  } cases[] = {{"no tool", std::nullopt, false}, {"tool succeeds", 0, true}, {"tool fails", 9, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.set_gpu_tool(c.exit_code);
    EXPECT_EQ(provision::detect_nvidia_gpu(), c.detected);
  }
}

}  // namespace
