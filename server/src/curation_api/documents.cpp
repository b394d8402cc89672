/*
 * Turns request bodies into structs and results into reply JSON, through overloads nlohmann finds
 * by argument-dependent lookup. Required fields are read with at(), which throws when the key is
 * absent; unknown keys are ignored.
 */
#include "curation_api/documents.hpp"

namespace morvel::curation_api {

void from_json(const nlohmann::json& j, KeepRequest& r) {
  j.at("ids").get_to(r.ids);
  // Absent and null both leave batch unset, and keep() then uses today_batch; an empty string
  // counts as given.
  if (j.contains("batch") && !j.at("batch").is_null()) r.batch = j.at("batch").get<std::string>();
}

void from_json(const nlohmann::json& j, UndoRequest& r) { j.at("undo_token").get_to(r.undo_token); }

void from_json(const nlohmann::json& j, IdsRequest& r) { j.at("ids").get_to(r.ids); }

void from_json(const nlohmann::json& j, ReleaseRef& r) {
  j.at("folder").get_to(r.folder);
  j.at("key").get_to(r.key);
}

void from_json(const nlohmann::json& j, DiscardRequest& r) {
  j.at("ids").get_to(r.ids);
  // A move_folder that is present must be whole: without folder or key the ReleaseRef overload
  // throws.
  if (j.contains("move_folder") && !j.at("move_folder").is_null()) r.move_folder = j.at("move_folder").get<ReleaseRef>();
}

void to_json(nlohmann::ordered_json& j, const KeptItem& k) { j = {{"id", k.id}, {"dest", k.dest}}; }

void to_json(nlohmann::ordered_json& j, const KeepResult& r) {
  // ordered_json keeps insertion order, so these assignments fix the reply's key order.
  j = nlohmann::ordered_json::object();
  j["undo_token"] = r.undo_token;
  j["batch"] = r.batch;
  j["kept"] = r.kept;
  j["failed"] = r.failed;
}

void to_json(nlohmann::ordered_json& j, const UndoResult& r) {
  j = nlohmann::ordered_json::object();
  j["restored"] = r.restored;
  j["failed"] = r.failed;
}

void to_json(nlohmann::ordered_json& j, const PendingDelete& p) {
  j = nlohmann::ordered_json::object();
  j["undo_token"] = p.undo_token;
  j["count"] = p.count;
  j["undo_seconds"] = p.undo_seconds;
}

}  // namespace morvel::curation_api
