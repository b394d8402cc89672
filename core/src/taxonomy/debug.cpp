// Diagnostic text forms.

#include "morvel_core/taxonomy/debug.hpp"

#include <map>
#include <ostream>

#include "morvel_core/text.hpp"

namespace morvel_core::taxonomy {
namespace {

// Records print themselves.
template <class T>
void put(std::ostream& os, const T& record) {
  // The fallback when no overload below fits better. The operators for the records are found by
  // argument-dependent lookup when the template is instantiated, so they may be defined further
  // down.
  os << record;
}

// Quotes and backslashes are escaped so that the end of the text stays clear: a"b is written as
// "a\"b". Other characters, line breaks included, go out unchanged.
void put(std::ostream& os, const std::string& s) {
  os << '"';
  for (const char c : s) {
    if (c == '"' || c == '\\') os << '\\';
    os << c;
  }
  os << '"';
}
// Without this overload the fallback would take a bool and, with default stream flags, print 1 or
// 0.
void put(std::ostream& os, bool b) { os << (b ? "true" : "false"); }
void put(std::ostream& os, int n) { os << n; }
// The inner text is quoted, so a present value "None" prints as Some("None") and can't be confused
// with an absent one.
void put(std::ostream& os, const std::optional<std::string>& v) {
  if (v) {
    os << "Some(";
    put(os, *v);
    os << ')';
  } else {
    os << "None";
  }
}
// More specialised than the fallback, so vectors land here. Elements go back through put;
// overloads for standard types must be declared above this point, because argument-dependent
// lookup would search only std for them.
template <class T>
void put(std::ostream& os, const std::vector<T>& list) {
  os << '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) os << ", ";
    put(os, list[i]);
  }
  os << ']';
}
// std::map iterates in key order, so equal maps print the same text whatever the order of
// insertion.
void put(std::ostream& os, const std::map<std::string, std::string>& m) {
  os << '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) os << ", ";
    first = false;
    put(os, k);
    os << ": ";
    put(os, v);
  }
  os << '}';
}

// Writes "Name { a: 1, b: 2 }" one field at a time.
class Record {
 public:
  // The constructor writes the opening and the destructor the closing brace. Used as a temporary,
  // the record is closed at the end of its full statement, before the operator returns the stream.
  Record(std::ostream& os, const char* name) : os_(os) { os_ << name << " { "; }
  ~Record() { os_ << " }"; }
  // A copy would write a second closing brace when destroyed.
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // Returns the same record so that calls chain; first_ keeps the comma away from the first field.
  template <class T>
  Record& field(const char* name, const T& value) {
    if (!first_) os_ << ", ";
    first_ = false;
    os_ << name << ": ";
    put(os_, value);
    return *this;
  }

 private:
  std::ostream& os_;
  bool first_ = true;
};

}  // namespace

std::ostream& operator<<(std::ostream& os, const Energy& v) {
  Record(os, "Energy")
      .field("level", v.level)
      .field("name", v.name)
      .field("description", v.description)
      .field("colour", v.colour)
      .field("hex", v.hex);
  return os;
}

std::ostream& operator<<(std::ostream& os, const Family& v) {
  Record(os, "Family")
      .field("number", v.number)
      .field("name", v.name)
      .field("bpm", v.bpm)
      .field("hex", v.hex)
      .field("private", v.private_);
  return os;
}

std::ostream& operator<<(std::ostream& os, const Style& v) {
  Record(os, "Style").field("code", v.code).field("name", v.name).field("private", v.private_).field("hidden", v.hidden);
  return os;
}

// The styles print as nested records: the vector overload calls put for each, which reaches the
// operator for Style.
std::ostream& operator<<(std::ostream& os, const Genre& v) {
  Record(os, "Genre")
      .field("code", v.code)
      .field("name", v.name)
      .field("short", v.short_)
      .field("family", v.family)
      .field("styles", v.styles)
      .field("custom", v.custom)
      .field("references", v.references)
      .field("definition", v.definition)
      .field("not", v.not_)
      .field("bpm", v.bpm)
      .field("private", v.private_)
      .field("hidden", v.hidden)
      .field("deprecated", v.deprecated)
      .field("replaced_by", v.replaced_by);
  return os;
}

std::ostream& operator<<(std::ostream& os, const Label& v) {
  Record(os, "Label")
      .field("tag", v.tag)
      .field("name", v.name)
      .field("group", v.group)
      .field("key", v.key)
      .field("description", v.description)
      .field("private", v.private_);
  return os;
}

std::ostream& operator<<(std::ostream& os, const Standard& v) {
  Record(os, "Standard").field("name", v.name).field("version", v.version);
  return os;
}

// For example: AddedStyle { genre: "HIP", code: "ABC", name: "Boom" }.
std::ostream& operator<<(std::ostream& os, const AddedStyle& v) {
  Record(os, "AddedStyle").field("genre", v.genre).field("code", v.code).field("name", v.name);
  return os;
}

std::ostream& operator<<(std::ostream& os, const ParsedTag& v) {
  Record(os, "ParsedTag").field("code", v.code).field("name", v.name).field("family", v.family).field("energy", v.energy);
  return os;
}

// Prints the kind in place of the type name, with the fields that belong to it: energy is shown
// for Known but not for Foreign, and NotTag is a bare word without braces.
std::ostream& operator<<(std::ostream& os, const AlbumRead& v) {
  switch (v.kind) {
    case AlbumRead::Kind::Known:
      Record(os, "Known").field("code", v.code).field("labels", v.labels).field("energy", v.energy);
      break;
    case AlbumRead::Kind::Foreign: Record(os, "Foreign").field("code", v.code).field("labels", v.labels); break;
    case AlbumRead::Kind::NotTag: os << "NotTag"; break;
  }
  return os;
}

std::ostream& operator<<(std::ostream& os, const LabelsRead& v) {
  Record(os, "LabelsRead").field("labels", v.labels).field("rest", v.rest);
  return os;
}

// Built from the public accessors. It ends with the whole of text(), so the output can be long.
std::ostream& operator<<(std::ostream& os, const Taxonomy& v) {
  Record(os, "Taxonomy")
      .field("file", text::path_text(v.file()))
      .field("standard", v.standard())
      .field("energies", v.energies())
      .field("families", v.families())
      .field("genres", v.genres())
      .field("labels", v.labels())
      .field("aliases", v.aliases())
      .field("text", v.text());
  return os;
}

}  // namespace morvel_core::taxonomy
