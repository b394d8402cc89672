/*
 * Turns the helper's arguments into a Flags and prints the usage, both from one table of flags.
 * The parser looks a name up there and stores a text value through the member pointer in its row.
 * The table's defaults are only printed: the values in force are the initializers in Flags, so the
 * two must be changed together.
 */
#include "morvelnet/flags.hpp"

#include <optional>
#include <string_view>

namespace morvelnet {
namespace {

struct Spec {
  std::string_view name;
  bool boolean;
  std::string_view help;
  std::string_view fallback;  // the default, shown when not empty
  // Null for the boolean flag, which is stored without it.
  std::string Flags::*text = nullptr;
};

const Spec k_specs[] = {
    {"control-url", false, "coordination server (tests only)", "", &Flags::control_url},
    {"dir", false, "where to keep the node's state (its keys and sign-in)", "", &Flags::dir},
    {"hostname", false, "device name on the tailnet", "tavernel", &Flags::hostname},
    {"upstream", false, "the Tavernel server to pass requests to", "http://127.0.0.1:8686", &Flags::upstream},
    {"verbose", true, "log the node's own messages to stderr", "", nullptr},
};

const Spec* find(std::string_view name) {
  for (const auto& s : k_specs) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::optional<bool> parse_bool(std::string_view v) {
  for (const std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (const std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

Flags parse_flags(const std::vector<std::string>& args) {
  Flags flags;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" is not a flag either.
    if (arg.size() < 2 || arg[0] != '-') break;  // not a flag: stop
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') throw FlagError("bad flag syntax: " + std::string(arg));
    std::optional<std::string_view> value;
    // Split at the first "=", so "--dir=a=b" gives "a=b", and "--dir=" gives an empty value, which
    // differs from none. The value is taken before the name is shortened, which would lose it.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Spec* spec = find(name);
    if (!spec) {
      // Returns at once, so arguments after the help flag are not checked.
      if (name == "help" || name == "h") {
        flags.help = true;
        return flags;
      }
      throw FlagError("flag provided but not defined: -" + std::string(name));
    }
    if (spec->boolean) {
      // The next argument is never taken as the value: "-verbose false" turns logging on, and
      // parsing then stops at "false".
      if (!value) {
        flags.verbose = true;
        continue;
      }
      const auto b = parse_bool(*value);
      if (!b) throw FlagError("invalid boolean value \"" + std::string(*value) + "\" for -" + std::string(name));
      flags.verbose = *b;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) throw FlagError("flag needs an argument: -" + std::string(name));
      // Taken whatever it looks like: "-dir -verbose" sets the directory to "-verbose".
      value = args[++i];
    }
    flags.*(spec->text) = std::string(*value);
  }
  return flags;
}

std::string usage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& s : k_specs) {
    out += "  -" + std::string(s.name);
    if (!s.boolean) out += " string";
    out += "\n    \t" + std::string(s.help);
    if (!s.fallback.empty()) out += " (default \"" + std::string(s.fallback) + "\")";
    out += "\n";
  }
  return out;
}

}  // namespace morvelnet
