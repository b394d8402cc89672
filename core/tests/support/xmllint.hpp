#pragma once
// Checks of collection documents with xmllint (libxml2-utils), independent of our own writer: the
// document is well-formed, and its structure holds as the file format describes it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvel_test {

// The standard output of a shell command (arguments quoted by the caller) and its exit status.
struct CommandRun {
  int status = -1;
  std::string out;
};

inline std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (const char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

inline CommandRun run_command(const std::string& command) {
  CommandRun r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("can't run " + command);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) r.out.append(buffer, n);
  r.status = ::pclose(p);
  return r;
}

// xmllint's complaints about the file; empty when it is well-formed.
inline std::string xmllint_errors(const std::filesystem::path& file) {
  const auto r = run_command("xmllint --noout " + shell_quote(file.string()) + " 2>&1");
  if (r.status != 0 && r.out.empty()) return "xmllint failed without a message";
  return r.out;
}

// The XPath expression's value as xmllint prints it ("3", "true", a string).
inline std::string xpath(const std::filesystem::path& file, const std::string& expr) {
  const auto r = run_command("xmllint --xpath " + shell_quote(expr) + " " + shell_quote(file.string()) + " 2>&1");
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// "%C3%87a%20va" -> the bytes of "Ça va".
inline std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Well-formed, with the structure the file format fixes: Entries counts the TRACKs, TrackIDs run
// 1..N, every folder's Count is its number of child NODEs, every playlist's Entries its number of
// TRACKs, every Key names a TrackID, and (when given) each TrackID's Location decodes back to its
// path.
inline void expect_collection_structure(const std::filesystem::path& file,
                                        const std::map<std::uint32_t, std::string>& paths = {}) {
  const std::string errors = xmllint_errors(file);
  ASSERT_EQ(errors, "") << file;
  EXPECT_EQ(xpath(file, "/DJ_PLAYLISTS/COLLECTION/@Entries = count(/DJ_PLAYLISTS/COLLECTION/TRACK)"), "true");
  EXPECT_EQ(xpath(file, "count(/DJ_PLAYLISTS/COLLECTION/TRACK[@TrackID != position()])"), "0");
  EXPECT_EQ(xpath(file, "count(//NODE[@Type = '0'][@Count != count(NODE)])"), "0");
  EXPECT_EQ(xpath(file, "count(//NODE[@Type = '1'][@Entries != count(TRACK)])"), "0");
  EXPECT_EQ(xpath(file, "count(//NODE/TRACK[not(@Key = /DJ_PLAYLISTS/COLLECTION/TRACK/@TrackID)])"), "0");
  EXPECT_EQ(xpath(file, "count(/DJ_PLAYLISTS/PLAYLISTS/NODE[@Name = 'ROOT']/NODE[@Name = 'Tavernel'])"), "1");
  for (const auto& [id, path] : paths) {
    const std::string location = xpath(
        file, "string(/DJ_PLAYLISTS/COLLECTION/TRACK[@TrackID = " + std::to_string(id) + "]/@Location)");
    ASSERT_TRUE(location.starts_with("file://localhost/")) << location;
    EXPECT_EQ(percent_decode(location.substr(16)), path) << "TrackID " << id;
  }
}

}  // namespace morvel_test
