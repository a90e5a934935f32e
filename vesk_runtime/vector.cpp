// The SQLite vector index: record text, staleness plans, the table and its
// migrations, indexing and the cached exact cosine search.
#include "vesk_runtime/vector.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>

#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/pages.hpp"
#include "vesk_runtime/py/parallel.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::vector {
namespace {

namespace sq = vesk::sqlite;
using sq::Params;
using sq::SqlValue;

constexpr std::string_view kSemanticOrder[][3] = {
    {"subject", "predicate", "object"},  // CLM
    {"target", "fields", ""},            // STA
    {"actor", "action", "object"},       // EVT
    {"src", "predicate", "dst"},         // REL
};

std::vector<std::string_view> preferred_keys(RecordKind kind) {
  int row = -1;
  switch (kind) {
    case RecordKind::CLM: row = 0; break;
    case RecordKind::STA: row = 1; break;
    case RecordKind::EVT: row = 2; break;
    case RecordKind::REL: row = 3; break;
    default: return {};
  }
  std::vector<std::string_view> out;
  for (std::string_view k : kSemanticOrder[row]) {
    if (!k.empty()) out.push_back(k);
  }
  return out;
}

bool is_grounded_policy(std::string_view p) {
  return p == "grounded-clm/1" || p == "grounded-clm/2" || p == "multi-speaker-grounded/1" ||
         p == "sentence-grounded-clm/1";
}
bool is_object_only_policy(std::string_view p) {
  return p == "multi-speaker-grounded/1" || p == "sentence-grounded-clm/1";
}

// Empty, or only Python whitespace (White_Space plus U+001C..U+001F).
bool blank(std::string_view s) { return s.empty() || vesk::py::isspace(s); }

const Value* attr(const MIRLRecord& record, const char* key) {
  if (!record.attrs.is_object()) return nullptr;
  auto it = record.attrs.find(key);
  return it == record.attrs.end() ? nullptr : &*it;
}

const std::string* nonblank_text(const Value* v) {
  if (!v || !v->is_string()) return nullptr;
  const std::string& s = v->get_ref<const std::string&>();
  return blank(s) ? nullptr : &s;
}

std::vector<std::string> sorted_keys(const Value& object) {
  std::vector<std::string> keys;
  keys.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string optional_sql_filter(const std::optional<std::string>& ns, const std::optional<std::string>& scope,
                                Params& params) {
  std::string sql;
  if (ns) {
    sql += " and namespace = ?";
    params.emplace_back(*ns);
  }
  if (scope) {
    sql += " and scope = ?";
    params.emplace_back(*scope);
  }
  return sql;
}

// Sums with independent lanes so the compiler can use vector registers
// without reordering any single lane's additions.
double dot_f64(const double* a, const double* b, std::size_t n) {
  double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int j = 0; j < 8; ++j) acc[j] += a[i + j] * b[i + j];
  }
  double s = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

// The single-precision cosines of `count` rows from row `from` with the
// query's nonzero coordinates `query` (column, value), out of the cache's
// columns; `cursors` holds, per query coordinate, the place in its column of
// the first row not yet scanned, and moves past the rows scanned. Each
// cosine adds the products in the query's column order, skipping only rows'
// zero coordinates.
void approx_cosines(const _VectorCache& cache, const std::vector<std::pair<std::size_t, float>>& query,
                    std::vector<std::size_t>& cursors, std::size_t from, std::size_t count, float* out) {
  std::fill(out, out + count, 0.0f);
  const std::size_t to = from + count;
  for (std::size_t q = 0; q < query.size(); ++q) {
    const auto& [j, value] = query[q];
    const std::size_t end = cache.column_starts[j + 1];
    std::size_t k = cursors[q];
    for (; k < end && cache.column_rows[k] < to; ++k) out[cache.column_rows[k] - from] += cache.column_units[k] * value;
    cursors[q] = k;
  }
}

// The numbers of the stored vectors a reader met last, by their text: a
// hashing model writes few distinct coordinates (the same weights recur
// from row to row), and the same text always reads as the same number.
class LiteralMemo {
 public:
  // The number `text` reads as, or null when it is not kept.
  const double* find(std::string_view text) const noexcept {
    const Entry& e = slots_[slot(text)];
    return e.size == text.size() && std::memcmp(e.text, text.data(), text.size()) == 0 ? &e.value : nullptr;
  }
  void keep(std::string_view text, double value) noexcept {
    if (text.size() > sizeof(Entry::text)) return;
    Entry& e = slots_[slot(text)];
    e.size = static_cast<unsigned char>(text.size());
    std::memcpy(e.text, text.data(), text.size());
    e.value = value;
  }

 private:
  struct Entry {
    unsigned char size = 0;  // 0: empty (a number has at least one character)
    char text[31];
    double value = 0.0;
  };
  static std::size_t slot(std::string_view text) noexcept {
    const auto last = static_cast<unsigned char>(text.empty() ? 0 : text.back());
    const auto before = static_cast<unsigned char>(text.size() < 2 ? 0 : text[text.size() - 2]);
    return (text.size() * 7 + last * 31 + before) % kSlots;
  }
  static constexpr std::size_t kSlots = 64;
  Entry slots_[kSlots];
};

// A stored vector read the way parse_vector_json's fast path reads it,
// straight into the cache's sparse form: its nonzero coordinates appended
// to `steps` and `values` (each at the column its step adds to the one
// before, gaps wider than a step bridged by stored zeros) and its norm
// summed exactly as dot_f64 sums the dense row (lane j % 8 below the last
// whole group of eight, then the rest in order: the zeros it skips add
// nothing). A vector of another length than `d` is a zero row: nothing
// appended, norm 0. False, with nothing appended, for a text that path does
// not read: the caller parses it the general way.
bool read_sparse_vector(std::string_view text, std::size_t d, std::vector<std::uint16_t>& steps,
                        std::vector<double>& values, LiteralMemo& memo, double& norm) {
  const std::size_t steps_before = steps.size(), values_before = values.size();
  auto undo = [&] {
    steps.resize(steps_before);
    values.resize(values_before);
  };
  const char* p = text.data();
  const char* end = p + text.size();
  auto skip = [&] {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r')) ++p;
  };
  skip();
  if (p == end || *p != '[') return false;
  ++p;
  skip();
  const std::size_t whole = d / 8 * 8;
  double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  double rest[8];  // the products past the lanes (fewer than eight), in order
  std::size_t rests = 0;
  std::size_t j = 0;       // coordinates read
  std::size_t column = 0;  // the column of the last step
  if (p < end && *p == ']') {
    ++p;
  } else {
    for (;;) {
      skip();
      double v = 0;
      const char* q = p;
      if (end - q >= 4 && q[0] == '0' && q[1] == '.' && q[2] == '0' && (q[3] == ',' || q[3] == ']')) {
        p = q + 3;
      } else if (q < end && (*q == '-' || (*q >= '0' && *q <= '9'))) {
        const char* t = q + 1;
        while (t < end && ((*t >= '0' && *t <= '9') || *t == '.' || *t == 'e' || *t == 'E' || *t == '-' || *t == '+')) {
          ++t;
        }
        const std::string_view literal(q, static_cast<std::size_t>(t - q));
        if (const double* known = memo.find(literal)) {
          v = *known;
          p = t;
        } else {
          const auto r = std::from_chars(q, end, v);
          if (r.ec != std::errc() || r.ptr != t) {
            undo();
            return false;
          }
          memo.keep(literal, v);
          p = t;
        }
      } else {
        undo();
        return false;
      }
      if (v != 0.0 && j < d) {
        while (j - column > 0xFFFF) {
          column += 0xFFFF;
          steps.push_back(0xFFFF);
          values.push_back(0.0);
        }
        steps.push_back(static_cast<std::uint16_t>(j - column));
        values.push_back(v);
        column = j;
        if (j < whole) {
          acc[j % 8] += v * v;
        } else {
          rest[rests++] = v * v;
        }
      }
      ++j;
      skip();
      if (p < end && *p == ',') {
        ++p;
      } else if (p < end && *p == ']') {
        ++p;
        break;
      } else {
        undo();
        return false;
      }
    }
  }
  skip();
  if (p != end) {
    undo();
    return false;
  }
  if (j != d) {
    undo();
    norm = 0.0;
    return true;
  }
  double sum = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
  for (std::size_t k = 0; k < rests; ++k) sum += rest[k];
  norm = std::sqrt(sum);
  return true;
}

std::atomic<std::uint64_t> g_memory_ids{1};
// Row count from which the cached search filters on several threads.
std::atomic<std::size_t> g_parallel_scan_rows{std::size_t{1} << 18};
std::atomic<bool> g_single_precision_filter{true};
std::atomic<std::size_t> g_load_chunk_rows{4096};
std::atomic<bool> g_direct_vector_reads{true};

}  // namespace

void _set_parallel_scan_rows(std::size_t rows) noexcept { g_parallel_scan_rows.store(rows); }
void _set_load_chunk_rows(std::size_t rows) noexcept { g_load_chunk_rows.store(std::max<std::size_t>(rows, 1)); }
void _set_single_precision_filter(bool on) noexcept { g_single_precision_filter.store(on); }
void _set_direct_vector_reads(bool on) noexcept { g_direct_vector_reads.store(on); }

bool is_indexable(RecordKind kind) noexcept {
  return std::find(INDEXABLE_KINDS.begin(), INDEXABLE_KINDS.end(), kind) != INDEXABLE_KINDS.end();
}

// ---------------------------------------------------------------------------
// Record text

void _iter_text_values(const Value& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const Value& item : value) _iter_text_values(item, out);
  } else if (value.is_object()) {
    for (const std::string& key : sorted_keys(value)) _iter_text_values(value.at(key), out);
  }
}

std::vector<std::string> _iter_deterministic_textual_fields(const MIRLRecord& record) {
  std::vector<std::string> out;
  if (!record.attrs.is_object()) return out;
  const std::vector<std::string_view> preferred = preferred_keys(record.kind);
  for (std::string_view key : preferred) {
    auto it = record.attrs.find(std::string(key));
    if (it != record.attrs.end()) _iter_text_values(*it, out);
  }
  for (const std::string& key : sorted_keys(record.attrs)) {
    if (std::find(preferred.begin(), preferred.end(), key) != preferred.end()) continue;
    _iter_text_values(record.attrs.at(key), out);
  }
  return out;
}

std::string render_record_text(const MIRLRecord& record) {
  if (record.kind == RecordKind::RAW) {
    if (const std::string* content = nonblank_text(attr(record, "content"))) return *content;
  }
  std::string policy;
  if (record.ext.is_object()) {
    auto it = record.ext.find("derived_fact_policy");
    if (it != record.ext.end() && it->is_string() && is_grounded_policy(it->get_ref<const std::string&>())) {
      policy = it->get<std::string>();
    }
  }
  if (record.kind == RecordKind::CLM && !policy.empty()) {
    const std::string* object = nonblank_text(attr(record, "object"));
    if (is_object_only_policy(policy) && object) return *object;
    const std::string* label = nonblank_text(attr(record, "subject_label"));
    const std::string* predicate = nonblank_text(attr(record, "predicate"));
    if (label && predicate && object) return *label + " " + *predicate + " " + *object;
  }
  std::string out(vesk::mirl::kind_value(record.kind));
  for (const std::string& part : _iter_deterministic_textual_fields(record)) {
    if (part.empty()) continue;
    out += ' ';
    out += part;
  }
  return out;
}

std::string _source_hash(std::string_view source_text) { return vesk::py::sha256_hex(source_text); }

std::string vector_json(const std::vector<double>& vector) {
  std::string out = "[";
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (i) out += ", ";
    out += vesk::py::float_repr(vector[i]);
  }
  out += ']';
  return out;
}

std::vector<double> parse_vector_json(std::string_view text) {
  std::vector<double> out;
  parse_vector_json(text, out);
  return out;
}

void parse_vector_json(std::string_view text, std::vector<double>& out) {
  // Fast path for what this system writes: a flat array of numbers, each
  // with its ", " (so about one per five bytes at most).
  out.clear();
  out.reserve(text.size() / 5 + 1);
  const char* p = text.data();
  const char* end = p + text.size();
  auto skip = [&] {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r')) ++p;
  };
  skip();
  bool ok = p < end && *p == '[';
  if (ok) {
    ++p;
    skip();
    if (p < end && *p == ']') {
      ++p;
    } else {
      while (ok) {
        skip();
        double v = 0;
        const char* q = p;
        if (end - q >= 4 && q[0] == '0' && q[1] == '.' && q[2] == '0' && (q[3] == ',' || q[3] == ']')) {
          // Most coordinates of a stored vector are zeros, written "0.0":
          // read without the general number reader (which gives +0.0 too).
          p = q + 3;
        } else if (q < end && (*q == '-' || (*q >= '0' && *q <= '9'))) {
          auto r = std::from_chars(q, end, v);
          ok = r.ec == std::errc() && r.ptr != q;
          p = r.ptr;
        } else {
          ok = false;
        }
        if (!ok) break;
        out.push_back(v);
        skip();
        if (p < end && *p == ',') {
          ++p;
        } else if (p < end && *p == ']') {
          ++p;
          break;
        } else {
          ok = false;
        }
      }
    }
    skip();
    ok = ok && p == end;
  }
  if (ok) return;
  // Anything else (NaN, Infinity, odd spacing) goes through the JSON reader.
  const Value v = vesk::py::json_loads(text);
  if (!v.is_array()) throw vesk::py::TypeError("stored vector_json is not a list");
  out.clear();
  for (const Value& x : v) {
    if (!x.is_number()) throw vesk::py::TypeError("stored vector_json holds a value that is not a number");
    out.push_back(x.get<double>());
  }
}

// ---------------------------------------------------------------------------
// Staleness and plans

std::string boundary_text(const std::optional<std::string>& value) { return value.value_or(std::string()); }

std::optional<std::string> stale_reason(const std::optional<StoredRow>& row, const std::string& hash,
                                        std::int64_t model_dimension, const std::string& ns, const std::string& scope) {
  if (!row) return "missing";
  if (row->render_version != VECTOR_TEXT_VERSION) return "render_version_changed";
  if (row->source_hash != hash) return "source_changed";
  if (row->dimension != model_dimension) return "dimension_changed";
  if (row->ns != ns) return "namespace_changed";
  if (row->scope != scope) return "scope_changed";
  return std::nullopt;
}

std::vector<PlannedWrite> plan_index_records(const std::vector<MIRLRecord>& records,
                                             vesk::models::EmbeddingModel& model, const RowLookup& lookup) {
  return plan_index_records(records, model, lookup, [&model](const std::string& text) { return model.embed(text); });
}

std::vector<PlannedWrite> plan_index_records(const std::vector<MIRLRecord>& records,
                                             vesk::models::EmbeddingModel& model, const RowLookup& lookup,
                                             const EmbedText& embed) {
  std::vector<PlannedWrite> writes;
  // Rows as they will stand after the writes planned so far.
  std::map<std::string, StoredRow> planned;
  const std::string model_name = model.name();
  for (const MIRLRecord& record : records) {
    if (!is_indexable(record.kind)) continue;
    const std::string text = render_record_text(record);
    const std::string hash = _source_hash(text);
    const std::string ns = boundary_text(record.ns);
    const std::string scope = boundary_text(record.scope);
    std::optional<StoredRow> row;
    if (auto it = planned.find(record.id); it != planned.end()) {
      row = it->second;
    } else {
      row = lookup(record.id);
    }
    const bool reusable = row && row->render_version == VECTOR_TEXT_VERSION && row->source_hash == hash &&
                          row->dimension == model.dimension();
    if (reusable && row->ns == ns && row->scope == scope) continue;
    PlannedWrite w;
    w.record_id = record.id;
    w.ns = ns;
    w.scope = scope;
    w.updated_at = record.updated_at;
    if (reusable) {
      w.kind = PlannedWrite::Kind::boundary;
      row->ns = ns;
      row->scope = scope;
      planned[record.id] = *row;
    } else {
      w.kind = PlannedWrite::Kind::replace;
      w.vector = embed(text);
      w.source_text = text;
      w.source_hash = hash;
      planned[record.id] = StoredRow{hash, std::string(VECTOR_TEXT_VERSION),
                                     static_cast<std::int64_t>(w.vector.size()), ns, scope};
    }
    writes.push_back(std::move(w));
  }
  return writes;
}

std::vector<StaleEntry> plan_stale_records(const std::vector<MIRLRecord>& records, std::int64_t model_dimension,
                                           const RowLookup& lookup) {
  std::vector<StaleEntry> out;
  for (const MIRLRecord& record : records) {
    if (!is_indexable(record.kind)) continue;
    const std::string hash = _source_hash(render_record_text(record));
    if (auto reason = stale_reason(lookup(record.id), hash, model_dimension, boundary_text(record.ns),
                                   boundary_text(record.scope))) {
      out.push_back({record.id, *reason});
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Selection

namespace {
bool pair_less(const std::pair<double, std::string>& a, const std::pair<double, std::string>& b) {
  if (a.first != b.first) return a.first < b.first;
  return a.second < b.second;
}
}  // namespace

bool TopK::offer(double score, std::string_view id) {
  if (limit_ == 0) return false;
  if (heap_.size() < limit_) {
    heap_.emplace_back(score, id);
    std::size_t k = heap_.size() - 1;
    while (k > 0) {
      const std::size_t parent = (k - 1) / 2;
      if (!pair_less(heap_[k], heap_[parent])) break;
      std::swap(heap_[k], heap_[parent]);
      k = parent;
    }
    return true;
  }
  // Compared before the id is copied: most offers are refused.
  const auto& least = heap_[0];
  if (!(least.first < score || (least.first == score && least.second < id))) return false;
  heap_[0].first = score;
  heap_[0].second = id;
  std::size_t k = 0;
  const std::size_t n = heap_.size();
  while (true) {
    const std::size_t l = 2 * k + 1, r = 2 * k + 2;
    std::size_t smallest = k;
    if (l < n && pair_less(heap_[l], heap_[smallest])) smallest = l;
    if (r < n && pair_less(heap_[r], heap_[smallest])) smallest = r;
    if (smallest == k) break;
    std::swap(heap_[k], heap_[smallest]);
    k = smallest;
  }
  return true;
}

SearchHits TopK::result() const {
  SearchHits out;
  out.reserve(heap_.size());
  for (const auto& [score, id] : heap_) out.emplace_back(id, score);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

// ---------------------------------------------------------------------------
// The index

SQLiteVectorIndex::SQLiteVectorIndex(std::string path, ModelPtr model, std::optional<std::string> memory_uri)
    : path_(std::move(path)), model_(std::move(model)), opened_by_(vesk::fork::this_process()) {
  if (!model_) throw vesk::py::TypeError("model must be an embedding model, not None");
  if (path_ == ":memory:") {
    memory_uri_ = memory_uri ? *memory_uri
                             : "file:vesk_vectors_" + std::to_string(g_memory_ids.fetch_add(1)) +
                                   "?mode=memory&cache=shared";
    anchor_.emplace(*memory_uri_, sq::ConnectOptions{true, 5.0});
  }
}

sq::Connection SQLiteVectorIndex::_connect() const {
  const bool memory = memory_uri_.has_value();
  sq::Connection conn(memory ? *memory_uri_ : path_, sq::ConnectOptions{memory, 5.0});
  if (path_ != ":memory:") conn.execute("pragma journal_mode=WAL");
  conn.execute("pragma busy_timeout=5000");
  conn.execute("pragma foreign_keys=ON");
  conn.execute("pragma synchronous=NORMAL");
  if (path_ != ":memory:") conn.checkpoint_after_commits(4000);  // as the record store's connections
  return conn;
}

SQLiteVectorIndex::Lease::Lease(const SQLiteVectorIndex& owner) : owner_(owner) {
  // An index inherited across a fork is refused before its locks: a parent
  // thread may have held one at the fork.
  vesk::fork::check_process(owner_.opened_by_);
  {
    std::lock_guard<std::mutex> guard(owner_.idle_lock_);
    if (!owner_.idle_.empty()) {
      connection_.emplace(std::move(owner_.idle_.back()));
      owner_.idle_.pop_back();
    }
  }
  if (!connection_) connection_.emplace(owner_._connect());
}

SQLiteVectorIndex::Lease::~Lease() {
  try {
    if (!connection_->is_open()) return;
    if (connection_->in_transaction()) connection_->rollback();
    std::lock_guard<std::mutex> guard(owner_.idle_lock_);
    if (!owner_.closed_ && owner_.idle_.size() < kIdleConnections) owner_.idle_.push_back(std::move(*connection_));
  } catch (...) {
    // A connection that cannot be rolled back is closed with the lease.
  }
}

void SQLiteVectorIndex::ensure_schema_once() {
  if (!schema_ready_.load(std::memory_order_acquire)) ensure_schema();
}

void SQLiteVectorIndex::ensure_schema() {
  Lease db(*this);
  db->execute(
      "create table if not exists vector_index (\n"
      "  record_id text not null,\n"
      "  model_name text not null,\n"
      "  dimension integer not null,\n"
      "  source_text text not null,\n"
      "  source_hash text not null default '',\n"
      "  render_version text not null default 'mirl-vector-text/2',\n"
      "  namespace text not null default '',\n"
      "  scope text not null default '',\n"
      "  vector_json text not null,\n"
      "  updated_at text not null,\n"
      "  primary key (record_id, model_name)\n"
      ")");
  std::vector<std::string> columns;
  for (const sq::Row& row : db->execute("pragma table_info(vector_index)").rows) columns.push_back(row["name"].as_text());
  const bool has_records = db->execute("select 1 from sqlite_master where type = 'table' and name = 'ir_records'").first();
  auto has = [&](std::string_view c) { return std::find(columns.begin(), columns.end(), c) != columns.end(); };
  if (!has("source_hash")) db->execute("alter table vector_index add column source_hash text not null default ''");
  if (!has("render_version")) {
    db->execute("alter table vector_index add column render_version text not null default '" +
               std::string(LEGACY_VECTOR_TEXT_VERSION) + "'");
  }
  if (!has("namespace")) {
    db->execute("alter table vector_index add column namespace text not null default ''");
    if (has_records) {
      db->execute(
          "update vector_index set namespace = coalesce((select r.ns from ir_records r where r.id = "
          "vector_index.record_id), '')");
    }
  }
  if (!has("scope")) {
    db->execute("alter table vector_index add column scope text not null default ''");
    if (has_records) {
      db->execute(
          "update vector_index set scope = coalesce((select r.scope from ir_records r where r.id = "
          "vector_index.record_id), '')");
    }
  }
  // Lets the search fingerprint (count and newest time of one filter) read
  // an index instead of every row's stored vector.
  db->execute(
      "create index if not exists vector_index_fingerprint_idx on vector_index "
      "(model_name, dimension, render_version, namespace, scope, updated_at)");
  db->commit();
  schema_ready_.store(true, std::memory_order_release);
}

std::int64_t SQLiteVectorIndex::vector_count() {
  ensure_schema_once();
  Lease db(*this);
  const sq::Result r = db->execute("select count(*) from vector_index");
  return r.first() ? (*r.first())[0].as_int() : 0;
}

std::vector<OrphanEntry> SQLiteVectorIndex::orphan_records() {
  ensure_schema_once();
  Lease db(*this);
  std::vector<OrphanEntry> out;
  for (const sq::Row& row :
       db->execute("select v.record_id, v.model_name from vector_index v where not exists (select 1 from ir_records r "
                  "where r.id = v.record_id)")
           .rows) {
    out.push_back({row[0].as_text(), row[1].as_text(), "orphan"});
  }
  return out;
}

namespace {

RowLookup sqlite_lookup(sq::Connection& db, const std::string& model_name) {
  return [&db, model_name](const std::string& record_id) -> std::optional<StoredRow> {
    const sq::Result r = db.execute(
        "select source_hash, render_version, dimension, namespace, scope from vector_index where record_id = ? and "
        "model_name = ?",
        {SqlValue(record_id), SqlValue(model_name)});
    const sq::Row* row = r.first();
    if (!row) return std::nullopt;
    const SqlValue& dim = (*row)[2];
    std::int64_t d = dim.is_int() ? dim.as_int() : static_cast<std::int64_t>(dim.as_real());
    return StoredRow{(*row)[0].as_text(), (*row)[1].as_text(), d, (*row)[3].as_text(), (*row)[4].as_text()};
  };
}

}  // namespace

namespace {

void write_planned(sq::Connection& db, const std::string& model_name, const std::vector<PlannedWrite>& writes) {
  for (const PlannedWrite& w : writes) {
    if (w.kind == PlannedWrite::Kind::boundary) {
      db.execute(
          "update vector_index set namespace = ?, scope = ?, updated_at = ? where record_id = ? and model_name = ?",
          {SqlValue(w.ns), SqlValue(w.scope), w.updated_at ? SqlValue(*w.updated_at) : SqlValue(), SqlValue(w.record_id), SqlValue(model_name)});
    } else {
      db.execute(
          "insert or replace into vector_index (record_id, model_name, dimension, source_text, source_hash, "
          "render_version, namespace, scope, vector_json, updated_at) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {SqlValue(w.record_id), SqlValue(model_name), SqlValue(static_cast<std::int64_t>(w.vector.size())),
           SqlValue(w.source_text), SqlValue(w.source_hash), SqlValue(VECTOR_TEXT_VERSION), SqlValue(w.ns),
           SqlValue(w.scope), SqlValue(vector_json(w.vector)), w.updated_at ? SqlValue(*w.updated_at) : SqlValue()});
    }
  }
}

}  // namespace

void SQLiteVectorIndex::write_vectors(sq::Connection& db, const std::vector<MIRLRecord>& records,
                                      const std::function<void()>& on_begin) {
  const std::string model_name = model_->name();
  // Reads and embeddings first, with no transaction open.
  const std::vector<PlannedWrite> writes = plan_index_records(records, *model_, sqlite_lookup(db, model_name));
  if (writes.empty()) return;
  db.begin_immediate();
  if (on_begin) on_begin();
  write_planned(db, model_name, writes);
  db.commit();
}

void SQLiteVectorIndex::prepare_vectors(sq::Connection& db, const std::vector<MIRLRecord>& records, Embeddings& made) {
  plan_index_records(records, *model_, sqlite_lookup(db, model_->name()), [&](const std::string& text) {
    auto it = made.find(text);
    if (it == made.end()) it = made.emplace(text, model_->embed(text)).first;
    return it->second;
  });
}

void SQLiteVectorIndex::write_vectors_in(sq::Connection& db, const std::vector<MIRLRecord>& records,
                                         const Embeddings& made) {
  const std::string model_name = model_->name();
  const std::vector<PlannedWrite> writes =
      plan_index_records(records, *model_, sqlite_lookup(db, model_name), [&](const std::string& text) {
        const auto it = made.find(text);
        return it != made.end() ? it->second : model_->embed(text);
      });
  write_planned(db, model_name, writes);
}

void SQLiteVectorIndex::index_records(const std::vector<MIRLRecord>& records) {
  ensure_schema_once();
  {
    Lease db(*this);
    write_vectors(*db, records, {});
  }
  clear_cache();
}

std::vector<StaleEntry> SQLiteVectorIndex::stale_records(const std::vector<MIRLRecord>& records) {
  ensure_schema_once();
  Lease db(*this);
  return plan_stale_records(records, model_->dimension(), sqlite_lookup(*db, model_->name()));
}

std::size_t SQLiteVectorIndex::cache_size() const {
  vesk::fork::check_process(opened_by_);
  std::lock_guard<std::mutex> guard(cache_lock_);
  return cache_.size();
}

void SQLiteVectorIndex::close() {
  vesk::fork::check_process(opened_by_);
  closed_ = true;
  std::vector<sq::Connection> idle;
  {
    std::lock_guard<std::mutex> guard(idle_lock_);
    idle.swap(idle_);
  }
  idle.clear();  // closed outside the lock
  std::lock_guard<std::mutex> guard(watch_lock_);
  watch_.reset();
}

void SQLiteVectorIndex::clear_cache() {
  vesk::fork::check_process(opened_by_);
  std::lock_guard<std::mutex> guard(cache_lock_);
  cache_.clear();
  cache_versions_.clear();
}

std::int64_t SQLiteVectorIndex::watched_version() {
  if (memory_uri_) return -1;
  vesk::fork::check_process(opened_by_);
  std::lock_guard<std::mutex> guard(watch_lock_);
  if (closed_) return -1;
  try {
    if (!watch_) watch_.emplace([this] { return _connect(); });
    watch_->refresh();
    return watch_->version();
  } catch (const std::exception&) {
    watch_.reset();
    return -1;
  }
}

SearchHits SQLiteVectorIndex::search(std::string_view query, std::int64_t limit, const std::optional<std::string>& ns,
                                     const std::optional<std::string>& scope) {
  ensure_schema_once();
  if (limit <= 0) return {};
  const std::vector<double> query_vector = model_->embed(query);
  return _search_cached(query_vector, limit, ns, scope);
}

std::pair<std::int64_t, std::string> SQLiteVectorIndex::_fingerprint(sq::Connection& db, std::int64_t dimension,
                                                                     const std::optional<std::string>& ns,
                                                                     const std::optional<std::string>& scope) {
  Params params{SqlValue(model_->name()), SqlValue(dimension), SqlValue(VECTOR_TEXT_VERSION)};
  const std::string sql =
      "select count(*), coalesce(max(updated_at), '') from vector_index where model_name = ? and dimension = ? and "
      "render_version = ?" +
      optional_sql_filter(ns, scope, params);
  const sq::Result r = db.execute(sql, params);
  const sq::Row& row = *r.first();
  return {row[0].as_int(), row[1].is_text() ? row[1].as_text() : std::string()};
}

std::shared_ptr<const _VectorCache> SQLiteVectorIndex::_load_cache(sq::Connection& db, std::int64_t dimension,
                                                                   const std::optional<std::string>& ns,
                                                                   const std::optional<std::string>& scope) {
  CacheKey key{model_->name(), dimension, ns, scope};
  // The version is read before the fingerprint, so a commit between the two
  // moves it and the next search counts again.
  const std::int64_t version = watched_version();
  if (version >= 0) {
    vesk::fork::check_process(opened_by_);
    std::lock_guard<std::mutex> guard(cache_lock_);
    auto it = cache_.find(key);
    auto seen = cache_versions_.find(key);
    if (it != cache_.end() && seen != cache_versions_.end() && seen->second == version) return it->second;
  }
  bool cached = false;
  {
    vesk::fork::check_process(opened_by_);
    std::lock_guard<std::mutex> guard(cache_lock_);
    cached = cache_.count(key) != 0;
  }
  auto fingerprint = [&] {
    if (cached) return _fingerprint(db, dimension, ns, scope);
    // The first load: the count meets each index page once, and the rows
    // are read next. A small page cache keeps it from filling the
    // connection's large one with fresh buffers (see ScanCache); a later
    // check keeps the pages it read.
    const sq::ScanCache scan(db);
    return _fingerprint(db, dimension, ns, scope);
  }();
  {
    vesk::fork::check_process(opened_by_);
    std::lock_guard<std::mutex> guard(cache_lock_);
    auto it = cache_.find(key);
    if (it != cache_.end() && it->second->fingerprint == fingerprint) {
      cache_versions_[key] = version;
      return it->second;
    }
  }
  auto entry = std::make_shared<_VectorCache>();
  entry->fingerprint = fingerprint;
  entry->dimension = static_cast<std::size_t>(std::max<std::int64_t>(dimension, 0));
  const std::size_t d = entry->dimension;
  Params params{SqlValue(model_->name()), SqlValue(dimension), SqlValue(VECTOR_TEXT_VERSION)};
  const std::string sql = "select record_id, vector_json from vector_index where model_name = ? and dimension = ? and "
                          "render_version = ?" +
                          optional_sql_filter(ns, scope, params);
  // The stored texts are read a chunk of rows at a time into one buffer
  // (without an allocation per row, sized from the first rows), and each
  // full chunk is parsed on a few threads, each range of rows into its own
  // place; the ranges are joined onto the rows in row order as soon as the
  // chunk is parsed, and freed. At most one chunk's texts, and one chunk's
  // ranges, are held at once.
  const std::size_t chunk_rows = g_load_chunk_rows.load();
  std::string texts;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // per row of the chunk: offset and length in texts
  std::size_t chunk_from = 0;                               // the chunk's first row
  const auto expected = static_cast<std::size_t>(std::max<std::int64_t>(fingerprint.first, 0));
  entry->id_ends.reserve(expected);
  entry->norms.reserve(expected);
  spans.reserve(std::min(expected, chunk_rows));
  struct Sparse {
    std::size_t from = 0;
    std::vector<std::size_t> counts;  // per row of the range
    std::vector<std::uint16_t> steps;
    std::vector<double> values;
  };
  std::mutex parts_mutex;
  std::vector<Sparse> parts;
  // Joins the parsed ranges of the chunk of `rows` rows at chunk_from onto
  // the rows. The rows' lists are reserved, at the first chunk, from its
  // share of nonzero coordinates (their spare room is given back at the end).
  auto join_parts = [&](std::size_t rows) {
    std::sort(parts.begin(), parts.end(), [](const Sparse& a, const Sparse& b) { return a.from < b.from; });
    if (entry->row_starts.empty()) {
      const std::size_t all_rows = std::max(expected, rows);
      std::size_t nonzero = 0;
      for (const Sparse& part : parts) nonzero += part.values.size();
      const std::size_t estimate = rows == 0 ? 0 : nonzero * all_rows / rows * 17 / 16 + 64;
      entry->row_starts.reserve(all_rows + 1);
      entry->column_steps.reserve(estimate);
      entry->values.reserve(estimate);
      // The columns are written once, front to back: huge pages where the
      // lists are large.
      using vesk::py::advise_huge_pages;
      advise_huge_pages(entry->row_starts.data(), entry->row_starts.capacity() * sizeof(entry->row_starts[0]));
      advise_huge_pages(entry->column_steps.data(), entry->column_steps.capacity() * sizeof(entry->column_steps[0]));
      advise_huge_pages(entry->values.data(), entry->values.capacity() * sizeof(entry->values[0]));
      entry->row_starts.push_back(0);
    }
    for (Sparse& part : parts) {
      for (const std::size_t count : part.counts) entry->row_starts.push_back(entry->row_starts.back() + count);
      entry->column_steps.insert(entry->column_steps.end(), part.steps.begin(), part.steps.end());
      entry->values.insert(entry->values.end(), part.values.begin(), part.values.end());
    }
    parts.clear();
  };
  auto parse_chunk = [&] {
    const std::size_t rows = spans.size();
    entry->norms.resize(chunk_from + rows);
    vesk::py::parallel_ranges(rows, 2048, [&](std::size_t from, std::size_t to) {
      Sparse part;
      part.from = chunk_from + from;
      part.counts.reserve(to - from);
      // Each row is read straight into the range's sparse lists where the
      // fast reader takes it; else it is parsed into one list this range
      // reuses, and read from there.
      std::vector<double> parsed;
      LiteralMemo memo;
      const bool direct = g_direct_vector_reads.load(std::memory_order_relaxed);
      for (std::size_t k = from; k < to; ++k) {
        const std::size_t i = chunk_from + k;
        const std::string_view text = std::string_view(texts).substr(spans[k].first, spans[k].second);
        const std::size_t before_direct = part.values.size();
        if (direct && read_sparse_vector(text, d, part.steps, part.values, memo, entry->norms[i])) {
          part.counts.push_back(part.values.size() - before_direct);
          continue;
        }
        parse_vector_json(text, parsed);
        // A stored vector of another length than its dimension column scores
        // nothing: it is kept as a zero row.
        if (parsed.size() != d) parsed.assign(d, 0.0);
        const double* row = parsed.data();
        const double norm = std::sqrt(dot_f64(row, row, d));
        entry->norms[i] = norm;
        const std::size_t before = part.values.size();
        std::size_t column = 0;
        for (std::size_t j = 0; j < d; ++j) {
          if (row[j] == 0.0) continue;
          while (j - column > 0xFFFF) {
            column += 0xFFFF;
            part.steps.push_back(0xFFFF);
            part.values.push_back(0.0);
          }
          part.steps.push_back(static_cast<std::uint16_t>(j - column));
          part.values.push_back(row[j]);
          column = j;
        }
        part.counts.push_back(part.values.size() - before);
      }
      std::lock_guard lock(parts_mutex);
      parts.push_back(std::move(part));
    });
    join_parts(rows);
    chunk_from += rows;
    spans.clear();
    texts.clear();
  };
  {
    constexpr std::size_t kSample = 64;
    const sq::ScanCache scan(db);
    db.each_texts(sql, params, 2, [&](const std::string_view* row) {
      if (chunk_from == 0 && spans.size() == kSample && expected > kSample) {
        texts.reserve(texts.size() / kSample * std::min(expected, chunk_rows) * 5 / 4 + 4096);
        vesk::py::advise_huge_pages(texts.data(), texts.capacity());
        entry->id_text.reserve(entry->id_text.size() / kSample * expected * 9 / 8 + 256);
        vesk::py::advise_huge_pages(entry->id_text.data(), entry->id_text.capacity());
      }
      entry->id_text.append(row[0]);
      entry->id_ends.push_back(entry->id_text.size());
      spans.emplace_back(texts.size(), row[1].size());
      texts.append(row[1]);
      if (spans.size() == chunk_rows) parse_chunk();
    });
  }
  if (!spans.empty()) parse_chunk();
  std::string().swap(texts);
  entry->id_text.shrink_to_fit();
  const std::size_t n = entry->size();
  if (entry->row_starts.empty()) entry->row_starts.push_back(0);
  const std::size_t total = entry->values.size();
  vesk::py::give_back_spare_room(entry->row_starts);
  vesk::py::give_back_spare_room(entry->column_steps);
  vesk::py::give_back_spare_room(entry->values);
  // The unit-length columns, from the rows: counted per column, then
  // filled row by row, so each column lists its rows in order.
  entry->column_starts.assign(d + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t column = 0;
    for (std::size_t k = entry->row_starts[i]; k < entry->row_starts[i + 1]; ++k) {
      column += entry->column_steps[k];
      ++entry->column_starts[column + 1];
    }
  }
  for (std::size_t j = 0; j < d; ++j) entry->column_starts[j + 1] += entry->column_starts[j];
  // Written once, column by column: huge pages where they are large.
  entry->column_rows.reserve(total);
  entry->column_units.reserve(total);
  vesk::py::advise_huge_pages(entry->column_rows.data(), total * sizeof(entry->column_rows[0]));
  vesk::py::advise_huge_pages(entry->column_units.data(), total * sizeof(entry->column_units[0]));
  entry->column_rows.resize(total);
  entry->column_units.resize(total);
  std::vector<std::size_t> fill(entry->column_starts.begin(), entry->column_starts.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const double norm = entry->norms[i];
    const bool finite = norm > 0 && std::isfinite(norm);
    std::size_t column = 0;
    for (std::size_t k = entry->row_starts[i]; k < entry->row_starts[i + 1]; ++k) {
      column += entry->column_steps[k];
      const std::size_t at = fill[column]++;
      entry->column_rows[at] = static_cast<std::uint32_t>(i);
      entry->column_units[at] = finite ? static_cast<float>(entry->values[k] / norm) : 0.0f;
    }
  }
  std::shared_ptr<const _VectorCache> stored = entry;
  vesk::fork::check_process(opened_by_);
  std::lock_guard<std::mutex> guard(cache_lock_);
  cache_[key] = stored;
  cache_versions_[key] = version;
  return stored;
}

double _VectorCache::dot(std::size_t i, const double* query) const noexcept {
  // dot_f64 adds coordinate j into lane j % 8 below the last whole group of
  // eight, then joins the lanes and adds the rest in order; the same sums
  // over the nonzero coordinates give the same number, as adding a product
  // with zero (the query is finite wherever a score can be positive)
  // changes no sum but a zero's sign.
  const std::size_t whole = dimension / 8 * 8;
  double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t k = row_starts[i];
  const std::size_t end = row_starts[i + 1];
  std::size_t column = 0;
  for (; k < end; ++k) {
    column += column_steps[k];
    if (column >= whole) break;
    acc[column % 8] += query[column] * values[k];
  }
  double s = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
  if (k < end) {
    s += query[column] * values[k];
    for (++k; k < end; ++k) {
      column += column_steps[k];
      s += query[column] * values[k];
    }
  }
  return s;
}

SearchHits SQLiteVectorIndex::_search_cached(const std::vector<double>& q, std::int64_t limit,
                                             const std::optional<std::string>& ns,
                                             const std::optional<std::string>& scope) {
  std::shared_ptr<const _VectorCache> entry;
  {
    Lease db(*this);
    entry = _load_cache(*db, static_cast<std::int64_t>(q.size()), ns, scope);
  }
  if (entry->size() == 0 || limit <= 0) return {};
  const std::size_t d = entry->dimension;
  const double qnorm = std::sqrt(dot_f64(q.data(), q.data(), d));
  if (qnorm == 0) return {};
  TopK heap(static_cast<std::size_t>(limit));
  // The single-precision pass bounds each score within `margin`: every row
  // whose bound cannot beat the heap's smallest pair (or 0) is dropped as
  // the exact pass would drop it. Rows or queries outside the safe range
  // take the exact path.
  const double u = std::ldexp(1.0, -24);
  const double n_u = static_cast<double>(d + 2) * u;
  const double margin = 2.0 * n_u / (1.0 - n_u) + 1e-12;
  const bool filter =
      std::isfinite(qnorm) && n_u < 0.01 && g_single_precision_filter.load(std::memory_order_relaxed);
  // The query's nonzero coordinates, scaled to unit length (a model that
  // hashes words into coordinates leaves most of them zero).
  std::vector<std::pair<std::size_t, float>> qf;
  for (std::size_t j = 0; j < d; ++j) {
    const auto value = static_cast<float>(q[j] / qnorm);
    if (value != 0.0f) qf.emplace_back(j, value);
  }
  const std::size_t n = entry->size();
  // Ranges of rows are filtered on a few threads, each against a heap of
  // its own, and the rows each keeps are offered to `heap` in row order. A
  // range's heap holds the best of fewer rows than `heap` holds at the same
  // row, so its smallest pair is never above that of `heap`: every row the
  // one pass would offer is offered, and the extra rows are ones `heap`
  // refuses unchanged, so it ends as the one pass leaves it. A row its
  // range's heap refuses, `heap` refuses too, so it is not kept.
  struct Kept {
    std::size_t row;
    double score;
  };
  std::mutex kept_mutex;
  std::vector<std::pair<std::size_t, std::vector<Kept>>> kept;
  // Threads are started per search: below a few hundred thousand rows
  // (measured on a loaded machine) starting them costs more than the scan.
  const std::size_t serial_below = g_parallel_scan_rows.load(std::memory_order_relaxed);
  vesk::py::parallel_ranges(n, serial_below, [&](std::size_t from, std::size_t to) {
    TopK local(static_cast<std::size_t>(limit));
    std::vector<Kept> out;
    // The single-precision cosines are computed a block of rows at a time.
    constexpr std::size_t kBlock = 512;
    float approx[kBlock];
    std::vector<std::size_t> cursors;
    if (filter) {
      cursors.reserve(qf.size());
      for (const auto& [j, value] : qf) {
        const auto first = entry->column_rows.begin() + static_cast<std::ptrdiff_t>(entry->column_starts[j]);
        const auto last = entry->column_rows.begin() + static_cast<std::ptrdiff_t>(entry->column_starts[j + 1]);
        cursors.push_back(static_cast<std::size_t>(std::lower_bound(first, last, from) - entry->column_rows.begin()));
      }
    }
    for (std::size_t start = from; start < to; start += kBlock) {
      const std::size_t count = std::min(kBlock, to - start);
      if (filter) {
        approx_cosines(*entry, qf, cursors, start, count, approx);
        // A block whose every bound is below the heap's smallest pair is
        // dropped whole, as row by row it would be (no row of it is offered,
        // so the smallest pair stays); a row of a norm that is not finite
        // is scored exactly, so its block is looked at row by row.
        if (local.full()) {
          float best = approx[0];
          for (std::size_t k = 1; k < count; ++k) best = std::max(best, approx[k]);
          bool exact_rows = false;
          const double* norms = entry->norms.data() + start;
          for (std::size_t k = 0; k < count; ++k) exact_rows |= !(norms[k] - norms[k] == 0.0);
          if (!exact_rows && static_cast<double>(best) + margin < local.min_score()) continue;
        }
      }
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t i = start + k;
        const double norm = entry->norms[i];
        if (norm == 0) continue;
        if (filter && std::isfinite(norm)) {
          const double bound = static_cast<double>(approx[k]) + margin;
          if (bound <= 0) continue;
          if (local.full() && bound < local.min_score()) continue;
        }
        const double score = entry->dot(i, q.data()) / (norm * qnorm);
        if (!(score > 0)) continue;
        if (local.offer(score, entry->id(i))) out.push_back({i, score});
      }
    }
    std::lock_guard lock(kept_mutex);
    kept.emplace_back(from, std::move(out));
  });
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [from, rows] : kept) {
    for (const Kept& k : rows) heap.offer(k.score, entry->id(k.row));
  }
  return heap.result();
}

SearchHits SQLiteVectorIndex::_search_scan(const std::vector<double>& q, std::int64_t limit,
                                           const std::optional<std::string>& ns,
                                           const std::optional<std::string>& scope) {
  Params params{SqlValue(model_->name()), SqlValue(static_cast<std::int64_t>(q.size())),
                SqlValue(VECTOR_TEXT_VERSION)};
  const std::string sql = "select record_id, vector_json from vector_index where model_name = ? and dimension = ? and "
                          "render_version = ?" +
                          optional_sql_filter(ns, scope, params);
  TopK heap(static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)));
  {
    Lease db(*this);
    db->each(sql, params, [&](sq::Row& row) {
      const double score = vesk::models::cosine(q, parse_vector_json(row[1].as_text()));
      if (!(score > 0)) return;
      heap.offer(score, row[0].as_text());
    });
  }
  return heap.result();
}

}  // namespace vesk::vector
