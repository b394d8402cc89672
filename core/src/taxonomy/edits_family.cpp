// Edits of the user's own families.

#include <algorithm>

#include <fmt/format.h>

#include "edit_support.hpp"
#include "morvel_core/taxonomy/edits.hpp"

namespace morvel_core::taxonomy {

using toml_edit::Document;
using toml_edit::Value;

namespace {

// Captures n by value, so the test stays valid after this function returns.
std::function<bool(const Value&)> is_integer(std::int64_t n) {
  return [n](const Value& v) { return v.as_integer() == n; };
}

// The family with this number, which must be one of the user's own.
const Family& own_family(const Taxonomy& t, std::int64_t number, std::string_view refusal) {
  // The result refers into the families of `t`, so it is good only while `t` lives.
  const Family* family = nullptr;
  for (const Family& f : t.families()) {
    if (f.number == number) {
      family = &f;
      break;
    }
  }
  if (family == nullptr) throw TaxonomyError::not_found(fmt::format("no family {:02}", number));
  // `refusal` is the participle that ends the message, such as "changed" or "deleted".
  if (!family->private_)
    throw TaxonomyError::invalid(fmt::format("{:02} {} is an Halvex family: it can't be {}", number, family->name, refusal));
  return *family;
}

}  // namespace

// A number in the edit is passed on as given. Without one, the lowest free number from 90 to 99 is
// chosen, counting all families of this taxonomy: with 90 and 92 taken it is 91.
std::shared_ptr<const Taxonomy> Taxonomy::add_family(const FamilyEdit& edit) const {
  std::int64_t number = 0;
  if (edit.number) {
    number = *edit.number;
  } else {
    const auto free = [&](std::int64_t n) {
      return std::none_of(families_.begin(), families_.end(), [&](const Family& f) { return f.number == n; });
    };
    number = 90;
    while (number <= 99 && !free(number)) ++number;
    // The loop stops at 100 when all ten are taken.
    if (number > 99) throw TaxonomyError::invalid("all of your family numbers (90\u201399) are taken");
  }
  return detail::edit(*this, [&](Document& doc) {
    auto table = tables(doc, "family").append();
    table.set("number", Value(number));
    table.set("name", Value(detail::trimmed(edit.name)));
    set_opt(table, "bpm", edit.bpm);
  });
}

// Fields absent from the edit keep their values. The table is found by the old number, so the
// lookup must come before the new number is set.
std::shared_ptr<const Taxonomy> Taxonomy::update_family(std::int64_t number, const FamilyEdit& edit) const {
  const Family& family = own_family(*this, number, "changed");
  return detail::edit(*this, [&](Document& doc) {
    auto table = table_where(doc, "family", "number", is_integer(number));
    if (!table) throw TaxonomyError::not_found(fmt::format("no family {:02}", number));
    if (edit.number) table->set("number", Value(*edit.number));
    if (edit.bpm) set_opt(*table, "bpm", edit.bpm);
    if (edit.name) {
      const std::string name = detail::trimmed(edit.name);
      if (name != family.name) {
        table->set("name", Value(name));
        // Genres point to their family by name, so a rename must reach every genre table that
        // holds the old one, or those genres would name a family that is gone. `family` belongs to
        // this taxonomy, not the document, and so still has the old name here.
        for (auto genre : tables(doc, "genre").tables()) {
          const Value* f = genre.get("family");
          if (f != nullptr && f->is_string_equal(family.name)) genre.set("family", Value(name));
        }
      }
    }
  });
}

// Refuses while a genre still names the family, reporting the first one found, so that no genre is
// left without its family.
std::shared_ptr<const Taxonomy> Taxonomy::delete_family(std::int64_t number) const {
  const Family& family = own_family(*this, number, "deleted");
  for (const Genre& g : genres_) {
    if (g.family == family.name)
      throw TaxonomyError::invalid(fmt::format("{} is still in {}. Move or delete its genres first.", g.code, family.name));
  }
  return detail::edit(*this, [&](Document& doc) {
    // Tables without a number are kept.
    tables(doc, "family").remove_if([&](const toml_edit::Table& t) {
      const Value* n = t.get("number");
      return n != nullptr && n->as_integer() == number;
    });
  });
}

}  // namespace morvel_core::taxonomy
