#pragma once
// Files that ffmpeg makes from its own test sources (lavfi tones and pictures), made once per test
// program: the same arguments give the same bytes, so a later file of the same arguments is a copy of
// the first one. A suite that makes thirty identical tones, or the same covers for every case, then
// starts ffmpeg once for each.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/run_tool.hpp"

namespace morvel_test {

namespace ffmpeg_made_detail {

// Every input is one of ffmpeg's own sources ("-f lavfi -i ..."), so the arguments say all there is.
inline bool sources_only(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-i" && args[i - 1] != "lavfi") return false;
  }
  return true;
}

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in.good() && !in.eof()) throw std::runtime_error("can't read " + p.string());
  return bytes;
}

}  // namespace ffmpeg_made_detail

// Runs `args` ("ffmpeg", its options, and "file:OUTPUT" last) as run_tool does, or writes the bytes
// an earlier run of the same arguments made when every input is a lavfi source.
inline void run_ffmpeg_once(const std::vector<std::string>& args, const std::filesystem::path& log) {
  if (args.empty() || !args.back().starts_with("file:") || !ffmpeg_made_detail::sources_only(args)) {
    run_tool(args, log);
    return;
  }
  const std::filesystem::path out = args.back().substr(5);
  // Without "-f", the output's extension picks the container.
  std::string key = out.extension().string();
  for (std::size_t i = 0; i + 1 < args.size(); ++i) key.append(1, '\0').append(args[i]);

  static std::mutex mutex;
  static std::map<std::string, std::string> made;
  {
    const std::lock_guard lock(mutex);
    if (const auto found = made.find(key); found != made.end()) {
      std::ofstream file(out, std::ios::binary | std::ios::trunc);
      file.write(found->second.data(), static_cast<std::streamsize>(found->second.size()));
      if (!file.flush()) throw std::runtime_error("can't write " + out.string());
      return;
    }
  }
  run_tool(args, log);
  auto bytes = ffmpeg_made_detail::read_all(out);
  const std::lock_guard lock(mutex);
  made.emplace(std::move(key), std::move(bytes));
}

}  // namespace morvel_test
