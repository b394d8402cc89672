#pragma once
// The helper's command line: flags with one or two dashes, a value after "=" or as the next
// argument, the boolean flag alone or with "=true"/"=false", parsing stopping at the first argument
// that is not a flag (or after "--").

#include <stdexcept>
#include <string>
#include <vector>

namespace morvelnet {

struct Flags {
  std::string dir;
  std::string hostname = "tavernel";
  std::string upstream = "http://127.0.0.1:8686";
  std::string control_url;
  bool verbose = false;
  bool help = false;  // "-h", "-help" or "--help": print the usage and nothing else
};

// A command line that doesn't parse; the text is one line naming the flag.
class FlagError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws FlagError for an unknown flag, a text flag without a value or a bad boolean value.
Flags parse_flags(const std::vector<std::string>& args);

// Each flag in alphabetical order with its kind, help text and non-empty default.
std::string usage(const std::string& program);

}  // namespace morvelnet
