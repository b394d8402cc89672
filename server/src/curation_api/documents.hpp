/*
 * Plain carriers between JSON and the curation work: a body is parsed into a request struct, and
 * results are serialised from the reply structs.
 */
#pragma once
// The request and reply documents of the keep, undo, delete and discard endpoints.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvel_core/curation/types.hpp"

namespace morvel::curation_api {

using morvel_core::curation::ItemError;

struct KeepRequest {
  // Held as sent; keep() passes them through distinct_ids, which drops repeats and refuses more
  // than 50,000.
  std::vector<std::string> ids;
  std::optional<std::string> batch;
};

struct UndoRequest {
  std::string undo_token;
};

struct IdsRequest {
  std::vector<std::string> ids;
};

struct ReleaseRef {
  std::string folder;
  std::string key;
};

struct DiscardRequest {
  std::vector<std::string> ids;
  std::optional<ReleaseRef> move_folder;
};

struct KeptItem {
  std::string id;
  // Relative to the keep folder's path, not absolute.
  std::string dest;
};

struct KeepResult {
  // One token for the whole request, made before any file step and present even when kept is
  // empty.
  std::string undo_token;
  std::string batch;
  std::vector<KeptItem> kept;
  // Starts with the plan's failures, then gains tracks whose journal note, file step or record
  // failed.
  std::vector<ItemError> failed;
};

struct UndoResult {
  std::uint32_t restored = 0;
  std::vector<ItemError> failed;
};

struct PendingDelete {
  std::string undo_token;
  std::uint32_t count = 0;
  std::uint32_t undo_seconds = 0;
};

void from_json(const nlohmann::json& j, KeepRequest& r);
void from_json(const nlohmann::json& j, UndoRequest& r);
void from_json(const nlohmann::json& j, IdsRequest& r);
void from_json(const nlohmann::json& j, ReleaseRef& r);
void from_json(const nlohmann::json& j, DiscardRequest& r);

void to_json(nlohmann::ordered_json& j, const KeptItem& k);
void to_json(nlohmann::ordered_json& j, const KeepResult& r);
void to_json(nlohmann::ordered_json& j, const UndoResult& r);
void to_json(nlohmann::ordered_json& j, const PendingDelete& p);

}  // namespace morvel::curation_api
