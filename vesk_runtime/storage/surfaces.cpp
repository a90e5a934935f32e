// SQLiteStore's surface artifact registry: one row per image surface file,
// keyed by "hs:" and 16 digits of the file's SHA-256, naming the file by its
// resolved path with the encoder's geometry and payload facts and three
// free-text status words. The registry holds no file bytes.
#include "vesk_runtime/mirl/convert.hpp"
#include "vesk_runtime/py/clock.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/paths.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/storage/columns.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace vesk::storage {

namespace py = vesk::py;
using sqlite::Connection;

namespace {

// Registers surface files under an id cut from their hash and reads the rows back as JSON values.
// A write hashes the file or checks the hash it was given, replaces the whole row and commits; the
// update methods change only some columns of a row that must already exist. Both updates first
// turn the caller's reference, an id or a path, into the row's id, and each writer ends by reading
// the row again by that id. Paths go through surface_path on the way in and on lookup, so
// different spellings of one path meet. This list fixes the columns and key order of a decoded
// row.
constexpr const char* kColumns[] = {
    "surface_id",     "artifact_path",  "mode",           "payload_format",      "source_ref",
    "source_sha256",  "payload_sha256", "surface_sha256", "payload_bytes",       "surface_bytes",
    "width",          "height",         "capacity_bytes", "verification_status", "query_status",
    "import_status",  "metadata_json",  "created_at",     "updated_at"};

// Expanded, made absolute and resolved without requiring the file to exist.
std::string surface_path(std::string_view text) { return py::resolve_path(py::expanduser(text)); }

using columns::member;

// str(mapping.member(key, fallback)).
std::string text_of(const Value& mapping, const char* key, const char* fallback = "") {
  const Value* v = member(mapping, key);
  // A present value of another type is stored as its text, so a numeric mode becomes digits; the
  // fallback stands in only when member finds nothing.
  return v ? py::py_str(*v) : std::string(fallback);
}

// int(mapping.member(key, 0)).
std::int64_t int_of(const Value& mapping, const char* key) {
  const Value* v = member(mapping, key);
  return v ? mirl::detail::as_int(*v) : 0;
}

// Upper-case digits are refused because the text is compared as it stands with the computed digest
// and its first 16 characters become the id. A second spelling of one hash would otherwise give a
// second row.
bool is_sha256_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The hash the caller vouches for, checked: 64 lower-case hex digits, and
// the digest of the file whenever the file can be read. A surface whose
// file is gone registers on the caller's word.
void check_given_sha256(const std::string& sha, const std::string& path) {
  // The shape is checked before the file is touched, since for an unreadable file this is the only
  // check made. It also guarantees the 16 characters that the id is cut from.
  if (!is_sha256_hex(sha)) throw py::ValueError("surface_sha256 must be 64 lower-case hexadecimal digits");
  std::string actual;
  try {
    actual = py::sha256_file_hex(path);
  } catch (const py::OSError&) {
    return;
  }
  if (actual != sha) {
    throw py::ValueError("surface_sha256 does not match the file " + path + ": expected " + sha + ", got " + actual);
  }
}

std::string id_text(const Value& current) { return py::py_str(current["surface_id"]); }

}  // namespace

// Decodes one full row. The stored metadata_json text is parsed and appears under the key
// "metadata", so callers never see the column's own name; the other columns keep theirs.
Value _surface_artifact_row(const sqlite::Row& row) {
  Value out = Value::object();
  for (const char* name : kColumns) {
    if (std::string_view(name) == "metadata_json") {
      out["metadata"] = py::json_loads(row[name].as_text());
    } else {
      out[name] = row[name].to_value();
    }
  }
  return out;
}

// Registering the same content again lands on the same id and replaces the row: path, status words
// and metadata all come from this call, and only created_at survives. Use
// update_surface_artifact_state to merge metadata instead.
Value SQLiteStore::write_surface_artifact(const Value& artifact, const std::optional<std::string>& source_ref,
                                          const std::optional<std::string>& source_sha256,
                                          const std::string& verification_status, const std::string& import_status,
                                          const Value& metadata) {
  // Checked before the path is resolved or the file read: an artifact that
  // is no mapping would otherwise name the working directory.
  columns::require_mapping("artifact", artifact);
  columns::require_metadata_mapping(metadata);
  const std::string now = py::utc_now();
  const std::string artifact_path = surface_path(text_of(artifact, "path"));
  std::string surface_sha256;
  // An empty hash counts as not given, so the file is then hashed here.
  if (const Value* given = member(artifact, "surface_sha256"); given && py::truthy(*given)) {
    surface_sha256 = py::py_str(*given);
    check_given_sha256(surface_sha256, artifact_path);
  } else {
    // Without a given hash the file must be readable: no handler here catches the OSError that
    // check_given_sha256 tolerates.
    surface_sha256 = py::sha256_file_hex(artifact_path);
  }
  // A hash starting 0123456789abcdef gives the id "hs:0123456789abcdef". The full hash is kept in
  // its own column.
  const std::string surface_id = "hs:" + surface_sha256.substr(0, 16);
  const std::string payload_format = text_of(artifact, "payload_format", "bytes");
  // The comparison is exact and case-sensitive. An artifact that names no format is stored as
  // "bytes" and so becomes "verify_only".
  const std::string query_status =
      payload_format == "MIRL" || payload_format == "VESK-RC/1" ? "direct_queryable" : "verify_only";
  Value merged = metadata.is_object() ? metadata : Value::object();
  // Set after the caller's metadata is copied, so an "artifact" key of the caller's is
  // overwritten. The whole mapping is kept, including members that have no column.
  merged["artifact"] = artifact;
  // The order must match the column list of the insert below. Two entries are also used by
  // position: 0 is the id and 17 is created_at, left blank until the old row has been looked up.
  sqlite::Params params{SqlValue(surface_id),
                        SqlValue(artifact_path),
                        SqlValue(text_of(artifact, "mode")),
                        SqlValue(payload_format),
                        SqlValue(source_ref ? *source_ref : text_of(artifact, "source_ref")),
                        source_sha256 ? SqlValue(*source_sha256) : SqlValue(),
                        SqlValue(text_of(artifact, "payload_sha256")),
                        SqlValue(surface_sha256),
                        SqlValue(int_of(artifact, "payload_bytes")),
                        SqlValue(int_of(artifact, "surface_bytes")),
                        SqlValue(int_of(artifact, "width")),
                        SqlValue(int_of(artifact, "height")),
                        SqlValue(int_of(artifact, "capacity_bytes")),
                        SqlValue(verification_status),
                        SqlValue(query_status),
                        SqlValue(import_status),
                        SqlValue(py::canonical_json(merged)),
                        SqlValue(),
                        SqlValue(now)};
  with_connection([&](Connection& db) {
    // This must run before the insert: "insert or replace" deletes the old row, and its created_at
    // with it. A new row gets the same timestamp for created_at and updated_at.
    sqlite::Result r = db.execute("select created_at from surface_artifacts where surface_id = ?", {params[0]});
    params[17] = r.first() ? (*r.first())[0] : SqlValue(now);
    db.execute(
        "insert or replace into surface_artifacts (surface_id, artifact_path, mode, payload_format, source_ref, "
        "source_sha256, payload_sha256, surface_sha256, payload_bytes, surface_bytes, width, height, "
        "capacity_bytes, verification_status, query_status, import_status, metadata_json, created_at, updated_at) "
        "values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        params);
    db.commit();
  });
  return read_surface_artifact(surface_id);
}

// The reference is tried both as an id and as a path. An id such as "hs:0123456789abcdef" is also
// resolved as if it were a file name, while a relative or "~" path finds its row because the
// stored path was resolved the same way.
Value SQLiteStore::read_surface_artifact(std::string_view surface_ref) {
  const std::string path = surface_path(surface_ref);
  sqlite::Result r = with_connection([&](Connection& db) {
    return db.execute("select * from surface_artifacts where surface_id = ? or artifact_path = ?",
                      {SqlValue(surface_ref), SqlValue(path)});
  });
  // The error carries the reference as the caller wrote it, not the resolved path.
  if (r.rows.empty()) throw py::KeyError(std::string(surface_ref));
  // A row matched by its surface id wins over another matched by its path.
  for (const sqlite::Row& row : r.rows) {
    if (row["surface_id"].is_text() && row["surface_id"].as_text() == surface_ref) return _surface_artifact_row(row);
  }
  // Reached only when no id equals the reference, so these rows matched by path and the first one
  // returned is used.
  return _surface_artifact_row(r.rows.front());
}

// The limit is bound as given; SQLite takes a negative limit as no limit. Both update methods set
// updated_at, so a changed row moves to the front of this list.
Value SQLiteStore::list_surface_artifacts(const SqlValue& limit) {
  sqlite::Result r = with_connection([&](Connection& db) {
    return db.execute("select * from surface_artifacts order by updated_at desc limit ?", {limit});
  });
  Value out = Value::array();
  for (const sqlite::Row& row : r.rows) out.push_back(_surface_artifact_row(row));
  return out;
}

Value SQLiteStore::update_surface_import_status(std::string_view surface_ref, const std::string& import_status) {
  // An unknown reference raises KeyError here, before anything is written. Updating by id means a
  // path reference changes just the one row that the read picked.
  const std::string id = id_text(read_surface_artifact(surface_ref));
  with_connection([&](Connection& db) {
    db.execute("update surface_artifacts set import_status = ?, updated_at = ? where surface_id = ?",
               {SqlValue(import_status), SqlValue(py::utc_now()), SqlValue(id)});
    db.commit();
  });
  return read_surface_artifact(id);
}

// An absent or empty argument keeps the stored value, so a status can be replaced but not cleared
// here. The id, the hashes and the sizes are left alone.
Value SQLiteStore::update_surface_artifact_state(std::string_view surface_ref,
                                                 const std::optional<std::string>& artifact_path,
                                                 const std::optional<std::string>& verification_status,
                                                 const std::optional<std::string>& query_status,
                                                 const std::optional<std::string>& import_status,
                                                 const Value& metadata) {
  columns::require_metadata_mapping(metadata);
  const Value current = read_surface_artifact(surface_ref);
  const std::string id = id_text(current);
  Value merged = current["metadata"].is_object() ? current["metadata"] : Value::object();
  if (metadata.is_object()) {
    // The merge is shallow: {"a": 1, "b": 2} updated with {"b": 3} gives {"a": 1, "b": 3}. A
    // nested object is replaced whole, and a key cannot be removed this way.
    for (const auto& item : metadata.items()) merged[item.key()] = item.value();
  }
  auto chosen = [&](const std::optional<std::string>& given, const char* column) {
    return given && !given->empty() ? *given : py::py_str(current[column]);
  };
  // The path is resolved even when kept, so that lookups by path can match it. The file itself is
  // not opened or hashed.
  const std::string next_path =
      surface_path(artifact_path && !artifact_path->empty() ? *artifact_path : py::py_str(current["artifact_path"]));
  const std::string metadata_text = py::canonical_json(merged);
  with_connection([&](Connection& db) {
    db.execute(
        "update surface_artifacts set artifact_path = ?, verification_status = ?, query_status = ?, "
        "import_status = ?, metadata_json = ?, updated_at = ? where surface_id = ?",
        {SqlValue(next_path), SqlValue(chosen(verification_status, "verification_status")),
         SqlValue(chosen(query_status, "query_status")), SqlValue(chosen(import_status, "import_status")),
         SqlValue(metadata_text), SqlValue(py::utc_now()), SqlValue(id)});
    db.commit();
  });
  // The id is used rather than surface_ref, which may be the old path and no longer match after
  // the update.
  return read_surface_artifact(id);
}

}  // namespace vesk::storage
