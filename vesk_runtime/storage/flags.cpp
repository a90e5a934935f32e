// The store's retrieval flag state: the applied value of each retrieval flag,
// read whole by the flag loader and written by host code.
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace vesk::storage {

namespace {

// Keeps the retrieval flags as rows whose values are JSON text, one listing method decoding them
// and two writers encoding them. The upsert writes a single flag, while the replacement swaps the
// whole set. Both writers encode before they borrow a connection and commit before they give it
// back.
SqlValue optional_int(const std::optional<std::int64_t>& v) { return v ? SqlValue(*v) : SqlValue(); }

}  // namespace

Value SQLiteStore::iter_retrieval_flag_state() {
  // Rows are fetched on the borrowed connection and decoded after it went back.
  sqlite::Result result = with_connection([](sqlite::Connection& c) {
    return c.execute(
        "select flag_key, flag_value, source_proposal_id, applied_at from retrieval_flag_state order by flag_key asc");
  });
  Value out = Value::array();
  for (const sqlite::Row& row : result.rows) {
    Value item = Value::object();
    item["flag_key"] = row[0].to_value();
    item["flag_value"] = vesk::py::json_loads(row[1].as_text());
    item["source_proposal_id"] = row[2].to_value();
    item["applied_at"] = row[3].to_value();
    out.push_back(std::move(item));
  }
  return out;
}

void SQLiteStore::upsert_retrieval_flag_state(std::string_view flag_key, const Value& flag_value,
                                              std::optional<std::int64_t> source_proposal_id,
                                              std::optional<std::string> applied_at) {
  if (flag_key.empty()) throw vesk::py::ValueError("flag_key is required");
  // Encoded ahead of the borrow, so a value that cannot be encoded fails before any statement
  // runs.
  const std::string encoded = vesk::py::compact_json(flag_value);
  // An empty applied_at counts as absent: both "" and nullopt store the current time.
  const std::string when = applied_at && !applied_at->empty() ? *applied_at : vesk::py::utc_now();
  with_connection([&](sqlite::Connection& c) {
    // The row is written whole, so a call without source_proposal_id stores NULL instead of
    // keeping an earlier id.
    c.execute(
        "insert or replace into retrieval_flag_state (flag_key, flag_value, source_proposal_id, applied_at) "
        "values (?, ?, ?, ?)",
        {SqlValue(flag_key), SqlValue(encoded), optional_int(source_proposal_id), SqlValue(when)});
    c.commit();
    return 0;
  });
}

void SQLiteStore::replace_retrieval_flag_state(const std::vector<FlagStateEntry>& desired) {
  std::vector<std::string> encoded;
  encoded.reserve(desired.size());
  for (const auto& e : desired) encoded.push_back(vesk::py::compact_json(e.flag_value));
  with_connection([&](sqlite::Connection& c) {
    // The delete and the inserts share the one commit below; an empty `desired` therefore leaves
    // no flags at all.
    c.execute("delete from retrieval_flag_state");
    // Read once, so the rows of one replacement carry the same applied_at.
    const std::string when = vesk::py::utc_now();
    for (std::size_t i = 0; i < desired.size(); ++i) {
      c.execute(
          "insert into retrieval_flag_state (flag_key, flag_value, source_proposal_id, applied_at) "
          "values (?, ?, ?, ?)",
          {SqlValue(desired[i].flag_key), SqlValue(encoded[i]), optional_int(desired[i].source_proposal_id),
           SqlValue(when)});
    }
    c.commit();
    return 0;
  });
}

}  // namespace vesk::storage
