// Single-value edits of config.toml: a tailnet login added, the older default device name replaced.

#include <algorithm>

#include "config_edit/common.hpp"
#include "morvel_core/config_edit.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::config_edit {

using toml_edit::Document;
using toml_edit::ItemKind;
using toml_edit::Value;

namespace {

// rename_old_hostname() subtracts the two lengths, 8 - 6 = 2, as unsigned numbers: the new name
// must not be the shorter one.
constexpr std::string_view old_hostname = "morvel";
constexpr std::string_view new_hostname = "tavernel";

}  // namespace

// Finds the [name] table or adds it, and returns a handle through which edits reach `doc`. Throws
// EditError when the name is taken by something else; add_login() wraps the call in guarded() to
// give that error a key.
toml_edit::Table section(Document& doc, std::string_view name) {
  const std::string message = "must be written as a [" + std::string(name) + "] table to be edited";
  switch (doc.kind(name)) {
    case ItemKind::Table: return *doc.table(name);
    case ItemKind::None:
    case ItemKind::ImplicitTable:
      try {
        return doc.add_table(name);
      } catch (const toml_edit::EditError&) {
        throw toml_edit::EditError(message);  // a table made by dotted keys
      }
    default: throw toml_edit::EditError(message);
  }
}

namespace {

// Two values that say the same thing, however each is written ('a' and "a", 0x10 and 16).
bool same_meaning(const Value& a, const Value& b) {
  // 1 and 1.0 differ in kind, so one replaces the other.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case toml_edit::Kind::String: return *a.as_string() == *b.as_string();
    case toml_edit::Kind::Integer: return a.as_integer() == b.as_integer();
    case toml_edit::Kind::Boolean: return a.as_bool() == b.as_bool();
    case toml_edit::Kind::Float: return a.as_float() == b.as_float();
    case toml_edit::Kind::Array:
      // Order counts: the same items in another order are a new value.
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_meaning(a.at(i), b.at(i))) return false;
      return true;
    case toml_edit::Kind::Datetime:
    case toml_edit::Kind::InlineTable: break;
  }
  // Dates and inline tables are compared as printed, so a change of spelling alone may rewrite
  // them.
  return a.to_toml() == b.to_toml();
}

}  // namespace

void set(toml_edit::Table& table, std::string_view key, Value value) {
  // A value that keeps its meaning keeps its text too (quotes, layout, comments inside an array).
  if (const Value* current = table.get(key); current != nullptr && same_meaning(*current, value)) return;
  table.set(key, std::move(value));
}

std::string add_login(std::string_view text, std::string_view login, const std::filesystem::path& file,
                      const std::filesystem::path& home) {
  Document doc = detail::read_document(text, file);
  detail::guarded(file, "auth.allowed_logins", [&] {
    // The inner guarded() reports a refused section under "auth". What it throws is a ConfigError,
    // which the outer one doesn't catch, so that key stays.
    auto auth = detail::guarded(file, "auth", [&] { return section(doc, "auth"); });
    std::vector<std::string> logins;
    if (const Value* current = auth.get("allowed_logins"); current != nullptr && current->is_array())
      logins = current->string_items();
    // A login already listed in another ASCII case is not added again; the list is then unchanged
    // and set() leaves its text alone.
    if (std::none_of(logins.begin(), logins.end(), [&](const std::string& l) { return text::iequals_ascii(l, login); }))
      logins.emplace_back(login);
    set(auth, "allowed_logins", Value::strings(logins));
    return 0;
  });
  return detail::validated(doc, file, home);
}

std::optional<std::string> rename_old_hostname(std::string_view text, const std::filesystem::path& file,
                                               const std::filesystem::path& home) {
  Document doc = detail::read_document(text, file);
  if (doc.kind("tailscale") != ItemKind::Table) return std::nullopt;
  auto tailscale = *doc.table("tailscale");
  const Value* hostname = tailscale.get("hostname");
  // Nothing to rename gives nullopt, so the caller can tell it from a changed text.
  if (hostname == nullptr || !hostname->is_string_equal(old_hostname)) return std::nullopt;

  // A copy, edited here and handed back to set(), so that the comment behind the value survives.
  toml_edit::Decor decor = *tailscale.decor("hostname");
  if (!decor.suffix.empty()) {
    const std::string from = " " + std::string(old_hostname) + ".";
    const std::string to = " " + std::string(new_hostname) + ".";
    // Searching on after the inserted text keeps the loop from reading its own output. A match
    // needs a space before the name and a full stop after it, so "morvel-old" is left alone.
    for (auto at = decor.suffix.find(from); at != std::string::npos; at = decor.suffix.find(from, at + to.size()))
      decor.suffix.replace(at, from.size(), to);
    // The new name is two characters longer: two spaces less keep the comment in its column.
    if (decor.suffix.starts_with("  ")) decor.suffix.erase(0, new_hostname.size() - old_hostname.size());
  }
  tailscale.set("hostname", Value(new_hostname), decor);
  return detail::validated(doc, file, home);
}

}  // namespace morvel_core::config_edit
