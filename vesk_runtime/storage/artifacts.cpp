// SQLiteStore's machine-text artifacts: one row per compressed or encoded
// text with its figures, hashes, round-trip verdict and the whole artifact
// record as JSON. Ids are random, so a write inserts and, should the id be
// taken already, draws another rather than replacing a stranger's row.
#include "vesk_runtime/mirl/convert.hpp"
#include "vesk_runtime/py/clock.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/storage/columns.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace vesk::storage {

namespace py = vesk::py;
using sqlite::Connection;

namespace {

// artifact.get(key) as the statement parameter the host binds.
SqlValue member(const Value& artifact, const char* key, int number) {
  // number is the 1-based place of the value in the insert below, so codec passes 4; it must move
  // with the parameter list.
  const Value* v = columns::member(artifact, key);
  return v ? SqlValue::from_value(*v, number) : SqlValue();
}


Value column(const sqlite::Row& row, const char* name) { return row[name].to_value(); }

}  // namespace

std::string SQLiteStore::_random_id(std::string_view prefix) const {
  // The first 12 hex digits of a version 4 UUID come before its fixed version digit, so all are
  // random. A random_hex12_ hook replaces them and must vary its answers, because the writers draw
  // again until an id is free.
  std::string digits = random_hex12_ ? random_hex12_() : py::uuid4_hex().substr(0, 12);
  return std::string(prefix) + digits;
}

// Prepares every parameter first, then inserts under a fresh "mx:" id until one is free, commits
// and returns that id. roundtrip_ok is the caller's verdict and is stored as given.
std::string SQLiteStore::write_machine_artifact(const SqlValue& source_type, const SqlValue& source_id,
                                                const Value& artifact, bool roundtrip_ok, const Value& metadata) {
  std::string machine_text;
  // A missing, null or empty machine_text leaves the string empty; a truthy value that is not text
  // is stored in its string form.
  if (const Value* text = columns::member(artifact, "machine_text"); text && py::truthy(*text)) {
    machine_text = py::py_str(*text);
  }
  const SqlValue machine = machine_text.empty() ? SqlValue() : SqlValue(machine_text);
  // With no machine text the hash stays unset too, rather than being the digest of an empty
  // string. The raw hash, by contrast, is copied from the artifact's "sha256" member.
  const SqlValue machine_hash = machine_text.empty() ? SqlValue() : SqlValue(py::sha256_hex(machine_text));
  // Both texts are made before any statement runs, so a value JSON cannot
  // carry stores nothing.
  const std::string metadata_text = columns::metadata_json(metadata);
  // The whole artifact is kept, so its machine_text is stored here as well as in its own column.
  const std::string artifact_text = py::canonical_json(artifact);
  // The 18 values follow the column order of the insert, where some names differ: "transform"
  // fills transform_chain and "original_bytes" fills bytes_raw. The first slot is a placeholder
  // for the id.
  sqlite::Params params{SqlValue(),
                        source_type,
                        source_id,
                        member(artifact, "codec", 4),
                        member(artifact, "transform", 5),
                        member(artifact, "token_estimator", 6),
                        member(artifact, "sha256", 7),
                        machine_hash,
                        member(artifact, "original_bytes", 9),
                        member(artifact, "machine_bytes", 10),
                        member(artifact, "original_tokens", 11),
                        member(artifact, "machine_tokens", 12),
                        member(artifact, "token_savings_ratio", 13),
                        SqlValue(roundtrip_ok ? 1 : 0),
                        SqlValue(metadata_text),
                        SqlValue(artifact_text),
                        machine,
                        SqlValue(py::utc_now())};
  return with_connection([&](Connection& db) {
    for (;;) {
      std::string id = _random_id("mx:");
      // Only the id changes between attempts; created_at keeps the time taken before the first
      // one.
      params[0] = SqlValue(id);
      sqlite::Result r = db.execute(
          "insert into machine_artifacts (artifact_id, source_type, source_id, codec, transform_chain, tokenizer, "
          "sha256_raw, sha256_machine, bytes_raw, bytes_machine, tokens_raw, tokens_machine, token_savings_ratio, "
          "roundtrip_ok, metadata_json, artifact_json, machine_text, created_at) "
          "values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) on conflict (artifact_id) do nothing",
          params);
      // "do nothing" on a taken id reports zero rows instead of an error, so the commit below is
      // reached only after a real insert.
      if (r.rowcount == 0) continue;  // the id is taken: draw another
      db.commit();
      return id;
    }
  });
}

Value SQLiteStore::read_machine_artifact(std::string_view artifact_id) {
  sqlite::Result r = with_connection([&](Connection& db) {
    return db.execute("select * from machine_artifacts where artifact_id = ?", {SqlValue(artifact_id)});
  });
  const sqlite::Row* row = r.first();
  // An unknown id raises KeyError with the bare id as its message.
  if (!row) throw py::KeyError(std::string(artifact_id));
  Value out = Value::object();
  // These keys are the column names; the artifact's own spelling, such as "original_bytes", is
  // found under "artifact".
  for (const char* name : {"artifact_id", "source_type", "source_id", "codec", "transform_chain", "tokenizer",
                           "sha256_raw", "sha256_machine", "bytes_raw", "bytes_machine", "tokens_raw",
                           "tokens_machine", "token_savings_ratio"}) {
    out[name] = column(*row, name);
  }
  // Stored as 1 or 0, given back as a boolean.
  out["roundtrip_ok"] = (*row)["roundtrip_ok"].as_int() != 0;
  // The two JSON columns are parsed again, so callers get values under "metadata" and "artifact"
  // rather than text.
  out["metadata"] = py::json_loads((*row)["metadata_json"].as_text());
  out["artifact"] = py::json_loads((*row)["artifact_json"].as_text());
  out["machine_text"] = column(*row, "machine_text");
  out["created_at"] = column(*row, "created_at");
  return out;
}

}  // namespace vesk::storage
