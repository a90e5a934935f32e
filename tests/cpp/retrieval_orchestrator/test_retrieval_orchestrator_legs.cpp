// The orchestrator's leg execution, search trace and decisions over fake
// leg adapters, and the built-in vector leg over a store and a fake vector
// back end.
#include <gtest/gtest.h>

#include "tests/cpp/record_fixtures.hpp"

#include <memory>
#include <string>
#include <vector>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/retrieval_orchestrator/adapters.hpp"
#include "vesk_runtime/retrieval_orchestrator/orchestrator.hpp"
#include "vesk_runtime/retrieval_policy.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace {

namespace ro = vesk::retrieval_orchestrator;
namespace ad = vesk::retrieval_orchestrator::adapters;
namespace pl = vesk::retrieval_orchestrator::planner;
using vesk::mirl::MIRLRecord;
using vesk::mirl::RecordKind;
using vesk::py::Value;
using vesk::test::record_of;

// Builds a record with an empty attribute object. The filter tests below rely on the fixture's
// defaults, such as the namespace "local.default" and the scope "project".
MIRLRecord rec(std::string id, RecordKind kind = RecordKind::CLM) { return record_of(std::move(id), kind, Value::object()); }

// A leg that returns fixed hits and remembers how it was called.
struct FakeLeg : ad::SQLAdapter, ad::SemanticAdapter, ad::GraphAdapter {
  std::string leg;
  std::vector<ro::LegHit> hits;
  // One entry per call, written before a possible throw, so an empty list proves that the leg
  // never ran.
  std::vector<std::int64_t> limits;
  std::vector<std::vector<std::string>> seeds;
  bool fail = false;
  // Ids start at 100 so that they keep three digits and their text order agrees with their rank:
  // FakeLeg("sql", 3) gives sql100, sql101 and sql102 with scores 1.0, 0.999 and 0.998.
  FakeLeg(std::string name, int n) : leg(std::move(name)) {
    for (int i = 0; i < n; ++i) hits.push_back({leg, rec(leg + std::to_string(100 + i)), 1.0 - i * 0.001, {"x=1"}, {}});
  }
  // Returns every hit whatever the limit is, so any cut seen in a test was made by the
  // orchestrator and not by the leg.
  std::vector<ro::LegHit> search(const ro::RetrievalPlan&, std::int64_t limit) override {
    limits.push_back(limit);
    if (fail) throw vesk::py::RuntimeError("leg failed");
    return hits;
  }
  // The graph form notes its seeds and then goes through the two-argument form, so limits and the
  // failure switch work for it too. An unseeded call still adds an entry, an empty one.
  std::vector<ro::LegHit> search(const ro::RetrievalPlan& plan, std::int64_t limit,
                                 const std::vector<std::string>& seed_ids) override {
    seeds.push_back(seed_ids);
    return search(plan, limit);
  }
};

// The legs are declared before the orchestrator because members are built in declaration order and
// its constructor takes them. The fixture shares ownership of the legs, so a test can change hits
// or switch on a failure after construction.
struct Fixture {
  std::shared_ptr<FakeLeg> sql, vector, graph;
  ro::RetrievalOrchestrator orchestrator;
  Fixture(int n_sql, int n_vector, int n_graph)
      : sql(std::make_shared<FakeLeg>("sql", n_sql)),
        vector(std::make_shared<FakeLeg>("vector", n_vector)),
        graph(std::make_shared<FakeLeg>("graph", n_graph)),
        orchestrator(sql, vector, graph) {}
};

// The default mode, hybrid, runs the SQL and vector legs but not the graph leg, so tests of graph
// seeding have to name another mode.
pl::PlanOptions opts(std::int64_t budget, std::string mode = "hybrid", bool seeding = false) {
  pl::PlanOptions o;
  o.budget = budget;
  o.mode = std::move(mode);
  o.semantic_graph_seeding = seeding;
  return o;
}

// Three SQL hits and two vector hits with one shared id make 3 + 2 - 1 = 4 candidates. A budget of
// 2 then splits them into two selected and two rejected.
TEST(RetrievalOrchestrator, SearchTraceShape) {
  Fixture f(3, 2, 0);
  f.vector->hits[0].record.id = "sql100";  // one record found by both legs
  auto result = f.orchestrator.search("kind:clm word", opts(2), true);
  EXPECT_EQ(result.query, "kind:clm word");
  EXPECT_EQ(result.normalized_query, "word");
  ASSERT_EQ(result.candidates.size(), 2u);
  // sql100 holds the top rank in both legs and so collects two reciprocal-rank shares, while each
  // other record gets a single share from a lower rank.
  EXPECT_EQ(result.candidates[0].record.id, "sql100");
  // The leg is asked for more than the budget of 2, which leaves fusion some candidates to choose
  // from and to reject.
  EXPECT_EQ(f.sql->limits, std::vector<std::int64_t>{5});
  const Value& trace = *result.trace;
  // The keys are gathered by iteration because their order is part of the check. It is not
  // alphabetical, so the JSON value has to keep insertion order.
  std::vector<std::string> keys;
  for (auto it = trace.begin(); it != trace.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"plan", "legs", "fusion", "latency_ms"}));
  EXPECT_EQ(trace["legs"]["sql"].size(), 3u);
  const Value& fusion = trace["fusion"];
  EXPECT_EQ(vesk::py::canonical_json(fusion["normalization"]),
            R"x({"method":"reciprocal_rank","rank_constant":60,"source_value":"1/(rank_constant+rank)"})x");
  EXPECT_EQ(fusion["policy"], "reciprocal-rank-fusion/2");
  EXPECT_EQ(fusion["tie_breaker"], "record_id");
  EXPECT_EQ(fusion["total_candidates"], 4);
  EXPECT_EQ(fusion["selected_ids"].size(), 2u);
  EXPECT_EQ(fusion["rejected_ids"].size(), 2u);
  EXPECT_FALSE(fusion["candidates_truncated"].get<bool>());
  EXPECT_TRUE(trace["latency_ms"]["legs"]["vector"].is_number_float());
  // A search without the trace flag leaves the optional empty rather than filling it with an empty
  // object.
  EXPECT_FALSE(f.orchestrator.search("w", opts(2)).trace.has_value());
}

// The cap counts rejected ids only, not selected ones. With a budget of 5, 133 hits leave exactly
// 128 rejected and nothing is cut; 134 hits leave 129, so one is dropped and the truncation flag
// is set.
TEST(RetrievalOrchestrator, TracedRejectionsStopAt128) {
  for (int extra : {0, 1}) {
    Fixture f(5 + 128 + extra, 0, 0);
    auto result = f.orchestrator.search("w", opts(5), true);
    const Value& fusion = (*result.trace)["fusion"];
    EXPECT_EQ(fusion["rejected_ids"].size(), 128u);
    EXPECT_EQ(fusion["candidates_truncated"].get<bool>(), extra == 1);
  }
  Fixture none(0, 0, 0);
  auto empty = none.orchestrator.search("w", opts(5), true);
  EXPECT_TRUE(empty.candidates.empty());
  EXPECT_EQ((*empty.trace)["fusion"]["total_candidates"], 0);
  // A leg that ran and found nothing still appears in the trace as an empty array, so a reader can
  // index it without testing for the key.
  EXPECT_EQ((*empty.trace)["legs"]["sql"], Value::array());
  EXPECT_EQ((*empty.trace)["legs"]["vector"], Value::array());
}

// Seeds are the ids found by the vector leg, in its order. They are passed only when seeding is on
// and the mode runs that leg before the graph: in "graph" mode the flag has no effect. The graph
// leg runs in all three searches, which is why seeds[1] and seeds[2] exist and can be checked for
// being empty.
TEST(RetrievalOrchestrator, GraphSeeding) {
  Fixture f(0, 3, 1);
  f.orchestrator.search("w", opts(5, "mix", true));
  ASSERT_EQ(f.graph->seeds.size(), 1u);
  EXPECT_EQ(f.graph->seeds[0], (std::vector<std::string>{"vector100", "vector101", "vector102"}));
  f.orchestrator.search("w", opts(5, "mix", false));
  EXPECT_TRUE(f.graph->seeds[1].empty());
  f.orchestrator.search("w", opts(5, "graph", true));
  EXPECT_TRUE(f.graph->seeds[2].empty());
}

TEST(RetrievalOrchestrator, LegErrorsPassThrough) {
  Fixture f(1, 1, 0);
  f.sql->fail = true;
  EXPECT_THROW(f.orchestrator.search("w", opts(5)), vesk::py::RuntimeError);
  EXPECT_TRUE(f.vector->limits.empty());  // the legs after it do not run
  // The SQL leg is still set to fail here, so getting a ValueError instead of its RuntimeError
  // shows that a budget of 0 is refused before any leg runs.
  EXPECT_THROW(f.orchestrator.search("w", opts(0)), vesk::py::ValueError);
}

TEST(RetrievalOrchestrator, Decisions) {
  Fixture f(200, 0, 0);
  auto d = f.orchestrator.decide("w", opts(5));
  EXPECT_EQ(d.selected.size(), 5u);
  // The default trace limit of 128 covers selected and rejected together: 5 + 123 = 128. This
  // differs from the search trace, where 128 applies to the rejected ids alone.
  EXPECT_EQ(d.rejected.size(), 123u);
  EXPECT_EQ(d.total_candidates, 200);
  EXPECT_TRUE(d.candidates_truncated);
  EXPECT_EQ(d.policy, "reciprocal-rank-fusion/2");
  auto all = f.orchestrator.search("w", opts(128)).candidates;  // the same ranking
  // The fingerprint is taken over the full ranking of 200 candidates, not over the 128 that the
  // decision keeps. It is rebuilt here from execute(), whose ranked list is not cut to the budget.
  std::vector<vesk::retrieval_policy::FingerprintCandidate> triples;
  auto full = f.orchestrator.execute("w", opts(5)).ranked;
  ASSERT_EQ(full.size(), 200u);
  for (const auto& c : full) triples.push_back({c.record.id, c.score, c.sources});
  EXPECT_EQ(d.candidate_set_sha256, vesk::retrieval_policy::candidate_set_fingerprint(triples));
  EXPECT_EQ(d.ranked()[0], all[0]);
  // Hybrid mode yields one entry for each leg that ran, SQL and vector, even though the vector leg
  // found nothing.
  EXPECT_EQ(d.leg_hits.size(), 2u);
  EXPECT_EQ(d.leg_latency_ms.size(), 2u);

  // A trace limit equal to the budget is the lowest one allowed. The selected five use all of it,
  // so no rejected candidate is listed although 195 exist, and the flag reports the cut.
  auto equal = f.orchestrator.decide("w", opts(5), 5);
  EXPECT_TRUE(equal.rejected.empty());
  EXPECT_TRUE(equal.candidates_truncated);

  // With fewer candidates than the budget all of them are selected, and the unused budget does not
  // count as truncation.
  Fixture few(3, 0, 0);
  auto small = few.orchestrator.decide("w", opts(5));
  EXPECT_EQ(small.selected.size(), 3u);
  EXPECT_FALSE(small.candidates_truncated);
  Fixture none(0, 0, 0);
  EXPECT_EQ(none.orchestrator.decide("w", opts(5)).candidate_set_sha256,
            vesk::retrieval_policy::candidate_set_fingerprint({}));
  // The boundary case: 128 candidates fill the limit exactly, so nothing is left out and the flag
  // stays false.
  Fixture exact(128, 0, 0);
  EXPECT_FALSE(exact.orchestrator.decide("w", opts(5)).candidates_truncated);

  // The limit has a fixed ceiling, so 129 is refused although 200 candidates are there to fill it.
  // FAIL() catches the case where no exception is thrown, which would otherwise pass unnoticed.
  try {
    f.orchestrator.decide("w", opts(5), 129);
    FAIL();
  } catch (const vesk::py::ValueError& e) {
    EXPECT_STREQ(e.what(), "candidate_trace_limit cannot exceed 128");
  }
  // Here the default limit of 128 is the smaller number: a budget of 200 could not have all its
  // selected candidates traced, so the call is refused rather than cut short.
  try {
    f.orchestrator.decide("w", opts(200));
    FAIL();
  } catch (const vesk::py::ValueError& e) {
    EXPECT_STREQ(e.what(), "candidate_trace_limit cannot be smaller than budget");
  }
  EXPECT_THROW(f.orchestrator.decide("w", opts(0)), vesk::py::ValueError);
}

// ---------------------------------------------------------------------------
// The vector leg

struct FakeVectors : vesk::vector_adapters::VectorAdapter {
  vesk::vector::SearchHits answer;
  std::vector<std::int64_t> limits;
  std::string name() const override { return "fake"; }
  void index_records(const std::vector<MIRLRecord>&) override {}
  // Ignores the query, the limit and both filters, so whatever is missing from a result was
  // removed by the leg under test.
  vesk::vector::SearchHits search(std::string_view, std::int64_t limit, const std::optional<std::string>&,
                                  const std::optional<std::string>&) override {
    limits.push_back(limit);
    return answer;
  }
};

// Covers how back end answers become hits. Ids without a stored record are dropped, records that
// fail a plan filter are dropped, a bonus is added for matched filters, and the rest is sorted and
// cut to the limit.
TEST(RetrievalVectorLeg, FiltersBonusAndOrder) {
  auto store = std::make_shared<vesk::storage::SQLiteStore>(":memory:");
  vesk::mirl::IRBatch batch;
  batch.records = {rec("clm:a"), rec("clm:b"), rec("evt:c", RecordKind::EVT), rec("clm:d")};
  store->persist_ir(batch);
  auto vectors = std::make_shared<FakeVectors>();
  // Each row has a purpose: "gone" is not in the store, evt:c scores high but has the wrong kind,
  // clm:b comes before clm:a at the same score, and clm:d is left for the limit to cut.
  vectors->answer = {{"clm:b", 0.8123}, {"gone", 0.99}, {"evt:c", 0.95}, {"clm:a", 0.8123}, {"clm:d", 0.1}};
  ad::VeskVectorSearchAdapter leg(store, vectors);

  auto plan = pl::build_plan("kind:clm ns:local.default word");
  auto hits = leg.search(plan, 2);
  // The leg asks for spare answers because filtering comes afterwards. Both limits in this test
  // fit three times the requested limit with a floor of 10: 2 gives 6, raised to 10, and 5 gives
  // 15.
  EXPECT_EQ(vectors->limits, std::vector<std::int64_t>{10});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].record.id, "clm:a");  // equal scores by id
  EXPECT_EQ(hits[1].record.id, "clm:b");
  // Two matched filters, kind and namespace, add 0.05 each. The reason text shows the sum with its
  // bonus, 0.9123 printed as 0.91, not the raw similarity.
  EXPECT_DOUBLE_EQ(hits[0].score, 0.8123 + 0.1);
  EXPECT_EQ(hits[0].reasons, std::vector<std::string>{"semantic=0.91"});
  EXPECT_EQ(hits[0].leg, "vector");

  leg.search(pl::build_plan("word"), 5);
  EXPECT_EQ(vectors->limits.back(), 15);
  auto plain = leg.search(pl::build_plan("word"), 5);
  // Without filters the five answers lose only "gone". The top score is exactly 0.95, since no
  // bonus applies.
  EXPECT_EQ(plain.size(), 4u);
  EXPECT_EQ(plain[0].score, 0.95);

  // Of the next two searches only the first may reach the back end. A query made of filters alone
  // still has raw text to search, while a blank one returns early, hence calls + 1.
  const auto calls = vectors->limits.size();
  EXPECT_FALSE(leg.search(pl::build_plan("kind:clm"), 5).empty());  // the raw query is searched
  EXPECT_TRUE(leg.search(pl::build_plan(" \t "), 5).empty());
  EXPECT_EQ(vectors->limits.size(), calls + 1);
  vectors->answer.clear();
  EXPECT_TRUE(leg.search(pl::build_plan("word"), 5).empty());
}

TEST(RetrievalVectorLeg, MatchedFilterCount) {
  MIRLRecord r = rec("clm:1");
  r.attrs = Value::object();
  r.attrs["predicate"] = "Likes";
  r.attrs["object"] = "Green Tea";
  EXPECT_EQ(ad::matched_filter_count(r, pl::build_plan("w")), 0);
  // All four filters match: predicate and kind regardless of case, object as a part of "Green
  // Tea", and the id with its own colon intact, since only the first colon ends the filter name.
  EXPECT_EQ(ad::matched_filter_count(r, pl::build_plan("predicate:likes object:tea kind:CLM id:clm:1")), 4);
  // Neither filter counts: the record has no subject, and namespaces are compared with case, so
  // LOCAL.default is not local.default.
  EXPECT_EQ(ad::matched_filter_count(r, pl::build_plan("subject:x ns:LOCAL.default")), 0);
  // 0.125 is exact in binary and lies halfway between two results. It goes to the even digit,
  // giving 0.12 and not 0.13.
  EXPECT_EQ(ad::score_reason("semantic", 0.125), "semantic=0.12");
  EXPECT_EQ(ad::score_reason("semantic", -0.5), "semantic=-0.50");
}

}  // namespace

// ---------------------------------------------------------------------------
// The structured SQL leg

namespace sql_leg {

// The statement is compared character by character, so the line breaks at both ends and the
// indentation count. The first step filters rows and lowercases the searched text; max() with
// group by keeps one source text per record so that the join cannot multiply rows. The second step
// computes scores, and the outer query applies the gate and the order. A phrase match adds 0.55 to
// the lexical score but is not counted in lexical_hits. Confidence, capped at 1.0, adds at most
// 0.15.
const char* kExample = R"SQL(
with record_rows as (
    select
        r.id,
        r.kind,
        r.ns,
        r.scope,
        r.conf,
        r.t0,
        r.updated_at,
        r.payload_json,
        lower(coalesce(v.source_text, r.payload_json)) as search_text,
        lower(coalesce(json_extract(r.payload_json, '$.attrs.predicate'), '')) as predicate_text,
        lower(coalesce(json_extract(r.payload_json, '$.attrs.subject'), '')) as subject_text,
        lower(coalesce(json_extract(r.payload_json, '$.attrs.object'), '')) as object_text
    from ir_records r
    left join (
        select record_id, max(source_text) as source_text
        from vector_index
        group by record_id
    ) v on v.record_id = r.id
    where r.kind in (?,?,?,?) and r.ns = ? and lower(coalesce(json_extract(r.payload_json, '$.attrs.predicate'), '')) = ?
),
scored_rows as (
    select
        id,
        payload_json,
        conf,
        updated_at,
        case when ns = ? then 0.40 else 0 end + case when predicate_text = ? then 0.75 else 0 end as structured_score,
        case when instr(search_text, ?) > 0 then 1 else 0 end + case when instr(search_text, ?) > 0 then 1 else 0 end as lexical_hits,
        case when instr(search_text, ?) > 0 then 0.55 else 0 end + case when instr(search_text, ?) > 0 then 0.22 else 0 end + case when instr(search_text, ?) > 0 then 0.22 else 0 end as lexical_score,
        case when t0 is not null then 0.10 else 0.0 end as temporal_score
    from record_rows
)
select
    id,
    payload_json,
    structured_score,
    lexical_hits,
    lexical_score,
    (structured_score + lexical_score + temporal_score + (case when conf < 1.0 then conf else 1.0 end * 0.15)) as sql_score
from scored_rows
where (structured_score + lexical_score) > 0
and (lexical_hits > 0 or structured_score >= 1.0)
order by sql_score desc, lexical_hits desc, updated_at desc, id asc
limit ?
)SQL";

TEST(RetrievalSqlLeg, StatementMatchesTheWorkedExample) {
  auto plan = pl::build_plan("ns:team predicate:Likes Green Tea");
  auto tokens = ad::unique_tokens(ad::tokens(plan.normalized_query));
  ASSERT_EQ(tokens, (std::vector<std::string>{"green", "tea"}));
  auto statement = ad::build_structured_sql(plan, tokens, 7);
  EXPECT_EQ(statement.sql, kExample);
  // Values bind by position and so follow the placeholders: four kinds, then namespace and
  // predicate for the where clause, the same two for the structured score, both tokens for the hit
  // count, the phrase and both tokens for the lexical score, and the limit. That makes 4 + 2 + 2 +
  // 2 + 3 + 1 = 14. The predicate is bound in lower case because the column is lowercased.
  vesk::sqlite::Params expected = {"CLM",   "EVT", "REL",       "STA",   "team", "likes", "team",
                                   "likes", "green", "tea", "green tea", "green", "tea",   std::int64_t{7}};
  EXPECT_EQ(statement.params, expected);

  // The last argument widens the allowed kinds from four to six. With no filters and no tokens the
  // scores become constants without placeholders, and the token gate leaves a blank line, so the
  // parameters are just six kinds and the limit: 7.
  auto empty = ad::build_structured_sql(pl::build_plan(""), {}, 5, true);
  EXPECT_NE(empty.sql.find("r.kind in (?,?,?,?,?,?)\n"), std::string::npos);
  EXPECT_NE(empty.sql.find("0.0 as structured_score,\n        0 as lexical_hits,\n        0.0 as lexical_score,"),
            std::string::npos);
  EXPECT_NE(empty.sql.find("> 0\n\norder by"), std::string::npos);
  EXPECT_EQ(empty.params.size(), 7u);
  // An object filter becomes a contains pattern, so %, _ and the backslash in the user's text are
  // escaped to match literally. Index 4 is the first slot after the four kinds.
  auto object = ad::build_structured_sql(pl::build_plan("object:50%_a\\b"), {}, 5);
  EXPECT_EQ(object.params[4], vesk::sqlite::SqlValue("%50\\%\\_a\\\\b%"));
}

TEST(RetrievalSqlLeg, TokensReasonsAndOverlap) {
  // The input is the UTF-8 form of a capital E with an acute accent followed by "mile". Its two
  // bytes are not token characters, so the token starts after them.
  EXPECT_EQ(ad::tokens("\xc3\x89mile"), std::vector<std::string>{"mile"});
  EXPECT_EQ(ad::tokens("Hello, World! foo_bar:baz-1"), (std::vector<std::string>{"hello", "world", "foo_bar:baz-1"}));
  EXPECT_EQ(ad::unique_tokens(ad::tokens("Alice alice ALICE")), std::vector<std::string>{"alice"});
  MIRLRecord r = rec("clm:1");
  r.attrs["text"] = "a c";
  // Repeated tokens count once: of the distinct tokens a and b only a occurs, which gives 1/2 and
  // not 2/3. An empty token list yields 0.0 instead of a division by zero.
  EXPECT_EQ(ad::lexical_score(r, {"a", "b", "a"}), 0.5);
  EXPECT_EQ(ad::lexical_score(r, {}), 0.0);
  EXPECT_EQ(ad::lexical_score(rec("x"), {"a"}), 0.0);
  r.attrs["predicate"] = "Likes";
  // Filters that do not match, here the subject, are left out of the reasons without affecting the
  // others.
  EXPECT_EQ(ad::structured_reasons(r, pl::build_plan("id:clm:1 kind:clm predicate:LIKES subject:x")),
            (std::vector<std::string>{"matched=id", "matched=kind", "matched=predicate"}));
}

// Each record isolates one rule: clm:a matches by text, clm:b has reduced confidence, rel:c has a
// validity time, and ent:e contains the search word but is of a kind this leg does not return.
TEST(RetrievalSqlLeg, SearchesTheStore) {
  auto store = std::make_shared<vesk::storage::SQLiteStore>(":memory:");
  vesk::mirl::IRBatch batch;
  MIRLRecord a = rec("clm:a"), b = rec("clm:b"), c = rec("rel:c", RecordKind::REL), e = rec("ent:e", RecordKind::ENT);
  a.attrs["text"] = "the start of green tea";
  b.attrs["text"] = "coffee";
  b.conf = 0.5;
  c.attrs["text"] = "green";
  c.t0 = "2025-01-01T00:00:00+00:00";
  e.attrs["text"] = "green";
  batch.records = {a, b, c, e};
  store->persist_ir(batch);
  ad::SQLiteIRAdapter leg(store);

  auto hits = leg.search(pl::build_plan("green art"), 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].record.id, "clm:a");  // two tokens hit ("art" inside "start")
  // Two token hits at 0.22 give 0.44. The phrase "green art" does not occur as a whole, so its
  // 0.55 is missing; full confidence adds the 0.15 checked below.
  EXPECT_EQ(hits[0].reasons, (std::vector<std::string>{"structured=0.00", "lexical=0.44", "token_hits=2"}));
  EXPECT_DOUBLE_EQ(hits[0].score, 0.44 + 0.15);
  EXPECT_EQ(hits[1].record.id, "rel:c");
  EXPECT_EQ(hits[0].leg, "sql");

  // Only a namespace filter and an empty query: every allowed record, by score.
  pl::PlanOptions boundary;
  boundary.namespace_ = "local.default";
  hits = leg.search(pl::build_plan("", boundary), 10);
  // The namespace gives each record 0.40, so the rest decides: rel:c 0.40 + 0.10 + 0.15 = 0.65,
  // clm:a 0.55, clm:b 0.475.
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].record.id, "rel:c");  // the validity time adds 0.10
  EXPECT_EQ(hits[2].record.id, "clm:b");  // confidence 0.5 adds 0.075
  EXPECT_EQ(hits[0].reasons, (std::vector<std::string>{"matched=ns", "structured=0.40"}));
  // Tokens and a structured score below 1.0: records without a token hit drop out.
  EXPECT_EQ(leg.search(pl::build_plan("ns:local.default coffee"), 10).size(), 1u);
  // An id filter (1.20) passes the gate without token hits.
  EXPECT_EQ(leg.search(pl::build_plan("id:clm:b,clm:a zzz"), 10).size(), 2u);
  // Asking for a kind outside the allowed set does not extend that set, so ent:e stays hidden
  // although its text matches.
  EXPECT_TRUE(leg.search(pl::build_plan("kind:ent green"), 10).empty());
  EXPECT_EQ(leg.search(pl::build_plan("green"), 1).size(), 1u);
}

}  // namespace sql_leg

// ---------------------------------------------------------------------------
// The Chroma leg over a fake client

namespace chroma_leg {

struct FakeCollection : ad::ChromaCollection {
  Value answer = Value::object();
  std::vector<Value> queries;
  std::vector<std::vector<std::string>> upserts;
  std::vector<Value> metadatas;
  // Ids, embeddings and documents are parallel lists, matched by position, so their lengths have
  // to agree. Id lists are kept for each call, metadata only for the latest one.
  void upsert(const std::vector<std::string>& ids, const std::vector<std::vector<double>>& embeddings,
              const std::vector<std::string>& documents, const std::vector<Value>& metas) override {
    EXPECT_EQ(ids.size(), embeddings.size());
    EXPECT_EQ(ids.size(), documents.size());
    upserts.push_back(ids);
    metadatas = metas;
  }
  Value query(const Value& options) override {
    queries.push_back(options);
    return answer;
  }
};

struct FakeClient : ad::ChromaClient {
  std::shared_ptr<FakeCollection> collection = std::make_shared<FakeCollection>();
  std::vector<std::string> names;
  // Hands out the same collection on each call so that a test can read what the leg sent to it.
  // The cosine setting matters because the leg turns a distance into a score as 1 - distance.
  std::shared_ptr<ad::ChromaCollection> get_or_create_collection(const std::string& name, const Value& meta) override {
    names.push_back(name);
    EXPECT_EQ(meta["hnsw:space"], "cosine");
    return collection;
  }
};

struct FakeModel : vesk::models::EmbeddingModel {
  // The vector encodes the length of the text, so a test can tell what was embedded: "word" gives
  // [4.0, 1.0].
  std::vector<double> embed(std::string_view text) override { return {static_cast<double>(text.size()), 1.0}; }
  std::string name() const override { return "fake"; }
  std::int64_t dimension() const override { return 2; }
};

TEST(RetrievalChromaLeg, SearchWhereClauseScoresAndSync) {
  auto store = std::make_shared<vesk::storage::SQLiteStore>(":memory:");
  vesk::mirl::IRBatch batch;
  MIRLRecord a = rec("clm:a"), b = rec("clm:b"), e = rec("ent:e", RecordKind::ENT);
  a.attrs["predicate"] = "likes";
  a.attrs["object"] = 5;
  batch.records = {a, b, e};
  store->persist_ir(batch);
  auto client = std::make_shared<FakeClient>();
  ad::ChromaSemanticAdapter leg(store, std::make_shared<FakeModel>(), ".vesk_chroma", "vesk_hybrid", client);

  // Ids and distances pair by position, and the second list is short on purpose. "gone" takes 0.1
  // and is dropped with it, so clm:a must not inherit that value; having none, it counts as
  // distance 1.0 and scores 0.0.
  client->collection->answer = Value::parse(R"({"ids":[["clm:b","gone","clm:a"]],"distances":[[0.25,0.1]]})");
  auto hits = leg.search(pl::build_plan("word"), 5);
  // This reference points into the vector of queries. The next search may reallocate it, so q must
  // not be used after that.
  const Value& q = client->collection->queries.back();
  EXPECT_EQ(q["n_results"], 15);
  // The text version is required even without user filters, which keeps out entries whose metadata
  // carries another version. A single condition stands alone; several are wrapped in $and, as the
  // next query shows.
  EXPECT_EQ(vesk::py::canonical_json(q["where"]), R"({"vector_text_version":{"$eq":"mirl-vector-text/2"}})");
  EXPECT_EQ(vesk::py::canonical_json(q["include"]), R"(["metadatas","distances","documents"])");
  EXPECT_EQ(q["query_embeddings"], Value::parse("[[4.0,1.0]]"));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].record.id, "clm:b");
  EXPECT_EQ(hits[0].leg, "chroma");
  EXPECT_EQ(hits[0].reasons, std::vector<std::string>{"chroma=0.75"});
  EXPECT_EQ(hits[1].score, 0.0);  // no distance: 1.0

  pl::PlanOptions both;
  both.namespace_ = "local.default";
  both.scope = "project";
  hits = leg.search(pl::build_plan("word", both), 3);
  EXPECT_EQ(client->collection->queries.back()["n_results"], 10);
  EXPECT_EQ(vesk::py::canonical_json(client->collection->queries.back()["where"]),
            R"({"$and":[{"vector_text_version":{"$eq":"mirl-vector-text/2"}},{"ns":{"$eq":"local.default"}},)"
            R"({"scope":{"$eq":"project"}}]})");
  EXPECT_EQ(hits[0].reasons, std::vector<std::string>{"chroma=0.85"});  // 0.75 + 2 * 0.05

  // A reply without an "ids" key is treated as no hits, not as an error.
  client->collection->answer = Value::object();
  EXPECT_TRUE(leg.search(pl::build_plan("word"), 5).empty());
  EXPECT_EQ(leg.sync_records(), 2);  // the ENT record is not indexable
  EXPECT_EQ(client->collection->upserts.back(), (std::vector<std::string>{"clm:a", "clm:b"}));
  const Value& meta = client->collection->metadatas[0];
  std::vector<std::string> keys;
  for (auto it = meta.begin(); it != meta.end(); ++it) keys.push_back(it.key());
  // The record has no subject, and no subject key is written: optional attributes appear only when
  // present. The number 5 is stored as text.
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "ns", "scope", "vector_text_version", "source_hash", "predicate",
                                            "object"}));
  EXPECT_EQ(meta["object"], "5");
}

TEST(RetrievalChromaLeg, MissingClientPackage) {
  auto store = std::make_shared<vesk::storage::SQLiteStore>(":memory:");
  ad::ChromaSemanticAdapter leg(store, std::make_shared<FakeModel>());
  leg.sync_on_search = true;
  // A blank query returns before the client is needed, even with sync on search switched on.
  EXPECT_TRUE(leg.search(pl::build_plan("  "), 5).empty());
  try {
    leg.search(pl::build_plan("word"), 5);
    FAIL();
  } catch (const vesk::py::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "chromadb is not installed. Install it to use --semantic-backend chroma.");
  }
  // The failed search leaves the client unset, so no half-made state remains for later calls.
  EXPECT_EQ(leg.client, nullptr);
  EXPECT_EQ(leg.sync_records(), 0);  // nothing indexable: the client is not needed
}

}  // namespace chroma_leg
