// Retrieval-augmented packs and persistent index sync, the two operations of
// the orchestrator that reach beyond ranking.
//
// rag() runs one orchestrated search and packs the selected records into a
// token-budgeted context pack; sync_persistent_indexes() brings the vector
// back end (and a Chroma collection, when the semantic leg is one) up to date
// with stored records. Neither keeps state; both run on the calling thread
// and let every error of the search, the packer, the store and the indexes
// pass through unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vesk_runtime/mirl/model.hpp"
#include "vesk_runtime/retrieval_orchestrator/orchestrator.hpp"
#include "vesk_runtime/retrieval_orchestrator/types.hpp"
#include "vesk_runtime/storage/store.hpp"
#include "vesk_runtime/vector_adapters.hpp"

namespace vesk::retrieval_orchestrator {

// The pack side of rag(): the token budget, lens and pack mode.
struct RagPackOptions {
  std::int64_t pack_budget = 512;
  std::string lens = "rag";
  std::string mode = "context";  // the pack mode, not the retrieval mode
};

// Builds the RAGResult of a finished search: the selected candidates in fused
// order, their records packed with pack_records (the pack namespace is the
// best-ranked record's namespace, none without records), and with a trace
// ("search": the search result's dictionary form, "pack_id") when
// `include_trace` is set. `backend` is stored as given. Errors of
// pack_records pass through.
RAGResult rag_result(std::string query, std::string backend, const RetrievalSearchResult& search,
                     const RagPackOptions& pack, bool include_trace);

// search(query, options with scope and budget and mode = retrieval_mode,
// include_trace) followed by rag_result. The backend text is
// retrieval_mode + ":" + the orchestrator's semantic backend, both as passed.
RAGResult rag(const RetrievalOrchestrator& orchestrator, std::string_view query,
              const std::optional<std::string>& scope = std::nullopt, std::int64_t budget = 5,
              const RagPackOptions& pack = {}, bool include_trace = false,
              std::string_view retrieval_mode = "hybrid");

// What sync_persistent_indexes did.
struct IndexSyncReport {
  std::vector<std::string> record_ids;      // every loaded record, in load order
  std::vector<std::string> sqlite_indexed;  // the loaded CLM, EVT, REL and STA records, in load order
  std::int64_t chroma_indexed = 0;          // records written to the Chroma collection
  std::string backend;
  Value to_dict() const;  // "record_ids", "sqlite_indexed", "chroma_indexed", "backend"
  friend bool operator==(const IndexSyncReport&, const IndexSyncReport&) = default;
};

// Writes a batch into a Chroma collection and returns how many it wrote.
using ChromaBatchSync = std::function<std::int64_t(const vesk::mirl::IRBatch&)>;

// Loads the records (load_ir with the ids, namespace and scope; an empty id
// list selects like no list), indexes them with the vector back end, then,
// when `chroma` is given, writes the whole batch through it. The vector index
// keeps what it wrote when the Chroma step fails.
IndexSyncReport sync_persistent_indexes(vesk::storage::SQLiteStore& store,
                                        vesk::vector_adapters::VectorAdapter& vector_adapter,
                                        const ChromaBatchSync& chroma, std::string backend,
                                        const std::optional<std::vector<std::string>>& record_ids = std::nullopt,
                                        const std::optional<std::string>& scope = std::nullopt,
                                        const std::optional<std::string>& ns = std::nullopt);

// The Chroma step for an orchestrator's semantic leg: its sync_batch when the
// leg is a ChromaSemanticAdapter (or derives from one), otherwise none.
ChromaBatchSync chroma_sync_of(const adapters::SemanticAdapterPtr& semantic_adapter);

}  // namespace vesk::retrieval_orchestrator
