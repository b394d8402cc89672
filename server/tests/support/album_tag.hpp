#pragma once
// A family and genre of the test taxonomy ("90 XAB E3 Sunday Edits"), and a file's Album tag as an
// independent reader (ffprobe) sees it.

#include <cstdio>
#include <filesystem>
#include <string>

namespace morvel_test {

inline const std::string k_edits_taxonomy = R"([[family]]
number = 90
name = "Edits"

[[genre]]
code = "XAB"
name = "Sunday Edits"
family = "Edits"
)";

// The Album tag as ffprobe reads it; "<unreadable>" when ffprobe fails on the file.
inline std::string album_of(const std::filesystem::path& file) {
  const std::string cmd =
      "ffprobe -v error -show_entries format_tags=album -of default=nw=1:nk=1 '" + file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "<unreadable>";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (::pclose(p) != 0) return "<unreadable>";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace morvel_test
