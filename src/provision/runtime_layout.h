#pragma once
// Where each part of the local AI runtime lives, all derived from the one folder it is installed
// in. The data folder (the instance lock, the log, studio updates, the backend's own data) is a
// separate notion: today the runtime is installed in the data folder, but nothing here assumes it.
#include <array>
#include <filesystem>

namespace zarn::provision {

struct RuntimeLayout {
  std::filesystem::path root;                // the folder the runtime is installed in
  std::filesystem::path runtime_dir;         // downloaded tools: uv, its Pythons and cache, FFmpeg
  std::filesystem::path venv_dir;
  std::filesystem::path venv_python;
  std::filesystem::path ready_marker;        // written last by a first-launch install that completed
  std::filesystem::path requirements_cache;  // the requirements text installed last
  std::filesystem::path ffmpeg_dir;
  std::filesystem::path uv_python_dir;
  std::filesystem::path uv_cache_dir;

  // What a repair removes to have the runtime installed afresh, in the order it must go: the
  // marker first, so that an interrupted removal still means a fresh install next time.
  std::array<std::filesystem::path, 3> installed_state() const { return {ready_marker, requirements_cache, venv_dir}; }
};

RuntimeLayout runtime_layout(const std::filesystem::path& root);

// The folder the runtime is installed in, for a launcher whose data folder is `data_dir`.
std::filesystem::path runtime_root(const std::filesystem::path& data_dir);

}  // namespace zarn::provision
