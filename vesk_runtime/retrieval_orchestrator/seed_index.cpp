// The graph leg's seed index (see seed_index.hpp).
#include "vesk_runtime/retrieval_orchestrator/seed_index.hpp"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/retrieval_orchestrator/adapters.hpp"

namespace vesk::retrieval_orchestrator::adapters {

namespace {

std::atomic<bool> g_seed_index{true};

}  // namespace

void _set_graph_seed_index(bool on) noexcept { g_seed_index.store(on); }
bool _graph_seed_index_enabled() noexcept { return g_seed_index.load(); }

// One record as the seed statement sees it.
struct SeedRow {
  std::string id, kind, ns, scope, updated_at, payload_json;
  std::string search_text, predicate_text, subject_text, object_text;
  double temporal = 0.0;    // the temporal term
  double confidence = 0.0;  // the confidence term
};

struct SeedIndex {
  std::vector<SeedRow> rows;
  // Every distinct run of token bytes of the search texts, each preceded by
  // '\n' (never a token byte, so no match spans two runs).
  std::string runs;
  std::vector<std::size_t> run_start;  // offset of each run in `runs`, ascending, then runs.size()
  std::vector<std::vector<std::uint32_t>> postings;  // rows holding each run, ascending
  // The weight literals as SQLite reads them.
  double w_id = 0, w_kind = 0, w_ns = 0, w_scope = 0, w_predicate = 0, w_subject = 0, w_object = 0;
  double w_phrase = 0, w_token = 0;
  // False when a column came back with a type the evaluation does not model
  // (a blob, a null, a non-numeric term): the caller runs the statement.
  bool exact = true;
};

namespace {

std::shared_ptr<const SeedIndex> fill_index(const vesk::storage::SQLiteStore& store) {
  auto index = std::make_shared<SeedIndex>();
  vesk::sqlite::Connection db = store._connect();  // closed when it leaves scope, also on error
  {
    const StructuredWeights& w = STRUCTURED_WEIGHTS;
    const std::string sql = std::string("select ") + w.id + ", " + w.kind + ", " + w.ns + ", " + w.scope + ", " +
                            w.predicate + ", " + w.subject + ", " + w.object + ", " + w.phrase + ", " + w.token;
    const vesk::sqlite::Result literals = db.execute(sql);
    const vesk::sqlite::Row& row = *literals.first();
    double* out[] = {&index->w_id,      &index->w_kind,    &index->w_ns,     &index->w_scope, &index->w_predicate,
                     &index->w_subject, &index->w_object,  &index->w_phrase, &index->w_token};
    for (std::size_t i = 0; i < std::size(out); ++i) *out[i] = row[i].as_real();
  }

  const std::vector<std::string> kinds = structured_kinds(true);
  std::string sql(structured_record_rows_head());
  sql += "r.kind in (";
  for (std::size_t i = 0; i < kinds.size(); ++i) sql += i ? ",?" : "?";
  sql += ")\n)\nselect id, kind, ns, scope, updated_at, payload_json, search_text, predicate_text, subject_text, "
         "object_text, ";
  sql += STRUCTURED_TEMPORAL_SCORE;
  sql += ", ";
  sql += STRUCTURED_CONFIDENCE_SCORE;
  sql += " from record_rows";
  const vesk::sqlite::Params params(kinds.begin(), kinds.end());
  db.each(sql, params, [&](vesk::sqlite::Row& row) {
    SeedRow r;
    std::string* texts[] = {&r.id,          &r.kind,           &r.ns,           &r.scope,      &r.updated_at,
                            &r.payload_json, &r.search_text, &r.predicate_text, &r.subject_text, &r.object_text};
    for (std::size_t i = 0; i < std::size(texts); ++i) {
      vesk::sqlite::SqlValue& v = row.value(i);
      if (!v.is_text()) {
        index->exact = false;
        return;
      }
      *texts[i] = v.take_text();
    }
    for (std::size_t i : {std::size_t{10}, std::size_t{11}}) {
      const vesk::sqlite::SqlValue& v = row.value(i);
      if (!v.is_real() && !v.is_int()) {
        index->exact = false;
        return;
      }
      (i == 10 ? r.temporal : r.confidence) = v.as_real();
    }
    index->rows.push_back(std::move(r));
  });
  if (!index->exact) return index;

  // The runs of token bytes and the rows that hold them.
  std::unordered_map<std::string_view, std::uint32_t> run_ids;
  for (std::uint32_t r = 0; r < index->rows.size(); ++r) {
    each_token_run(index->rows[r].search_text, [&](std::string_view run) {
      auto [it, fresh] = run_ids.try_emplace(run, static_cast<std::uint32_t>(index->postings.size()));
      if (fresh) {
        index->postings.emplace_back();
        index->run_start.push_back(index->runs.size() + 1);
        index->runs += '\n';
        index->runs += run;
      }
      std::vector<std::uint32_t>& rows = index->postings[it->second];
      if (rows.empty() || rows.back() != r) rows.push_back(r);
    });
  }
  index->run_start.push_back(index->runs.size() + 1);
  return index;
}

}  // namespace

SeedIndexCache::SeedIndexCache(const vesk::storage::SQLiteStore& store)
    : store_(store), watch_([&store] { return store._connect(); }) {
  close_hook_ = store_.add_close_hook([this] {
    std::lock_guard lock(mutex_);
    closed_ = true;
    watch_.close();
    index_.reset();
  });
}

SeedIndexCache::~SeedIndexCache() { store_.remove_close_hook(close_hook_); }

std::uint64_t SeedIndexCache::fills() const {
  std::lock_guard lock(mutex_);
  return fills_;
}

std::shared_ptr<const SeedIndex> SeedIndexCache::current() {
  std::lock_guard lock(mutex_);
  if (closed_) vesk::storage::SQLiteStore::raise_closed();
  // The version is read before the rows: a commit that lands while they are
  // read moves it, so the next search fills again.
  if (watch_.refresh()) {
    index_.reset();
    searches_since_change_ = 0;
  }
  if (!index_) {
    // A fill costs more than one run of the statement, so a store that
    // changes between most searches would pay it each time: the first
    // search after a change runs the statement, the second fills.
    if (++searches_since_change_ < 2) return nullptr;
    index_ = fill_index(store_);
    ++fills_;
  }
  return index_;
}

std::optional<std::vector<std::string>> SeedIndexCache::seed_payloads(const RetrievalPlan& plan,
                                                                      const std::vector<std::string>& query_tokens,
                                                                      std::int64_t limit) {
  const QueryFilters& f = plan.filters;
  std::optional<std::string> object_text;
  if (is_set(f.object_text)) {
    // The filter as given must be ASCII: lower-casing can turn a non-ASCII
    // character into an ASCII one (KELVIN SIGN into "k"), which LIKE would
    // not match.
    if (!vesk::py::isascii(*f.object_text)) return std::nullopt;
    object_text = vesk::py::lower(*f.object_text);
  }
  const std::shared_ptr<const SeedIndex> held = current();
  if (!held || !held->exact) return std::nullopt;
  const SeedIndex& x = *held;

  // The structured score is the same for every row that passes the row
  // conditions: each of its terms tests a condition those rows all meet.
  double structured = 0.0;
  bool any_term = false;
  auto add_term = [&](bool on, double weight) {
    if (!on) return;
    structured = any_term ? structured + weight : weight;
    any_term = true;
  };
  add_term(!f.ids.empty(), x.w_id);
  add_term(!f.kinds.empty(), x.w_kind);
  add_term(is_set(f.namespace_), x.w_ns);
  add_term(is_set(f.scope), x.w_scope);
  add_term(is_set(f.predicate), x.w_predicate);
  add_term(is_set(f.subject), x.w_subject);
  add_term(object_text.has_value(), x.w_object);

  const std::unordered_set<std::string_view> ids(f.ids.begin(), f.ids.end());
  const std::optional<std::string> predicate =
      is_set(f.predicate) ? std::optional<std::string>(vesk::py::lower(*f.predicate)) : std::nullopt;
  const std::optional<std::string> subject =
      is_set(f.subject) ? std::optional<std::string>(vesk::py::lower(*f.subject)) : std::nullopt;
  auto passes = [&](const SeedRow& r) {
    if (!ids.empty() && !ids.contains(r.id)) return false;
    if (is_set(f.namespace_) && r.ns != *f.namespace_) return false;
    if (is_set(f.scope) && r.scope != *f.scope) return false;
    if (!f.kinds.empty() && std::find(f.kinds.begin(), f.kinds.end(), r.kind) == f.kinds.end()) return false;
    if (predicate && r.predicate_text != *predicate) return false;
    if (subject && r.subject_text != *subject) return false;
    // LIKE '%text%' without case for ASCII letters: an ASCII character only
    // matches a single byte below 0x80, and both sides are lower-cased
    // already, so a byte search finds the same rows.
    if (object_text && r.object_text.find(*object_text) == std::string::npos) return false;
    return true;
  };

  // Token hits per row: every row of every run that contains the token.
  const std::size_t n = x.rows.size();
  std::vector<std::uint32_t> hits(query_tokens.empty() ? 0 : n, 0);
  std::vector<std::int32_t> stamp(query_tokens.empty() ? 0 : n, -1);
  std::vector<std::uint32_t> touched;
  for (std::size_t t = 0; t < query_tokens.size(); ++t) {
    const std::string& token = query_tokens[t];
    std::size_t pos = 0;
    while (pos < x.runs.size()) {
      const void* found = memmem(x.runs.data() + pos, x.runs.size() - pos, token.data(), token.size());
      if (found == nullptr) break;
      const std::size_t at = static_cast<const char*>(found) - x.runs.data();
      const std::size_t run =
          static_cast<std::size_t>(std::upper_bound(x.run_start.begin(), x.run_start.end(), at) - x.run_start.begin()) -
          1;
      for (std::uint32_t r : x.postings[run]) {
        if (stamp[r] == static_cast<std::int32_t>(t)) continue;
        stamp[r] = static_cast<std::int32_t>(t);
        if (hits[r]++ == 0) touched.push_back(r);
      }
      pos = x.run_start[run + 1];
    }
  }

  const std::string phrase = structured_phrase(plan);
  // A row can hold the phrase only if it holds every token inside the phrase.
  std::size_t tokens_in_phrase = 0;
  for (const auto& token : query_tokens) tokens_in_phrase += phrase.find(token) != std::string::npos ? 1 : 0;
  const bool phrase_needs_all = !query_tokens.empty() && tokens_in_phrase == query_tokens.size();

  struct Scored {
    std::uint32_t row;
    std::uint32_t hits;
    double score;
  };
  std::vector<Scored> scored;
  auto consider = [&](std::uint32_t r) {
    const SeedRow& row = x.rows[r];
    if (!passes(row)) return;
    const std::uint32_t h = query_tokens.empty() ? 0 : hits[r];
    if (!query_tokens.empty() && !(h > 0 || structured >= 1.0)) return;
    double lexical = 0.0;
    if (!phrase.empty() && (!phrase_needs_all || h == query_tokens.size()) &&
        row.search_text.find(phrase) != std::string::npos) {
      lexical = x.w_phrase;
    }
    for (std::uint32_t k = 0; k < h; ++k) lexical = lexical + x.w_token;
    const double gate = structured + lexical;
    if (!(gate > 0)) return;
    scored.push_back({r, h, (gate + row.temporal) + row.confidence});
  };
  if (!query_tokens.empty() && structured < 1.0) {
    for (std::uint32_t r : touched) consider(r);
  } else {
    for (std::uint32_t r = 0; r < n; ++r) consider(r);
  }

  auto before = [&](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.hits != b.hits) return a.hits > b.hits;
    const SeedRow& ra = x.rows[a.row];
    const SeedRow& rb = x.rows[b.row];
    if (ra.updated_at != rb.updated_at) return ra.updated_at > rb.updated_at;
    return ra.id < rb.id;
  };
  const std::size_t keep = limit < 0 ? scored.size() : std::min(scored.size(), static_cast<std::size_t>(limit));
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(), before);
  std::vector<std::string> payloads;
  payloads.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) payloads.push_back(x.rows[scored[i].row].payload_json);
  return payloads;
}

}  // namespace vesk::retrieval_orchestrator::adapters
