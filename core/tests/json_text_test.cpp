// The JSON text writer against nlohmann's dump of the same values.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvel_core/json_text.hpp"

namespace {

// The reference form: -1 gives compact output on one line, false keeps characters beyond ASCII as
// they are, and `replace` puts U+FFFD for invalid UTF-8 where the default would throw.
// ordered_json keeps keys in the order of insertion, which a text comparison needs.
std::string dumped(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TEST(JsonText, TextsComeOutAsNlohmannWritesThem) {
  // The text with a NUL gives its length, 12, because a plain literal would end at the NUL.
  const std::vector<std::string> texts = {
      "",
      "Plain Artist - Title (2024) [WEB]",
      "say \"hi\"",
      "C:\\Music\\",
      "tab\there, line\nbreak, \r\b\f",
      std::string("nul \0 inside", 12),
      "\x01\x1f unit separators",
      "del \x7f stays",
      "Zo\xC3\xAB & \xC3\x98rsted \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5",
      "bad \xFF byte",
      "cut short \xC3",
      "overlong \xC0\xAF slash",
      "surrogate \xED\xA0\x80 half",
      "/ slash and ' quote",
  };
  for (const auto& t : texts) {
    morvel_core::JsonText out;
    out.value(t);
    EXPECT_EQ(out.take(), dumped(t)) << t;
  }
}

TEST(JsonText, DocumentsMatchNlohmann) {
  morvel_core::JsonText out;
  out.begin_object();
  out.field("n", std::int64_t{-42});
  out.field("max", std::numeric_limits<std::int64_t>::max());
  out.field("min", std::numeric_limits<std::int64_t>::min());
  out.field("u", std::numeric_limits<std::uint32_t>::max());
  out.field("zero", 0);
  out.field("yes", true);
  out.field("no", false);
  out.field("none", std::optional<std::string>());
  out.field("some", std::optional<std::int32_t>(2024));
  out.field("empty", std::vector<std::string>());
  out.field("list", std::vector<std::string>{"a", "b\"c"});
  // A key on its own, whose value is the array opened next. Its members check the commas around
  // empty containers and null, and "after" checks that the outer object carries on properly once
  // the array is closed.
  out.key("nested");
  out.begin_array();
  out.begin_object();
  out.end_object();
  out.begin_array();
  out.end_array();
  out.value(std::nullopt);
  out.begin_object();
  out.field("k", "v");
  out.end_object();
  out.end_array();
  out.field("after", "end");
  out.end_object();

  nlohmann::ordered_json want;
  want["n"] = -42;
  want["max"] = std::numeric_limits<std::int64_t>::max();
  want["min"] = std::numeric_limits<std::int64_t>::min();
  want["u"] = std::numeric_limits<std::uint32_t>::max();
  want["zero"] = 0;
  want["yes"] = true;
  want["no"] = false;
  want["none"] = nullptr;
  want["some"] = 2024;
  want["empty"] = nlohmann::ordered_json::array();
  want["list"] = {"a", "b\"c"};
  // nlohmann reads a braced list made only of pairs that start with a string as an object, so the
  // last member is {"k":"v"}, while the outer list stays an array.
  want["nested"] = {nlohmann::ordered_json::object(), nlohmann::ordered_json::array(), nullptr, {{"k", "v"}}};
  want["after"] = "end";
  EXPECT_EQ(out.take(), dumped(want));
}

}  // namespace
