/*
 * Builds each event's JSON text once, when the event is made, and shares it between the event's
 * copies. Each factory picks a kind and wraps its payload, if it has one, then the private
 * constructor joins type, data and members into one document and serializes it. Nothing changes an
 * event afterwards, so readers of copies need no lock.
 */
#include "events/event.hpp"

#include <utility>

#include "jobs/job.hpp"

namespace morvel::events {
namespace {

using Json = nlohmann::ordered_json;

std::shared_ptr<const Json> share(Json j) { return std::make_shared<const Json>(std::move(j)); }

// With key "folder", value "A" and error "busy" this gives {"folder":"A","error":"busy"}.
std::shared_ptr<const Json> pair(std::string_view key, std::string key_value, std::string error) {
  Json j = Json::object();
  j[std::string(key)] = std::move(key_value);
  j["error"] = std::move(error);
  return share(std::move(j));
}

}  // namespace

std::string_view type_name(EventKind kind) {
  switch (kind) {
    case EventKind::track_updated: return "track.updated";
    case EventKind::tracks_changed: return "tracks.changed";
    case EventKind::batch_created: return "batch.created";
    case EventKind::taxonomy_updated: return "taxonomy.updated";
    case EventKind::job_progress: return "job.progress";
    case EventKind::tag_error: return "tag.error";
    case EventKind::delete_error: return "delete.error";
    case EventKind::folder_move_error: return "folder_move.error";
    case EventKind::config_error: return "config.error";
    case EventKind::rekordbox_exported: return "rekordbox.exported";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compiler
  // warnings can point out a new kind that lacks a name.
  return "tracks.changed";
}

Event::Event(EventKind kind, std::shared_ptr<const Json> data, const Json& members)
    : kind_(kind), data_(std::move(data)) {
  Json doc = Json::object();
  doc["type"] = type_name(kind_);
  if (data_) doc["data"] = *data_;
  // The default null fails this test and adds nothing.
  if (members.is_object()) {
    for (const auto& [key, value] : members.items()) {
      // Members can't replace the type or the payload, whatever keys the caller passes.
      if (key != "type" && key != "data") doc[key] = value;
    }
  }
  // With the replace handler, invalid UTF-8 in a string, such as an error text, becomes U+FFFD;
  // the default handler would throw here. Indent -1 keeps the document on one line.
  json_ = std::make_shared<const std::string>(doc.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Event Event::track_updated(Json track, Json members) {
  return Event(EventKind::track_updated, share(std::move(track)), members);
}
Event Event::tracks_changed() { return Event(EventKind::tracks_changed, nullptr); }
Event Event::tracks_changed(Json members) { return Event(EventKind::tracks_changed, nullptr, members); }
Event Event::batch_created(std::string batch) { return Event(EventKind::batch_created, share(Json(std::move(batch)))); }
Event Event::taxonomy_updated() { return Event(EventKind::taxonomy_updated, nullptr); }
// The job is converted now, so the event keeps its progress as of this call.
Event Event::job_progress(const jobs::Job& job) { return Event(EventKind::job_progress, share(Json(job))); }
Event Event::tag_error(std::string id, std::string error) {
  return Event(EventKind::tag_error, pair("id", std::move(id), std::move(error)));
}
Event Event::delete_error(std::string id, std::string error) {
  return Event(EventKind::delete_error, pair("id", std::move(id), std::move(error)));
}
Event Event::folder_move_error(std::string folder, std::string error) {
  return Event(EventKind::folder_move_error, pair("folder", std::move(folder), std::move(error)));
}
Event Event::config_error(std::string message) {
  return Event(EventKind::config_error, share(Json(std::move(message))));
}
Event Event::rekordbox_exported() { return Event(EventKind::rekordbox_exported, nullptr); }

}  // namespace morvel::events
