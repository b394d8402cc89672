#include "writer/decide.hpp"

namespace morvel::writer {
namespace {

// What the row alone says, before the file is looked at; none when the file decides.
std::optional<Decision> by_row(const Facts& f) {
  // A deleted track, one taken back to the Inbox, one whose folder left the library: the user's.
  if (f.row == RowState::gone || !f.library || !f.in_library_folder) return Decision{Outcome::ended_by_user};
  // A delete can still be undone: the write waits for it.
  if (f.row == RowState::pending_delete) return Decision{Outcome::wait, Wait::pending_delete};
  if (f.window_open) return Decision{Outcome::wait, Wait::undo_window};
  if (!f.holds_tags) return Decision{Outcome::not_ownable};
  return std::nullopt;
}

// Another program's change wins over the edit: another recording at the path, or a change to the
// tags the write owns made at or after the request. A file holding the tags from before the edit
// (a change to other fields, or none: a touch, a backup, a sync) is no such change; nor is one
// holding a write of ours not yet recorded; nor a change the edit was asked for after.
bool theirs_wins(const Facts& f) {
  if (f.reading.other_recording) return true;
  if (f.reading.owned_as_known) return false;
  if (f.ours_unsure && f.holds_edit) return false;
  return f.reading.written_since_request;
}

}  // namespace

RowState row_state(std::string_view state) {
  if (state == "ok") return RowState::ok;
  if (state == "missing") return RowState::missing;
  if (state == "pending_delete") return RowState::pending_delete;
  return RowState::unreadable;
}

bool decided_by_row(const Facts& facts) { return by_row(facts).has_value(); }

Decision decide(const Facts& f) {
  if (auto d = by_row(f)) return *d;
  switch (f.file) {
    case FileState::gone:
      return {Outcome::wait, Wait::gone};
    case FileState::link:
      return {Outcome::wait, Wait::link};
    case FileState::not_a_file:
      return {Outcome::wait, Wait::not_a_file};
    case FileState::settling:
      return {Outcome::wait, Wait::settling};
    case FileState::unreadable:
      return {Outcome::wait, Wait::unreadable};
    case FileState::changed:
      if (theirs_wins(f)) return {Outcome::conflict};
      break;
    case FileState::as_recorded:
    case FileState::read_only:
      break;
  }
  if (f.holds_edit) return {Outcome::written};
  if (f.file == FileState::read_only) return {Outcome::wait, Wait::read_only};
  return {Outcome::write_now};
}

bool ends_owed(Outcome outcome) {
  switch (outcome) {
    case Outcome::written:
    case Outcome::conflict:
    case Outcome::ended_by_user:
    case Outcome::not_ownable:
      return true;
    case Outcome::write_now:
    case Outcome::wait:
      return false;
  }
  return false;
}

std::string_view name_of(Outcome outcome) {
  switch (outcome) {
    case Outcome::write_now:
      return "write now";
    case Outcome::wait:
      return "wait";
    case Outcome::written:
      return "written";
    case Outcome::conflict:
      return "conflict";
    case Outcome::ended_by_user:
      return "ended by the user";
    case Outcome::not_ownable:
      return "not ownable";
  }
  return "?";
}

std::string_view name_of(Wait wait) {
  switch (wait) {
    case Wait::none:
      return "none";
    case Wait::undo_window:
      return "undo window";
    case Wait::pending_delete:
      return "pending delete";
    case Wait::settling:
      return "settling";
    case Wait::gone:
      return "gone";
    case Wait::link:
      return "link";
    case Wait::not_a_file:
      return "not a file";
    case Wait::unreadable:
      return "unreadable";
    case Wait::read_only:
      return "read-only";
  }
  return "?";
}

}  // namespace morvel::writer
