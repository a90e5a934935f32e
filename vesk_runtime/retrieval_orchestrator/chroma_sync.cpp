// The Chroma leg's batch writer: brings the collection in step with a batch
// of records, one entry per indexable record, in one upsert (see
// adapters.hpp).
#include "vesk_runtime/retrieval_orchestrator/adapters.hpp"

#include "vesk_runtime/vector.hpp"

namespace vesk::retrieval_orchestrator::adapters {

std::int64_t ChromaSemanticAdapter::sync_batch(const vesk::mirl::IRBatch& batch) {
  std::vector<const MIRLRecord*> kept;
  for (const auto& r : batch.records) {
    if (vesk::vector::is_indexable(r.kind)) kept.push_back(&r);
  }
  // Nothing to write: the client is not opened, so no client package is needed.
  if (kept.empty()) return 0;
  auto collection = _collection();
  std::vector<std::string> documents;
  documents.reserve(kept.size());
  for (const MIRLRecord* r : kept) documents.push_back(vesk::vector::render_record_text(*r));
  collection->prepare_upsert();
  // Every list is complete before the one write, so a failure leaves the
  // collection as it was. The text embedded is the text stored and hashed.
  std::vector<std::string> ids;
  ids.reserve(kept.size());
  for (const MIRLRecord* r : kept) ids.push_back(r->id);
  std::vector<std::vector<double>> embeddings;
  embeddings.reserve(kept.size());
  for (const std::string& text : documents) embeddings.push_back(embedding_model->embed(text));
  std::vector<Value> metadatas;
  metadatas.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) metadatas.push_back(chroma_metadata(*kept[i], documents[i]));
  collection->upsert(ids, embeddings, documents, metadatas);
  return static_cast<std::int64_t>(kept.size());
}

std::int64_t ChromaSemanticAdapter::sync_records(const RetrievalPlan* plan) {
  if (plan == nullptr) return sync_batch(store->load_ir());
  const QueryFilters& f = plan->filters;
  std::optional<std::vector<std::string>> ids;
  if (!f.ids.empty()) ids = f.ids;
  return sync_batch(store->load_ir(ids, is_set(f.namespace_) ? f.namespace_ : std::nullopt,
                                   is_set(f.scope) ? f.scope : std::nullopt));
}

}  // namespace vesk::retrieval_orchestrator::adapters
