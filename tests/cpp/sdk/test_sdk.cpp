// The SDK core: reason codes of adapter signals, the checks of a session's
// retrieval, the recorded pool (ranks, selection, record hashes), a record
// changed between the search and the recording, and the facade's ownership.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/retrieval_orchestrator/adapters.hpp"
#include "vesk_runtime/retrieval_orchestrator/graph_leg.hpp"
#include "vesk_runtime/retrieval_policy.hpp"
#include "vesk_runtime/sdk/facade.hpp"
#include "vesk_runtime/sdk/reasoned_retrieval.hpp"

namespace {

namespace sdk = vesk::sdk;
namespace ro = vesk::retrieval_orchestrator;
namespace ad = vesk::retrieval_orchestrator::adapters;
using vesk::py::Value;

constexpr const char* NS = "tests.sdk";
constexpr const char* SCOPE = "thread";
// Each sentence names the Analytical Engine, the query of the retrieval tests, so the ranked pool
// can hold more than the two candidates that a budget of 2 selects.
constexpr const char* TEXT =
    "Ada Lovelace wrote the first program for the Analytical Engine. "
    "Charles Babbage designed the Analytical Engine in London. "
    "The Analytical Engine used punched cards for its programs.";

// Each call opens its own in-memory store, so no test sees another's rows. The sessions that
// retrieve are started with the same NS and SCOPE as this ingest.
std::shared_ptr<vesk::runtime::VeskRuntime> runtime_with_text() {
  vesk::runtime::RuntimeOptions options;
  options.store_path = ":memory:";
  options.allow_pgvector_env = false;
  auto runtime = std::make_shared<vesk::runtime::VeskRuntime>(options);
  runtime->ingest_text(TEXT, "local://engine", NS, SCOPE);
  return runtime;
}

// A table name cannot be a bound SQL parameter, so it is pasted into the statement; pass only
// fixed names, as the callers here do.
std::int64_t count(vesk::storage::SQLiteStore& store, const std::string& table) {
  auto db = store._connect();
  return db.execute("select count(*) from " + table).rows.at(0)[0].as_int();
}

TEST(SdkReasonCodes, SignalsAndKeys) {
  using V = std::vector<std::string>;
  // Codes are expected in order of first appearance and without repeats: two sql:lexical scores
  // and a token_hits give lexical_score, token_hits. The part after "=" is ignored except for
  // "matched", where it picks the code, as ns gives matched_namespace.
  const struct {
    V reasons;
    V codes;
  } cases[] = {
      {{"sql:matched=id"}, {"matched_id"}},
      {{"sql:matched=ns", "sql:matched=scope", "sql:matched=object"},
       {"matched_namespace", "matched_scope", "matched_object"}},
      {{"sql:structured=1.20", "sql:structured"}, {"structured_score"}},
      {{"sql:lexical=0.50", "sql:lexical=0.75", "sql:token_hits=2"}, {"lexical_score", "token_hits"}},
      {{"vector:semantic=0.91", "graph:semantic_seed=clm:1"}, {"semantic_score", "semantic_seed"}},
      {{"graph:graph_hop=1", "graph:graph_neighbors=3", "chroma:chroma=0.4"},
       {"graph_hop", "graph_neighbors", "chroma_score"}},
      {{"lexical=0.5"}, {"lexical_score"}},  // no leg name: the reason is its own signal
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sdk::_reason_codes(c.reasons), c.codes) << c.reasons.front();
  }
  // In turn: an unknown matched field, matched with no field, an unknown signal, a second colon,
  // and an empty reason. The error must quote the whole reason, leg name included.
  for (const char* bad : {"sql:matched=other", "sql:matched", "graph:unknown=1", "vector:a:b=1", ""}) {
    try {
      sdk::_reason_codes({bad});
      ADD_FAILURE() << bad;
    } catch (const vesk::py::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("unsupported retrieval reason emitted by adapter: ") + bad);
    }
  }
  // The 15 codes of the table are exactly the ones the recording accepts.
  std::vector<std::string> codes;
  for (const auto& entry : sdk::_REASON_CODE_MAP) codes.emplace_back(entry.code);
  // Sorting both lists removes only the order from the comparison; a code that is missing, extra
  // or doubled on one side still fails.
  std::sort(codes.begin(), codes.end());
  std::vector<std::string> accepted = vesk::retrieval_policy::RETRIEVAL_REASON_CODES();
  std::sort(accepted.begin(), accepted.end());
  EXPECT_EQ(codes, accepted);
}

TEST(SdkRetrieve, ChecksInOrder) {
  sdk::RetrieveRequest ok;
  ok.query = "  engine  ";
  // Validation returns the query with its outer spaces trimmed.
  EXPECT_EQ(sdk::validate_retrieve(ok), "engine");
  // Takes the request by value and turns the outcome into text: the exception's message, or
  // "passed" when nothing is thrown.
  auto fails = [](sdk::RetrieveRequest r) {
    try {
      sdk::validate_retrieve(r);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("passed");
  };
  sdk::RetrieveRequest r = ok;
  r.query = std::string(4096, 'a');
  EXPECT_EQ(fails(r), "passed");
  // 4097 characters that would trim to one: the length limit applies before trimming.
  r.query = std::string(4096, ' ') + "a";
  EXPECT_EQ(fails(r), "retrieval query exceeds 4096 characters");
  r.query = "\xc3\xa9";  // one character in two bytes
  // Twelve doublings of one character give 2^12 = 4096 characters in 8192 bytes, so this passes
  // only if the limit counts code points, not bytes.
  for (int i = 0; i < 12; ++i) r.query = r.query.get<std::string>() + r.query.get<std::string>();
  EXPECT_EQ(vesk::py::cp_len(r.query.get<std::string>()), 4096u);
  EXPECT_EQ(fails(r), "passed");
  r = ok;
  // 2^64 - 1 is an integer too large for a signed 64-bit one; it must get the range message, not
  // wrap around or be called a non-integer.
  r.budget = Value::parse("18446744073709551615");
  EXPECT_EQ(fails(r), "reasoning retrieval budget must be between 1 and 64");
  // A float is refused by type even when its value is whole and in range.
  r.budget = 3.0;
  EXPECT_EQ(fails(r), "reasoning retrieval budget must be an integer");
  // Starting again from the valid request clears the bad budget, which could otherwise be reported
  // in place of graph_at.
  r = ok;
  r.graph_at = Value::array();
  EXPECT_EQ(fails(r), "graph_at must be a non-empty timestamp string when provided");
}

// A SQL leg that rewrites the stored payload of its first hit after reading
// it, as another writer would between the search and the recording.
class RewritingLeg : public ad::SQLAdapter {
 public:
  explicit RewritingLeg(std::shared_ptr<vesk::storage::SQLiteStore> store)
      : store_(store), inner_(std::make_shared<ad::SQLiteIRAdapter>(store)) {}
  std::vector<ro::LegHit> search(const ro::RetrievalPlan& plan, std::int64_t limit) override {
    auto hits = inner_->search(plan, limit);
    if (!hits.empty()) {
      auto db = store_->_connect();
      // The hits already hold the old payload. A trailing space leaves the JSON's meaning alone
      // but changes its bytes, and therefore its SHA-256.
      db.execute("update ir_records set payload_json = payload_json || ' ' where id = ?", {hits.front().record.id});
      db.commit();
      changed = hits.front().record.id;
    }
    return hits;
  }
  // Id of the record rewritten by the latest search that had hits; empty until then.
  std::string changed;

 private:
  std::shared_ptr<vesk::storage::SQLiteStore> store_;
  std::shared_ptr<ad::SQLiteIRAdapter> inner_;
};

TEST(SdkRetrieve, RecordsThePoolAsRankedAndHashed) {
  auto runtime = runtime_with_text();
  sdk::VeskSDK facade(runtime);
  sdk::ReasoningSession session = facade.start_reasoning("engine history", NS, SCOPE, "agent-a");
  sdk::RetrieveRequest r;
  r.query = "Analytical Engine";
  r.budget = 2;
  const sdk::ReasonedRetrieval out = session.retrieve(r);
  const auto ranked = out.result.ranked();
  // With a budget of 2, a third candidate is needed to see an unselected one recorded. Both
  // ASSERTs also guard the indexing in the loop.
  ASSERT_GT(ranked.size(), 2u);
  const Value& candidates = out.reasoning.at("candidates");
  ASSERT_EQ(candidates.size(), ranked.size());
  auto db = runtime->store()->_connect();
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    const Value& c = candidates[i];
    EXPECT_EQ(c.at("record_id"), ranked[i].record.id);
    // Ranks start at 1, and the whole pool is recorded in ranked order, with only the first two
    // marked selected.
    EXPECT_EQ(c.at("rank"), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(c.at("selected"), i < 2);
    const auto row = db.execute("select payload_json from ir_records where id = ?", {ranked[i].record.id});
    // The hash covers the stored payload_json text exactly as it stands, not a re-serialised
    // record.
    EXPECT_EQ(c.at("record_sha256"), vesk::py::sha256_hex(row.rows.at(0)[0].as_text()));
  }
  // The question node carries the session's agent.
  EXPECT_EQ(session.node(out.reasoning.at("query_node_id")).at("agent_id"), "agent-a");
  const Value d = out.to_dict();
  EXPECT_EQ(d.at("retrieval"), out.result.to_dict());
  EXPECT_EQ(d.at("reasoning"), out.reasoning);
}

TEST(SdkRetrieve, ARecordChangedBeforeRecordingRecordsNothing) {
  auto runtime = runtime_with_text();
  // The facade is a temporary that ends with this statement; the session goes on working while the
  // test holds the runtime.
  sdk::ReasoningSession session = sdk::VeskSDK(runtime).start_reasoning("engine", NS, SCOPE);
  // Declared outside the factory, which assigns it during retrieve, so that the test can read
  // afterwards which record was changed.
  std::shared_ptr<RewritingLeg> leg;
  sdk::RetrievalEnvironment env;
  env.orchestrator = [&](vesk::runtime::VeskRuntime& rt, const std::string& backend) {
    leg = std::make_shared<RewritingLeg>(rt.store());
    return std::make_shared<ro::RetrievalOrchestrator>(
        leg, std::make_shared<ad::VeskVectorSearchAdapter>(rt.store(), rt.vector_adapter()),
        std::make_shared<ad::SQLiteGraphAdapter>(rt.store()), backend);
  };
  sdk::RetrieveRequest r;
  r.query = "Analytical Engine";
  // Counted after the session has started, so nodes made by starting it are not mistaken for nodes
  // left by the failed retrieval.
  const std::int64_t nodes = count(*runtime->store(), "reasoning_node");
  try {
    session.retrieve(r, env);
    ADD_FAILURE() << "recorded a changed record";
  } catch (const vesk::py::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "retrieval candidate changed before recording: " + leg->changed);
  }
  EXPECT_EQ(count(*runtime->store(), "reasoning_retrieval"), 0);
  // A successful retrieval adds a query node too, so the failure must leave neither a retrieval
  // row nor a stray node.
  EXPECT_EQ(count(*runtime->store(), "reasoning_node"), nodes);
}

TEST(SdkFacade, OwnershipAndRunOptions) {
  auto runtime = runtime_with_text();
  try {
    sdk::VeskSDK(runtime, false, /*runtime_options_given=*/true);
    ADD_FAILURE();
  } catch (const vesk::py::ValueError& e) {
    EXPECT_STREQ(e.what(), sdk::RUNTIME_OPTIONS_WITH_RUNTIME);
  }
  {
    // The inner block also runs the facade's destructor, so the readiness check after it covers
    // both close and destruction.
    sdk::VeskSDK wrapping(runtime);
    EXPECT_FALSE(wrapping.owns_runtime());
    wrapping.close();
  }
  runtime->store()->check_ready();  // the caller's runtime stays open
  // The options are filled by position, so this line depends on the field order of RuntimeOptions.
  sdk::VeskSDK owning(vesk::runtime::RuntimeOptions{":memory:", nullptr, nullptr, std::nullopt, std::nullopt, false});
  EXPECT_TRUE(owning.owns_runtime());
  sdk::ReasoningSession s = owning.start_reasoning("x");
  // The namespace a session gets when the caller names none.
  EXPECT_EQ(s.ns(), "local.reasoning");
  owning.close();
  // Closing twice must be harmless; a session that outlives its runtime then throws instead of
  // reading a closed store.
  owning.close();
  EXPECT_THROW(s.graph(), vesk::py::RuntimeError);
}

}  // namespace
