#pragma once
// Media fixtures made at test time with Debian's ffmpeg (run with an argument vector): tones in
// the usual containers, test pictures, and a stand-in "ffmpeg" that logs each run before running
// the real one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/ffmpeg_made.hpp"
#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"

namespace morvel_test {

inline void ffmpeg(const std::filesystem::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"});
  run_ffmpeg_once(args, dir / ".tool.log");
  std::filesystem::remove(dir / ".tool.log");
}

// A sine tone of `seconds` in the container of `format` (mp3, flac, wav, aiff, m4a).
inline std::filesystem::path make_tone(const std::filesystem::path& path, double seconds = 2.0) {
  std::filesystem::create_directories(path.parent_path());
  const std::string ext = path.extension().string().substr(1);
  std::vector<std::string> args{"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" +
                                                         std::to_string(seconds)};
  if (ext == "mp3") args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", "128k", "-f", "mp3"});
  else if (ext == "aiff" || ext == "aif") args.insert(args.end(), {"-f", "aiff"});
  else if (ext == "wav") args.insert(args.end(), {"-f", "wav"});
  else if (ext == "flac") args.insert(args.end(), {"-f", "flac"});
  else if (ext == "m4a") args.insert(args.end(), {"-c:a", "aac", "-f", "ipod"});
  else throw std::invalid_argument("no tone for " + ext);
  args.push_back("file:" + path.string());
  ffmpeg(path.parent_path(), args);
  return path;
}

// A still picture from an ffmpeg test source ("testsrc2=size=300x300", "color=c=red:size=1000x500").
inline std::filesystem::path make_picture(const std::filesystem::path& path, const std::string& source,
                                          const std::string& pix_fmt = "") {
  std::filesystem::create_directories(path.parent_path());
  std::vector<std::string> args{"-f", "lavfi", "-i", source, "-frames:v", "1"};
  if (!pix_fmt.empty()) args.insert(args.end(), {"-pix_fmt", pix_fmt});
  args.push_back("file:" + path.string());
  ffmpeg(path.parent_path(), args);
  return path;
}

// An MP3 tone with `picture` embedded as its front cover.
inline std::filesystem::path make_tone_with_cover(const std::filesystem::path& path,
                                                  const std::filesystem::path& picture) {
  const auto plain = make_tone(path.parent_path() / (".plain-" + path.filename().string()), 1.0);
  ffmpeg(path.parent_path(), {"-i", "file:" + plain.string(), "-i", "file:" + picture.string(), "-map", "0",
                              "-map", "1", "-c", "copy", "-id3v2_version", "3", "-metadata:s:v",
                              "comment=Cover (front)", "-f", "mp3", "file:" + path.string()});
  std::filesystem::remove(plain);
  return path;
}

// A folder holding an executable "ffmpeg" that appends a line to `log` and then runs `then`
// (by default the real ffmpeg) with its arguments.
inline std::filesystem::path logging_ffmpeg(const std::filesystem::path& dir, const std::filesystem::path& log,
                                            const std::string& then = "exec /usr/bin/ffmpeg \"$@\"") {
  std::filesystem::create_directories(dir);
  const auto script = dir / "ffmpeg";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\necho \"$$ $*\" >> '" << log.string() << "'\n" << then << "\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
  return script;
}

// A sparse file of `size` bytes last modified `age_seconds` ago (a stand-in cache file).
inline void plant_sparse(const std::filesystem::path& p, std::uint64_t size, int age_seconds) {
  std::filesystem::create_directories(p.parent_path());
  { std::ofstream(p, std::ios::binary).put('x'); }
  std::filesystem::resize_file(p, size);
  std::filesystem::last_write_time(
      p, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
}

// Lines of a text file.
inline std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// ffprobe's answer for one entry ("stream=width,height", "format=duration") as plain text.
inline std::string probe(const std::filesystem::path& file, const std::string& entries) {
  const auto out = file.parent_path() / (".probe-" + file.filename().string());
  run_tool({"ffprobe", "-v", "error", "-show_entries", entries, "-of", "default=noprint_wrappers=1:nokey=1",
            file.string()},
           out);
  std::string text = read_file(out);
  std::filesystem::remove(out);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace morvel_test
