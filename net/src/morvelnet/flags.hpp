#pragma once
// The helper's command line, read the way Go programs read theirs: one or two dashes, a value after
// "=" or as the next argument, a boolean flag alone or with "=true"/"=false", parsing stopping at
// the first argument that is not a flag (or after "--").

#include <string>
#include <vector>

namespace morvelnet {

struct Flags {
  std::string dir;
  std::string hostname = "tavernel";
  std::string upstream = "http://127.0.0.1:8686";
  std::string control_url;
  bool verbose = false;
};

struct FlagsResult {
  enum class Outcome { ok, help, bad } outcome = Outcome::ok;
  Flags flags;
  std::string complaint;  // for bad: one line naming the flag
};

FlagsResult parse_flags(const std::vector<std::string>& args);

// Each flag in alphabetical order with its kind, help text and non-empty default.
std::string usage(const std::string& program);

}  // namespace morvelnet
