// Agent memory views: stable ids for ingested documents and document-unique
// record ids (namespaced ingest), the compact memory index that answers a
// memory search with its text rendering, and the full records of a memory
// get with their JSON-line rendering and one-hop neighbour timeline.
//
// Every function is pure and keeps no state, except read_path_text, which
// reads one file or standard input. Any number of calls may run at once on
// arguments nobody changes meanwhile. Results are owned by the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk_runtime/mirl/model.hpp"
#include "vesk_runtime/py/ordered_map.hpp"

namespace vesk::agent_memory {

using vesk::mirl::IRBatch;
using vesk::mirl::MIRLRecord;
using vesk::py::OrderedTextMap;
using vesk::py::Value;

// ---------------------------------------------------------------------------
// Namespaced document ingest

// The result of a document ingest: the document-status row as the store
// returned it and the ids persisting reported (empty when nothing was stored).
// Immutable by convention; compared field by field.
struct IngestReport {
  Value document = Value::object();
  std::vector<std::string> stored_ids;
  // {"document": document, "stored_ids": [...]}.
  Value to_dict() const;
  friend bool operator==(const IngestReport&, const IngestReport&) = default;
};

// SHA-256 of the UTF-8 text as 64 lower-case hex digits.
std::string source_hash(std::string_view text);
// "doc:" + the first 16 hex digits of sha256(source_ref + "\n" + source_hash(text)).
std::string stable_document_id(std::string_view source_ref, std::string_view text);
// The record id with `suffix` inserted after its first ":" (or appended after
// a ":" when it has none): "clm:h:0" -> "clm:<suffix>:h:0", "note" -> "note:<suffix>".
std::string _document_record_id(std::string_view record_id, std::string_view suffix);
// A copy of `value` in which every string that is a whole key of `id_map`
// becomes its value, in lists and map values to any depth (keys untouched).
Value _rewrite_refs(const Value& value, const OrderedTextMap& id_map);
// A new batch of copies (read back from their dictionary forms) whose ids
// carry the suffix of `document_id` (the text after its first ":"), with
// prov, evidence and attrs references to ids of the batch rewritten to the
// new ids. ns and ext are not changed. Raises IndexError "list index out of
// range" when `document_id` holds no ":"; the record reader's errors pass.
// With `keep_entities`, ENT records keep their ids (and references to them
// stay as they are): the store merges an entity into the one of the same
// label in its namespace whatever its id.
IRBatch namespace_ingest_batch(const IRBatch& batch, std::string_view document_id, bool keep_entities = false);

// The same text stored in two namespaces or scopes must not share record ids,
// or the second write replaces the first one's rows. These give each pair its
// own ids while one pair, the home, keeps the compiler's ids: every road that
// writes (ingest, remember, the compile route, chat turns) has the same home,
// so the same text in the same pair gets the same ids on every road, and two
// pairs never share a row.
//
// 16 lower-case hex digits: the first of the SHA-256 of the canonical JSON
// of [base, ns, scope]. Texts of any content are kept apart.
std::string namespace_scope_digest(std::string_view base, std::string_view ns, std::string_view scope);
// The home pair: the defaults of compile_nl and ingest_text, whose ids the
// compiler's own (text-hash) ids are.
inline constexpr std::string_view INGEST_HOME_NAMESPACE = "local.default";
inline constexpr std::string_view INGEST_HOME_SCOPE = "thread";
// The document id of `source_ref` and `text` ingested into `ns` and `scope`:
// stable_document_id in the home namespace and scope; in any other pair
// "doc:" + namespace_scope_digest(that id, ns, scope), so the document has
// its own status row and, through namespace_ingest_batch, its own records
// in every pair.
std::string scoped_document_id(std::string_view source_ref, std::string_view text, std::string_view ns,
                               std::string_view scope);
// The batch of one memory text compiled into `ns` and `scope`, with ids of
// that pair: the batch itself in the home pair; otherwise
// namespace_ingest_batch with the suffix namespace_scope_digest("memory", ns,
// scope). The same text in the same pair always gets the same ids, so
// writing it twice rewrites the same rows.
IRBatch scoped_memory_batch(IRBatch batch, std::string_view ns, std::string_view scope);
// The document suffix a namespaced record id carries: the text between its
// first and second ":" (to its end when there is no second); empty for an id
// without ":".
std::string_view _record_document_suffix(std::string_view record_id);
// (text, source reference): "-" reads standard input to its end and gives
// "stdin://vesk"; any other path reads the file as strict UTF-8 (a BOM and
// line endings kept) and gives the path in pure normalised form
// ("./notes//a.txt" -> "notes/a.txt"). Raises the OSError subclass of a
// failed read and UnicodeDecodeError for invalid UTF-8.
std::pair<std::string, std::string> read_path_text(const std::string& path);
// The whole file as bytes (the OSError subclass of a failed read), and the
// source reference of a file path; the two halves of read_path_text for
// callers that decode the bytes themselves.
std::string _read_file_bytes(const std::string& path);
std::string _source_ref_of_path(const std::string& path);

// ---------------------------------------------------------------------------
// Memory index

// The hint that closes every memory index.
inline constexpr std::string_view MEMORY_INDEX_HINT = "Use `vesk memory get <ids>` for full records.";

// The one-line summary of a record: CLM/REL/STA/EVT by their named
// attributes in display text joined by blanks; any other kind the first 180
// characters of the literal text of its attrs. TypeError when a named kind's
// attrs is no map.
std::string _record_summary(const MIRLRecord& record);
// {"query": query, "results": [{"id", "kind", "score", "summary", "refs"}...],
// "next": MEMORY_INDEX_HINT}; scores (id -> number or numeric text; null for
// none) rounded to 6 places, 0.0 for ids without one. A score that is no
// number raises TypeError or ValueError.
Value compact_memory_index(const std::vector<MIRLRecord>& records, const Value& query,
                           const Value& scores = Value(nullptr));
// The text of a memory index, one line per item part, joined by "\n".
// KeyError for an item without "id", "kind" or "score"; TypeError for a
// score that is no number, non-text refs or a "results" that is not a list.
std::string render_memory_index(const Value& payload);

// ---------------------------------------------------------------------------
// Memory records and neighbour timeline

// {"records": [record dictionaries in input order]}.
Value full_memory_records(const std::vector<MIRLRecord>& records);
// One Readable JSON line per record dictionary of payload["records"], joined
// by "\n"; "No records found." for none (absent, null or empty).
std::string render_memory_records(const Value& payload);
// {"ids": record_ids, "timeline": [{"id", "kind", "updated_at"}...] in
// (t0 or created_at, id) order, "neighbors": {id: sorted ids of the batch
// that the record points to}} over the batch records named by `record_ids`.
// TypeError when selected records mix a missing time with a present one.
Value neighbor_timeline(const IRBatch& batch, const std::vector<std::string>& record_ids);

}  // namespace vesk::agent_memory
