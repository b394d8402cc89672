#pragma once
// What the tag writer does with a write owed for a track, at its turn: one pure decision from what
// is known of the track's row, its file and the writer's own last write, apart from the code that
// looks at the file and acts on the outcome (write_now.cpp).
//
// An owed write ends in one of three ways only: the file holds it (written), another program's
// later change to a tag the write owns decides against it (conflict), or the user ends it (a
// delete, an undone keep, the track leaving the library: ended_by_user). A format that can't hold
// the tags was never a write that could be owed (not_ownable). Whatever a file can leave by itself
// (away, unreadable, still being written, read-only, a link in its place) keeps the write owed:
// it waits and is tried again.

#include <cstdint>
#include <optional>
#include <string_view>

namespace morvel::writer {

// The track's row as the database has it now.
enum class RowState { gone, ok, missing, unreadable, pending_delete };

// The row's state text; an unknown one counts as unreadable (its file is read again).
RowState row_state(std::string_view state);

// The file at the track's path, as the writer finds it now.
enum class FileState {
  as_recorded,  // the stamp the database recorded of it (or nothing recorded): its tags are read
  changed,      // another stamp, and it has stopped changing: read again as a scan reads it
  settling,     // another stamp, changed within the folder's settle time: somebody may be writing it
  read_only,    // its owner lacks write permission
  gone,         // nothing at the path
  link,         // a symbolic link in its place
  not_a_file,   // something else than a regular file in its place
  unreadable,   // read again, it isn't audio that can be read (a partial copy, other bytes)
};

// What a file read again (`changed`) holds, against the file as the database knew it when the
// write was asked for.
struct Reading {
  bool other_recording = false;  // its playing time differs from the one the edit was asked for
  bool owned_as_known = false;   // the tags the write owns are those the database knew
  bool written_since_request = false;  // its modification time is at or after the request
};

struct Facts {
  RowState row = RowState::ok;
  bool library = true;            // the row's role is still "library"
  bool in_library_folder = true;  // its path lies in a library folder of the configuration
  bool holds_tags = true;         // its format can hold the tags
  bool window_open = false;       // a keep's undo window hasn't passed yet
  FileState file = FileState::as_recorded;
  Reading reading;                // for a file read again
  bool holds_edit = false;        // the file holds the tags the write owes
  bool ours_unsure = false;       // a write of ours not recorded as written (cut off, or failed after its rename)
};

enum class Outcome { write_now, wait, written, conflict, ended_by_user, not_ownable };

// Why a write waits: the track shows it (but for a keep's window and a pending delete).
enum class Wait { none, undo_window, pending_delete, settling, gone, link, not_a_file, unreadable, read_only };

struct Decision {
  Outcome outcome = Outcome::write_now;
  Wait wait = Wait::none;
  bool operator==(const Decision&) const = default;
};

Decision decide(const Facts& facts);

// Whether the row alone decides (the file needn't be looked at).
bool decided_by_row(const Facts& facts);

// Whether the outcome ends the owed write.
bool ends_owed(Outcome outcome);

std::string_view name_of(Outcome outcome);
std::string_view name_of(Wait wait);

}  // namespace morvel::writer
