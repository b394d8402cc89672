// RecordReader: one record's fields from a table or an array.

#include <algorithm>

#include <fmt/format.h>

#include "morvel_core/toml_records.hpp"

namespace morvel_core::toml_records {

// Reads the fields of one record from a TOML node that is either a table, looked up by key, or an
// array, taken by position. Each next() call hands out one field's node, so on an array the calls
// must follow the order of the elements. For a table, the first missing key and an error given to
// hold() wait until finish(), which must come after the last field, since the keys asked for are
// the ones it counts as known.
RecordReader::RecordReader(const toml::node& node, std::string_view record, std::size_t fields, const KeyPath& path,
                           Rules rules)
    : node_(node), record_(record), fields_(fields), path_(path), rules_(rules) {
  table_ = node.as_table();
  if (table_ == nullptr) array_ = node.as_array();
  if (table_ == nullptr && array_ == nullptr) fail_type(node, fmt::format("struct {}", record), path);
}

KeyPath RecordReader::field_path(std::string_view key) const {
  // position_ is the element that next() has yet to hand out, so an array path names the right one
  // only when it is built before that call.
  return array_ != nullptr && !rules_.name_array_values ? path_.at(position_) : path_.child(key);
}

const toml::node* RecordReader::next(std::string_view key, Need need) {
  const std::size_t position = position_++;
  if (table_ != nullptr) {
    // Views are kept, not copies, so the text of the key must outlive the reader.
    asked_.push_back(key);
    const toml::node* node = table_->get(key);
    // Absence is only noted, and only for the first such key, so that finish() can report wrong
    // entries that are present before it.
    if (node == nullptr && need == Need::always && !missing_) {
      missing_ = true;
      first_missing_ = key;
    }
    return node;
  }
  if (position < array_->size()) return array_->get(position);
  // Stricter than the table branch, where only Need::always counts as missing: here every need but
  // optional fails at once.
  if (need != Need::optional) {
    fail_at(node_,
            fmt::format("invalid length {}, expected struct {} with {} element{}", array_->size(), record_, fields_,
                        fields_ == 1 ? "" : "s"),
            path_);
  }
  return nullptr;
}

void RecordReader::hold(std::string_view key, RecordError error) {
  // Keeps the error whose key sorts first, and the earlier one on a tie: a held `b` gives way to
  // `a`, but not to `c`.
  if (held_ && held_key_ <= key) return;
  held_key_ = std::string(key);
  held_ = std::move(error);
}

std::string RecordReader::required_text(std::string_view key) {
  std::string out;
  read(key, out, Need::always);
  return out;
}

std::int32_t RecordReader::required_int32(std::string_view key) {
  std::int32_t out = 0;
  read(key, out, Need::always);
  return out;
}

std::optional<std::string> RecordReader::text(std::string_view key) {
  std::optional<std::string> out;
  read(key, out);
  return out;
}

bool RecordReader::flag(std::string_view key) {
  bool out = false;
  read(key, out);
  return out;
}

std::vector<std::string> RecordReader::texts(std::string_view key) {
  std::vector<std::string> out;
  read(key, out);
  return out;
}

std::optional<std::map<std::string, std::string>> RecordReader::text_map(std::string_view key) {
  std::optional<std::map<std::string, std::string>> out;
  read(key, out);
  return out;
}

std::map<std::string, std::string> RecordReader::text_map_or_empty(std::string_view key) {
  std::map<std::string, std::string> out;
  read(key, out);
  return out;
}

// Throws for the first key that next() was not asked for, at the position of its value, whereas
// finish() points to the key. Run it after all fields are read, or their keys count as unknown.
void RecordReader::refuse_unknown_keys() const {
  if (table_ == nullptr) return;
  for (const auto& [key, value] : *table_) {
    if (std::find(asked_.begin(), asked_.end(), key.str()) != asked_.end()) continue;
    std::string expected;
    if (asked_.empty()) {
      expected = "there are no fields";
    } else if (asked_.size() == 1) {
      expected = fmt::format("expected `{}`", asked_[0]);
    } else {
      expected = "expected one of ";
      for (std::size_t i = 0; i < asked_.size(); ++i) {
        expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", asked_[i]);
      }
    }
    fail_at(value, fmt::format("unknown field `{}`, {}", key.str(), expected), path_.child(key.str()));
  }
}

void RecordReader::finish() const {
  if (table_ != nullptr && (held_ || rules_.refuse_undeclared)) {
    for (const auto& [key, value] : *table_) {
      // Held errors and unknown keys share one walk in key order, so the key that sorts first
      // decides: with refuse_undeclared on, an unknown `a` is reported before a held `b`.
      if (held_ && held_key_ == key.str()) throw *held_;
      if (!rules_.refuse_undeclared || std::find(asked_.begin(), asked_.end(), key.str()) != asked_.end()) continue;
      const std::string expected = asked_.empty() ? "there are no fields" : "expected " + one_of(asked_);
      fail_at(key.source(), fmt::format("unknown field `{}`, {}", key.str(), expected), path_.child(key.str()));
    }
  }
  if (missing_) fail_at(node_, fmt::format("missing field `{}`", first_missing_), path_);
}

}  // namespace morvel_core::toml_records
