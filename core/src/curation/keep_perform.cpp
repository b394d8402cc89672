// The file step of a keep, and taking it back when the keep could not be recorded.

#include <sys/stat.h>
#include <unistd.h>

#include "curation/file_steps.hpp"
#include "morvel_core/curation/keep.hpp"
#include "morvel_core/curation/undo.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::curation {
namespace {

bool inside_an_inbox_folder(const config::Config& config, const std::filesystem::path& canonical) {
  // By the configured paths first: the first folder that holds the file decides.
  for (const auto& folder : config.folders) {
    if (config::path_starts_with(canonical, folder.path)) {
      if (folder.role == config::Role::inbox) return true;
      break;
    }
  }
  // Then by the folders' own canonical paths (an Inbox folder reached through a link).
  for (const auto& folder : config.folders) {
    std::error_code ec;
    const auto real = std::filesystem::canonical(folder.path, ec);
    if (ec) continue;
    if (folder.role == config::Role::inbox && config::path_starts_with(canonical, real)) return true;
  }
  return false;
}

}  // namespace

PerformedKeep perform_keep(transfer::Fs& fs, const config::Config& config, const PlannedKeep& plan) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(plan.from, ec);
  if (ec) return {std::nullopt, "can't read the file: " + transfer::system_error_text(ec)};
  if (!inside_an_inbox_folder(config, canonical)) return {std::nullopt, "the file isn't inside an inbox folder"};

  const auto dir = plan.to.parent_path();
  std::optional<std::filesystem::path> created;
  if (!exists_on_disk(dir)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return {std::nullopt, "can't create " + text::path_text(dir) + ": " + transfer::system_error_text(ec)};
    created = dir;
  }

  auto error = put_in_place(fs, plan.from, plan.to, config.inbox.transfer == config::Transfer::copy);
  if (!error.empty()) {
    if (created) ::rmdir(created->c_str());  // only when empty; a failure changes nothing
    return {std::nullopt, std::move(error)};
  }
  return {created, {}};
}

std::string revert_keep(transfer::Fs& fs, const config::Config& config, const PlannedKeep& plan,
                        const std::optional<std::filesystem::path>& created_dir, std::string_view record_error) {
  const bool copy = config.inbox.transfer == config::Transfer::copy;
  PlannedUndo undo{{}, plan.id, plan.from, plan.to, copy, created_dir, std::nullopt};
  const auto error = perform_undo(fs, undo);
  if (!error) {
    if (created_dir) ::rmdir(created_dir->c_str());  // only when empty
    return "couldn't record the keep, so it was undone: " + std::string(record_error);
  }
  if (copy) {
    return "couldn't record the keep (" + std::string(record_error) + ") or remove its copy (" + *error +
           "): the copy is at " + text::path_text(plan.to) + " and the original at " + text::path_text(plan.from);
  }
  return "couldn't record the keep (" + std::string(record_error) + ") or move the file back (" + *error +
         "): the file is at " + text::path_text(plan.to);
}

}  // namespace morvel_core::curation
