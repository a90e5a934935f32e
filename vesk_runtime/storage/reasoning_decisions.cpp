// SQLiteStore's recorded-retrieval methods: the retried writer of one
// retrieval decision and the two reads, each a thin call of the reasoning
// graph on one pooled connection.
#include "vesk_runtime/reasoning_graph/read.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace vesk::storage {

namespace rg = vesk::reasoning_graph;
using sqlite::Connection;

Value SQLiteStore::record_reasoning_retrieval(const rg::RetrievalRecording& recording) {
  // Each attempt borrows a fresh connection; the decision draws fresh ids
  // and a fresh time stamp, and a failed attempt leaves nothing behind.
  return write_retry_.run("SQLiteStore.record_reasoning_retrieval", [&] {
    return with_connection([&](Connection& db) {
      Value result = rg::record_reasoning_retrieval(db, recording);
      db.commit();
      return result;
    });
  });
}

Value SQLiteStore::reasoning_retrieval(const Value& retrieval_id) {
  return with_connection([&](Connection& db) { return rg::get_reasoning_retrieval(db, retrieval_id); });
}

Value SQLiteStore::reasoning_retrievals(const Value& run_id, const Value& limit, const Value& after,
                                        bool include_candidates) {
  return with_connection(
      [&](Connection& db) { return rg::list_reasoning_retrievals(db, run_id, limit, after, include_candidates); });
}

}  // namespace vesk::storage
