#pragma once
// morvel_core::curation: keeping Inbox tracks into dated batch folders of the library, undoing a
// keep, deletes and discards with their disposal, track edits, and what the tag writer needs. The file work never loses a file: copies are verified before they take a name,
// an undo deletes a library copy only while the Inbox original is the same file, and a keep that
// can't be recorded is taken back.

#include "morvel_core/curation/deletes.hpp"
#include "morvel_core/curation/destinations.hpp"
#include "morvel_core/curation/edits.hpp"
#include "morvel_core/curation/keep.hpp"
#include "morvel_core/curation/names.hpp"
#include "morvel_core/curation/owed.hpp"
#include "morvel_core/curation/owed_plan.hpp"
#include "morvel_core/curation/pruning.hpp"
#include "morvel_core/curation/set_aside.hpp"
#include "morvel_core/curation/tag_support.hpp"
#include "morvel_core/curation/transfer_notes.hpp"
#include "morvel_core/curation/types.hpp"
#include "morvel_core/curation/undo.hpp"
