// Retrieval-augmented packs and persistent index sync (see rag.hpp).
#include "vesk_runtime/retrieval_orchestrator/rag.hpp"

#include "vesk_runtime/pack.hpp"
#include "vesk_runtime/vector.hpp"

namespace vesk::retrieval_orchestrator {

// Builds answer packs from search results and brings the vector indexes in line with the store.
// For a pack, rag runs the search and hands its candidates to rag_result, which lists them in rank
// order and packs their records. For a sync, the records loaded from the store go to the vector
// adapter, then to the optional Chroma function made by chroma_sync_of, and the report is built
// from that same batch.
RAGResult rag_result(std::string query, std::string backend, const RetrievalSearchResult& search,
                     const RagPackOptions& pack, bool include_trace) {
  std::vector<vesk::mirl::MIRLRecord> records;
  records.reserve(search.candidates.size());
  RAGResult result;
  // The three result lists and the local records grow together, so the same index means the same
  // candidate in each.
  for (const RetrievalCandidate& c : search.candidates) {
    result.candidate_ids.push_back(c.record.id);
    result.candidates.push_back(c.to_dict());
    result.records.push_back(c.record.to_dict());
    records.push_back(c.record);
  }
  // The best-ranked record chooses which symbol records supply the pack's maps.
  const std::optional<std::string> pack_ns = records.empty() ? std::nullopt : records.front().ns;
  // Packing also runs when the search found nothing; the record list is then empty and no
  // namespace is passed.
  const vesk::mirl::Pack packed =
      vesk::pack::pack_records(records, pack.lens, pack.pack_budget, pack.mode, "default", pack_ns);
  result.query = std::move(query);
  result.backend = std::move(backend);
  result.pack = packed.to_dict();
  if (include_trace) {
    Value trace = Value::object();
    trace["search"] = search.to_dict();
    trace["pack_id"] = packed.pack_id;
    result.trace = std::move(trace);
  }
  return result;
}

RAGResult rag(const RetrievalOrchestrator& orchestrator, std::string_view query,
              const std::optional<std::string>& scope, std::int64_t budget, const RagPackOptions& pack,
              bool include_trace, std::string_view retrieval_mode) {
  // Options not set here keep their defaults: no namespace boundary, one graph hop and no semantic
  // seeding.
  planner::PlanOptions options;
  options.scope = scope;
  options.budget = budget;
  options.mode = std::string(retrieval_mode);
  const RetrievalSearchResult search = orchestrator.search(query, options, include_trace);
  // The label joins the mode as the caller gave it and the back end name, for example
  // "hybrid:vesk".
  std::string backend(retrieval_mode);
  backend += ':';
  backend += orchestrator.semantic_backend();
  return rag_result(std::string(query), std::move(backend), search, pack, include_trace);
}

Value IndexSyncReport::to_dict() const {
  Value d = Value::object();
  // The arrays are created before the loops so that an empty list still appears in the output as
  // an array.
  d["record_ids"] = Value::array();
  for (const auto& id : record_ids) d["record_ids"].push_back(id);
  d["sqlite_indexed"] = Value::array();
  for (const auto& id : sqlite_indexed) d["sqlite_indexed"].push_back(id);
  d["chroma_indexed"] = chroma_indexed;
  d["backend"] = backend;
  return d;
}

IndexSyncReport sync_persistent_indexes(vesk::storage::SQLiteStore& store,
                                        vesk::vector_adapters::VectorAdapter& vector_adapter,
                                        const ChromaBatchSync& chroma, std::string backend,
                                        const std::optional<std::vector<std::string>>& record_ids,
                                        const std::optional<std::string>& scope,
                                        const std::optional<std::string>& ns) {
  // load_ir takes ns before scope, the reverse of this function's own parameters. Both have the
  // same type, so a swap would compile unnoticed.
  const vesk::mirl::IRBatch batch = store.load_ir(record_ids, ns, scope);
  // If this raises, the Chroma step is not reached and no report is returned.
  vector_adapter.index_records(batch.records);
  IndexSyncReport report;
  // The Chroma collection follows only once the vector index has its rows.
  if (chroma) report.chroma_indexed = chroma(batch);
  report.backend = std::move(backend);
  for (const auto& record : batch.records) {
    report.record_ids.push_back(record.id);
    // The report lists the kinds the SQLite index embeds, whatever the back end did.
    using vesk::mirl::RecordKind;
    const RecordKind k = record.kind;
    // sqlite_indexed is thus a subset of record_ids, in the same batch order.
    if (k == RecordKind::CLM || k == RecordKind::EVT || k == RecordKind::REL || k == RecordKind::STA) {
      report.sqlite_indexed.push_back(record.id);
    }
  }
  return report;
}

// The cast gives null both for a null adapter and for one of another type. The returned function
// is then empty, and sync_persistent_indexes skips its Chroma step.
ChromaBatchSync chroma_sync_of(const adapters::SemanticAdapterPtr& semantic_adapter) {
  auto chroma = std::dynamic_pointer_cast<adapters::ChromaSemanticAdapter>(semantic_adapter);
  if (!chroma) return nullptr;
  // Capturing the shared pointer by value keeps the adapter alive for as long as the function
  // exists.
  return [chroma](const vesk::mirl::IRBatch& batch) { return chroma->sync_batch(batch); };
}

}  // namespace vesk::retrieval_orchestrator
