// SQLiteStore's projection index: the latest rendered text of each (record
// id, projection kind) pair. A write deletes the pair's row and inserts a
// new one in the same transaction, so readers never see the pair missing.
#include "vesk_runtime/py/clock.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/storage/columns.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace vesk::storage {

namespace py = vesk::py;
using sqlite::Connection;

std::string SQLiteStore::write_projection(const SqlValue& record_id, const SqlValue& projection_kind,
                                          const SqlValue& projection_text, const SqlValue& tokenizer,
                                          const SqlValue& token_count, const Value& metadata) {
  const std::string id = _random_id("px:");
  return with_connection([&](Connection& db) {
    db.execute("delete from projection_index where record_id = ? and projection_kind = ?",
               {record_id, projection_kind});
    // Made after the delete: metadata JSON cannot carry leaves it uncommitted.
    const std::string metadata_text = columns::metadata_json(metadata);
    db.execute(
        "insert into projection_index (projection_id, record_id, projection_kind, projection_text, tokenizer, "
        "token_count, metadata_json, updated_at) values (?,?,?,?,?,?,?,?)",
        {SqlValue(id), record_id, projection_kind, projection_text, tokenizer, token_count, SqlValue(metadata_text),
         SqlValue(py::utc_now())});
    db.commit();
    return id;
  });
}

Value SQLiteStore::read_projections(const std::optional<std::string>& record_id,
                                    const std::optional<std::string>& projection_kind) {
  std::string sql = "select * from projection_index where 1=1";
  sqlite::Params params;
  if (record_id) {
    sql += " and record_id = ?";
    params.emplace_back(*record_id);
  }
  if (projection_kind) {
    sql += " and projection_kind = ?";
    params.emplace_back(*projection_kind);
  }
  sql += " order by updated_at desc";
  sqlite::Result r = with_connection([&](Connection& db) { return db.execute(sql, params); });
  Value out = Value::array();
  for (const sqlite::Row& row : r.rows) {
    Value item = Value::object();
    for (const char* name :
         {"projection_id", "record_id", "projection_kind", "projection_text", "tokenizer", "token_count"}) {
      item[name] = row[name].to_value();
    }
    item["metadata"] = py::json_loads(row["metadata_json"].as_text());
    item["updated_at"] = row["updated_at"].to_value();
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace vesk::storage
