#pragma once
// One change that the server tells its clients about. An event is a plain value: copies share
// its immutable document, so fanning one out to many subscribers costs a reference count each.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvel::jobs {
struct Job;
}

namespace morvel::events {

enum class EventKind : std::uint8_t {
  track_updated,
  tracks_changed,
  batch_created,
  taxonomy_updated,
  job_progress,
  tag_error,
  delete_error,
  folder_move_error,
  config_error,
  rekordbox_exported,
};

// The dotted name of a kind ("track.updated", ...).
std::string_view type_name(EventKind kind);

class Event {
 public:
  // The data of "track.updated" is the whole Track document; `members` (an object) adds members
  // after "data" that say what changed, such as the edited fields.
  static Event track_updated(nlohmann::ordered_json track, nlohmann::ordered_json members = nullptr);
  // Without members: something changed, what is not said (a client reloads what it shows).
  static Event tracks_changed();
  // With members after "type" that say what changed (see events/change.hpp).
  static Event tracks_changed(nlohmann::ordered_json members);
  static Event batch_created(std::string batch);
  static Event taxonomy_updated();
  static Event job_progress(const jobs::Job& job);
  static Event tag_error(std::string id, std::string error);
  static Event delete_error(std::string id, std::string error);
  // `folder` is the release key: the release folder's name inside its Inbox folder.
  static Event folder_move_error(std::string folder, std::string error);
  static Event config_error(std::string message);
  static Event rekordbox_exported();

  EventKind kind() const noexcept { return kind_; }
  std::string_view type() const noexcept { return type_name(kind_); }
  // The "data" member; null for the kinds without data.
  const nlohmann::ordered_json* data() const noexcept { return data_.get(); }
  // The compact JSON document: {"type"} or {"type", "data"}, then any members that say what changed.
  const std::string& json() const noexcept { return *json_; }

 private:
  Event(EventKind kind, std::shared_ptr<const nlohmann::ordered_json> data,
        const nlohmann::ordered_json& members = nullptr);

  EventKind kind_;
  std::shared_ptr<const nlohmann::ordered_json> data_;
  std::shared_ptr<const std::string> json_;
};

}  // namespace morvel::events
