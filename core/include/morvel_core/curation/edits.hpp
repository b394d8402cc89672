#pragma once
// Track edits: the user's picks (genre, energy, rating, liked, labels) changed on one or many
// tracks in one transaction, all of them or none; and the label and genre lookups of the taxonomy
// edits.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "morvel_core/db/sqlite.hpp"
#include "morvel_core/db/track.hpp"
#include "morvel_core/taxonomy/taxonomy.hpp"

namespace morvel_core::curation {

// An edit of one or more tracks; an absent member changes nothing.
struct TrackPatch {
  std::optional<std::string> genre_code;  // "" clears the genre
  std::optional<std::int32_t> energy;
  std::optional<std::int32_t> rating;
  std::optional<bool> liked;
  std::optional<std::vector<std::string>> labels;  // replaces the whole list
  std::optional<std::vector<std::string>> add_labels;
  std::optional<std::vector<std::string>> remove_labels;

  bool operator==(const TrackPatch&) const = default;

  // Whether the edit changes what is written into files (genre, energy or labels).
  bool tag_relevant() const { return genre_code || energy || labels || add_labels || remove_labels; }

  // Reads a JSON object: absent or null keys change nothing, unknown keys are ignored. Throws
  // PatchReadError for a value of the wrong type or range, or a key given twice ("duplicate field
  // `{key}`").
  static TrackPatch from_json_text(std::string_view text);
  static TrackPatch from_json(const nlohmann::json& j);
};

class PatchReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The refusal of an edit. what() is the display text.
class PatchError : public std::runtime_error {
 public:
  enum class Kind { UnknownGenre, Retired, UnknownEnergy, Rating, Labels, NotFound, Db };

  static PatchError unknown_genre(std::string code);                                 // "no genre with code {}"
  static PatchError retired(std::string code, std::optional<std::string> replaced);  // "{} is retired from Halvex[: use {}]"
  static PatchError unknown_energy(std::int32_t level);                              // "no energy level {}"
  static PatchError rating();                                                        // "rating must be 0 to 5"
  static PatchError labels(std::string message);                                     // the taxonomy's message
  static PatchError not_found();                                                     // "track not found"
  static PatchError db(const std::exception& e);                                     // the database error's text

  Kind kind() const { return kind_; }
  // The whole text: what() ends at a NUL byte that a code as sent may hold.
  const std::string& message() const { return message_; }

 private:
  PatchError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind), message_(text) {}
  Kind kind_;
  std::string message_;
};

// The tracks of an edit as it left them, in the order of its ids, and which of them it changed: a
// track that holds every value the patch sets already is left as it was (its revision too).
struct PatchResult {
  std::vector<db::Track> tracks;
  std::vector<bool> changed;  // one for each track

  std::vector<db::Track> changed_tracks() const;
};

// Applies the patch to every listed track in one transaction, after every check. Throws
// PatchError; nothing is changed then.
PatchResult patch_tracks(db::Connection& conn, const taxonomy::Taxonomy& tax, const std::vector<std::string>& ids,
                         const TrackPatch& patch);

// In one transaction, replaces the label `old_tag` by `new_tag` (or drops it) on every track that
// carries it; returns the ids of the library tracks changed.
std::vector<std::string> rename_label(db::Connection& conn, std::string_view old_tag,
                                      const std::optional<std::string>& new_tag);

// The tracks carrying the code; a code without a style also finds its styles.
std::vector<std::string> tracks_with_genre(db::Connection& conn, std::string_view code);
// The library tracks carrying the label.
std::vector<std::string> tracks_with_label(db::Connection& conn, std::string_view tag);

}  // namespace morvel_core::curation
