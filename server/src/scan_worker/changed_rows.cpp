/*
 * Finds the rows for all paths with one query, then copies the ids with an owed write into a
 * second list.
 */
#include "scan_worker/changed_rows.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

namespace morvel::scan_worker {

ChangedRows changed_rows(morvel_core::db::Connection& c, const std::vector<std::string>& paths) {
  const nlohmann::json list = paths;
  auto st = c.prepare(
      "SELECT t.id, t.state = 'ok' AND o.track_id IS NOT NULL FROM tracks t "
      "LEFT JOIN owed_tag_writes o ON o.track_id = t.id WHERE t.path IN (SELECT value FROM json_each(?1))");
  // Without `replace`, a single path that isn't valid UTF-8 would make `dump` throw and lose the
  // whole lookup.
  st.bind(1, list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  ChangedRows out;
  while (st.step()) {
    const auto& r = st.row();
    out.ids.push_back(r.get<std::string>(0));
    if (r.get<std::int64_t>(1) != 0) out.owed.push_back(out.ids.back());
  }
  return out;
}

}  // namespace morvel::scan_worker
