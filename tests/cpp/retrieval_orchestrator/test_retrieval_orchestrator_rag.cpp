// RAG packs and persistent index sync over the core types, the structured
// match bonus, and the order of work in the Chroma batch writer.
#include <gtest/gtest.h>

#include "tests/cpp/record_fixtures.hpp"

#include <memory>
#include <string>
#include <vector>

#include "vesk_runtime/models.hpp"
#include "vesk_runtime/pack.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/retrieval_orchestrator/adapters.hpp"
#include "vesk_runtime/retrieval_orchestrator/rag.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace {

namespace ro = vesk::retrieval_orchestrator;
namespace ad = vesk::retrieval_orchestrator::adapters;
namespace pl = vesk::retrieval_orchestrator::planner;
using vesk::mirl::MIRLRecord;
using vesk::mirl::RecordKind;
using vesk::py::Value;
using vesk::test::record_of;

// The namespace is a parameter because the pack test below needs records from two namespaces in
// one result.
MIRLRecord rec(std::string id, RecordKind kind = RecordKind::CLM, std::string ns = "local.default") {
  MIRLRecord r = record_of(std::move(id), kind, Value{{"object", "green tea"}});
  r.ns = std::move(ns);
  return r;
}

// A semantic leg with fixed hits in a fixed order.
struct FixedLeg : ad::SemanticAdapter {
  std::vector<MIRLRecord> records;
  // Ignores the plan and the limit and returns all records, so the cut to the budget has to come
  // from the orchestrator. Scores fall by 0.01 per place, which keeps the ranking equal to the
  // order of the list.
  std::vector<ro::LegHit> search(const ro::RetrievalPlan&, std::int64_t) override {
    std::vector<ro::LegHit> hits;
    for (std::size_t i = 0; i < records.size(); ++i) {
      hits.push_back({"vector", records[i], 1.0 - 0.01 * static_cast<double>(i), {"semantic=0.90"}, {}});
    }
    return hits;
  }
};

// A vector back end that remembers what it was asked to index.
struct RecordingVectors : vesk::vector_adapters::VectorAdapter {
  std::vector<std::vector<std::string>> indexed;
  // Optional and not owned. Another step can write to the same log, which makes the order between
  // the two visible; the log must outlive this object.
  std::vector<std::string>* log = nullptr;
  std::string name() const override { return "recording"; }
  void index_records(const std::vector<MIRLRecord>& records) override {
    if (log) log->push_back("vectors");
    // The inner list is added before the loop, so a call with no records still leaves an empty
    // entry.
    auto& ids = indexed.emplace_back();
    for (const auto& r : records) ids.push_back(r.id);
  }
  vesk::vector::SearchHits search(std::string_view, std::int64_t, const std::optional<std::string>&,
                                  const std::optional<std::string>&) override {
    return {};
  }
};

TEST(RetrievalRag, PacksTheSelectedCandidatesUnderTheBestRankedNamespace) {
  auto leg = std::make_shared<FixedLeg>();
  leg->records = {rec("clm:b", RecordKind::CLM, "ns.best"), rec("clm:o", RecordKind::CLM, "ns.other"),
                  rec("clm:c", RecordKind::CLM, "ns.other")};
  // The SQL and graph legs may be null because the vector mode used here does not call them.
  ro::RetrievalOrchestrator orchestrator(nullptr, leg, nullptr, "vesk");
  ro::RagPackOptions pack;
  pack.pack_budget = 96;
  // The budget of 2 keeps clm:b and clm:o out of three hits. The mode is given in capitals to show
  // that the backend label repeats the caller's spelling while the plan in the trace holds
  // "vector".
  const ro::RAGResult result = ro::rag(orchestrator, "tea", std::nullopt, 2, pack, true, "VECTOR");
  EXPECT_EQ(result.backend, "VECTOR:vesk");
  EXPECT_EQ(result.candidate_ids, (std::vector<std::string>{"clm:b", "clm:o"}));
  ASSERT_EQ(result.records.size(), 2u);
  EXPECT_EQ(result.records[0], leg->records[0].to_dict());
  EXPECT_EQ(result.candidates[1]["record"]["id"], "clm:o");
  // The expected pack is built directly from the two selected records. They come from different
  // namespaces, and the pack takes that of the first-ranked one, ns.best.
  vesk::mirl::Pack expected =
      vesk::pack::pack_records({leg->records[0], leg->records[1]}, "rag", 96, "context", "default", "ns.best");
  Value got = result.pack;
  Value want = expected.to_dict();
  // The two packs are made at different moments, so the creation time is removed before comparing.
  // Everything else has to agree, pack_id included.
  got.erase("created_at");
  want.erase("created_at");
  EXPECT_EQ(got, want);
  ASSERT_TRUE(result.trace.has_value());
  EXPECT_EQ((*result.trace)["pack_id"], result.pack["pack_id"]);
  EXPECT_EQ((*result.trace)["search"]["trace"]["plan"]["mode"], "vector");

  // The orchestrator shares this leg, so clearing its records empties the next search. A pack is
  // still made, with an empty list of references, and the trace is absent because it was not asked
  // for.
  leg->records.clear();
  const ro::RAGResult empty = ro::rag(orchestrator, "tea", std::nullopt, 5, {}, false, "vector");
  EXPECT_TRUE(empty.candidate_ids.empty());
  EXPECT_TRUE(empty.records.empty());
  EXPECT_FALSE(empty.trace.has_value());
  EXPECT_EQ(empty.pack["refs"], Value::array());
}

TEST(RetrievalRag, IndexSyncReportsLoadedRecordsAndRunsChromaAfterTheVectors) {
  auto store = std::make_shared<vesk::storage::SQLiteStore>(":memory:");
  vesk::mirl::IRBatch batch;
  batch.records = {rec("raw:1", RecordKind::RAW), rec("clm:1"), rec("ent:1", RecordKind::ENT),
                   rec("sta:1", RecordKind::STA)};
  store->persist_ir(batch);
  RecordingVectors vectors;
  std::vector<std::string> log;
  vectors.log = &log;
  // Stands in for the Chroma step and returns the size of the batch it got, so the reported count
  // shows how many loaded records were passed on.
  ro::ChromaBatchSync chroma = [&](const vesk::mirl::IRBatch& b) {
    log.push_back("chroma");
    return static_cast<std::int64_t>(b.records.size());
  };
  // The list covers a repeated id, an unknown one and kinds that are treated differently. The
  // report keeps the requested order and the repeat and drops only "missing". sqlite_indexed
  // narrows this to the claims, while the Chroma step receives all four loaded records.
  const std::vector<std::string> ids = {"raw:1", "ent:1", "clm:1", "missing", "clm:1"};
  const ro::IndexSyncReport report = ro::sync_persistent_indexes(*store, vectors, chroma, "chroma", ids);
  EXPECT_EQ(report.record_ids, (std::vector<std::string>{"raw:1", "ent:1", "clm:1", "clm:1"}));
  EXPECT_EQ(report.sqlite_indexed, (std::vector<std::string>{"clm:1", "clm:1"}));
  EXPECT_EQ(report.chroma_indexed, 4);
  EXPECT_EQ(log, (std::vector<std::string>{"vectors", "chroma"}));
  // Compares the serialized text and so fixes the order of the fields as well as their values.
  EXPECT_EQ(report.to_dict().dump(), R"({"record_ids":["raw:1","ent:1","clm:1","clm:1"],"sqlite_indexed":["clm:1","clm:1"],"chroma_indexed":4,"backend":"chroma"})");

  // A failing Chroma step leaves what the vector index wrote.
  ro::ChromaBatchSync failing = [](const vesk::mirl::IRBatch&) -> std::int64_t {
    throw vesk::py::RuntimeError("collection down");
  };
  EXPECT_THROW(ro::sync_persistent_indexes(*store, vectors, failing, "chroma", std::vector<std::string>{}),
               vesk::py::RuntimeError);
  // The latest recorded index call still holds four records after the throw: the vector step comes
  // first and is not undone when Chroma fails.
  EXPECT_EQ(vectors.indexed.back().size(), 4u);
  // Without a Chroma step the count is 0; the namespace and scope select.
  const ro::IndexSyncReport none =
      ro::sync_persistent_indexes(*store, vectors, nullptr, "vesk", std::nullopt, "project", "nowhere");
  EXPECT_TRUE(none.record_ids.empty());
  EXPECT_EQ(none.chroma_indexed, 0);
  // A semantic leg that is not the Chroma adapter yields an empty function, which tests as false
  // and means no Chroma step.
  EXPECT_FALSE(ro::chroma_sync_of(std::make_shared<FixedLeg>()));
}

// Each matching filter adds its own weight and a reason. The filter values differ in case from the
// record, and "tea" is only a part of its object, yet all six count.
TEST(RetrievalRag, StructuredMatchBonus) {
  MIRLRecord r = record_of("clm:1", RecordKind::CLM, Value{{"predicate", "Likes"}, {"subject", "Ada"}, {"object", "Green Tea"}});
  const auto plan = pl::build_plan("id:clm:1 kind:CLM scope:project predicate:likes subject:ada object:tea", {});
  const ad::StructuredMatch match = ad::structured_match(r, plan);
  EXPECT_EQ(match.reasons, (std::vector<std::string>{"matched=id", "matched=kind", "matched=scope",
                                                     "matched=predicate", "matched=subject", "matched=object"}));
  // The sum is 1.2 + 0.8 + 0.4 + 3 * 0.6 = 4.2. The brackets spell out addition from left to
  // right, since floating-point results depend on the order.
  EXPECT_DOUBLE_EQ(match.bonus, ((((1.2 + 0.8) + 0.4) + 0.6) + 0.6) + 0.6);
  // A filter that does not match earns nothing; it does not lower the bonus.
  EXPECT_EQ(ad::structured_match(r, pl::build_plan("kind:EVT", {})).bonus, 0.0);
}

// A collection that logs the order of the writer's steps.
struct LoggingCollection : ad::ChromaCollection {
  // Points to the log owned by the test, which the client, the collection and the model share. One
  // common list is what makes their relative order checkable.
  std::vector<std::string>* log;
  explicit LoggingCollection(std::vector<std::string>* l) : log(l) {}
  void prepare_upsert() override { log->push_back("prepare"); }
  void upsert(const std::vector<std::string>& ids, const std::vector<std::vector<double>>&,
              const std::vector<std::string>& documents, const std::vector<Value>&) override {
    log->push_back("upsert " + std::to_string(ids.size()) + " " + std::to_string(documents.size()));
  }
  Value query(const Value&) override { return Value::object(); }
};
struct LoggingClient : ad::ChromaClient {
  std::vector<std::string>* log;
  explicit LoggingClient(std::vector<std::string>* l) : log(l) {}
  // Logs the metadata too, so the test also fixes the distance setting with which the collection
  // is opened.
  std::shared_ptr<ad::ChromaCollection> get_or_create_collection(const std::string& name, const Value& metadata) override {
    log->push_back("collection " + name + " " + metadata.dump());
    return std::make_shared<LoggingCollection>(log);
  }
};
struct LoggingModel : vesk::models::EmbeddingModel {
  std::vector<std::string>* log;
  explicit LoggingModel(std::vector<std::string>* l) : log(l) {}
  std::string name() const override { return "logging"; }
  std::int64_t dimension() const override { return 1; }
  std::vector<double> embed(std::string_view) override {
    log->push_back("embed");
    return {1.0};
  }
};

// The writer opens the collection, prepares it, embeds each text and then sends a single upsert.
// Preparing comes before the embeddings, so a collection that refuses there stops the work before
// any text is embedded.
TEST(RetrievalRag, ChromaBatchWriterOrder) {
  std::vector<std::string> log;
  auto store = std::make_shared<vesk::storage::SQLiteStore>(":memory:");
  ad::ChromaSemanticAdapter leg(store, std::make_shared<LoggingModel>(&log), ".vesk_chroma", "coll",
                                std::make_shared<LoggingClient>(&log));
  vesk::mirl::IRBatch batch;
  batch.records = {rec("clm:1"), rec("ent:1", RecordKind::ENT), rec("raw:1", RecordKind::RAW)};
  // Of the three records the ENT one is skipped, which leaves two embeddings and one upsert of
  // two. Unlike sqlite_indexed in the sync test, this writer does include the RAW record.
  EXPECT_EQ(leg.sync_batch(batch), 2);
  EXPECT_EQ(log, (std::vector<std::string>{R"(collection coll {"hnsw:space":"cosine"})", "prepare", "embed", "embed",
                                           "upsert 2 2"}));
  // Without a client and without an opener, a batch with something to write fails; one without does not.
  ad::ChromaSemanticAdapter bare(store, std::make_shared<LoggingModel>(&log));
  vesk::mirl::IRBatch ents;
  ents.records = {rec("ent:1", RecordKind::ENT)};
  // Records are filtered before the client is looked for, so a batch with nothing to write returns
  // 0 even where none can be had.
  EXPECT_EQ(bare.sync_batch(ents), 0);
  try {
    bare.sync_batch(batch);
    FAIL() << "expected RuntimeError";
  } catch (const vesk::py::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "chromadb is not installed. Install it to use --semantic-backend chroma.");
  }
  // The error leaves the client null, so the adapter is in the same state as before the call.
  EXPECT_EQ(bare.client, nullptr);
}

}  // namespace
