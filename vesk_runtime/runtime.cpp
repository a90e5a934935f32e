// The runtime facade: construction, the write path with its rollback, search
// over stored records with the per-namespace cache, ingest, memory views,
// packing, symbols and re-indexing.
#include "vesk_runtime/runtime.hpp"

#include <algorithm>
#include <deque>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>

#include "vesk_runtime/agent_memory.hpp"
#include "vesk_runtime/bm25.hpp"
#include "vesk_runtime/dsl.hpp"
#include "vesk_runtime/extraction/model_road.hpp"
#include "vesk_runtime/nl.hpp"
#include "vesk_runtime/pack.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/log.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/reconcile.hpp"
#include "vesk_runtime/symbols.hpp"
#include "vesk_runtime/transpile.hpp"
#include "vesk_runtime/vector.hpp"
#include "vesk_runtime/verify.hpp"

namespace vesk::runtime {

namespace m = vesk::mirl;
namespace vp = vesk::py;
namespace va = vesk::vector_adapters;
namespace rt = vesk::retrieval;

namespace {

vp::Logger& logger() {
  static vp::Logger log("vesk_runtime.runtime");
  return log;
}
[[maybe_unused]] const bool kLoggerMade = vesk::fork::make_at_import<&logger>();

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

// load_ir(ids=record_ids) when the ids are given and non-empty, else every record.
std::optional<std::vector<std::string>> truthy_ids(const std::optional<std::vector<std::string>>& ids) {
  if (ids && !ids->empty()) return ids;
  return std::nullopt;
}

std::string id_preview(const std::vector<std::string>& ids) {
  std::string out;
  const std::size_t shown = std::min<std::size_t>(ids.size(), 20);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    out += ids[i];
  }
  if (ids.size() > 20) out += ", ... (" + std::to_string(ids.size()) + " total)";
  return out;
}

// The host's repr of an indexing error, ClassName('message'); the pgvector
// adapter's classes live outside the core's hierarchy, so they are named here.
std::string exception_repr(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const va::PostgresOperationalError&) {
    return vp::exception_repr(error, "PostgresOperationalError");
  } catch (const va::PostgresError&) {
    return vp::exception_repr(error, "PostgresError");
  } catch (...) {
    return vp::exception_repr(error);
  }
}

std::string adapter_name(const va::VectorAdapter& adapter) { return adapter.name(); }

}  // namespace

// ---------------------------------------------------------------------------
// The search cache

namespace {

bm25::BM25Index build_bm25(const std::vector<m::MIRLRecord>& records, bool all_kinds) {
  bm25::BM25Index index;
  for (const auto& record : records) {
    std::string text;
    if (record.kind == m::RecordKind::RAW) {
      if (record.attrs.is_object()) {
        auto it = record.attrs.find("content");
        if (it != record.attrs.end() && it->is_string()) text = it->get<std::string>();
      }
    } else if (all_kinds) {
      text = m::textual_text(record);
    }
    if (!text.empty()) index.add(record.id, text);
  }
  return index;
}

}  // namespace

struct VeskRuntime::CachedRecords {
  // The records read, until the search work over them is done: the batch
  // then keeps their stored payloads and what the ranking reads (see
  // PreparedBatch::detach), and the records are freed.
  IRBatch batch;
  // The ids left out of `batch` because their document was superseded.
  std::shared_ptr<const std::unordered_set<std::string>> superseded;
  // The per-record search work over batch.records, done once per fill.
  std::optional<rt::PreparedBatch> prepared;
  // The namespace of the first record, whose symbol records a search reads.
  std::optional<std::string> symbol_ns;

  // The BM25 index over the same records, of the RAW records' content
  // (all_kinds false) or of every record's text (true): built on first need,
  // once, and kept beside the other one, over `records` (the records read,
  // while the cache is filled) or those of `prepared`. Safe across threads;
  // the index returned is never changed.
  std::shared_ptr<const bm25::BM25Index> bm25_index(bool all_kinds,
                                                    const std::vector<m::MIRLRecord>* records = nullptr) const {
    std::lock_guard lock(bm25_mutex_);
    auto& slot = bm25_[all_kinds ? 1 : 0];
    if (!slot) slot = std::make_shared<const bm25::BM25Index>(build_bm25(records ? *records : prepared->records(), all_kinds));
    return slot;
  }

 private:
  mutable std::mutex bm25_mutex_;
  mutable std::shared_ptr<const bm25::BM25Index> bm25_[2];
};

struct VeskRuntime::SearchCache {
  explicit SearchCache(std::function<sqlite::Connection()> connect) : watch(std::move(connect)) {}
  static constexpr std::size_t kEntries = 8;
  std::mutex mutex;
  vesk::storage::DataVersionWatch watch;
  struct Entry {
    std::optional<std::string> ns, scope;
    std::shared_ptr<CachedRecords> records;
  };
  std::list<Entry> entries;  // most recent first
  // The loads under way: a search that misses while another loads the same
  // namespace and scope at the same version waits for that load.
  struct Loading {
    std::optional<std::string> ns, scope;
    std::int64_t version;
    std::shared_future<std::shared_ptr<CachedRecords>> records;
  };
  std::list<Loading> loading;
  std::uint64_t hits = 0;
  // Moves the entries out (to be freed by the caller once the lock is
  // released: a namespace's records take a while to free).
  void drop_stale(std::list<Entry>& dropped) {
    if (watch.refresh()) dropped.splice(dropped.end(), entries);
  }
};

namespace {

// Leaves out of a run of records those of documents that a newer document of
// the same source has superseded. A record belongs to a document when its id
// carries the document's suffix (as ingest gives it) and it lives in the
// document's namespace and scope. Entities stay: the store folds a later
// document's entities of the same label into the first one's, so a live
// record may point at them. The store keeps every record. Runs may be
// filtered on several threads at once.
class SupersededFilter {
 public:
  explicit SupersededFilter(const std::vector<vesk::storage::SQLiteStore::DocumentKey>& superseded) {
    for (const auto& doc : superseded) {
      const std::size_t colon = doc.document_id.find(':');
      if (colon == std::string::npos) continue;
      const std::string suffix = doc.document_id.substr(colon + 1);
      retired_.insert(key(suffix, doc.ns, doc.scope));
      suffixes_.insert(suffix);
    }
  }

  // Whether the record (or the view of its payload) belongs to a superseded
  // document.
  bool retired(const m::PayloadView& r) const { return retired(r.kind, r.id, r.ns, r.scope); }
  bool retired(const m::MIRLRecord& r) const {
    auto view = [](const m::NullableText& t) { return t ? std::optional<std::string_view>(*t) : std::nullopt; };
    return retired(r.kind, r.id, view(r.ns), view(r.scope));
  }

  // Leaves in `fields`, `payloads` and `rowids` the records of a run that stay (all
  // but the superseded ones, in order); the ids of the others are added to
  // the ids left out.
  void keep(std::vector<rt::RecordFields>& fields, std::vector<std::string_view>& payloads,
            std::vector<std::int64_t>& rowids) {
    if (retired_.empty()) return;
    std::vector<std::string> dropped;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (retired(fields[i].view)) {
        dropped.emplace_back(fields[i].view.id);
        continue;
      }
      if (kept != i) {
        std::swap(fields[kept], fields[i]);
        payloads[kept] = payloads[i];
        rowids[kept] = rowids[i];
      }
      ++kept;
    }
    fields.resize(kept);
    payloads.resize(kept);
    rowids.resize(kept);
    if (dropped.empty()) return;
    std::lock_guard lock(mutex_);
    for (auto& id : dropped) left_out_.insert(std::move(id));
  }

  // Removes the superseded records (keeping the order of the rest) and adds
  // their ids to the ids left out. True when it removed any; `removed` then
  // marks the positions they had.
  bool apply(std::vector<m::MIRLRecord>& records, std::vector<char>& removed) {
    if (retired_.empty()) return false;
    std::vector<std::string> dropped;
    std::vector<char> out(records.size(), 0);
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (retired(records[i])) {
        out[i] = 1;
        dropped.push_back(records[i].id);
      }
    }
    if (dropped.empty()) return false;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (out[i]) continue;
      if (kept != i) records[kept] = std::move(records[i]);
      ++kept;
    }
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(kept), records.end());
    removed = std::move(out);
    std::lock_guard lock(mutex_);
    for (auto& id : dropped) left_out_.insert(std::move(id));
    return true;
  }

  // The ids left out so far.
  std::unordered_set<std::string> take_left_out() {
    std::lock_guard lock(mutex_);
    return std::move(left_out_);
  }

 private:
  bool retired(m::RecordKind kind, std::string_view id, const std::optional<std::string_view>& ns,
               const std::optional<std::string_view>& scope) const {
    if (retired_.empty() || kind == m::RecordKind::ENT || !ns || !scope) return false;
    const std::string_view suffix = vesk::agent_memory::_record_document_suffix(id);
    // The suffix alone first: a record of no retired document is passed
    // over without building its key.
    return !suffix.empty() && suffixes_.count(suffix) != 0 && retired_.count(key(suffix, *ns, *scope)) != 0;
  }

  static std::string key(std::string_view suffix, std::string_view ns, std::string_view scope) {
    std::string out(suffix);
    out += '\0';
    out += ns;
    out += '\0';
    out += scope;
    return out;
  }

  std::unordered_set<std::string> retired_;
  std::unordered_set<std::string, bm25::TextHash, bm25::TextEq> suffixes_;
  std::mutex mutex_;
  std::unordered_set<std::string> left_out_;
};

}  // namespace

std::shared_ptr<const VeskRuntime::CachedRecords> VeskRuntime::cached_records(const std::optional<std::string>& ns,
                                                                              const std::optional<std::string>& scope,
                                                                              bool want_bm25, bool bm25_all_kinds,
                                                                              bool keep_records) {
  store_->check_process();  // before the cache's lock, which the parent of a forked child may have held
  SearchCache& cache = *search_cache_;
  std::list<SearchCache::Entry> dropped;  // freed after the lock is released
  std::unique_lock lock(cache.mutex);
  // The version is read before any load, so a commit racing the load makes
  // the next search reload rather than keeping a stale copy.
  cache.drop_stale(dropped);
  const std::int64_t version = cache.watch.version();
  std::shared_ptr<CachedRecords> found;
  // A load that keeps its records takes no batch read by another.
  for (auto it = cache.entries.begin(); !keep_records && it != cache.entries.end(); ++it) {
    if (it->ns == ns && it->scope == scope) {
      found = it->records;
      cache.entries.splice(cache.entries.begin(), cache.entries, it);
      ++cache.hits;
      break;
    }
  }
  if (!found) {
    auto under_way = std::find_if(cache.loading.begin(), cache.loading.end(), [&](const SearchCache::Loading& l) {
      return l.ns == ns && l.scope == scope && l.version == version;
    });
    if (under_way != cache.loading.end() && !keep_records) {
      const auto pending = under_way->records;
      lock.unlock();
      found = pending.get();
      lock.lock();
    } else {
      std::promise<std::shared_ptr<CachedRecords>> promise;
      const auto mine = cache.loading.insert(cache.loading.end(), {ns, scope, version, promise.get_future().share()});
      lock.unlock();
      std::shared_ptr<CachedRecords> fresh;
      try {
        fresh = std::make_shared<CachedRecords>();
        // Each run of records is tokenized on the thread that parsed it,
        // while the rest is still being read; the index merges the runs in
        // order. Records of superseded documents are left out afterwards
        // (the records are parsed into their places in the batch); when any
        // are, the runs no longer match the batch and the index is built
        // over what is left.
        //
        // Each record's stored row is kept too, with a digest of its
        // payload: once the search work is done, the cache keeps those and
        // what the ranking reads, and frees the records. A search reads the
        // few records it returns back from their rows.
        SupersededFilter filter(store_->superseded_documents(ns, scope));
        std::mutex runs_mutex;
        struct Run {
          std::size_t number;
          std::shared_ptr<const rt::TokenizedRun> tokens;
          std::vector<std::int64_t> rowids;    // per record
          std::vector<std::uint64_t> digests;  // per record: of its payload
        };
        const bool compact = rt::_compact_records() && !keep_records;
        const std::weak_ptr<vesk::storage::SQLiteStore> store = store_;
        const auto reader = std::make_shared<const rt::StoredRows::Reader>([store](const std::vector<std::int64_t>& rowids) {
          const auto held = store.lock();
          if (!held) throw rt::StaleRecords();
          return held->read_payloads(rowids);
        });
        // The compact view straight from the rows: each run of records is
        // reduced, on the thread that parsed it, to what the detached batch
        // keeps, and freed there (the whole list of records never exists).
        // A search that wants BM25 scores reads the records for its index,
        // so it keeps them until the index is built, as below.
        if (compact && !want_bm25) {
          // The runs are merged into the batch in order while later ones
          // are still being read.
          rt::CompactRunMerger merger(scope, reader);
          IRBatch rest = store_->load_ir_runs(
              ns, scope,
              [&](std::size_t number, const m::MIRLRecord* run, std::size_t n, const std::string_view* payloads,
                  const std::int64_t* rowids) {
                // Each payload is read as a view where that serves, else
                // parsed.
                std::vector<rt::RecordFields> fields;
                std::vector<std::string> decoded;
                std::deque<m::MIRLRecord> parsed;
                if (run) {  // a read parsed as a whole
                  fields.resize(n);
                  for (std::size_t i = 0; i < n; ++i) {
                    fields[i].record = &run[i];
                    m::fill_payload_view(run[i], fields[i].view);
                  }
                } else {
                  rt::read_record_fields(payloads, n, fields, decoded, parsed);
                }
                std::vector<std::string_view> kept_payloads(payloads, payloads + n);
                std::vector<std::int64_t> kept_rowids(rowids, rowids + n);
                filter.keep(fields, kept_payloads, kept_rowids);
                merger.add(number, rt::compact_run(fields.data(), kept_payloads.data(), kept_rowids.data(),
                                                   fields.size(), scope));
              },
              /*keep_records=*/false);
          std::vector<m::MIRLRecord>().swap(rest.records);
          fresh->symbol_ns = merger.first_ns();
          fresh->superseded = std::make_shared<const std::unordered_set<std::string>>(filter.take_left_out());
          fresh->prepared.emplace(merger.finish(fresh->symbol_ns));
        } else {
          std::vector<Run> numbered;
          fresh->batch = store_->load_ir_runs(
              ns, scope,
              [&](std::size_t number, const m::MIRLRecord* run, std::size_t n, const std::string_view* payloads,
                  const std::int64_t* rowids) {
                Run made{number, rt::tokenize_run(run, n), {}, {}};
                if (compact) {
                  made.rowids.assign(rowids, rowids + n);
                  made.digests.reserve(n);
                  for (std::size_t k = 0; k < n; ++k) made.digests.push_back(rt::payload_digest(payloads[k]));
                }
                std::lock_guard runs_lock(runs_mutex);
                numbered.push_back(std::move(made));
              });
          std::sort(numbered.begin(), numbered.end(), [](const Run& a, const Run& b) { return a.number < b.number; });
          std::vector<char> removed;
          const bool filtered = filter.apply(fresh->batch.records, removed);
          fresh->superseded = std::make_shared<const std::unordered_set<std::string>>(filter.take_left_out());
          std::vector<std::shared_ptr<const rt::TokenizedRun>> runs;
          runs.reserve(numbered.size());
          rt::StoredRows stored;
          stored.reader = reader;
          std::size_t row = 0;
          for (Run& run : numbered) {
            if (!filtered) runs.push_back(std::move(run.tokens));
            for (std::size_t k = 0; k < run.rowids.size(); ++k, ++row) {
              if (filtered && removed[row]) continue;
              stored.rowids.push_back(run.rowids[k]);
              stored.digests.push_back(run.digests[k]);
            }
          }
          numbered.clear();
          // The searches pick their symbol records by the first record's
          // namespace; its maps and the scope's graph are built with the index.
          if (!fresh->batch.records.empty()) fresh->symbol_ns = fresh->batch.records.front().ns;
          // A search that wants BM25 scores gets its index built beside the
          // token index, over the same records.
          std::future<void> bm25;
          if (want_bm25) {
            bm25 = std::async(std::launch::async, [&] { fresh->bm25_index(bm25_all_kinds, &fresh->batch.records); });
          }
          try {
            fresh->prepared.emplace(fresh->batch.records, fresh->symbol_ns, scope, runs);
          } catch (...) {
            if (bm25.valid()) bm25.wait();
            throw;
          }
          if (bm25.valid()) bm25.get();
          if (compact && stored.rowids.size() == fresh->batch.records.size()) {
            fresh->prepared->detach(std::move(stored));
            std::vector<m::MIRLRecord>().swap(fresh->batch.records);
          }
        }
      } catch (...) {
        lock.lock();
        cache.loading.erase(mine);
        promise.set_exception(std::current_exception());
        throw;
      }
      lock.lock();
      cache.loading.erase(mine);
      if (cache.watch.version() == version) {
        for (auto it = cache.entries.begin(); it != cache.entries.end();) {
          const auto at = it++;
          if (at->ns == ns && at->scope == scope) dropped.splice(dropped.end(), cache.entries, at);
        }
        cache.entries.push_front({ns, scope, fresh});
        if (cache.entries.size() > SearchCache::kEntries) {
          dropped.splice(dropped.end(), cache.entries, std::prev(cache.entries.end()));
        }
      }
      promise.set_value(fresh);
      found = fresh;
    }
  }
  return found;
}

void VeskRuntime::drop_cached_records(const CachedRecords* records) {
  store_->check_process();
  SearchCache& cache = *search_cache_;
  std::list<SearchCache::Entry> dropped;  // freed after the lock is released
  std::lock_guard lock(cache.mutex);
  for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
    if (it->records.get() == records) {
      dropped.splice(dropped.end(), cache.entries, it);
      break;
    }
  }
}

bool VeskRuntime::has_cached_records(const std::optional<std::string>& ns, const std::optional<std::string>& scope) {
  store_->check_process();
  SearchCache& cache = *search_cache_;
  std::list<SearchCache::Entry> dropped;  // freed after the lock is released
  std::lock_guard lock(cache.mutex);
  cache.drop_stale(dropped);
  for (const auto& entry : cache.entries) {
    if (entry.ns == ns && entry.scope == scope) return true;
  }
  return false;
}

std::uint64_t VeskRuntime::search_cache_hits() const noexcept {
  std::lock_guard lock(search_cache_->mutex);
  return search_cache_->hits;
}

// ---------------------------------------------------------------------------
// Construction and lifecycle

VeskRuntime::VeskRuntime(const RuntimeOptions& options)
    : search_cache_(std::make_unique<SearchCache>([this] { return store_->_connect(); })) {
  store_ = std::make_shared<vesk::storage::SQLiteStore>(options.store_path);
  try {
    embedding_model_ = options.embedding_model ? options.embedding_model : vesk::models::default_embedding_model();
    std::optional<std::string> dsn;
    if (non_empty(options.pgvector_dsn)) {
      dsn = options.pgvector_dsn;
    } else if (options.allow_pgvector_env) {
      dsn = env_text("VESK_PGVECTOR_DSN");
    }
    std::string table = "vesk_vector_index";
    if (non_empty(options.pgvector_table)) {
      table = *options.pgvector_table;
    } else if (auto t = env_text("VESK_PGVECTOR_TABLE"); non_empty(t)) {
      table = *t;
    }
    if (options.vector_adapter) {
      vector_adapter_ = options.vector_adapter;
    } else if (non_empty(dsn)) {
      vector_adapter_ = std::make_shared<va::PgVectorAdapter>(*dsn, embedding_model_, table);
    } else {
      std::optional<std::string> memory_uri;
      if (store_->in_memory()) memory_uri = store_->memory_uri();
      auto own = std::make_shared<va::SQLiteVectorAdapter>(store_->path(), embedding_model_, "sqlite-vector",
                                                           memory_uri);
      own_vector_index_ = &own->index();
      vector_adapter_ = std::move(own);
    }
  } catch (...) {
    store_->close();
    throw;
  }
}

VeskRuntime::~VeskRuntime() = default;

void VeskRuntime::close() {
  // A runtime inherited across a fork is the parent's to close.
  if (store_ && vesk::fork::foreign(store_->opened_by())) return store_->close();
  {
    std::lock_guard lock(search_cache_->mutex);
    search_cache_->watch.close();
    search_cache_->entries.clear();
  }
  if (own_vector_index_) own_vector_index_->close();
  if (store_) store_->close();
}

bool VeskRuntime::waits_outside() const {
  return (embedding_model_ && embedding_model_->waits_outside()) ||
         (vector_adapter_ && vector_adapter_->waits_outside()) ||
         vesk::extraction::model_extractor_from_env() != nullptr;
}

void VeskRuntime::check_ready() {
  store_->check_ready();
  if (vector_adapter_->has_check_ready()) vector_adapter_->check_ready();
}

bool VeskRuntime::try_check_ready() {
  const bool tested = store_->try_check_ready();
  if (vector_adapter_->has_check_ready()) vector_adapter_->check_ready();
  return tested;
}

std::optional<std::string> VeskRuntime::_resolve_agent_id(const std::optional<std::string>& agent_id) {
  std::string chosen;
  if (non_empty(agent_id)) {
    chosen = *agent_id;
  } else if (auto env = env_text("VESK_AGENT"); non_empty(env)) {
    chosen = *env;
  }
  chosen = vp::strip(chosen);
  if (chosen.empty()) return std::nullopt;
  return chosen;
}

std::shared_ptr<const rt::RetrievalFlags> VeskRuntime::_retrieval_flags_cached() {
  store_->check_process();
  std::lock_guard lock(flags_mutex_);
  if (!retrieval_flags_) {
    rt::FlagStateStoreOf<vesk::storage::SQLiteStore> holder(*store_);
    retrieval_flags_ = std::make_shared<const rt::RetrievalFlags>(rt::load_retrieval_flags(&holder));
  }
  return retrieval_flags_;
}

// ---------------------------------------------------------------------------
// Compilation

IRBatch VeskRuntime::compile_nl(const std::string& raw_text, const std::string& source_ref, const std::string& ns,
                                const std::string& scope, const std::optional<std::string>& agent_id,
                                const CompileOptions& options) {
  vesk::nl::CompileOptions o;
  o.source_ref = source_ref;
  o.ns = ns;
  o.scope = scope;
  o.extractor_given = options.extractor_given;
  o.extractor = options.extractor;
  o.speaker = options.speaker;
  o.source_timestamp = options.source_timestamp;
  o.derived_fact_policy = options.derived_fact_policy;
  o.allow_env_extractor = options.allow_env_extractor;
  IRBatch batch = vesk::nl::compile_nl(raw_text, o);
  const auto agent = _resolve_agent_id(agent_id);
  if (!agent) return batch;
  for (auto& record : batch.records) {
    if (!record.ext.is_object()) record.ext = Value::object();
    record.ext["agent_id"] = *agent;
    if (record.kind == m::RecordKind::PROV) {
      if (!record.attrs.is_object()) record.attrs = Value::object();
      auto it = record.attrs.find("agent");
      if (it != record.attrs.end() && vp::truthy(*it) && !(it->is_string() && it->get<std::string>() == *agent)) {
        record.ext["compiler_agent"] = *it;
      }
      record.attrs["agent"] = *agent;
    }
  }
  return batch;
}

IRBatch VeskRuntime::compile_dsl(const std::string& dsl_text, const std::string& ns, const std::string& scope) {
  return vesk::dsl::compile_dsl(dsl_text, ns, scope);
}

// ---------------------------------------------------------------------------
// Verification and the write path

m::VerifyReport VeskRuntime::verify_ir(const IRBatch& batch) { return vesk::verify::verify_ir(batch); }

IRBatch VeskRuntime::normalize_ir(const IRBatch& batch) {
  IRBatch out;
  out.records.reserve(batch.records.size());
  for (const m::MIRLRecord* r : m::sorted_by_id(batch.records)) out.records.push_back(*r);
  return out;
}

namespace {

constexpr std::size_t kIdChunk = 500;  // well under SQLite's limit of bound parameters

std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

bool plain_identifier(const std::string& name) {
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

}  // namespace

// Undoes a committed write whose vector indexing failed. Only the ids that
// still hold what this call wrote are touched: a record that another writer
// replaced meanwhile keeps the newer version. The vectors those ids held
// under other embedding models are kept aside and put back, so only the
// current model's vectors are made again.
void VeskRuntime::rollback_write(const IRBatch& written, const IRBatch& snapshot) {
  std::vector<std::string> ids;
  {
    std::vector<std::string> all;
    for (const auto& r : written.records) all.push_back(r.id);
    const IRBatch current = store_->load_ir(all);
    const m::RecordIndex now(current.records);
    for (const auto& r : written.records) {
      const m::MIRLRecord* stored = now.find(r.id);
      if (stored && stored->to_text_line() == r.to_text_line()) ids.push_back(r.id);
    }
  }
  if (ids.empty()) return;
  const std::unordered_set<std::string> owned(ids.begin(), ids.end());

  std::vector<sqlite::Row> other_vectors;
  auto* sqlite_adapter = dynamic_cast<va::SQLiteVectorAdapter*>(vector_adapter_.get());
  if (sqlite_adapter) {
    const std::string model = embedding_model_->name();
    store_->with_connection([&](sqlite::Connection& c) {
      for (std::size_t i = 0; i < ids.size(); i += kIdChunk) {
        const std::size_t n = std::min(kIdChunk, ids.size() - i);
        sqlite::Params params;
        for (std::size_t j = 0; j < n; ++j) params.push_back(ids[i + j]);
        params.push_back(model);
        auto rows = c.execute("SELECT * FROM vector_index WHERE record_id IN (" + placeholders(n) +
                                  ") AND model_name != ?",
                              params);
        for (auto& row : rows.rows) other_vectors.push_back(std::move(row));
      }
    });
  }

  store_->delete_ir(ids, true);
  IRBatch restore;
  for (const auto& r : snapshot.records) {
    if (owned.count(r.id)) restore.records.push_back(r);
  }
  if (!restore.records.empty()) {
    store_->persist_ir(restore);
    index_vectors(restore.records);
  }
  if (!other_vectors.empty()) {
    store_->with_connection([&](sqlite::Connection& c) {
      c.begin_immediate();
      try {
        for (const auto& row : other_vectors) {
          const auto& columns = row.keys();
          std::string sql = "INSERT OR REPLACE INTO vector_index (";
          for (std::size_t i = 0; i < columns.size(); ++i) {
            if (!plain_identifier(columns[i])) throw vp::ValueError("Unsafe SQL identifier: " + vp::repr_str(columns[i]));
            sql += (i ? "," : "") + columns[i];
          }
          sql += ") VALUES (" + placeholders(columns.size()) + ")";
          sqlite::Params params;
          for (std::size_t i = 0; i < columns.size(); ++i) params.push_back(row[i]);
          c.execute(sql, params);
        }
        c.commit();
      } catch (...) {
        c.rollback();
        throw;
      }
    });
  }
}

vesk::vector::SQLiteVectorIndex* VeskRuntime::joint_vector_index() const {
  const va::VectorAdapter& adapter = *vector_adapter_;
  auto* own = typeid(adapter) == typeid(va::SQLiteVectorAdapter)
                  ? static_cast<va::SQLiteVectorAdapter*>(vector_adapter_.get())
                  : nullptr;
  if (own && !store_->in_memory() && own->path() == store_->path()) return &own->index();
  return nullptr;
}

void VeskRuntime::index_vectors(const std::vector<m::MIRLRecord>& records) { vector_adapter_->index_records(records); }

namespace {

// Refuses records that fail the batch check: a ValueError whose message is
// the report as JSON indented by 2, carrying the report for the HTTP routes.
[[noreturn]] void refuse_invalid(const m::VerifyReport& report) {
  m::Value dict = report.to_dict();
  std::string message = vp::indent2_json(dict);
  throw vp::InvalidRecordsError(message, std::move(dict));
}

std::string place_text(const m::MIRLRecord& r) {
  const auto text = [](const m::NullableText& v) { return v ? vp::repr_str(*v) : std::string("None"); };
  return "namespace " + text(r.ns) + " and scope " + text(r.scope);
}

// A stored record keeps its namespace and scope: the compilers give the same
// text the same ids wherever it is compiled, so a write that replaced a row
// of another namespace or scope would take that record from its owner.
// `stored` holds the stored versions of the records of `normalized`.
void refuse_moves(const IRBatch& normalized, const IRBatch& snapshot) {
  if (snapshot.records.empty()) return;
  const m::RecordIndex stored(snapshot.records);
  for (const auto& r : normalized.records) {
    const m::MIRLRecord* old = stored.find(r.id);
    if (old == nullptr || (old->ns == r.ns && old->scope == r.scope)) continue;
    throw vp::RecordConflictError("record " + vp::repr_str(r.id) + " is stored in " + place_text(*old) +
                         "; refusing to move it to " + place_text(r));
  }
}

}  // namespace

m::PersistReport VeskRuntime::persist_ir(IRBatch& batch, const vesk::storage::SQLiteStore::WriteCheck& check) {
  store_->check_process();
  const m::VerifyReport report = verify_ir(batch);
  if (!report.valid()) refuse_invalid(report);
  IRBatch normalized = normalize_ir(batch);
  std::vector<std::string> touched;
  touched.reserve(normalized.records.size());
  for (const auto& r : normalized.records) touched.push_back(r.id);
  // The stored versions are read, and a move refused, inside the write's own
  // transaction: no other writer (thread or process) can store one of these
  // ids elsewhere between the check and the write.
  IRBatch snapshot;
  const auto checked = [&](const IRBatch& stored, sqlite::Connection& db) {
    if (check) check(stored, db);
    refuse_moves(normalized, stored);
    snapshot = stored;
  };
  if (auto* index = joint_vector_index()) {
    // The vectors are written in the records' own transaction: a failure of
    // either step (an embedding, no connection or lock in time) rolls both
    // back, and there is no separate undoing that could fail in turn. The
    // embeddings are made before the transaction takes the write lock.
    index->ensure_schema_once();
    vesk::vector::SQLiteVectorIndex::Embeddings made;
    const auto undone = [](const auto& step) {
      try {
        step();
      } catch (const std::exception&) {
        throw VectorRollbackError("Vector indexing failed; rolled back SQLite record write", std::current_exception(),
                                  {}, true);
      }
    };
    const vesk::storage::SQLiteStore::JointWrite vectors{
        [&](sqlite::Connection& db) { undone([&] { index->prepare_vectors(db, normalized.records, made); }); },
        [&](sqlite::Connection& db, const IRBatch& stored) {
          undone([&] { index->write_vectors_in(db, stored.records, made); });
        }};
    const m::PersistReport written = store_->persist_ir(normalized, checked, &vectors);
    index->clear_cache();
    batch = std::move(normalized);
    return written;
  }
  m::PersistReport written = store_->persist_ir(normalized, checked);
  try {
    index_vectors(normalized.records);
  } catch (const std::exception&) {
    const std::exception_ptr index_error = std::current_exception();
    try {
      rollback_write(normalized, snapshot);
    } catch (const std::exception& rollback) {
      const std::string preview = id_preview(touched);
      logger().error("Vector indexing failed and SQLite rollback failed for record ids: %s", preview);
      throw VectorRollbackError(
          "Vector indexing failed and SQLite rollback failed; manual recovery may be required for record ids: " +
              preview,
          std::current_exception(), "Original vector indexing error: " + exception_repr(index_error));
    }
    throw VectorRollbackError("Vector indexing failed; rolled back SQLite record write", index_error, {}, true);
  }
  batch = std::move(normalized);
  return written;
}

// ---------------------------------------------------------------------------
// Search

m::SearchResult VeskRuntime::search_ir(const std::string& query, const SearchOptions& options) {
  store_->check_process();
  const std::shared_ptr<const rt::RetrievalFlags> flags = options.flags ? options.flags : _retrieval_flags_cached();
  std::int64_t budget = options.budget;
  if (flags->search_top_k && *flags->search_top_k) budget = *flags->search_top_k;

  const bool want_bm25 = options.include_raw || flags->bm25_all_kinds;
  // The vector hits are those a store without the superseded records would
  // give: as many more are asked for as were left out, and the first `wanted`
  // hits that are not left out are kept.
  const std::int64_t wanted = std::max<std::int64_t>(3 * budget, 10);
  // When the records must be loaded and no document is superseded, the
  // SQLite vector search runs beside the load (it asks for `wanted` hits,
  // which is what a load leaving nothing out needs).
  std::future<vesk::vector::SearchHits> early;
  if (dynamic_cast<va::SQLiteVectorAdapter*>(vector_adapter_.get()) && !has_cached_records(options.ns, options.scope) &&
      store_->superseded_documents(options.ns, options.scope).empty()) {
    early = std::async(std::launch::async, [&] {
      return va::search_vector_adapter(*vector_adapter_, query, wanted, options.ns, options.scope);
    });
  }
  // A cached batch reads the records it returns back from their rows: when
  // the store changed them since the batch was read (StaleRecords), the
  // batch is dropped and the search runs again over a fresh read. The last
  // try keeps its records, so a store rewritten under every read still
  // answers.
  constexpr int kTries = 3;
  for (int attempt = 1;; ++attempt) {
    const auto cached = cached_records(options.ns, options.scope, want_bm25, flags->bm25_all_kinds,
                                       /*keep_records=*/attempt == kTries);
    try {
      return search_cached(query, options, *flags, budget, wanted, *cached, early);
    } catch (const rt::StaleRecords&) {
      if (attempt == kTries) throw;
      drop_cached_records(cached.get());
    }
  }
}

m::SearchResult VeskRuntime::search_cached(const std::string& query, const SearchOptions& options,
                                           const rt::RetrievalFlags& flags, std::int64_t budget, std::int64_t wanted,
                                           const CachedRecords& cached,
                                           std::future<vesk::vector::SearchHits>& early) {
  const auto& superseded = *cached.superseded;
  vesk::vector::SearchHits hits;
  if (early.valid() && superseded.empty()) {
    hits = early.get();
  } else {
    if (early.valid()) early.wait();  // a document was superseded meanwhile: ask again for more
    hits = va::search_vector_adapter(*vector_adapter_, query, wanted + static_cast<std::int64_t>(superseded.size()),
                                     options.ns, options.scope);
  }
  rt::VectorScores scores;
  std::int64_t kept = 0;
  for (const auto& [id, score] : hits) {
    if (kept == wanted) break;
    if (superseded.count(id) != 0) continue;
    scores[id] = score;
    ++kept;
  }

  rt::SearchRequest request;
  request.scope = options.scope;
  request.limit = std::max<std::int64_t>(1, budget);
  request.vector_scores = &scores;
  request.ns = cached.symbol_ns;
  request.include_raw = options.include_raw;
  const bool want_bm25 = options.include_raw || flags.bm25_all_kinds;
  const std::shared_ptr<const bm25::BM25Index> bm25 = want_bm25 ? cached.bm25_index(flags.bm25_all_kinds) : nullptr;
  request.bm25_index = bm25.get();
  request.temporal_window = options.temporal_window;
  request.temporal_reference = options.temporal_reference;
  request.flags = &flags;
  return rt::search_batch(*cached.prepared, query, request);
}

// ---------------------------------------------------------------------------
// The public memory API's view

IRBatch VeskRuntime::compile_nl_scoped(const std::string& raw_text, const std::string& source_ref,
                                       const std::string& ns, const std::string& scope,
                                       const std::optional<std::string>& agent_id, const CompileOptions& options) {
  return vesk::agent_memory::scoped_memory_batch(compile_nl(raw_text, source_ref, ns, scope, agent_id, options), ns,
                                                 scope);
}

IRBatch VeskRuntime::compile_memory(const std::string& text, const std::string& source_ref, const std::string& ns,
                                    const std::string& scope, const std::optional<std::string>& agent_id) {
  return compile_nl_scoped(text, source_ref, ns, scope, agent_id);
}

void VeskRuntime::persist_memory(IRBatch& batch) { persist_ir(batch); }

m::SearchResult VeskRuntime::search_memory(const std::string& query, const std::string& ns, const std::string& scope,
                                           std::int64_t budget) {
  SearchOptions o;
  o.ns = ns;
  o.scope = scope;
  o.budget = budget;
  return search_ir(query, o);
}

void VeskRuntime::check_process() { store_->check_process(); }

std::optional<vesk::public_api::AnswerPolicies> VeskRuntime::answer_policies() {
  const auto flags = _retrieval_flags_cached();
  return vesk::public_api::AnswerPolicies{flags->conversation_adapter, flags->inference_policy,
                                          flags->temporal_policy, flags->answer_contract,
                                          flags->count_context_policy};
}

// ---------------------------------------------------------------------------
// Ingest

Value IngestReport::to_dict() const {
  Value out = Value::object();
  out["document"] = document;
  Value ids = Value::array();
  for (const auto& id : stored_ids) ids.push_back(id);
  out["stored_ids"] = std::move(ids);
  return out;
}

IngestReport VeskRuntime::ingest(const std::string& text, const std::string& source_ref, const std::string& ns,
                                 const std::string& scope, bool persist, const std::optional<std::string>& agent_id,
                                 const CompileOptions& options, bool conversation) {
  store_->check_process();  // before the compile: an inherited runtime does no work
  namespace am = vesk::agent_memory;
  const auto agent = _resolve_agent_id(agent_id);
  const std::string document_id = am::scoped_document_id(source_ref, text, ns, scope);
  CompileOptions compile = conversation ? options : CompileOptions{};
  IRBatch batch = am::namespace_ingest_batch(compile_nl(text, source_ref, ns, scope, agent, compile), document_id);

  IngestReport report;
  if (persist) {
    report.stored_ids = persist_ir(batch).stored_ids;
    store_->mark_document_superseded_in_scope(source_ref, document_id, ns, scope);
  }
  std::int64_t spans = 0, indexable = 0;
  for (const auto& r : batch.records) {
    spans += r.kind == m::RecordKind::SPAN;
    indexable += r.kind == m::RecordKind::CLM || r.kind == m::RecordKind::STA || r.kind == m::RecordKind::EVT ||
                 r.kind == m::RecordKind::REL || (conversation && r.kind == m::RecordKind::RAW);
  }
  Value metadata = Value::object();
  metadata["record_count"] = static_cast<std::int64_t>(batch.records.size());
  metadata["indexable_count"] = indexable;
  metadata["agent_id"] = agent ? Value(*agent) : Value(nullptr);
  if (conversation && non_empty(options.derived_fact_policy)) {
    const std::string& policy = *options.derived_fact_policy;
    std::int64_t count = 0;
    std::vector<std::string> fingerprints;
    for (const auto& r : batch.records) {
      if (r.kind != m::RecordKind::CLM || !r.ext.is_object()) continue;
      auto p = r.ext.find("derived_fact_policy");
      if (p == r.ext.end() || !(p->is_string() && p->get<std::string>() == policy)) continue;
      ++count;
      auto f = r.ext.find("derived_fact_config_fingerprint");
      if (f == r.ext.end() || !vp::truthy(*f)) continue;
      const std::string text_form = f->is_string() ? f->get<std::string>() : vp::py_str(*f);
      if (std::find(fingerprints.begin(), fingerprints.end(), text_form) == fingerprints.end()) {
        fingerprints.push_back(text_form);
      }
    }
    metadata["derived_fact_policy"] = policy;
    metadata["derived_fact_count"] = count;
    if (fingerprints.size() == 1) metadata["derived_fact_config_fingerprint"] = fingerprints.front();
  }
  vesk::storage::DocumentStatusUpdate update;
  update.document_id = document_id;
  update.ns = ns;
  update.scope = scope;
  update.source_ref = source_ref;
  update.source_hash = am::source_hash(text);
  update.byte_count = static_cast<std::int64_t>(text.size());
  update.chunk_count = std::max<std::int64_t>(spans, 1);
  update.extraction_status = "compiled";
  update.indexed_status = persist ? "indexed" : "not_indexed";
  update.metadata = std::move(metadata);
  report.document = store_->upsert_document_status(update);
  return report;
}

IngestReport VeskRuntime::ingest_text(const std::string& text, const std::string& source_ref, const std::string& ns,
                                      const std::string& scope, bool persist,
                                      const std::optional<std::string>& agent_id) {
  return ingest(text, source_ref, ns, scope, persist, agent_id, {}, false);
}

IngestReport VeskRuntime::ingest_conversation_turn(const std::string& text, const std::string& source_ref,
                                                   const std::string& ns, const std::string& scope, bool persist,
                                                   const std::optional<std::string>& agent_id,
                                                   const CompileOptions& options) {
  return ingest(text, source_ref, ns, scope, persist, agent_id, options, true);
}

// ---------------------------------------------------------------------------
// Memory views

Value VeskRuntime::memory_search(const std::string& query, const std::optional<std::string>& scope,
                                 std::int64_t budget) {
  SearchOptions o;
  o.scope = scope;
  o.budget = budget;
  const m::SearchResult result = search_ir(query, o);
  Value scores = Value::object();
  std::vector<m::MIRLRecord> records;
  records.reserve(result.candidates.size());
  for (const auto& c : result.candidates) {
    scores[c.record.id] = c.score;  // a repeated id keeps its last score
    records.push_back(c.record);
  }
  return vesk::agent_memory::compact_memory_index(records, Value(query), scores);
}

Value VeskRuntime::memory_get(const std::vector<std::string>& record_ids, bool include_timeline) {
  const IRBatch loaded = store_->load_ir(record_ids);
  Value view = vesk::agent_memory::full_memory_records(loaded.records);
  if (!include_timeline) return view;
  std::unordered_set<std::string> seen;
  std::vector<std::string> needed;
  auto need = [&](const std::string& id) {
    if (seen.insert(id).second) needed.push_back(id);
  };
  for (const auto& id : record_ids) need(id);
  for (const auto& r : loaded.records) {
    for (const auto& id : r.prov) need(id);
    for (const auto& id : r.evidence) need(id);
    if (!r.attrs.is_object()) continue;
    for (const char* key : {"src", "dst", "target", "raw_id", "subject", "object"}) {
      auto it = r.attrs.find(key);
      if (it != r.attrs.end() && it->is_string()) need(it->get<std::string>());
    }
  }
  // An empty request loads nothing for the timeline (the store would read an
  // empty id list as "every record"; the timeline is then empty anyway).
  IRBatch timeline_batch = needed.empty() ? IRBatch{} : store_->load_ir(needed);
  view["context"] = vesk::agent_memory::neighbor_timeline(timeline_batch, record_ids);
  return view;
}

// ---------------------------------------------------------------------------
// Packing and decompilation

IRBatch VeskRuntime::load_selected(const std::optional<std::vector<std::string>>& record_ids) {
  return store_->load_ir(truthy_ids(record_ids));
}

m::Pack VeskRuntime::pack_ir(const std::optional<std::vector<std::string>>& record_ids, const std::string& lens,
                             std::optional<std::int64_t> budget, const std::string& profile, const std::string& mode,
                             bool persist) {
  std::int64_t settled = 512;
  if (budget) {
    settled = *budget;
  } else {
    const auto flags = _retrieval_flags_cached();
    if (flags->context_budget && *flags->context_budget) settled = *flags->context_budget;
  }
  IRBatch loaded = load_selected(record_ids);
  std::optional<std::string> ns;
  if (!loaded.records.empty()) ns = loaded.records.front().ns;
  m::Pack pack = vesk::pack::pack_records(loaded.records, lens, settled, mode, profile, ns);
  const std::string record_ns = loaded.records.empty() ? "local.default" : loaded.records.front().ns.value_or("");
  const std::string record_scope = loaded.records.empty() ? "project" : loaded.records.front().scope.value_or("");
  m::MIRLRecord pack_record = vesk::pack::pack_record(pack, record_ns, record_scope);
  if (mode == "exact") {
    IRBatch check = loaded;
    check.records.push_back(pack_record);
    m::VerifyReport report = verify_ir(check);
    // Stored symbols that collide are ambiguous, which a pack's symbol table
    // leaves out; they say nothing of whether the pack holds its records
    // unchanged, so they never stop a pack.
    std::erase_if(report.issues, [](const m::VerifyIssue& issue) { return issue.code == "symbol_collision"; });
    if (!report.valid()) refuse_invalid(report);
  }
  if (persist) {
    IRBatch one{{std::move(pack_record)}};
    store_->persist_ir(one);
  }
  return pack;
}

std::string VeskRuntime::decompile_ir(const std::optional<std::vector<std::string>>& record_ids,
                                      const std::string& mode) {
  const IRBatch loaded = store_->load_ir(record_ids);
  const m::MIRLRecord* first_state = nullptr;
  std::vector<const m::MIRLRecord*> claims;
  for (const auto& r : loaded.records) {
    if (r.kind == m::RecordKind::STA && !first_state) first_state = &r;
    if (r.kind == m::RecordKind::CLM) claims.push_back(&r);
  }
  auto attr = [](const m::MIRLRecord& r, const char* key) -> std::string {
    if (!r.attrs.is_object()) return "None";
    auto it = r.attrs.find(key);
    return it == r.attrs.end() ? "None" : vp::py_str(*it);
  };
  std::string body;
  if (first_state) {
    Value fields = Value::object();
    if (first_state->attrs.is_object()) {
      auto it = first_state->attrs.find("fields");
      if (it != first_state->attrs.end()) fields = *it;
    }
    if (!fields.is_object()) {
      throw vp::TypeError("'" + std::string(vp::type_name(fields)) + "' object has no attribute 'items'");
    }
    bool first = true;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      if (!first) body += "; ";
      body += it.key() + "=" + vp::py_str(it.value());
      first = false;
    }
  } else if (!claims.empty()) {
    bool first = true;
    for (const m::MIRLRecord* c : claims) {
      if (!first) body += "; ";
      body += attr(*c, "subject") + " " + attr(*c, "predicate") + " " + attr(*c, "object");
      first = false;
    }
  } else {
    body = "No MIRL records available.";
  }
  return mode == "minimal" ? body : "MIRL summary: " + body;
}

// ---------------------------------------------------------------------------
// Trace, reconciliation, transpiling, symbols

m::TraceGraph VeskRuntime::trace(const std::string& obj_id) { return store_->trace(obj_id); }

m::ReconcileReport VeskRuntime::reconcile_ir(const std::optional<std::vector<std::string>>& record_ids) {
  const IRBatch loaded = load_selected(record_ids);
  m::ReconcileReport report = vesk::reconcile::reconcile_ir(loaded);
  if (!report.added_records.empty()) {
    IRBatch added{report.added_records};
    store_->persist_ir(added);
  }
  return report;
}

m::Artifact VeskRuntime::transpile_ir(const std::optional<std::vector<std::string>>& record_ids,
                                      const std::string& target) {
  const IRBatch loaded = store_->load_ir(record_ids);
  if (target != "python") throw vp::NotImplementedError("Unsupported target: " + target);
  return vesk::transpile::transpile_python(loaded.records);
}

IRBatch VeskRuntime::suggest_symbols(const std::optional<std::vector<std::string>>& record_ids) {
  const IRBatch loaded = load_selected(record_ids);
  return IRBatch{vesk::symbols::propose_symbols(loaded)};
}

namespace {

// Proposals that another writer overtook between the decision and the write:
// it stored one of their ids, or a symbol of theirs for another expansion.
class ProposalsOvertaken : public vp::RecordConflictError {
  using vp::RecordConflictError::RecordConflictError;
};

constexpr int kNumberingAttempts = 8;

std::string sym_text(const m::MIRLRecord& r, const char* key) {
  const auto it = r.attrs.is_object() ? r.attrs.find(key) : r.attrs.end();
  return it != r.attrs.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whether `stored` is the proposal `p` of the same symbol for the same text in the same place, which `p` may
// replace (it only brings the counts up to date).
bool same_proposal(const m::MIRLRecord& stored, const m::MIRLRecord& p) {
  return stored.kind == m::RecordKind::SYM && stored.ns == p.ns && stored.scope == p.scope &&
         sym_text(stored, "symbol") == sym_text(p, "symbol") && sym_text(stored, "expansion") == sym_text(p, "expansion");
}

// The sequence number of a stored id of a place, from its prefix on; 0 for
// an id whose rest is not a plain decimal number.
std::int64_t sequence_number(std::string_view id, std::string_view prefix) {
  const std::string_view rest = id.substr(prefix.size());
  if (rest.empty() || rest.size() > 18 || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return std::stoll(std::string(rest));
}

// The SYM records stored in some namespaces, by namespace and symbol, as the
// batch check keys them.
class HeldSymbols {
 public:
  explicit HeldSymbols(IRBatch held) : held_(std::move(held)) {
    for (const m::MIRLRecord& r : held_.records) by_key_[key(r)].push_back(&r);
  }
  // The first stored record whose expansion the symbol of `p` would collide
  // with under the batch check's rule (same namespace and symbol, another
  // non-empty expansion), or null when the symbol is free for `p`.
  const m::MIRLRecord* collision(const m::MIRLRecord& p) const {
    const auto it = by_key_.find(key(p));
    if (it == by_key_.end()) return nullptr;
    const std::string expansion = vesk::verify::symbol_text(p.attrs, "expansion");
    for (const m::MIRLRecord* h : it->second) {
      if (vesk::verify::symbols_collide(vesk::verify::symbol_text(h->attrs, "expansion"), expansion)) return h;
    }
    return nullptr;
  }

 private:
  using Key = std::pair<m::NullableText, std::string>;
  static Key key(const m::MIRLRecord& r) { return {r.ns, vesk::verify::symbol_text(r.attrs, "symbol")}; }
  IRBatch held_;
  std::map<Key, std::vector<const m::MIRLRecord*>> by_key_;
};

// Why a promotion left out proposal `p`: its symbol is stored for another
// expansion in its namespace (record `held`).
m::Value left_out_entry(const m::MIRLRecord& p, const m::MIRLRecord& held) {
  const std::string symbol = vesk::verify::symbol_text(p.attrs, "symbol");
  m::Value entry = m::Value::object();
  entry["reason"] = "symbol_collision";
  entry["message"] = vesk::verify::symbol_collision_message(symbol, p.ns);
  entry["ns"] = p.ns ? m::Value(*p.ns) : m::Value(nullptr);
  entry["symbol"] = symbol;
  entry["expansion"] = vesk::verify::symbol_text(p.attrs, "expansion");
  entry["stored_id"] = held.id;
  entry["stored_expansion"] = vesk::verify::symbol_text(held.attrs, "expansion");
  return entry;
}

}  // namespace

// Proposals are numbered from 1 on every call whatever their place. Each
// place keeps its own ids ("sym:auto:<n>" at home, "sym:<digest>:auto:<n>"
// elsewhere), and a promotion numbers on from the ids stored there, so no
// stored record is replaced by another symbol; only a proposal of the same
// symbol for the same text keeps its row.
//
// A symbol that its namespace already stores for another expansion is not
// stored again: the proposal is left out, and the report's `left_out` says
// so. (A proposal's symbol is what the abbreviation makes of its text, so
// no other form is given instead.) A stored pair that already collides
// leaves out the proposals of both its texts and keeps its rows as they are.
// Proposals that collide among themselves are refused together by the batch
// check, as before.
//
// The decision is checked again inside the write's transaction: an id or a
// symbol that another writer stored meanwhile makes the promotion decide
// afresh.
m::PersistReport VeskRuntime::promote_symbols(const std::optional<std::vector<std::string>>& record_ids,
                                              std::int64_t min_frequency) {
  const IRBatch loaded = load_selected(record_ids);
  const std::vector<m::MIRLRecord> proposed = vesk::symbols::propose_symbols(loaded, min_frequency);
  if (proposed.empty()) return m::PersistReport{{}, store_->path()};
  namespace am = vesk::agent_memory;
  std::vector<std::string> namespaces;
  for (const m::MIRLRecord& r : proposed) namespaces.push_back(r.ns.value_or(""));
  for (int attempt = 1;; ++attempt) {
    const HeldSymbols held(store_->load_symbols(namespaces));
    IRBatch proposals;
    std::vector<m::Value> left_out;
    for (const m::MIRLRecord& r : proposed) {
      if (const m::MIRLRecord* taken = held.collision(r)) {
        left_out.push_back(left_out_entry(r, *taken));
      } else {
        proposals.records.push_back(r);
      }
    }
    if (proposals.records.empty()) return m::PersistReport{{}, store_->path(), std::move(left_out)};
    struct Place {
      std::int64_t next = 1;
      std::vector<m::MIRLRecord> stored;  // in id order
      std::unordered_set<std::string> taken;  // ids given to this batch's proposals
    };
    std::map<std::string, Place> places;
    std::unordered_map<std::string, const m::MIRLRecord*> by_id;
    for (m::MIRLRecord& r : proposals.records) {
      const std::string prefix =
          !r.ns || *r.ns == am::INGEST_HOME_NAMESPACE
              ? std::string("sym:auto:")
              : am::_document_record_id("sym:auto:", am::namespace_scope_digest("symbols", *r.ns, r.scope.value_or("")));
      auto [it, fresh] = places.try_emplace(prefix);
      Place& place = it->second;
      if (fresh) {
        const std::vector<std::string> ids = store_->record_ids_with_prefix(prefix);
        for (const std::string& id : ids) place.next = std::max(place.next, sequence_number(id, prefix) + 1);
        place.stored = store_->load_ir(ids).records;
      }
      std::string id;
      for (const m::MIRLRecord& s : place.stored) {
        if (same_proposal(s, r) && !place.taken.count(s.id)) {
          id = s.id;
          break;
        }
      }
      if (id.empty()) id = prefix + std::to_string(place.next++);
      place.taken.insert(id);
      r.id = std::move(id);
    }
    for (const m::MIRLRecord& r : proposals.records) by_id.emplace(r.id, &r);
    if (after_symbol_decision_) after_symbol_decision_();
    try {
      m::PersistReport report = persist_ir(proposals, [&](const IRBatch& stored, sqlite::Connection& db) {
        for (const m::MIRLRecord& s : stored.records) {
          const auto it = by_id.find(s.id);
          if (it != by_id.end() && !same_proposal(s, *it->second))
            throw ProposalsOvertaken("symbol proposal " + vp::repr_str(s.id) + " was stored by another writer");
        }
        const HeldSymbols now(vesk::storage::SQLiteStore::load_symbols(db, namespaces));
        for (const auto& [id, r] : by_id) {
          if (now.collision(*r))
            throw ProposalsOvertaken("symbol " + vp::repr_str(sym_text(*r, "symbol")) + " was stored by another writer");
        }
      });
      report.left_out = std::move(left_out);
      return report;
    } catch (const ProposalsOvertaken&) {
      if (attempt == kNumberingAttempts) throw;
    }
  }
}

std::string VeskRuntime::export_symbols(const std::optional<std::string>& ns,
                                        const std::optional<std::string>& output_path) {
  const IRBatch loaded = store_->load_ir(std::nullopt, non_empty(ns) ? ns : std::nullopt);
  std::string text = vesk::symbols::export_symbol_markdown(loaded.records, ns);
  if (output_path) {
    std::ofstream out(*output_path, std::ios::binary | std::ios::trunc);
    if (!out) vp::raise_os_error(errno, *output_path);
    out << text;
    out.close();
    if (!out) vp::raise_os_error(errno, *output_path);
  }
  return text;
}

// ---------------------------------------------------------------------------
// Benchmarks

Value VeskRuntime::run_benchmark_suite(const vesk::benchmarks::SuiteOptions& options) {
  return vesk::benchmarks::run_benchmark_suite(*this, options);
}

Value VeskRuntime::verify_benchmark_bundle(const vesk::benchmarks::ReportSource& bundle) {
  return vesk::benchmarks::verify_benchmark_bundle(bundle);
}

Value VeskRuntime::diff_benchmark_runs(const vesk::benchmarks::ReportSource& run_a,
                                       const vesk::benchmarks::ReportSource& run_b) {
  return vesk::benchmarks::diff_benchmark_runs(run_a, run_b);
}

Value VeskRuntime::evaluate_benchmark_gate(const vesk::benchmarks::ReportSource& bundle,
                                           const std::optional<vesk::benchmarks::ReportSource>& baseline,
                                           const std::optional<vesk::benchmarks::ReportSource>& policy) {
  return vesk::benchmarks::evaluate_benchmark_gate(bundle, baseline, policy);
}

Value VeskRuntime::read_benchmark_run(std::string_view run_id) { return store_->read_benchmark_run(run_id); }

Value VeskRuntime::list_benchmark_runs(const vesk::storage::SqlValue& limit) { return store_->list_benchmark_runs(limit); }

// ---------------------------------------------------------------------------
// Vector re-indexing

Value VeskRuntime::reindex_vectors(const std::optional<std::vector<std::string>>& record_ids,
                                   const std::optional<std::string>& ns, const std::optional<std::string>& scope,
                                   bool boundary_only) {
  IRBatch loaded;
  if (truthy_ids(record_ids) || non_empty(ns) || non_empty(scope)) {
    loaded = store_->load_ir(truthy_ids(record_ids), non_empty(ns) ? ns : std::nullopt,
                             non_empty(scope) ? scope : std::nullopt);
  } else {
    loaded = store_->load_ir();
  }
  va::VectorAdapter& adapter = *vector_adapter_;
  if (boundary_only && !adapter.has_sync_boundaries()) {
    throw vp::NotImplementedError("Unsupported boundary-only reindex for vector adapter: " + adapter_name(adapter));
  }
  Value stale = Value::array();
  if (adapter.has_stale_records()) {
    for (const auto& entry : adapter.stale_records(loaded.records)) {
      stale.push_back(Value{{"record_id", entry.record_id}, {"reason", entry.reason}});
    }
  }
  auto ids_value = [](const std::vector<std::string>& ids) {
    Value out = Value::array();
    for (const auto& id : ids) out.push_back(id);
    return out;
  };
  if (boundary_only) {
    const va::BoundarySyncResult sync = adapter.sync_boundaries(loaded.records);
    Value out = Value::object();
    out["updated"] = ids_value(sync.updated);
    out["already_ok"] = sync.already_ok;
    out["skipped_missing"] = ids_value(sync.skipped_missing);
    out["skipped_render_version"] = ids_value(sync.skipped_render_version);
    out["skipped_content_changed"] = ids_value(sync.skipped_content_changed);
    out["mode"] = "boundary_only";
    out["record_count"] = static_cast<std::int64_t>(loaded.records.size());
    out["model"] = embedding_model_->name();
    out["adapter"] = adapter_name(adapter);
    out["vector_text_version"] = std::string(vesk::vector::VECTOR_TEXT_VERSION);
    out["stale_before"] = std::move(stale);
    return out;
  }
  adapter.index_records(loaded.records);
  Value out = Value::object();
  out["mode"] = "full";
  Value ids = Value::array();
  for (const auto& r : loaded.records) ids.push_back(r.id);
  out["indexed_ids"] = std::move(ids);
  out["model"] = embedding_model_->name();
  out["adapter"] = adapter_name(adapter);
  out["vector_text_version"] = std::string(vesk::vector::VECTOR_TEXT_VERSION);
  out["stale_before"] = std::move(stale);
  return out;
}

}  // namespace vesk::runtime
