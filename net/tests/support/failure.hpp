#pragma once
// What a call threw, for tests that compare failures by their text.

#include <exception>
#include <optional>
#include <string>

namespace morvelnet::test {

// The text of the exception `call` threw; none when it returned.
template <class Call>
std::optional<std::string> failure_of(Call&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace morvelnet::test
