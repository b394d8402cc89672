#pragma once
// JSON text written straight into a string, for long lists where building a document first costs
// more than the list itself. Gives byte for byte what nlohmann's dump(-1, ' ', false,
// error_handler_t::replace) gives for the same values: no spaces, texts other than ASCII as they
// are (invalid UTF-8 replaced), integers only.

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace morvel_core {

class JsonText {
 public:
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  void key(std::string_view name) {
    separate();
    text(name);
    out_ += ':';
  }

  // A text, an integer, a bool, an optional of one (none: null) or a vector of them.
  template <typename T>
  void value(const T& v) {
    if constexpr (std::is_same_v<T, std::nullopt_t> || std::is_same_v<T, std::nullptr_t>) {
      scalar("null");
    } else if constexpr (std::is_same_v<T, bool>) {
      scalar(v ? "true" : "false");
    } else if constexpr (std::is_integral_v<T>) {
      separate();
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
      out_.append(digits, end);
      comma_ = true;
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      separate();
      text(v);
      comma_ = true;
    } else if constexpr (is_optional<T>::value) {
      if (v) {
        value(*v);
      } else {
        scalar("null");
      }
    } else {
      static_assert(is_vector<T>::value, "JsonText writes texts, integers, bools, optionals and vectors");
      begin_array();
      for (const auto& item : v) value(item);
      end_array();
    }
  }

  template <typename T>
  void field(std::string_view name, const T& v) {
    key(name);
    value(v);
  }

  // The text so far; the writer is empty afterwards.
  std::string take() {
    comma_ = false;
    return std::move(out_);
  }

  void reserve(std::size_t bytes) { out_.reserve(bytes); }

 private:
  template <typename T>
  struct is_optional : std::false_type {};
  template <typename T>
  struct is_optional<std::optional<T>> : std::true_type {};
  template <typename T>
  struct is_vector : std::false_type {};
  template <typename T, typename A>
  struct is_vector<std::vector<T, A>> : std::true_type {};

  void separate() {
    if (comma_) out_ += ',';
    comma_ = false;
  }
  void open(char c) {
    separate();
    out_ += c;
  }
  void close(char c) {
    out_ += c;
    comma_ = true;
  }
  void scalar(std::string_view literal) {
    separate();
    out_ += literal;
    comma_ = true;
  }
  void text(std::string_view s);

  std::string out_;
  bool comma_ = false;  // a value was written at this level: the next one needs a comma
};

}  // namespace morvel_core
