// Label words in the Comment tag, and changes of a track's label list.

#include <algorithm>

#include <fmt/format.h>

#include "morvel_core/taxonomy/taxonomy.hpp"
#include "words.hpp"

namespace morvel_core::taxonomy {
namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// The label a "#" word names: the word as written, then with its trailing characters that are
// neither letters nor digits taken off one at a time, so that an own tag ending in "-" or "_"
// reads back even when punctuation follows it.
std::optional<std::size_t> Taxonomy::label_word(std::string_view body) const {
  if (detail::is_ascii(body)) {
    std::string candidate = text::ascii_lower(body);
    while (true) {
      if (const auto index = label_index(candidate)) return index;
      if (candidate.empty() || is_ascii_alnum(candidate.back())) return std::nullopt;
      candidate.pop_back();
    }
  }
  std::u32string cps = text::to_u32(body);
  while (true) {
    if (const auto index = label_index(text::to_lower(text::to_utf8(cps)))) return index;
    if (cps.empty() || text::is_alnum(cps.back())) return std::nullopt;
    cps.pop_back();
  }
}

LabelsRead Taxonomy::read_labels(std::string_view comment) const {
  std::vector<std::size_t> found;
  LabelsRead out;
  detail::Words words(comment);
  while (const auto word = words.next()) {
    if ((*word)[0] == '#') {
      if (const auto index = label_word(word->substr(1))) {
        if (std::find(found.begin(), found.end(), *index) == found.end()) found.push_back(*index);
        continue;
      }
    }
    if (!out.rest.empty()) out.rest.push_back(' ');
    out.rest.append(*word);
  }
  std::sort(found.begin(), found.end());
  out.labels.reserve(found.size());
  for (const std::size_t i : found) out.labels.push_back(labels_[i].tag);
  return out;
}

namespace {

// The known labels among the tags, as positions in label order, once each.
template <class F>
std::vector<std::size_t> positions(const std::vector<std::string>& tags, F&& index_of) {
  std::vector<std::size_t> out;
  out.reserve(tags.size());
  for (const std::string& tag : tags) {
    if (const auto i = index_of(tag)) out.push_back(*i);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::string Taxonomy::render_labels(const std::vector<std::string>& tags) const {
  std::string out;
  for (const std::size_t i : positions(tags, [this](const std::string& t) { return label_index(t); })) {
    if (!out.empty()) out.push_back(' ');
    out.append("#").append(labels_[i].tag);
  }
  return out;
}

std::vector<std::string> Taxonomy::change_labels(const std::vector<std::string>& current,
                                                 const std::vector<std::string>& add,
                                                 const std::vector<std::string>& remove) const {
  for (const auto* list : {&add, &remove}) {
    for (const std::string& tag : *list) {
      if (label(tag) == nullptr) throw TaxonomyError::not_found(fmt::format("no label {}", tag));
    }
  }
  std::vector<std::string> list;
  for (const std::string& tag : current) {
    if (std::find(remove.begin(), remove.end(), tag) == remove.end()) list.push_back(tag);
  }
  for (const std::string& tag : add) {
    const Label& added = *label(tag);
    if (added.group) {
      std::erase_if(list, [&](const std::string& other) {
        const Label* l = label(other);
        return other != tag && l != nullptr && l->group == added.group;
      });
    }
    if (std::find(list.begin(), list.end(), tag) == list.end()) list.push_back(tag);
  }
  std::vector<std::string> out;
  for (const std::size_t i : positions(list, [this](const std::string& t) { return label_index(t); })) {
    out.push_back(labels_[i].tag);
  }
  return out;
}

}  // namespace morvel_core::taxonomy
