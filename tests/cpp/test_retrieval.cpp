// Hybrid search: retrieval flags and their loading (defaults, stored rows in
// the record store, environment), channel scores through search_batch, the
// two fusions with their goldens, ranking and limits, and raw_search.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <bit>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/log.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/retrieval/search.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace {

namespace m = vesk::mirl;
namespace r = vesk::retrieval;
using m::IRBatch;
using m::MIRLRecord;
using m::RecordKind;
using r::Channels;
using r::RetrievalFlags;
using vesk::py::Value;
using vesk::temporal::DateTime;
using vesk::temporal::parse_iso;

// Builds an environment lookup from a map, so that no test depends on the variables of the
// process. The lambda owns its map and may outlive the caller's. An unset name gives nullopt and a
// variable set to blank text gives that text, a difference the loaders are tested on.
r::Env env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Leaves ns, scope, t0 and evidence unset. A record made here therefore has no validity start,
// which puts its temporal channel at the floor of 0.2 unless a test sets t0.
MIRLRecord rec(const std::string& id, RecordKind kind, Value attrs = Value::object()) {
  MIRLRecord out;
  out.id = id;
  out.kind = kind;
  out.attrs = std::move(attrs);
  out.created_at = out.updated_at = "2025-01-01T00:00:00+00:00";
  return out;
}

// Keeps the order of the candidates, so comparing the result checks the ranking and not just the
// members.
std::vector<std::string> ids_of(const m::SearchResult& result) {
  std::vector<std::string> out;
  for (const auto& c : result.candidates) out.push_back(c.record.id);
  return out;
}

// Returns a reference into result, so a temporary passed here must be used up within the same
// expression, as the checks below do. The first candidate with the id is returned, and a missing
// one throws, which fails the test with the id in the message.
const m::SearchCandidate& find(const m::SearchResult& result, const std::string& id) {
  for (const auto& c : result.candidates) {
    if (c.record.id == id) return c;
  }
  throw std::runtime_error("no candidate " + id);
}

// ---------------------------------------------------------------------------
// Flags

TEST(RetrievalFlags, DefaultsAndWeights) {
  RetrievalFlags f;
  EXPECT_EQ(f.fusion, "weighted");
  EXPECT_EQ(f.rrf_k, 60);
  EXPECT_FALSE(f.search_top_k);
  EXPECT_EQ(f.inference_policy, "context-only");
  auto pairs = f.weight_pairs();
  // The sizes must agree before the loop indexes both lists. The pairs are compared by position,
  // so reordering the weights fails as surely as changing one.
  ASSERT_EQ(pairs.size(), r::_WEIGHTS.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(pairs[i].first, r::_WEIGHTS[i].first);
    EXPECT_EQ(pairs[i].second, r::_WEIGHTS[i].second);
  }
  // Pins the number of flags and the first name, so adding, removing or reordering fields has to
  // be done here as well.
  EXPECT_EQ(r::retrieval_flag_field_types().size(), 17u);
  EXPECT_EQ(r::retrieval_flag_field_types()[0].name, "semantic_zero_no_vector");
}

// Runs one table through the check that decides whether a stored value may be used. Accepted
// values come back converted, refused ones as nullopt. An integer weight 1 becomes 1.0, but rrf_k
// does not take 30.0, and a boolean passes for neither.
TEST(RetrievalFlags, CoerceFlagValue) {
  struct Case {
    const char* key;
    Value value;
    std::optional<Value> expected;
  };
  const std::vector<Case> cases = {
      {"fusion", "rrf", Value("rrf")},
      {"fusion", "RRF", std::nullopt},
      {"fusion", "hybrid", std::nullopt},
      {"bm25_all_kinds", false, Value(false)},
      {"bm25_all_kinds", 1, std::nullopt},
      {"bm25_all_kinds", "true", std::nullopt},
      {"w_graph", 1, Value(1.0)},
      {"w_graph", true, std::nullopt},
      {"w_graph", "0.2", std::nullopt},
      {"rrf_k", 30, Value(30)},
      {"rrf_k", 30.0, std::nullopt},
      {"rrf_k", true, std::nullopt},
      {"rrf_k", 0, std::nullopt},   // the fusion divides by rrf_k + rank
      {"rrf_k", -5, std::nullopt},
      {"search_top_k", 25, Value(25)},
      {"search_top_k", 0, std::nullopt},
      {"context_budget", nullptr, std::nullopt},
      {"inference_policy", "off", std::nullopt},
      {"count_context_policy", "event-count/distinct/2", Value("event-count/distinct/2")},
      {"conversation_adapter", " conversation/2", std::nullopt},
      {"conversation_adapter", "conversation/4", Value("conversation/4")},
      {"temporal_policy", "temporal/2", Value("temporal/2")},
      {"answer_contract", "exact-answer/1", Value("exact-answer/1")},
      {"no_such_flag", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = r::coerce_flag_value(c.key, c.value);
    // Has to be an ASSERT: it guarantees that expected holds a value when got does, and the lines
    // below dereference both.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.key << " " << c.value.dump();
    if (got) {
      EXPECT_EQ(got->dump(), c.expected->dump()) << c.key;
      // The type is compared besides the text, since a weight given as the integer 1 must come
      // back as a floating-point number.
      EXPECT_EQ(got->type(), c.expected->type()) << c.key;
    }
  }
}

TEST(RetrievalFlags, Profiles) {
  using Pair = std::pair<std::int64_t, std::int64_t>;
  // The name is trimmed and matched without regard to case. The pair holds the candidate limit
  // first and the context budget second, as the tests on the environment show with 8000 for
  // "compact".
  EXPECT_EQ(r::resolve_retrieval_profile("  Broad "), Pair(300, 60000));
  EXPECT_EQ(r::resolve_retrieval_profile("compact"), Pair(100, 8000));
  // No name, an empty one, a blank one and an unknown one all give no profile; none of them raises
  // or falls back to a default profile.
  for (auto name : {std::optional<std::string_view>(), std::optional<std::string_view>(""),
                    std::optional<std::string_view>("   "), std::optional<std::string_view>("wide")}) {
    EXPECT_FALSE(r::resolve_retrieval_profile(name));
  }
}

TEST(RetrievalFlags, EnvironmentOverrides) {
  using Vars = std::map<std::string, std::string>;
  const r::Env empty = env_of({});
  // A null store means no stored rows, so with an empty environment the loader must give exactly
  // the default flags.
  EXPECT_EQ(r::load_retrieval_flags(nullptr, &empty), RetrievalFlags());

  // Runs the same checks on both ways to read the environment, the loader without a store and the
  // direct reader, because they must agree on these variables. rrf_k is tested apart, since the
  // two differ there.
  auto both = [](const Vars& vars, auto check) {
    const r::Env env = env_of(vars);
    check(r::load_retrieval_flags(nullptr, &env), "load");
    check(r::retrieval_flags_from_env(&env), "from_env");
  };
  // The explicit limit beats the one of the profile, 25 instead of 100, while the budget of 8000
  // still comes from the profile: the variables override field by field.
  both({{"VESK_RETRIEVAL_PROFILE", "compact"}, {"VESK_RETRIEVAL_TOP_K", " 25 "}}, [](const RetrievalFlags& f, auto) {
    EXPECT_EQ(f.search_top_k, 25);
    EXPECT_EQ(f.context_budget, 8000);
  });
  // Zero, negative, fractional and non-numeric limits are ignored, which leaves the 300 of the
  // profile rather than an unset limit.
  for (const char* bad : {"0", "-5", "12.5", "many"}) {
    both({{"VESK_RETRIEVAL_PROFILE", "broad"}, {"VESK_RETRIEVAL_TOP_K", bad}},
         [&](const RetrievalFlags& f, auto) { EXPECT_EQ(f.search_top_k, 300) << bad; });
  }
  both({{"VESK_RETRIEVAL_PROFILE", "huge"}}, [](const RetrievalFlags& f, auto) {
    EXPECT_FALSE(f.search_top_k);
    EXPECT_FALSE(f.context_budget);
  });
  both({{"VESK_RETRIEVAL_RRF", "  TRUE "}}, [](const RetrievalFlags& f, auto) { EXPECT_EQ(f.fusion, "rrf"); });
  // The policy text is trimmed but, unlike the switches, compared with its case: the upper-case
  // spelling in the next check leaves the default.
  both({{"VESK_INFERENCE_POLICY", " inference/high-confidence/2 "}},
       [](const RetrievalFlags& f, auto) { EXPECT_EQ(f.inference_policy, "inference/high-confidence/2"); });
  both({{"VESK_INFERENCE_POLICY", "INFERENCE/HIGH-CONFIDENCE/2"}},
       [](const RetrievalFlags& f, auto) { EXPECT_EQ(f.inference_policy, "context-only"); });
  both({{"VESK_CONVERSATION_ADAPTER", "conversation/4"}, {"VESK_COUNT_CONTEXT_POLICY", "event-count/distinct/1"}},
       [](const RetrievalFlags& f, auto) {
         EXPECT_EQ(f.conversation_adapter, "conversation/4");
         EXPECT_EQ(f.count_context_policy, "event-count/distinct/1");
       });
  both({{"VESK_CONVERSATION_ADAPTER", "conversation/9"}},
       [](const RetrievalFlags& f, auto) { EXPECT_EQ(f.conversation_adapter, "off"); });
  both({{"VESK_RETRIEVAL_SEMANTIC_ZERO", "yes"}, {"VESK_RETRIEVAL_BM25_ALL", "on"},
        {"VESK_RETRIEVAL_ENTITY_GROUNDED", "1"}, {"VESK_RETRIEVAL_SCOPED_VECTORS", "off"}},
       [](const RetrievalFlags& f, auto) {
         EXPECT_TRUE(f.semantic_zero_no_vector);
         EXPECT_TRUE(f.bm25_all_kinds);
         EXPECT_TRUE(f.entity_grounded_scoring);
         EXPECT_FALSE(f.scoped_vectors);
       });

  // VESK_RETRIEVAL_RRF_K: read by the loader only; numerals only.
  const r::Env k10 = env_of({{"VESK_RETRIEVAL_RRF_K", "10"}});
  EXPECT_EQ(r::load_retrieval_flags(nullptr, &k10).rrf_k, 10);
  // The direct reader keeps 60 here. Code that needs this variable to count has to go through the
  // loader.
  EXPECT_EQ(r::retrieval_flags_from_env(&k10).rrf_k, 60);
  const r::Env k42 = env_of({{"VESK_RETRIEVAL_RRF_K", " 42 "}});
  EXPECT_EQ(r::load_retrieval_flags(nullptr, &k42).rrf_k, 42);
  for (const char* bad : {"+5", "--5", "4.0", "x"}) {
    const r::Env env = env_of({{"VESK_RETRIEVAL_RRF_K", bad}});
    EXPECT_EQ(r::load_retrieval_flags(nullptr, &env).rrf_k, 60) << bad;
  }
}

// Collects the formatted warnings of the retrieval logger.
class RetrievalLogCapture : public vesk::py::LogSink {
 public:
  // Says yes to every level, so that no message is held back before it reaches emit().
  bool enabled(const std::string&, vesk::py::LogLevel) override { return true; }
  // Keeps the warnings of one logger and drops the rest, so messages from elsewhere cannot upset
  // the count the test checks. The arguments are put into the format here, which lets the test
  // search the finished text.
  void emit(const std::string& logger, vesk::py::LogLevel level, const std::string& format,
            const std::vector<Value>& args) override {
    std::lock_guard<std::mutex> lock(m);
    if (logger == "vesk_runtime.retrieval" && level == vesk::py::LogLevel::WARNING) {
      lines.push_back(vesk::py::percent_format(format, args));
    }
  }
  // Guards lines against emits from several threads. Within this class the name m means this mutex
  // and hides the namespace alias m.
  std::mutex m;
  std::vector<std::string> lines;
};

TEST(RetrievalFlags, RankConstantBelowOneFromTheEnvironmentIsIgnoredWithOneWarning) {
  // The fusion cannot use a rank constant below 1: the stored value (or the
  // default) stays, as for a stored row of the same value, and the load
  // reports the ignored setting once instead of failing.
  auto sink = std::make_shared<RetrievalLogCapture>();
  // The sink is set through a free function and would stay installed after this test, so the last
  // line of the test takes it out again.
  vesk::py::set_log_sink(sink);
  const Value stored = Value::array({Value{{"flag_key", "rrf_k"}, {"flag_value", 30}},
                                     Value{{"flag_key", "w_lexical"}, {"flag_value", 0.5}}});
  // A row that is itself out of range: with a bad row and a bad variable together, the default of
  // 60 must come through.
  const Value stored_zero = Value::array({Value{{"flag_key", "rrf_k"}, {"flag_value", 0}}});
  for (const char* bad : {"0", "-5", " -1 "}) {
    SCOPED_TRACE(bad);
    const r::Env env = env_of({{"VESK_RETRIEVAL_RRF_K", bad}, {"VESK_RETRIEVAL_RRF", "1"}});
    // Emptied for each value, so the count below sees the warnings of the one load that follows
    // and not those of the earlier round.
    sink->lines.clear();
    RetrievalFlags flags;
    // flags is declared before the macro because ASSERT_NO_THROW wraps its statement in a block of
    // its own, where a new variable would be lost.
    ASSERT_NO_THROW(flags = r::load_retrieval_flags(nullptr, &env));
    EXPECT_EQ(flags.rrf_k, 60);
    EXPECT_EQ(flags.fusion, "rrf");  // the other variables still apply
    ASSERT_EQ(sink->lines.size(), 1u);
    EXPECT_NE(sink->lines[0].find("VESK_RETRIEVAL_RRF_K"), std::string::npos);
    const RetrievalFlags over_rows = r::load_retrieval_flags_from_rows(stored, env);
    // The refused variable does not reset the field: the stored 30 survives, and so does the
    // unrelated w_lexical row.
    EXPECT_EQ(over_rows.rrf_k, 30);
    EXPECT_EQ(over_rows.w_lexical, 0.5);
    EXPECT_EQ(r::load_retrieval_flags_from_rows(stored_zero, env).rrf_k, 60);
    EXPECT_EQ(r::retrieval_flags_from_env(&env).rrf_k, 60);
  }
  sink->lines.clear();
  const r::Env good = env_of({{"VESK_RETRIEVAL_RRF_K", "7"}});
  // A usable value still has the last word, 7 over the stored 30, and raises no warning.
  EXPECT_EQ(r::load_retrieval_flags_from_rows(stored, good).rrf_k, 7);
  EXPECT_TRUE(sink->lines.empty());
  vesk::py::set_log_sink(nullptr);
}

// Serves fixed rows through the interface the loader reads from, so the loader can be tested
// without a database. The rows are returned unchecked; sorting out unknown keys and unfit values
// is left to the loader.
class FakeStore : public r::FlagStateStore {
 public:
  explicit FakeStore(Value rows) : rows_(std::move(rows)) {}
  Value iter_retrieval_flag_state() override { return rows_; }

 private:
  Value rows_;
};

Value row(const char* key, Value value) { return Value{{"flag_key", key}, {"flag_value", std::move(value)}}; }

// Rows are applied over the defaults and the environment over the rows. The unknown key and the
// null for w_lexical are skipped one by one, so w_lexical keeps 0.4 and the row after them still
// counts.
TEST(RetrievalFlags, StoredRowsUnderEnvironment) {
  FakeStore store(Value::array({row("fusion", "rrf"), row("w_graph", 0.3), row("rrf_k", 40), row("unknown", 1),
                                row("w_lexical", nullptr), row("search_top_k", 7)}));
  const r::Env empty = env_of({});
  RetrievalFlags f = r::load_retrieval_flags(&store, &empty);
  EXPECT_EQ(f.fusion, "rrf");
  EXPECT_EQ(f.w_graph, 0.3);
  EXPECT_EQ(f.rrf_k, 40);
  EXPECT_EQ(f.w_lexical, 0.4);
  EXPECT_EQ(f.search_top_k, 7);
  // A blank variable counts as unset and leaves the stored "rrf" alone. "no", just below, is a
  // real answer and switches the fusion back to weighted.
  const r::Env blank = env_of({{"VESK_RETRIEVAL_RRF", "  "}});
  EXPECT_EQ(r::load_retrieval_flags(&store, &blank).fusion, "rrf");
  const r::Env no = env_of({{"VESK_RETRIEVAL_RRF", "no"}});
  EXPECT_EQ(r::load_retrieval_flags(&store, &no).fusion, "weighted");

  // Wrong case, a float and a numeral given as text are all refused, and two bad rows for one key
  // do not add up to a usable one.
  FakeStore skipped(Value::array({row("fusion", "RRF"), row("rrf_k", 40.0), row("rrf_k", "40")}));
  RetrievalFlags g = r::load_retrieval_flags(&skipped, &empty);
  EXPECT_EQ(g.fusion, "weighted");
  EXPECT_EQ(g.rrf_k, 60);
}

TEST(RetrievalFlags, RecordStoreFlagState) {
  vesk::storage::SQLiteStore store(":memory:");
  EXPECT_TRUE(store.iter_retrieval_flag_state().empty());
  store.upsert_retrieval_flag_state("b", Value{{"b", 1}, {"a", "\xC3\xA9"}}, 3, "t1");
  // Writes "b" a second time without a proposal and without a time. The checks below expect the
  // whole row to be replaced: the proposal id is null again and "t1" is gone.
  store.upsert_retrieval_flag_state("b", true, std::nullopt, "");
  store.upsert_retrieval_flag_state("a", nullptr);
  store.upsert_retrieval_flag_state("B", Value{{"b", 1}, {"a", "\xC3\xA9"}});
  try {
    store.upsert_retrieval_flag_state("", 1);
    FAIL();
  } catch (const vesk::py::ValueError& e) {
    EXPECT_STREQ(e.what(), "flag_key is required");
  }
  Value rows = store.iter_retrieval_flag_state();
  ASSERT_EQ(rows.size(), 3u);
  // Rows come back ordered by key in byte order, where upper case sorts before lower case, so "B"
  // precedes "a" whatever the order of insertion.
  EXPECT_EQ(rows[0]["flag_key"], "B");
  EXPECT_EQ(rows[1]["flag_key"], "a");
  EXPECT_EQ(rows[2]["flag_key"], "b");
  EXPECT_TRUE(rows[1]["flag_value"].is_null());
  EXPECT_EQ(rows[2]["flag_value"], true);
  EXPECT_TRUE(rows[2]["source_proposal_id"].is_null());
  EXPECT_NE(rows[2]["applied_at"], "t1");
  EXPECT_EQ(rows[0]["flag_value"].begin().key(), "b");  // key order kept
  std::string stored = store.with_connection([](vesk::sqlite::Connection& c) {
    return c.execute("select flag_value from retrieval_flag_state where flag_key = 'B'").rows[0][0].as_text();
  });
  EXPECT_EQ(stored, "{\"b\":1,\"a\":\"\\u00e9\"}");

  // Replacing drops the three earlier rows and writes the new set, whose rows share one
  // applied_at. An empty list, as at the end of the test, therefore clears the table.
  store.replace_retrieval_flag_state({{"fusion", "rrf", 9}, {"w_graph", 0.3, std::nullopt}});
  rows = store.iter_retrieval_flag_state();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["applied_at"], rows[1]["applied_at"]);
  EXPECT_EQ(rows[0]["source_proposal_id"], 9);

  // Wraps the store so that the loader can read it as a FlagStateStore. It is built from the store
  // itself, so the store has to stay alive while the adapter is in use.
  r::FlagStateStoreOf<vesk::storage::SQLiteStore> adapter(store);
  const r::Env empty = env_of({});
  RetrievalFlags f = r::load_retrieval_flags(&adapter, &empty);
  EXPECT_EQ(f.fusion, "rrf");
  EXPECT_EQ(f.w_graph, 0.3);

  store.replace_retrieval_flag_state({});
  EXPECT_TRUE(store.iter_retrieval_flag_state().empty());
}

// ---------------------------------------------------------------------------
// Fusion

TEST(RetrievalFusion, WeightedGoldenAndReasons) {
  MIRLRecord a = rec("clm:a", RecordKind::CLM);
  MIRLRecord b = rec("clm:b", RecordKind::CLM);
  // The channels stand in the order lexical, semantic, graph, temporal. With the weights 0.4, 0.35
  // and 0.1 for lexical, semantic and temporal, a gets 0.4 * 1.0 + 0.1 * 0.2 = 0.42 and b gets 0.4
  // * 0.1 - 0.35 * 0.2 = -0.03. b is not positive and is left out. The entries point at a and b,
  // which must outlive them.
  std::vector<r::ScoredRecord> scored = {{&a, Channels{1.0, 0.0, 0.0, 0.2}}, {&b, Channels{0.1, -0.2, 0.0, 0.0}}};
  IRBatch batch{{a, b}};
  auto out = r::_fuse_weighted(scored, batch.by_id(), RetrievalFlags().weight_pairs());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NEAR(out[0].score, 0.42, 1e-12);
  EXPECT_EQ(out[0].reasons, (std::vector<std::string>{"lexical=1.00", "semantic=0.00", "graph=0.00", "temporal=0.20"}));
  // 0.125 and 0.375 are exact in binary, so they show that halves round to the even digit: 0.12
  // and 0.38. A small negative value keeps its sign as "-0.00".
  EXPECT_EQ(r::_reasons(Channels{0.125, 0.375, -0.001, 0.0}),
            (std::vector<std::string>{"lexical=0.12", "semantic=0.38", "graph=-0.00", "temporal=0.00"}));
  // A weight for a channel that does not exist is an error, not a term that silently counts as
  // zero.
  EXPECT_THROW(r::_fuse_weighted(scored, batch.by_id(), {{"nope", 1.0}}), vesk::py::KeyError);
  EXPECT_TRUE(r::_fuse_weighted({}, batch.by_id(), RetrievalFlags().weight_pairs()).empty());
}

TEST(RetrievalFusion, ReciprocalRankGolden) {
  MIRLRecord a = rec("clm:a", RecordKind::CLM);
  MIRLRecord b = rec("clm:b", RecordKind::CLM);
  MIRLRecord z = rec("clm:z", RecordKind::CLM);
  // a: first in lexical, second in temporal; b: first in temporal; z: nothing.
  std::vector<r::ScoredRecord> scored = {{&a, Channels{0.9, 0.0, 0.0, 0.5}},
                                         {&b, Channels{0.0, -1.0, 0.0, 0.7}},
                                         {&z, Channels{0.0, 0.0, 0.0, 0.0}}};
  IRBatch batch{{a, b, z}};
  // Ranks count from 0 and only positive values are ranked. a gets 1/60 for lexical and 1/61 for
  // its second place in temporal, about 0.03306; b gets 1/60 for temporal and nothing for its
  // semantic -1.0. z has no positive channel and drops out.
  auto out = r::_fuse_rrf(scored, batch.by_id(), 60);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NEAR(out[0].score, 0.033060, 5e-7);
  EXPECT_DOUBLE_EQ(out[0].score, 1.0 / 60 + 1.0 / 61);
  EXPECT_DOUBLE_EQ(out[1].score, 1.0 / 60);
  EXPECT_EQ(out[1].reasons[1], "semantic=-1.00");
  try {
    // With ranks counted from 0, a constant of 0 would divide by zero at the first place, so the
    // fusion refuses it with a message naming the value.
    r::_fuse_rrf(scored, batch.by_id(), 0);
    FAIL();
  } catch (const vesk::py::ValueError& e) {
    EXPECT_STREQ(e.what(), "rrf_k must be at least 1: 0");
  }
  // Equal values: the earlier record takes the better rank; a shared id sums.
  MIRLRecord a2 = rec("clm:a", RecordKind::CLM);
  std::vector<r::ScoredRecord> dup = {{&a, Channels{0.5, 0, 0, 0}}, {&b, Channels{0.5, 0, 0, 0}},
                                      {&a2, Channels{0, 0, 0, 0.1}}};
  // Sums are kept by id, so a and a2 both show 1/60 from lexical plus 1/60 from temporal. The
  // result follows the order of the input: b with 1/61 stands before a2 with 2/60, so sorting by
  // score is left to a later step.
  auto d = r::_fuse_rrf(dup, batch.by_id(), 60);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_DOUBLE_EQ(d[0].score, 1.0 / 60 + 1.0 / 60);
  EXPECT_DOUBLE_EQ(d[1].score, 1.0 / 61);
  EXPECT_DOUBLE_EQ(d[2].score, d[0].score);
}

// ---------------------------------------------------------------------------
// Search

TEST(SearchBatch, EmptyAndExpansion) {
  MIRLRecord sym = rec("sym:1", RecordKind::SYM, {{"symbol", "k8s"}, {"expansion", "kubernetes cluster"}, {"ambiguity", 0.1}});
  sym.ns = "acme";
  IRBatch batch{{sym}};
  r::SearchRequest req;
  // The request names a child namespace: symbols of "acme" also apply in "acme.team", but not in
  // "other", which is tried below.
  req.ns = "acme.team";
  auto result = r::search_batch(batch, "show  k8s\tpods K8s k8s,", req);
  // The query is split at white space and joined with single spaces. A symbol has to match the
  // whole piece with its case, so "k8s" is expanded while "K8s" and "k8s," stay as written.
  EXPECT_EQ(result.query, "show kubernetes cluster pods K8s k8s,");
  EXPECT_TRUE(result.candidates.empty());
  req.ns = "other";
  EXPECT_EQ(r::search_batch(batch, "k8s", req).query, "k8s");
  EXPECT_EQ(r::search_batch(IRBatch{}, "  ").query, "");
}

TEST(SearchBatch, CandidateKindsAndDefaultFloor) {
  // ent:1 holds the query word and still is not returned, and neither is the symbol. The record
  // kind decides who may be a candidate, before any score.
  IRBatch batch{{rec("raw:1", RecordKind::RAW, {{"content", "cat"}}), rec("ent:1", RecordKind::ENT, {{"label", "cat"}}),
                 rec("clm:1", RecordKind::CLM, {{"text", "dog"}}), rec("sta:1", RecordKind::STA),
                 rec("evt:1", RecordKind::EVT), rec("rel:1", RecordKind::REL), rec("sym:1", RecordKind::SYM)}};
  r::SearchRequest req;
  req.limit = 10;
  // All four tie at 0.1 * 0.2 = 0.02, so this also shows that equal scores keep the order of the
  // batch. raw:1 is missing until include_raw is set, and then comes first because it matches
  // "cat".
  auto result = r::search_batch(batch, "cat", req);
  // Every candidate kind scores at least 0.02 from the temporal floor.
  EXPECT_EQ(ids_of(result), (std::vector<std::string>{"clm:1", "sta:1", "evt:1", "rel:1"}));
  for (const auto& c : result.candidates) EXPECT_NEAR(c.score, 0.02, 1e-12);
  req.include_raw = true;
  EXPECT_EQ(ids_of(r::search_batch(batch, "cat", req)).front(), "raw:1");
  req.limit = 0;
  EXPECT_TRUE(r::search_batch(batch, "cat", req).candidates.empty());
  req.limit = -1;  // a slice bound: all but the last
  EXPECT_EQ(r::search_batch(batch, "cat", req).candidates.size(), 4u);
}

TEST(SearchBatch, LexicalSemanticAndBm25) {
  IRBatch batch{{rec("clm:1", RecordKind::CLM, {{"text", "cat food"}}),
                 rec("clm:2", RecordKind::CLM, {{"text", "cat dog"}, {"n", 3}}),
                 rec("raw:a", RecordKind::RAW, {{"content", "x"}}), rec("raw:b", RecordKind::RAW, {{"content", "y"}})}};
  r::SearchRequest req;
  req.limit = 10;
  auto result = r::search_batch(batch, "cat cat dog", req);
  // The lexical channel counts distinct query words: of cat and dog, clm:1 holds one, hence 0.50.
  // The second "cat" changes the semantic channel only, where it doubles that component.
  const auto& c1 = find(result, "clm:1");
  EXPECT_EQ(c1.reasons[0], "lexical=0.50");
  // cosine({cat: 2, dog: 1}, {cat: 1, food: 1}) = 2 / (sqrt 5 * sqrt 2)
  EXPECT_EQ(c1.reasons[1], "semantic=" + vesk::py::format_fixed(2 / (std::sqrt(5.0) * std::sqrt(2.0)), 2));
  auto single = r::search_batch(batch, "cat cat", req);
  // Lexical is 1.0, the cosine is 2 / (2 * sqrt 2), about 0.71, and temporal is the floor, about
  // 0.667 in all. The sqrt 2 means that clm:2 counts two words, so its numeric attribute n adds
  // none.
  EXPECT_NEAR(0.4 * 1.0 + 0.35 * (2 / (2 * std::sqrt(2.0))) + 0.1 * 0.2, find(single, "clm:2").score, 1e-12);

  vesk::bm25::BM25Index index;  // scored {raw:a: high, raw:b: lower}
  index.add("raw:a", "zeta zeta zeta");
  index.add("raw:b", "zeta omega omega omega omega");
  index.add("clm:1", "zeta");
  // The filler documents make "zeta" rarer in the index, which lifts its weight enough for the
  // best score to pass 1.0. The scaling checked below needs that, and the ASSERT makes sure of it.
  for (int i = 0; i < 6; ++i) index.add("filler:" + std::to_string(i), "filler text");
  req.include_raw = true;
  req.bm25_index = &index;
  auto b = r::search_batch(batch, "zeta", req);
  EXPECT_EQ(find(b, "raw:a").reasons[0], "lexical=1.00");
  auto scores = index.score("zeta");
  const double top = std::max({*scores.find("raw:a"), *scores.find("raw:b"), *scores.find("clm:1")});
  ASSERT_GT(top, 1.0);
  // BM25 scores are divided by the larger of the best score and 1.0, so the best record lands on
  // 1.00 and the others keep their proportion to it.
  EXPECT_EQ(find(b, "raw:b").reasons[0], "lexical=" + vesk::py::format_fixed(*scores.find("raw:b") / std::max(top, 1.0), 2));
  EXPECT_EQ(find(b, "clm:1").reasons[0], "lexical=0.00");  // BM25 raises RAW only
  RetrievalFlags all;
  all.bm25_all_kinds = true;
  req.flags = &all;
  EXPECT_NE(find(r::search_batch(batch, "zeta", req), "clm:1").reasons[0], "lexical=0.00");

  // Small BM25 scores are taken as they are (divisor 1.0).
  vesk::bm25::BM25Index small;
  small.add("raw:a", "a");
  small.add("raw:b", "a b");
  req.flags = nullptr;
  auto s = r::search_batch(batch, "a", req);
  // The larger index is still set here and holds no word "a", so neither the content nor BM25
  // gives raw:a a lexical score. Only the switch to the small index below does.
  EXPECT_EQ(find(s, "raw:a").reasons[0], "lexical=0.00");  // "a" is no token of raw:a's content
  req.bm25_index = &small;
  s = r::search_batch(batch, "a", req);
  EXPECT_EQ(find(s, "raw:a").reasons[0], "lexical=" + vesk::py::format_fixed(*small.score("a").find("raw:a"), 2));
}

TEST(SearchBatch, VectorScoresAndSemanticZero) {
  IRBatch batch{{rec("clm:1", RecordKind::CLM, {{"text", "cat"}}), rec("clm:2", RecordKind::CLM, {{"text", "cat"}})}};
  // Scores clm:1 alone. Its 0.25 replaces the cosine, which would be 1.00 for this text, while
  // clm:2 has no vector score and falls back to the cosine until the flag below turns that off.
  r::VectorScores vectors{{"clm:1", 0.25}};
  r::SearchRequest req;
  req.vector_scores = &vectors;
  auto plain = r::search_batch(batch, "cat", req);
  EXPECT_EQ(find(plain, "clm:1").reasons[1], "semantic=0.25");
  EXPECT_EQ(find(plain, "clm:2").reasons[1], "semantic=1.00");
  RetrievalFlags zero;
  zero.semantic_zero_no_vector = true;
  req.flags = &zero;
  auto z = r::search_batch(batch, "cat", req);
  EXPECT_EQ(find(z, "clm:2").reasons[1], "semantic=0.00");
  EXPECT_NEAR(find(z, "clm:2").score, 0.42, 1e-12);  // lexical 1.0 and the temporal floor
  r::VectorScores none;
  req.vector_scores = &none;
  // An empty map counts as having no vector scores at all. The flag is still on, yet clm:2 gets
  // its cosine; otherwise a store without vectors would lose the semantic channel altogether.
  EXPECT_EQ(find(r::search_batch(batch, "cat", req), "clm:2").reasons[1], "semantic=1.00");
}

TEST(SearchBatch, GraphAndEntityGrounding) {
  // clm:3 links ent:p with clm:1, and rel:2 links its missing src with rel:1. That makes clm:1 and
  // rel:1 nodes of the graph, so they have neighbours to match, while nothing points at clm:2.
  IRBatch batch{{rec("rel:1", RecordKind::REL, {{"src", "ent:a"}, {"dst", "ent:b"}}),
                 rec("clm:1", RecordKind::CLM, {{"subject", "ent:a"}, {"object", "ent:c"}}),
                 rec("clm:2", RecordKind::CLM, {{"subject", "ent:a"}, {"object", "plain words"}}),
                 rec("clm:3", RecordKind::CLM, {{"subject", "ent:p"}, {"object", "clm:1"}}),
                 rec("rel:2", RecordKind::REL, {{"dst", "rel:1"}}),
                 rec("ent:p", RecordKind::ENT, {{"label", "North Harbour"}})}};
  r::SearchRequest req;
  req.limit = 10;
  auto g = r::search_batch(batch, "p", req);
  EXPECT_EQ(find(g, "clm:1").reasons[2], "graph=1.00");  // neighbour ent:p contains "p"
  EXPECT_EQ(find(g, "clm:2").reasons[2], "graph=0.00");  // its id is no node
  // The query is in lower case and the node reads "None", so names are matched without regard to
  // case.
  auto none = r::search_batch(batch, "none", req);
  EXPECT_EQ(find(none, "rel:1").reasons[2], "graph=1.00");  // the missing src is the node "None"

  RetrievalFlags grounded;
  grounded.entity_grounded_scoring = true;
  req.flags = &grounded;
  // Grounded scoring reads the label of the entity a claim is about: clm:3 has the subject ent:p,
  // whose label "North Harbour" holds the word "harbour".
  EXPECT_EQ(find(r::search_batch(batch, "the harbour", req), "clm:3").reasons[2], "graph=1.00");
  // A colon does not split words, so "north:harbour" is one word that the label does not hold.
  EXPECT_EQ(find(r::search_batch(batch, "north:harbour", req), "clm:3").reasons[2], "graph=0.00");
  EXPECT_EQ(find(r::search_batch(batch, "", req), "clm:3").reasons[2], "graph=0.00");
  // Plain scoring would find "ent" inside the neighbour's id, as it found "p" above. Grounded
  // scoring wants whole words of a label, so a fragment of an id earns nothing.
  EXPECT_EQ(find(r::search_batch(batch, "ent", req), "clm:1").reasons[2], "graph=0.00");
}

TEST(SearchBatch, TemporalChannel) {
  MIRLRecord plain = rec("clm:plain", RecordKind::CLM);
  plain.t0 = "2024-05-01";
  MIRLRecord clock = rec("clm:clock", RecordKind::CLM);
  clock.t0 = "2024-05-01T00:00:00+00:00";  // the system's own clock form
  MIRLRecord frac = rec("clm:frac", RecordKind::CLM);
  frac.t0 = "2024-05-31T00:00:00.5";
  MIRLRecord bad = rec("clm:bad", RecordKind::CLM);
  bad.t0 = "soon";
  MIRLRecord none = rec("clm:none", RecordKind::CLM);
  IRBatch batch{{plain, clock, frac, bad, none}};
  r::SearchRequest req;
  req.limit = 10;
  // Without a window or a reference the channel asks only whether t0 is there: "soon" cannot be
  // read as a time and still gives 1.00, and a missing t0 gives the floor.
  auto defaults = r::search_batch(batch, "", req);
  EXPECT_EQ(find(defaults, "clm:bad").reasons[3], "temporal=1.00");
  EXPECT_EQ(find(defaults, "clm:none").reasons[3], "temporal=0.20");

  // With a window the floor is gone as well: clm:bad and clm:none get 0, and so does clm:frac,
  // which lies half a second past the end. Nothing else matches the empty query, so those three
  // drop out.
  req.temporal_window = r::TemporalWindow{DateTime::from_fields(2024, 5, 1), DateTime::from_fields(2024, 5, 31)};
  auto w = r::search_batch(batch, "", req);
  EXPECT_EQ(find(w, "clm:plain").reasons[3], "temporal=1.00");  // bounds inclusive
  EXPECT_EQ(find(w, "clm:clock").reasons[3], "temporal=1.00");
  EXPECT_EQ(ids_of(w), (std::vector<std::string>{"clm:plain", "clm:clock"}));  // others fuse to 0

  req.temporal_reference = DateTime::from_fields(2024, 5, 31);
  // The window is still set, yet clm:frac, which lies outside it, now scores 1.00: the reference
  // takes precedence. The two records of May 1 lie 30 days before it and have decayed to 0.37.
  auto ref = r::search_batch(batch, "", req);
  EXPECT_EQ(find(ref, "clm:plain").reasons[3], "temporal=0.37");
  EXPECT_EQ(find(ref, "clm:clock").reasons[3], "temporal=0.37");
  EXPECT_EQ(find(ref, "clm:frac").reasons[3], "temporal=1.00");
  // An aware reference meets naive stored times as UTC instants.
  req.temporal_reference = parse_iso("2024-05-31T02:00:00+02:00");
  EXPECT_EQ(find(r::search_batch(batch, "", req), "clm:plain").reasons[3], "temporal=0.37");
}

TEST(SearchBatch, OrderScopeAndEvidence) {
  MIRLRecord a = rec("clm:a", RecordKind::CLM, {{"text", "shared"}});
  MIRLRecord b = rec("clm:b", RecordKind::CLM, {{"text", "shared"}});
  // One id is repeated and one belongs to no record. The candidate lists raw:other twice and skips
  // the missing one, so two entries come out of three ids.
  b.evidence = {"raw:other", "missing", "raw:other"};
  b.scope = "thread";
  MIRLRecord raw = rec("raw:other", RecordKind::RAW, {{"content", "x"}});
  raw.scope = "user";
  IRBatch batch{{a, b, raw}};
  r::SearchRequest req;
  EXPECT_EQ(ids_of(r::search_batch(batch, "shared", req)), (std::vector<std::string>{"clm:a", "clm:b"}));
  req.scope = "thread";
  auto scoped = r::search_batch(batch, "shared", req);
  ASSERT_EQ(ids_of(scoped), (std::vector<std::string>{"clm:b"}));
  ASSERT_EQ(scoped.candidates[0].evidence.size(), 2u);
  // The evidence has the scope "user" while the search asks for "thread": the scope limits the
  // candidates and not the evidence attached to them.
  EXPECT_EQ(scoped.candidates[0].evidence[0].id, "raw:other");
  req.scope = "nowhere";
  EXPECT_TRUE(r::search_batch(batch, "shared", req).candidates.empty());

  RetrievalFlags rrf;
  rrf.fusion = "rrf";
  // Set directly on the struct, which goes around the checks made on stored rows and variables, so
  // the fusion's own refusal has to surface through the search.
  rrf.rrf_k = 0;
  // Lifts the scope "nowhere" left from the check above; under it no candidate would reach the
  // fusion.
  req.scope.reset();
  req.flags = &rrf;
  EXPECT_THROW(r::search_batch(batch, "shared", req), vesk::py::ValueError);
}

TEST(RawSearch, Overlap) {
  std::vector<MIRLRecord> records = {rec("raw:1", RecordKind::RAW, {{"content", "Ent:Alice met bob bob bob"}}),
                                     rec("clm:1", RecordKind::CLM, {{"content", "bob alice"}}),
                                     rec("raw:2", RecordKind::RAW, {{"content", "BOB"}}),
                                     rec("raw:3", RecordKind::RAW, {{"content", "nothing"}}),
                                     rec("raw:4", RecordKind::RAW, {{"content", "bob"}})};
  auto result = r::raw_search(records, "bob ent:alice", 5);
  EXPECT_EQ(result.query, "bob ent:alice");
  EXPECT_EQ(ids_of(result), (std::vector<std::string>{"raw:1", "raw:2", "raw:4"}));
  // The overlap counts distinct words: bob occurs three times in raw:1 but adds one, and ent:alice
  // adds the other. Case is ignored, which is why raw:2 with "BOB" is found, and equal overlaps
  // keep the order of the records.
  EXPECT_EQ(result.candidates[0].score, 2.0);
  EXPECT_EQ(result.candidates[0].reasons, std::vector<std::string>{"raw_overlap=2"});
  EXPECT_EQ(r::raw_search(records, "bob", 1).candidates.size(), 1u);
  EXPECT_TRUE(r::raw_search(records, "bob", 0).candidates.empty());
  EXPECT_TRUE(r::raw_search(records, "zzz").candidates.empty());
}

}  // namespace

// ---------------------------------------------------------------------------
// Prepared batches

namespace {

// A batch mixing scopes, namespaces with their own symbols, RAW records,
// graph edges, entities, evidence and validity starts.
std::vector<MIRLRecord> varied_batch() {
  std::vector<MIRLRecord> out;
  // Sets ns and scope on each record, and t0 just where one is given, so a null t0 leaves the
  // validity start absent.
  auto add = [&](MIRLRecord r, const char* ns, const char* scope, const char* t0 = nullptr) {
    r.ns = ns;
    r.scope = scope;
    if (t0) r.t0 = t0;
    out.push_back(std::move(r));
  };
  // The symbol k8s has another expansion in "home" below, so a prepared batch that mixed up the
  // namespaces would change the query.
  add(rec("sym:a", RecordKind::SYM, {{"symbol", "k8s"}, {"expansion", "kubernetes cluster"}, {"ambiguity", 0.1}}), "acme",
      "user");
  add(rec("sym:b", RecordKind::SYM, {{"symbol", "k8s"}, {"expansion", "kitchen stove"}, {"ambiguity", 0.0}}), "home",
      "user");
  add(rec("ent:alice", RecordKind::ENT, {{"label", "Alice Cooper"}}), "acme", "user");
  add(rec("ent:stove", RecordKind::ENT, {{"label", "stove"}}), "home", "thread");
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    const char* scope = i % 3 == 0 ? "thread" : "user";
    // Serves only as a mark that this record gets a validity start; the text that is stored is
    // built in day below. That happens for i = 0, 4 and 8, and the first and last of them carry an
    // offset.
    const char* t0 = i % 4 == 0 ? "2025-03-0" : nullptr;
    std::string day = t0 ? "2025-03-0" + std::to_string(1 + i % 9) + "T10:00:00" + (i % 8 == 0 ? "+02:00" : "") : "";
    add(rec("clm:" + n, RecordKind::CLM,
            {{"subject", i % 2 ? "ent:alice" : "ent:stove"},
             {"predicate", "likes"},
             {"object", i % 5 == 0 ? "ent:stove" : "kubernetes cluster pods " + n},
             {"text", "Alice runs the kubernetes cluster " + n + " near the kitchen stove stove"}}),
        i % 2 ? "acme" : "home", scope, t0 ? day.c_str() : nullptr);
    add(rec("raw:" + n, RecordKind::RAW, {{"content", "raw note " + n + " about the kitchen and kubernetes"}}),
        "acme", scope, i % 6 == 0 ? "not a date" : nullptr);
  }
  add(rec("rel:1", RecordKind::REL, {{"src", "ent:alice"}, {"dst", "ent:stove"}, {"type", "owns"}}), "acme", "user");
  add(rec("evt:1", RecordKind::EVT, {{"text", "Alice fixed the stove"}}), "home", "user", "2025-03-04");
  add(rec("sta:1", RecordKind::STA, {{"text", "cluster is healthy"}}), "acme", "thread");
  // Shares its id with the first claim. Two records under one id test that results are told apart
  // by position and that evidence looked up by id agrees between the searches.
  add(rec("clm:0", RecordKind::CLM, {{"text", "a second record with a repeated id stove"}}), "acme", "user");
  // Positions count every record added so far: two symbols, two entities, then a claim and a RAW
  // record per round. So 6 is clm:1 and 10 is clm:3. Records inserted further up would move this
  // evidence to others.
  out[6].evidence = {"raw:0", "missing", "raw:1"};
  out[10].evidence = {"clm:0"};
  return out;
}

// Compares two ranked results place by place. Records are given as positions in the batch, so two
// records with one id do not pass for each other.
void expect_same(const r::RankedSearch& a, const r::RankedSearch& b) {
  EXPECT_EQ(a.query, b.query);
  ASSERT_EQ(a.candidates.size(), b.candidates.size());
  for (std::size_t i = 0; i < a.candidates.size(); ++i) {
    const auto &x = a.candidates[i], &y = b.candidates[i];
    EXPECT_EQ(x.record, y.record);
    // Compares the bits and not the values, so a sum formed in another order that differs in the
    // last place fails, and so does 0.0 against -0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(x.score), std::bit_cast<std::uint64_t>(y.score)) << i;
    EXPECT_EQ(x.channels, y.channels);
    EXPECT_EQ(x.reasons, y.reasons);
    EXPECT_EQ(x.evidence, y.evidence);
  }
}

}  // namespace

// One prepared batch searched over and over (every namespace, scope, switch
// and fusion, in mixed order) gives what a fresh search of the records gives.
TEST(PreparedBatch, ReusedGivesTheSameResultsAsFreshSearches) {
  const std::vector<MIRLRecord> records = varied_batch();
  const r::PreparedBatch prepared = r::prepare_search_batch(records);
  IRBatch batch{records};
  // Holds the RAW records only, under their ids, as the default flags let BM25 raise no other
  // kind.
  vesk::bm25::BM25Index index;
  for (const auto& rr : records) {
    if (rr.kind == RecordKind::RAW) index.add(rr.id, rr.attrs["content"].get<std::string>());
  }
  r::VectorScores vectors{{"clm:3", 0.9}, {"raw:2", 0.4}, {"clm:0", 0.25}};
  RetrievalFlags weighted, rrf, grounded;
  rrf.fusion = "rrf";
  rrf.rrf_k = 3;
  grounded.entity_grounded_scoring = true;
  grounded.semantic_zero_no_vector = true;
  grounded.bm25_all_kinds = true;
  const std::vector<std::string> queries = {"k8s", "kitchen stove", "Alice k8s pods", "", "nothing here", "raw note 3"};
  const std::vector<std::optional<std::string>> namespaces = {std::nullopt, "acme", "home.kids", "other"};
  const std::vector<std::optional<std::string>> scopes = {std::nullopt, "user", "thread"};
  std::size_t compared = 0, nonempty = 0;
  // The second round repeats the searches with include_raw turned round for each query, so the
  // prepared batch answers again after it has served other views.
  for (int round = 0; round < 2; ++round) {
    for (const RetrievalFlags* flags : {&weighted, &rrf, &grounded}) {
      for (const auto& ns : namespaces) {
        for (const auto& scope : scopes) {
          for (std::size_t qi = 0; qi < queries.size(); ++qi) {
            r::SearchRequest req;
            req.flags = flags;
            req.ns = ns;
            req.scope = scope;
            req.include_raw = (qi + round) % 2 == 0;
            req.bm25_index = qi % 3 == 0 ? &index : nullptr;
            req.vector_scores = qi % 2 ? &vectors : nullptr;
            // Gives the limits 3, 7, 11, 15, -2 and 23 for the six queries. The negative one is a
            // slice bound, which cuts from the end of the full ranking.
            req.limit = qi == 4 ? -2 : static_cast<std::int64_t>(3 + qi * 4);
            if (qi % 3 == 1) req.temporal_reference = *parse_iso("2025-03-05T00:00:00+00:00");
            if (qi % 3 == 2) req.temporal_window = r::TemporalWindow{*parse_iso("2025-03-02"), *parse_iso("2025-03-06")};
            const auto fresh = r::search_batch_ranked(records, queries[qi], req);
            expect_same(r::search_batch_ranked(prepared, queries[qi], req), fresh);
            // Checks the variant that returns copies of the records against a search of a plain
            // batch; ids are enough here, since the ranked form above compares the rest.
            const auto copies = r::search_batch(prepared, queries[qi], req);
            EXPECT_EQ(ids_of(copies), ids_of(r::search_batch(batch, queries[qi], req)));
            ++compared;
            nonempty += fresh.candidates.empty() ? 0 : 1;
          }
        }
      }
    }
  }
  // Guards against a test that passes on empty results: 432 searches are compared, and more than
  // half must return something.
  EXPECT_GT(nonempty, compared / 2);
}

// Leaving out the records that only the temporal channel scores gives the
// ranking of the full fusion, on a batch where almost every record is such a
// record (with and without t0, many ties), a few match the query, a second
// model's vector scores reach a handful, and limits from 1 to past the
// matches; with negative, infinite and zero weights and with a temporal
// reference (where nothing is left out).
TEST(PreparedBatch, TemporalOnlyPruningKeepsTheFullRanking) {
  std::vector<MIRLRecord> records;
  for (int i = 0; i < 1500; ++i) {
    MIRLRecord r = rec("clm:" + std::to_string(i), RecordKind::CLM,
                       {{"subject", "s" + std::to_string(i % 7)}, {"predicate", "p"}, {"object", "filler words"}});
    // Attributes the payload reader must decode or pass to the full parse:
    // escaped and non-ASCII texts (stored escaped, with surrogate pairs
    // among them), lists and maps of texts beside other values, and the
    // graph's and labels' attributes as numbers.
    if (i % 13 == 6) {
      // Mixes an escaped quote, a backslash, a tab, accented letters and a character beyond the
      // 16-bit range, which JSON escapes as a surrogate pair.
      r.attrs["note"] = "Zo\u00eb said \"the market\" \\ caf\u00e9\t\U0001F600 item" + std::to_string(i % 23);
    }
    if (i % 17 == 8) r.attrs["tags"] = Value::array({"market", 3, Value(), "word" + std::to_string(i / 30), "\u00c5sa"});
    if (i % 19 == 9) {
      r.attrs["notes"] = {{"z", "item" + std::to_string(i % 23)}, {"b", 2.5}, {"a", "\u0416\u0435\u043d\u044f market"},
                          {"m", Value::array({"deep", Value::object()})}};
    }
    if (i % 37 == 10) r.attrs[r.kind == RecordKind::REL ? "src" : "subject"] = 40 + i % 3;
    // Gives the records without a match two temporal levels, 1.0 and 0.2, so large groups tie and
    // their order rests on position alone.
    if (i % 3 == 0) r.t0 = "2025-03-0" + std::to_string(1 + i % 9) + "T00:00:00+00:00";
    // Six of the 1500 claims match "green tea" (17, 267 and on to 1267), so the larger limits have
    // to be filled up from records that match nothing.
    if (i % 250 == 17) r.attrs["object"] = "green tea";
    records.push_back(std::move(r));
  }
  records.push_back(rec("ent:s1", RecordKind::ENT, {{"label", "green"}}));
  const r::PreparedBatch prepared = r::prepare_search_batch(records);
  // Reaches a claim at the start, one in the middle and the very last one. The tiny 0.01 still
  // lifts a record above others that have nothing but their temporal score.
  r::VectorScores vectors{{"clm:4", 0.7}, {"clm:900", 0.7}, {"clm:1499", 0.01}};
  RetrievalFlags plain, grounded, negative, infinite, zero;
  grounded.entity_grounded_scoring = true;
  negative.w_temporal = -0.5;
  infinite.w_graph = std::numeric_limits<double>::infinity();
  zero.w_temporal = 0.0;
  for (const RetrievalFlags* flags : {&plain, &grounded, &negative, &infinite, &zero}) {
    for (std::int64_t limit : {1, 2, 5, 12, 40}) {
      for (const char* query : {"green tea", "nothing matches", "s3 filler"}) {
        for (int variant = 0; variant < 3; ++variant) {
          r::SearchRequest req;
          req.flags = flags;
          req.limit = limit;
          req.vector_scores = variant == 1 ? &vectors : nullptr;
          if (variant == 2) req.temporal_reference = *parse_iso("2025-03-05T00:00:00+00:00");
          // Switches the shortcut off for the reference result and on for the one under test. The
          // switch is not part of the request, so it has to be set around each call, and the loop
          // leaves it on.
          r::_set_temporal_only_pruning(false);
          const auto full = r::search_batch_ranked(prepared, query, req);
          r::_set_temporal_only_pruning(true);
          SCOPED_TRACE(std::string(query) + " limit " + std::to_string(limit) + " variant " + std::to_string(variant));
          expect_same(r::search_batch_ranked(prepared, query, req), full);
        }
      }
    }
  }
}

// Scoring only the records that can reach the first places gives the full
// ranking, on a batch built to defeat the bounds: common words in every
// record (one of them repeated in the query), rare words in a few, many
// records of equal text (ties decided by position), short records whose
// share of a common word is large, a rare scope that keeps few rows, RAW
// records, graph neighbours, symbol expansion, and the vector scores of two
// models (one reaching records that no query token matches); with limits
// from 1 past the matches and with weights that favour each channel in turn
// (and zero, negative and infinite ones, where nothing may be left out).
TEST(PreparedBatch, PostingsPruningKeepsTheFullRanking) {
  std::vector<MIRLRecord> records;
  // The query "zq" turns into two words that exist in the batch, so the bounds have to be taken
  // from the expanded query and not from the text as typed.
  records.push_back(rec("sym:z", RecordKind::SYM, {{"symbol", "zq"}, {"expansion", "word7 item3"}, {"ambiguity", 0.0}}));
  records.back().ns = "bench";
  for (int i = 0; i < 6000; ++i) {
    const std::string n = std::to_string(i);
    // Word numbers change every 40 records, which makes those words rare and close together; the
    // 37 item words are spread evenly over the batch.
    std::string text = "the note at the market about the station word" + std::to_string(i / 40) + " item" +
                       std::to_string(i % 37);
    if (i % 9 == 0) text = "the market";                                      // short: a large share of common words
    // Comes after the line for short texts on purpose: where both apply, as at i = 117, this
    // longer text wins.
    if (i % 13 == 0) text = "the note at the market about the station word7";  // one text, many times
    MIRLRecord r = i % 11 == 5 ? rec("raw:" + n, RecordKind::RAW, {{"content", text}})
                               : rec("clm:" + n, RecordKind::CLM,
                                     {{"subject", "ent:" + std::to_string(i % 50)}, {"predicate", "noted"},
                                      {"object", i % 97 == 3 ? "clm:" + std::to_string(i + 1) : text}});
    // Leaves twelve records in the scope "rare", fewer than the larger limits ask for, so a search
    // there must return all of its matches.
    r.scope = i % 500 == 7 ? "rare" : "project";
    if (i % 3 == 0) r.t0 = "2025-03-0" + std::to_string(1 + i % 9) + "T00:00:00+00:00";
    records.push_back(std::move(r));
  }
  for (int e = 0; e < 50; ++e) records.push_back(rec("ent:" + std::to_string(e), RecordKind::ENT, {{"label", "Person"}}));
  // Makes clm:100 a neighbour of "market hall", so it can earn a graph score from a query word its
  // own text need not hold.
  records.push_back(rec("rel:1", RecordKind::REL, {{"src", "clm:100"}, {"dst", "market hall"}}));
  const r::PreparedBatch prepared = r::prepare_search_batch(records);
  // A second model scores other records, some with no query token at all.
  const r::VectorScores first_model{{"clm:4", 0.7}, {"clm:901", 0.7}, {"clm:5999", 0.01}, {"clm:1000", 0.3}};
  // clm:missing belongs to no record and must be passed over. raw:16 is a RAW record, so its
  // vector score counts only in searches that include RAW.
  const r::VectorScores second_model{{"clm:2", 0.95}, {"raw:16", 0.5}, {"clm:3333", 0.2}, {"clm:missing", 0.9}};
  RetrievalFlags plain, lexical, semantic, temporal_heavy, zero_vector, zero_temporal, negative, infinite, graph;
  lexical.w_lexical = 3.0;
  semantic.w_semantic = 3.0;
  temporal_heavy.w_temporal = 2.0;
  zero_vector.semantic_zero_no_vector = true;
  zero_temporal.w_temporal = 0.0;
  negative.w_semantic = -0.5;
  infinite.w_lexical = std::numeric_limits<double>::infinity();
  graph.w_graph = 5.0;
  std::size_t compared = 0, nonempty = 0;
  for (const RetrievalFlags* flags :
       {&plain, &lexical, &semantic, &temporal_heavy, &zero_vector, &zero_temporal, &negative, &infinite, &graph}) {
    for (const char* query : {"the market word7", "word17 item4 the at", "item5", "the at market station",
                              "nothing here", "word3 word3 the the the", "zq", "market hall note"}) {
      for (std::int64_t limit : {1, 3, 5, 20, 300}) {
        // Variant 0 has no vector scores, 1 and 2 use one model each, and 3 searches the rare
        // scope.
        for (int variant = 0; variant < 4; ++variant) {
          r::SearchRequest req;
          req.flags = flags;
          req.limit = limit;
          req.ns = "bench";
          req.vector_scores = variant == 1 ? &first_model : variant == 2 ? &second_model : nullptr;
          if (variant == 3) req.scope = "rare";
          req.include_raw = (limit + variant) % 2 == 0;
          // The full scoring comes first as the reference, then the pruned one. The switch ends up
          // on, the state the other tests expect.
          r::_set_postings_pruning(false);
          const auto full = r::search_batch_ranked(prepared, query, req);
          r::_set_postings_pruning(true);
          SCOPED_TRACE(std::string(query) + " limit " + std::to_string(limit) + " variant " + std::to_string(variant));
          expect_same(r::search_batch_ranked(prepared, query, req), full);
          ++compared;
          nonempty += full.candidates.empty() ? 0 : 1;
        }
      }
    }
  }
  // 1440 searches are compared, and more than half must return something, or equal empty lists
  // could hide a broken bound.
  EXPECT_GT(nonempty, compared / 2);
}

// Which records a search ranks and their temporal channel, checked record
// by record against each record itself: every kind in three scopes (and
// none), validity starts present, empty and missing, RAW records with and
// without include_raw; a query no record holds (every record of the view
// places on its temporal channel alone) and one some hold, with every
// pruning on and off.
TEST(PreparedBatch, EveryRecordOfTheViewIsRankedWithItsOwnTemporalChannel) {
  std::vector<MIRLRecord> records;
  for (int i = 0; i < 600; ++i) {
    const RecordKind kind = m::ALL_RECORD_KINDS[static_cast<std::size_t>(i) % m::RECORD_KIND_COUNT];
    MIRLRecord r = kind == RecordKind::RAW ? rec("r" + std::to_string(i), kind, {{"content", "note " + std::to_string(i % 5)}})
                                           : rec("r" + std::to_string(i), kind,
                                                 {{"subject", "s"}, {"predicate", "p"}, {"object", "note " + std::to_string(i % 5)}});
    // Remainders 0 to 2 give the scope "a" and 4 to 6 give "b", while 3 leaves the scope unset.
    // Such records belong to the view without a scope and to neither of the others.
    if (i % 7 != 3) r.scope = i % 7 < 3 ? "a" : "b";
    // Remainders 1 to 3 give a readable start, an empty one and an unreadable one; the other
    // records have none.
    if (i % 5 == 1) r.t0 = "2025-03-01T00:00:00+00:00";
    if (i % 5 == 2) r.t0 = "";
    if (i % 5 == 3) r.t0 = "not a time";
    records.push_back(std::move(r));
  }
  const r::PreparedBatch prepared = r::prepare_search_batch(records);
  std::size_t compared = 0;
  for (bool pruning : {true, false}) {
    r::_set_postings_pruning(pruning);
    r::_set_temporal_only_pruning(pruning);
    for (const std::optional<std::string>& scope :
         {std::optional<std::string>(), std::optional<std::string>("a"), std::optional<std::string>("b")}) {
      for (bool include_raw : {false, true}) {
        for (const char* query : {"nothing held", "note 3"}) {
          r::SearchRequest req;
          // Larger than the 600 records, so the limit cuts nothing off and a missing record can
          // only come from the choice of candidates or from pruning.
          req.limit = 1000;
          req.scope = scope;
          req.include_raw = include_raw;
          const auto ranked = r::search_batch_ranked(prepared, query, req);
          // expected is worked out from the records themselves and not by another search, so a
          // mistake shared by the pruned and the full path would still show.
          std::vector<std::size_t> expected, got;
          for (std::size_t i = 0; i < records.size(); ++i) {
            const MIRLRecord& rr = records[i];
            const bool kind = rr.kind == RecordKind::CLM || rr.kind == RecordKind::STA || rr.kind == RecordKind::EVT ||
                              rr.kind == RecordKind::REL || (include_raw && rr.kind == RecordKind::RAW);
            if (kind && (!scope || rr.scope == scope)) expected.push_back(i);
          }
          SCOPED_TRACE(std::string(query) + " scope " + scope.value_or("-") + (include_raw ? " raw" : ""));
          for (const auto& c : ranked.candidates) {
            got.push_back(c.record);
            const MIRLRecord& rr = records[c.record];
            // A start that is present but unreadable counts as 1.0; an empty one counts like a
            // missing one and gives 0.2.
            EXPECT_EQ(c.channels.temporal, rr.t0 && !rr.t0->empty() ? 1.0 : 0.2) << rr.id;
          }
          // Puts the positions back into batch order, since this test asks which records were
          // ranked and not in which order. The comparison also catches a record ranked twice.
          std::sort(got.begin(), got.end());
          EXPECT_EQ(got, expected);
          compared += expected.size();
        }
      }
    }
  }
  // The last round ran with both shortcuts off; they are turned on again for the tests that
  // follow.
  r::_set_postings_pruning(true);
  r::_set_temporal_only_pruning(true);
  EXPECT_GT(compared, 1000u);
}

// A batch large enough to be indexed on several threads, with the symbol maps
// and one scope's view built up front, or merged from runs tokenized apart,
// ranks exactly as the one-pass index:
// words that first occur late in the batch, a rare scope and namespace that
// keep few rows, repeated ids, many ties, entity labels, symbols and a second
// model's vector scores.
TEST(PreparedBatch, ParallelIndexRanksAsTheOnePassIndex) {
  std::vector<MIRLRecord> records;
  records.push_back(rec("sym:x", RecordKind::SYM, {{"symbol", "zq"}, {"expansion", "late word9000"}, {"ambiguity", 0.0}}));
  records.back().ns = "bench";
  for (int i = 0; i < 24000; ++i) {
    const std::string n = std::to_string(i);
    const bool ent = i % 97 == 0;
    // Ids repeat: entities take them modulo 500 and claims modulo 20011, so claims near the end
    // share ids with earlier ones.
    MIRLRecord r = ent ? rec("ent:" + std::to_string(i % 500), RecordKind::ENT, {{"label", "Person " + std::to_string(i % 13)}})
                       : rec("clm:" + std::to_string(i % 20011), RecordKind::CLM,
                             {{"subject", "ent:" + std::to_string(i % 500)},
                              {"predicate", i % 3 ? "likes" : "owns"},
                              {"object", i % 11 == 0 ? "ent:" + std::to_string(i % 7) : "thing " + std::to_string(i % 41)},
                              {"text", "note word" + std::to_string(i / 8) + " about the market " + std::to_string(i % 5)}});
    r.ns = i % 1000 == 3 ? "rare" : "bench";
    r.scope = i % 700 == 5 ? "rare" : "project";
    if (i % 4 == 0) r.t0 = "2025-03-0" + std::to_string(1 + i % 9) + "T00:00:00+00:00";
    records.push_back(std::move(r));
  }
  // The switch has to be set before the batch is built, since indexing happens in the constructor.
  // It is turned on again before the batches that are compared with this one.
  r::_set_parallel_indexing(false);
  const r::PreparedBatch one_pass(records);
  r::_set_parallel_indexing(true);
  const r::PreparedBatch parallel(records, std::optional<std::string>("bench"), std::optional<std::string>("project"));
  // Runs tokenized apart (as the threads that parse them do), of uneven
  // sizes, an empty one among them; and runs that do not cover the list,
  // which the batch indexes itself.
  std::vector<std::shared_ptr<const r::TokenizedRun>> runs, short_runs;
  for (std::size_t from = 0, k = 0; from < records.size(); ++k) {
    // Gives runs of 2048, 1, 0, 1, 4092 and so on. The empty run does not move from, but k still
    // advances, so the loop ends.
    const std::size_t n = std::min<std::size_t>(records.size() - from, k == 2 ? 0 : k % 2 ? 1 : 2048 + 511 * k);
    runs.push_back(r::tokenize_run(records.data() + from, n));
    from += n;
  }
  // Leaves out the last run, so the sizes no longer add up to the number of records. The batch
  // must notice this and index the records itself rather than rank a part of them.
  short_runs.assign(runs.begin(), runs.end() - 1);
  const r::PreparedBatch merged(records, std::optional<std::string>("bench"), std::optional<std::string>("project"), runs);
  const r::PreparedBatch fallback(records, std::optional<std::string>("bench"), std::nullopt, short_runs);
  r::VectorScores vectors{{"clm:4", 0.7}, {"clm:17000", 0.7}, {"clm:20010", 0.01}};
  RetrievalFlags plain, grounded, rrf;
  grounded.entity_grounded_scoring = true;
  rrf.fusion = "rrf";
  std::size_t nonempty = 0;
  for (const RetrievalFlags* flags : {&plain, &grounded, &rrf}) {
    for (const char* query : {"zq market", "word2999 person 4", "word9000", "thing 40 owns", "nothing"}) {
      for (const std::optional<std::string>& scope :
           {std::optional<std::string>("project"), std::optional<std::string>("rare"), std::optional<std::string>()}) {
        for (const std::optional<std::string>& ns : {std::optional<std::string>("bench"), std::optional<std::string>("rare")}) {
          r::SearchRequest req;
          req.flags = flags;
          req.limit = 10;
          req.scope = scope;
          req.ns = ns;
          // Searches without a scope go without vector scores, so both forms of the semantic
          // channel are compared.
          req.vector_scores = scope ? &vectors : nullptr;
          SCOPED_TRACE(std::string(query) + " scope " + scope.value_or("-") + " ns " + *ns);
          const auto expected = r::search_batch_ranked(one_pass, query, req);
          expect_same(r::search_batch_ranked(parallel, query, req), expected);
          expect_same(r::search_batch_ranked(merged, query, req), expected);
          expect_same(r::search_batch_ranked(fallback, query, req), expected);
          nonempty += expected.candidates.empty() ? 0 : 1;
        }
      }
    }
  }
  EXPECT_GT(nonempty, 40u);
}

namespace {

// A batch skewed every way the compact view keeps a record: two scopes (one
// that keeps few rows), three namespaces with symbols of their own, every
// kind, repeated ids (a later entity label wins), graph edges, validity
// starts present, empty, missing and unreadable, RAW records, and payloads
// stored with white space between their tokens (kept as they are).
std::vector<MIRLRecord> skewed_batch(bool repeated_ids) {
  std::vector<MIRLRecord> out;
  // Takes the record by value and moves it into the list, setting namespace and scope on the way.
  auto add = [&](MIRLRecord r, const char* ns, const char* scope) {
    r.ns = ns;
    r.scope = scope;
    out.push_back(std::move(r));
  };
  add(rec("sym:a", RecordKind::SYM, {{"symbol", "zq"}, {"expansion", "market word7"}, {"ambiguity", 0.0}}), "bench",
      "project");
  add(rec("sym:b", RecordKind::SYM, {{"symbol", "zq"}, {"expansion", "harbour"}, {"ambiguity", 0.0}}), "other",
      "project");
  for (int i = 0; i < 7000; ++i) {
    const std::string n = std::to_string(i);
    const char* scope = i % 400 == 9 ? "rare" : "project";
    const char* ns = i % 900 == 4 ? "other" : i % 1300 == 8 ? "bench.kids" : "bench";
    // 47 positions take this branch, but the entity ids repeat after 40, so seven entities occur
    // twice even without repeated_ids, and the later label has to win.
    if (i % 151 == 0) {
      // Every second entity gets a number as its label instead of text, and some of the others a
      // non-ASCII letter, since the compact form must reproduce both.
      Value label = i % 302 == 0 ? Value(i % 17) : Value("Person " + std::to_string(i % 17) + (i % 4 ? "" : " \u00d8"));
      add(rec("ent:" + std::to_string(i % 40), RecordKind::ENT, {{"label", label}}), ns, scope);
      continue;
    }
    std::string text = "the note at the market word" + std::to_string(i / 30) + " item" + std::to_string(i % 23);
    if (i % 7 == 0) text = "the market";
    // The tests run in this order, so a position fitting both becomes a RAW record. With
    // repeated_ids, claims from 6500 on take up the ids from 0 again.
    MIRLRecord r = i % 11 == 5 ? rec("raw:" + n, RecordKind::RAW, {{"content", text}})
                   : i % 97 == 1 ? rec("rel:" + n, RecordKind::REL, {{"src", "ent:" + std::to_string(i % 40)},
                                                                      {"dst", "clm:" + std::to_string(i + 1)}})
                                 : rec("clm:" + std::to_string(repeated_ids ? i % 6500 : i), RecordKind::CLM,
                                       {{"subject", "ent:" + std::to_string(i % 40)}, {"predicate", "noted"},
                                        {"object", i % 89 == 3 ? "ent:" + std::to_string(i % 9) : text}});
    if (i % 3 == 0) r.t0 = "2025-03-0" + std::to_string(1 + i % 9) + "T00:00:00+00:00";
    // Runs after the line that sets real dates and overrides it where both apply, and the line
    // below may override this one in turn.
    if (i % 29 == 2) r.t0 = "";
    if (i % 31 == 2) r.t0 = "not a time";
    // Some of these ids exist and some do not: i = 550 names raw:555, which is a RAW record, while
    // i = 50 names raw:55, which is none.
    if (i % 50 == 0) r.evidence = {"raw:" + std::to_string(i + 5), "missing"};
    add(std::move(r), ns, scope);
  }
  return out;
}

// Gives the stored JSON text of each record at the same position as the record itself; the row ids
// used below rely on that.
std::vector<std::string> payloads_of(const std::vector<MIRLRecord>& records) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::string text = vesk::py::canonical_json(records[i].to_dict());
    if (i % 211 == 3) {  // as another writer may store it
      std::string spaced;
      for (char c : text) {
        // Adds the white space after every comma without looking whether it stands inside a text.
        // The records used here have no commas in their texts; one there would put a bare line
        // break into a JSON string, which is not valid.
        spaced += c;
        if (c == ',') spaced += "\n\t";
      }
      text = std::move(spaced);
    }
    out.push_back(std::move(text));
  }
  return out;
}

// A stand-in for the store's rows: payload i in row 7 + 3i (rows gone for
// positions past the list).
constexpr std::int64_t row_of(std::size_t i) { return 7 + 3 * static_cast<std::int64_t>(i); }
// Holds payloads by reference. The list must therefore outlive the reader, and later changes to it
// are seen by the next read, which the test on changed rows makes use of.
std::shared_ptr<const r::StoredRows::Reader> reader_of(const std::vector<std::string>& payloads) {
  return std::make_shared<const r::StoredRows::Reader>([&payloads](const std::vector<std::int64_t>& rowids) {
    std::vector<std::optional<std::string>> out;
    for (std::int64_t rowid : rowids) {
      const std::int64_t i = (rowid - 7) / 3;
      // Undoes row_of: row 10 gives position 1, while row 8 leaves a remainder and belongs to no
      // record. One entry is returned per row asked for, in the same order, with nullopt for a row
      // that is not there.
      if ((rowid - 7) % 3 == 0 && i >= 0 && static_cast<std::size_t>(i) < payloads.size()) {
        out.emplace_back(payloads[static_cast<std::size_t>(i)]);
      } else {
        out.emplace_back();
      }
    }
    return out;
  });
}

// The compact runs of `records` in uneven runs (an empty one among them):
// from the records, or read from the payloads alone (as a store's read
// makes them) and, with `scrambled`, handed to a merger from three threads
// in no order.
r::PreparedBatch compact_batch(const std::vector<MIRLRecord>& records, const std::vector<std::string>& payloads,
                               const std::optional<std::string>& ns, const std::optional<std::string>& scope,
                               bool from_payloads = false, bool scrambled = false) {
  std::vector<r::CompactRun> runs;
  for (std::size_t from = 0, k = 0; from < records.size(); ++k) {
    // Gives run lengths of 1500, 0, 2900, 3 and then the rest; for the 7002 records of
    // skewed_batch the last run has 2599.
    const std::size_t n = std::min<std::size_t>(records.size() - from, k == 1 ? 0 : k % 2 ? 3 : 1500 + 700 * k);
    std::vector<const MIRLRecord*> run;
    std::vector<std::string_view> texts;
    std::vector<std::int64_t> rowids;
    for (std::size_t i = from; i < from + n; ++i) {
      run.push_back(&records[i]);
      // These are views into payloads, not copies, so the caller's list has to stay unchanged
      // while the runs are made.
      texts.push_back(payloads[i]);
      rowids.push_back(row_of(i));
    }
    if (from_payloads) {
      std::vector<r::RecordFields> fields;
      std::vector<std::string> decoded;
      std::deque<MIRLRecord> parsed;
      // decoded and parsed hold text that the fields may refer to, so both are kept until
      // compact_run has returned. The deque does not move its elements when it grows at the end.
      r::read_record_fields(texts.data(), n, fields, decoded, parsed);
      runs.push_back(r::compact_run(fields.data(), texts.data(), rowids.data(), n, scope));
    } else {
      runs.push_back(r::compact_run(run.data(), texts.data(), rowids.data(), n, scope));
    }
    from += n;
  }
  if (!scrambled) return r::PreparedBatch(std::move(runs), ns, scope, reader_of(payloads));
  r::CompactRunMerger merger(scope, reader_of(payloads));
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      // Each thread takes every third run, starting from the end, so each run is moved by exactly
      // one thread and the vector needs no lock. Arrival order is left to the scheduler, and add()
      // is told the true place through k.
      for (std::size_t k = runs.size(); k-- > 0;) {
        if (k % 3 == t) merger.add(k, std::move(runs[k]));
      }
    });
  }
  // All runs must have arrived before first_ns() and finish() are asked; finish() refuses a batch
  // with gaps.
  for (auto& thread : threads) thread.join();
  // The first namespace belongs to the first record of the batch, not to the run that happened to
  // arrive first.
  EXPECT_EQ(merger.first_ns(), records.empty() ? std::nullopt : records.front().ns);
  return merger.finish(ns);
}

}  // namespace

// A batch built straight from compact runs (never holding the records)
// ranks as the batch built over the records, attached and detached: both
// scopes and none, a namespace and a scope other than those built (the
// records parsed back for them), every fusion and switch, two models'
// vector scores, temporal reference and window, RAW candidates, negative
// limits; with unique and with repeated ids. Its records read back as the
// records.
TEST(PreparedBatch, CompactRunsRankAsTheRecords) {
  for (bool repeated_ids : {false, true}) {
    const std::vector<MIRLRecord> records = skewed_batch(repeated_ids);
    const std::vector<std::string> payloads = payloads_of(records);
    const r::VectorScores first_model{{"clm:4", 0.7}, {"clm:902", 0.7}, {"raw:16", 0.2}, {"clm:6999", 0.01}};
    const r::VectorScores second_model{{"clm:2", 0.95}, {"clm:3334", 0.2}, {"clm:missing", 0.9}};
    RetrievalFlags plain, rrf, grounded, zero_vector, all_kinds;
    rrf.fusion = "rrf";
    grounded.entity_grounded_scoring = true;
    zero_vector.semantic_zero_no_vector = true;
    all_kinds.bm25_all_kinds = true;
    // The scores are computed once from every third record and outlive the index, which ends with
    // the lambda. A request can carry such finished scores in place of an index.
    const vesk::bm25::ScoreMap bm25 = [&] {
      vesk::bm25::BM25Index index;
      for (std::size_t i = 0; i < records.size(); i += 3) {
        index.add(records[i].id, vesk::mirl::textual_text(records[i]));
      }
      return index.score("market item4");
    }();
    std::size_t nonempty = 0, compared = 0;
    for (const std::optional<std::string>& built_scope :
         {std::optional<std::string>("project"), std::optional<std::string>("rare"), std::optional<std::string>()}) {
      const std::optional<std::string> built_ns("bench");
      // This batch still works on the records and serves as the reference. The four others, one
      // detached afterwards and three made from runs, must rank exactly as it does.
      const r::PreparedBatch attached(records, built_ns, built_scope);
      r::PreparedBatch detached(records, built_ns, built_scope);
      r::StoredRows stored;
      stored.reader = reader_of(payloads);
      for (std::size_t i = 0; i < payloads.size(); ++i) {
        stored.rowids.push_back(row_of(i));
        // The digest is taken from the stored text, white space included, since that is what the
        // reader will hand back later.
        stored.digests.push_back(r::payload_digest(payloads[i]));
      }
      detached.detach(std::move(stored));
      const r::PreparedBatch compact = compact_batch(records, payloads, built_ns, built_scope);
      const r::PreparedBatch read = compact_batch(records, payloads, built_ns, built_scope, true);
      const r::PreparedBatch scrambled = compact_batch(records, payloads, built_ns, built_scope, true, true);
      // A batch made from runs counts as detached from the start: it never had the records and has
      // to read them through the reader.
      ASSERT_TRUE(compact.detached());
      for (const RetrievalFlags* flags : {&plain, &rrf, &grounded, &zero_vector, &all_kinds}) {
        for (const char* query :
             {"zq item4", "the market", "person 3 word17", "nothing matches", "market item5 item5"}) {
          for (int variant = 0; variant < 6; ++variant) {
            r::SearchRequest req;
            req.flags = flags;
            // Gives the limits 3, 10, 17, 24, -5 and 38 for the six variants.
            req.limit = variant == 4 ? -5 : 3 + variant * 7;
            // Variant 5 asks for the scope "rare" whatever scope the batch was built for, and
            // variant 3 for another namespace. Neither may be answered from the view prepared up
            // front when that view does not fit.
            req.scope = variant == 5 ? std::optional<std::string>("rare") : built_scope;
            req.ns = variant == 3 ? std::optional<std::string>("other") : built_ns;
            req.vector_scores = variant % 3 == 1 ? &first_model : variant % 3 == 2 ? &second_model : nullptr;
            req.include_raw = variant % 2 == 0;
            if (flags == &all_kinds) req.bm25_scores = &bm25;
            if (variant == 2 && flags == &plain) req.temporal_reference = *parse_iso("2025-03-05T00:00:00+00:00");
            if (variant == 3 && flags == &plain) {
              req.temporal_window = r::TemporalWindow{*parse_iso("2025-03-02"), *parse_iso("2025-03-06")};
            }
            SCOPED_TRACE(std::string(query) + " variant " + std::to_string(variant) + " scope " +
                         built_scope.value_or("-") + (repeated_ids ? " repeated ids" : ""));
            const auto expected = r::search_batch_ranked(attached, query, req);
            expect_same(r::search_batch_ranked(detached, query, req), expected);
            expect_same(r::search_batch_ranked(compact, query, req), expected);
            expect_same(r::search_batch_ranked(read, query, req), expected);
            expect_same(r::search_batch_ranked(scrambled, query, req), expected);
            nonempty += expected.candidates.empty() ? 0 : 1;
            ++compared;
          }
        }
      }
      ASSERT_EQ(compact.records().size(), records.size());
      for (std::size_t i = 0; i < records.size(); ++i) {
        ASSERT_EQ(compact.records()[i].to_text_line(), records[i].to_text_line()) << i;
      }
    }
    // Of the 450 searches made for each kind of ids, more than two thirds must return something.
    EXPECT_GT(nonempty, compared * 2 / 3);
  }
}

// A merger refuses a run handed over twice, and a batch with a run missing.
TEST(CompactRunMerger, RefusesRepeatedAndMissingRuns) {
  const std::vector<MIRLRecord> records = {rec("clm:1", RecordKind::CLM, {{"object", "a"}}),
                                           rec("clm:2", RecordKind::CLM, {{"object", "b"}})};
  const std::vector<std::string> payloads = payloads_of(records);
  // Makes a run of one record. Its three arrays are locals of this lambda and are gone when the
  // run is used, so the run has to carry what it needs; the payload text itself lives on in
  // payloads.
  auto run_of = [&](std::size_t i) {
    const MIRLRecord* record = &records[i];
    const std::string_view text = payloads[i];
    const std::int64_t rowid = row_of(i);
    return r::compact_run(&record, &text, &rowid, 1, std::nullopt);
  };
  {
    r::CompactRunMerger merger(std::nullopt, reader_of(payloads));
    merger.add(0, run_of(0));
    EXPECT_THROW(merger.add(0, run_of(0)), std::logic_error);
    // The refusal leaves the merger usable: the missing run can still be added and the batch
    // finished with the first copy of run 0.
    merger.add(1, run_of(1));
    EXPECT_EQ(merger.finish(std::nullopt).record_at(1).id, "clm:2");
  }
  {
    r::CompactRunMerger merger(std::nullopt, reader_of(payloads));
    // Run 0 never arrives. Without the check, the record of run 1 would slip to position 0 and be
    // read from the wrong row.
    merger.add(1, run_of(1));
    EXPECT_THROW(merger.finish(std::nullopt), std::logic_error);
  }
}

// A detached batch reads the records it returns back from their rows, and
// refuses (StaleRecords) a row that is gone or holds another payload than
// the one it ranked: changed by a byte, by its length, or swapped with
// another row's.
TEST(PreparedBatch, ReadsRecordsBackFromTheirRowsOrRefusesChangedOnes) {
  const std::vector<MIRLRecord> records = {rec("clm:1", RecordKind::CLM, {{"object", "market alpha"}}),
                                           rec("clm:2", RecordKind::CLM, {{"object", "market beta"}}),
                                           rec("clm:3", RecordKind::CLM, {{"object", "gamma"}})};
  const std::vector<std::string> stored = payloads_of(records);
  struct Case {
    const char* name;
    std::function<void(std::vector<std::string>&)> change;
    bool stale;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](std::vector<std::string>&) {}, false},
      {"another record changed", [](std::vector<std::string>& p) { p[2].back() = ' '; }, false},
      {"one byte", [](std::vector<std::string>& p) { p[1][p[1].find("beta")] = 'z'; }, true},
      {"longer", [](std::vector<std::string>& p) { p[1].insert(p[1].find("beta"), "x"); }, true},
      {"rows swapped", [](std::vector<std::string>& p) { std::swap(p[0], p[1]); }, true},
      {"row gone", [](std::vector<std::string>& p) { p.pop_back(); p.pop_back(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The readers below look into this list, while digests and runs are made from stored. Changing
    // rows afterwards thus acts like another writer changing the database.
    std::vector<std::string> rows = stored;
    for (bool from_runs : {false, true}) {
      std::vector<r::CompactRun> runs;
      for (std::size_t i = 0; i < records.size(); ++i) {
        const MIRLRecord* record = &records[i];
        const std::string_view text = stored[i];
        const std::int64_t rowid = row_of(i);
        runs.push_back(r::compact_run(&record, &text, &rowid, 1, std::nullopt));
      }
      r::PreparedBatch detached(records, std::nullopt, std::nullopt);
      r::StoredRows kept;
      kept.reader = reader_of(rows);
      for (std::size_t i = 0; i < stored.size(); ++i) {
        kept.rowids.push_back(row_of(i));
        kept.digests.push_back(r::payload_digest(stored[i]));
      }
      detached.detach(std::move(kept));
      const r::PreparedBatch compact(std::move(runs), std::nullopt, std::nullopt, reader_of(rows));
      const r::PreparedBatch& batch = from_runs ? compact : detached;
      // On the second pass the change of the first is still in place; without this reset it would
      // be applied twice, and a row shortened by pop_back would be gone for good.
      rows = stored;
      c.change(rows);
      r::SearchRequest req;
      // With a limit of 2 the search returns clm:2 and clm:1 and reads just their rows. That is
      // why a change to the third record goes unnoticed in the case that expects no refusal.
      req.limit = 2;
      if (c.stale) {
        EXPECT_THROW(r::search_batch(batch, "market beta", req), r::StaleRecords);
        // Position 1 is clm:2, whose row is changed, swapped or gone in each of the stale cases,
        // so reading it alone has to fail as well.
        EXPECT_THROW(batch.records_at({1}), r::StaleRecords);
        EXPECT_THROW(batch.records(), r::StaleRecords);
      } else {
        const r::SearchResult found = r::search_batch(batch, "market beta", req);
        ASSERT_EQ(found.candidates.size(), 2u);
        EXPECT_EQ(found.candidates[0].record.to_text_line(), records[1].to_text_line());
        EXPECT_EQ(found.candidates[1].record.to_text_line(), records[0].to_text_line());
        // Positions may be repeated and come in any order; the result follows the request, so its
        // third entry is record 1 again.
        EXPECT_EQ(batch.records_at({1, 0, 1})[2].to_text_line(), records[1].to_text_line());
      }
    }
  }
}

// The fields the stored-payload reader read equal those of the record the
// full parse gives (which must take the payload).
static void expect_view_as_parsed(const m::PayloadView& view, const std::optional<MIRLRecord>& full) {
  ASSERT_TRUE(full) << "read a payload the full parse refuses";
  m::PayloadView expected;
  // Fills the same kind of view from the fully parsed record, so that both roads are compared in
  // one form, including the text used for search.
  m::fill_payload_view(*full, expected);
  EXPECT_EQ(view.id, expected.id);
  EXPECT_EQ(view.kind, expected.kind);
  EXPECT_EQ(view.ns, expected.ns);
  EXPECT_EQ(view.scope, expected.scope);
  EXPECT_EQ(view.t0, expected.t0);
  EXPECT_EQ(view.textual, expected.textual);
  // Equal sizes together with finding each key below show that no attribute was lost or added.
  ASSERT_EQ(view.attrs.size(), full->attrs.size());
  for (const auto& a : view.attrs) {
    const auto it = full->attrs.find(std::string(a.key));
    ASSERT_NE(it, full->attrs.end()) << a.key;
    // For values other than texts only the fact that they are not texts is compared, as the view
    // offers text just for strings.
    EXPECT_EQ(a.is_string, it->is_string()) << a.key;
    if (a.is_string) EXPECT_EQ(a.text, it->get_ref<const std::string&>()) << a.key;
  }
}

// The stored-payload reader gives the fields of the record the full parse
// gives, or declines (the full parse then decides); it never accepts a
// payload the full parse refuses.
TEST(PayloadView, ReadsAsTheParsedRecordOrDeclines) {
  // attrs and ext are put into an otherwise valid payload, and read says whether the reader should
  // take it. outer replaces the whole payload for cases about the outer keys.
  struct Case {
    std::string attrs, ext;
    bool read;
    std::string outer = "";  // replaces the whole payload when set
  };
  // Seventy nested lists, which is valid JSON but deeper than the reader follows, so it has to
  // decline and not guess.
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  // Makes an object with n different keys. 64 are read and 65 declined, both for the attributes
  // themselves and for a map inside them.
  auto many_keys = [](int n) {
    std::string out = "{";
    for (int k = 0; k < n; ++k) out += (k ? ",\"k" : "\"k") + std::to_string(k) + "\":\"v\"";
    return out + "}";
  };
  const std::vector<Case> cases = {
      {"{}", "{}", true},
      {R"({"object":"plain","predicate":"p","subject":"ent:1"})", "{}", true},
      {R"({"object":"say \"hi\" \\ \/ \b\f\n\r\t end"})", "{}", true},
      {R"({"object":"Zo\u00eb \ud83d\ude00 \u0416 \u0001"})", "{}", true},
      {"{\"object\":\"Zo\xc3\xab raw \xe2\x82\xac\"}", "{}", true},
      {R"({"tags":["a",1,null,true,false,["x"],{"k":"v"},"b\u00e9"],"z":"last"})", "{}", true},
      {R"({"m":{"z":"1","a":"2","b":3,"c":{"d":"no"},"\u00e5":"4","A":"5"}})", "{}", true},
      {"{ \"object\" : \"spaced\" ,\n\t\"n\" : -0.5 , \"o\":[ ] , \"p\":{ } }", "{}", true},
      {R"({"n":123456789012345678,"f":0.25,"g":-0,"h":10.0})", "{}", true},
      {R"({"n":12345678901234567890})", "{}", false},
      {R"({"n":1e5})", "{}", false},
      {R"({"n":2.5E-3})", "{}", false},
      {R"({"n":NaN})", "{}", false},
      {R"({"n":-Infinity})", "{}", false},
      {R"({"n":01})", "{}", false},
      {R"({"n":1.})", "{}", false},
      {R"({"object":"a","object":"b"})", "{}", false},
      {R"({"m":{"a":"1","a":"2"}})", "{}", false},
      {R"({"m":[{"a":"1","a":"2"}]})", "{}", true},  // a repeat no field reads
      {R"({"object":"\ud83d"})", "{}", false},
      {R"({"object":"\ude00 x"})", "{}", false},
      {R"({"object":"\ud83d\u0041"})", "{}", false},
      {R"({"object":"bad \x"})", "{}", false},
      {R"({"object":"short \u12"})", "{}", false},
      {"{\"object\":\"\xff\xfe\"}", "{}", false},
      {"{\"object\":\"\xed\xa0\x80\"}", "{}", false},
      {"{\"object\":\"raw\ttab\"}", "{}", false},
      {"{\"deep\":" + deep + "}", "{}", false},
      {many_keys(64), "{}", true},
      {many_keys(65), "{}", false},
      {"{\"m\":" + many_keys(64) + "}", "{}", true},
      {"{\"m\":" + many_keys(65) + "}", "{}", false},
      {R"({"object":"x"})", R"({"a":[1,2,{"b":null}],"c":"\u00e9"})", true},
      {R"({"object":"x"})", R"({"a":})", false},
      {R"({"object":"x"})", R"({"a":1e3})", false},
      {R"({"object":"x"})", R"({"a":"\ud800"})", false},
      {R"({"object":"x",})", "{}", false},
      // A key without its opening quote.
      {R"({bject":"x",redicate":"y"})", "{}", false},
      {R"({"object":"x"})", R"({a":1})", false},
      {R"({"m":{bject":"x"}})", "{}", false},
      {R"({"object":"x"} )", "{}", false},
      {"", "", false,
       R"({"attrs":{"object":"x"},"kind":"CLM","id":"clm:1","conf":0.9,"created_at":null,"evidence":[],"ext":{},"ns":"bench","prov":[],"scope":"project","status":"asserted","t0":null,"t1":null,"updated_at":null,"ver":"mirl/0.1"})"},
      {"", "", false,
       R"({"attrs":{"object":"x"},"conf":0.9,"created_at":null,"evidence":[],"ext":{},"id":"clm:1","kind":"NOPE","ns":"bench","prov":[],"scope":"project","status":"asserted","t0":null,"t1":null,"updated_at":null,"ver":"mirl/0.1"})"},
      {"", "", true,
       R"({"attrs":{"label":"Ann"},"conf":1,"created_at":null,"evidence":[],"ext":{},"id":"ent:1","kind":"ENT","ns":null,"prov":[],"scope":null,"status":"observed","t0":"","t1":null,"updated_at":null,"ver":null})"},
      {"", "", false,
       R"({"attrs":{"object":"x"},"conf":0.9,"created_at":null,"evidence":[],"ext":{},"id":"clm:1","kind":"CLM","ns":"bench","prov":[],"scope":"project","status":"dreamt","t0":null,"t1":null,"updated_at":null,"ver":"mirl/0.1"})"},
      {"", "", false,
       R"({"attrs":{"label":"Ann"},"conf":1,"created_at":null,"evidence":[],"ext":{},"id":"ent:\u00e9","kind":"ENT","ns":null,"prov":[],"scope":null,"status":"observed","t0":"","t1":null,"updated_at":null,"ver":null})"},
  };
  std::size_t read = 0;
  for (const Case& c : cases) {
    const std::string payload =
        !c.outer.empty() ? c.outer
                         : R"({"attrs":)" + c.attrs +
                               R"(,"conf":0.9,"created_at":"2025-01-01T00:00:00+00:00","evidence":["span:1"],"ext":)" +
                               c.ext +
                               R"(,"id":"clm:1","kind":"CLM","ns":"bench","prov":[],"scope":"project","status":"asserted","t0":"2025-03-01","t1":null,"updated_at":"2025-01-01T00:00:00+00:00","ver":"mirl/0.1"})";
    SCOPED_TRACE(payload);
    m::PayloadView view;
    // Starts with old content on purpose: the reader is handed used buffers in practice, and
    // nothing left in them may turn up in the fields.
    std::string decoded = "left from before";
    const bool got = m::read_payload_view(payload, view, decoded);
    EXPECT_EQ(got, c.read);
    std::optional<MIRLRecord> full;
    try {
      // A payload the full parse refuses leaves full empty. For a declined payload that is no
      // error, since declining is always allowed; for an accepted one the comparison below fails.
      full = MIRLRecord::from_json_text(payload);
    } catch (const std::exception&) {
    }
    if (!got) continue;
    ++read;
    expect_view_as_parsed(view, full);
  }
  EXPECT_GT(read, 10u);
}

// Payloads with one to three bytes changed, put in or taken out (quotes,
// brackets, escapes, digits, letters, control and non-ASCII bytes; quotes
// and keys' opening quotes taken out most often): the
// reader never accepts one the full parse refuses, and reads what it accepts
// as the full parse does.
TEST(PayloadView, DeclinesWhatTheFullParseRefusesUnderRandomEdits) {
  const std::vector<std::string> bases = {
      R"({"attrs":{"object":"market alpha","predicate":"likes","subject":"Ann"},"conf":0.9,"created_at":"2025-01-01T00:00:00+00:00","evidence":["span:1"],"ext":{"a":[1,2.5,{"b":null}],"c":"\u00e9\n"},"id":"clm:1","kind":"CLM","ns":"bench","prov":["prov:1"],"scope":"project","status":"asserted","t0":"2025-03-01","t1":null,"updated_at":"2025-01-01T00:00:00+00:00","ver":"mirl/0.1"})",
      R"({"attrs":{"label":"Ann"},"conf":1,"created_at":null,"evidence":[],"ext":{},"id":"ent:1","kind":"ENT","ns":null,"prov":[],"scope":null,"status":"observed","t0":"","t1":null,"updated_at":null,"ver":null})",
      R"({"attrs":{"a":"1","b":"2","c":"3","content":"note","d":"4","e":{"f":"5","g":"6"},"h":"7"},"conf":0.5,"created_at":null,"evidence":[],"ext":{"i":"8","j":"9"},"id":"sta:1","kind":"STA","ns":"n","prov":[],"scope":"s","status":"asserted","t0":null,"t1":null,"updated_at":null,"ver":"mirl/0.1"})",
      R"({"attrs":{"dst":"ent:2","src":"ent:1","tags":["x","y"]},"conf":0.5,"created_at":null,"evidence":[],"ext":{"k":true},"id":"rel:1","kind":"REL","ns":"n","prov":[],"scope":"s","status":"asserted","t0":null,"t1":null,"updated_at":null,"ver":"mirl/0.1"})",
  };
  const std::string alphabet = "\"{}[]:,\\ubnrt0123456789-+.eE \t\nxyzAZ\x01\x1f\x7f\xc3\xa9\xed\xa0\xff";
  for (const std::string& base : bases) {
    m::PayloadView view;
    std::string decoded;
    // Each base has to be readable before it is edited; otherwise the edits would test nothing but
    // the declining side.
    ASSERT_TRUE(m::read_payload_view(base, view, decoded)) << base;
  }
  // The seed is fixed and the draws use the remainder instead of a library distribution, so the
  // same edits are made on every run and every platform, and a failing payload can be found again.
  std::mt19937 random(20260517);
  std::size_t accepted = 0, refused_by_both = 0;
  for (int round = 0; round < 60000; ++round) {
    std::string payload = bases[static_cast<std::size_t>(round) % bases.size()];
    const int edits = 1 + static_cast<int>(random() % 3);
    // Stops when the payload has become empty, since the remainder below needs a size above zero.
    for (int e = 0; e < edits && !payload.empty(); ++e) {
      std::size_t at = random() % payload.size();
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 5) {
        case 0: payload[at] = c; break;
        case 1: payload.insert(payload.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        case 2: payload.erase(at, 1); break;
        case 3:  // a quote taken out (two keep the quotes paired)
          at = payload.find('"', at);
          if (at != std::string::npos) payload.erase(at, 1);
          break;
        default:  // the opening quote of a key (or of a text in a list)
          // Takes the nearer of the two patterns. A pattern that is not found gives npos, the
          // largest value, so it loses to one that is; the quote is the character after the
          // bracket or comma.
          at = payload.find("{\"", at) < payload.find(",\"", at) ? payload.find("{\"", at) : payload.find(",\"", at);
          if (at != std::string::npos) payload.erase(at + 1, 1);
          break;
      }
    }
    m::PayloadView view;
    std::string decoded;
    const bool got = m::read_payload_view(payload, view, decoded);
    std::optional<MIRLRecord> full;
    try {
      full = MIRLRecord::from_json_text(payload);
    } catch (const std::exception&) {
    }
    if (!got) {
      // Counts the payloads that both refuse. One the reader declines and the full parse takes is
      // allowed and not counted.
      refused_by_both += full ? 0 : 1;
      continue;
    }
    ++accepted;
    SCOPED_TRACE(payload);
    expect_view_as_parsed(view, full);
    // Ends at the first mismatch, so that one mistake does not fill the log with thousands of
    // further payloads.
    if (::testing::Test::HasFailure()) return;
  }
  // Both roads are taken often.
  EXPECT_GT(accepted, 1000u);
  EXPECT_GT(refused_by_both, 1000u);
}

// A thread's searches reuse its scratch: searches of batches of other sizes
// and views, with and without pruning, and ones that fail half-way (rrf_k
// below 1) leave nothing behind that a later search reads. Each
// search of one thread's mixed sequence answers as the same search made
// first on a thread of its own.
TEST(PreparedBatch, ReusedScratchAnswersAsAFreshThread) {
  const std::vector<MIRLRecord> large = skewed_batch(false);
  const std::vector<MIRLRecord> small = varied_batch();
  const r::PreparedBatch big(large, std::optional<std::string>("bench"), std::optional<std::string>("project"));
  const r::PreparedBatch little(small);
  const r::VectorScores vectors{{"clm:4", 0.7}, {"clm:3", 0.9}, {"raw:2", 0.4}};
  RetrievalFlags plain, grounded, rrf, bad_rrf;
  grounded.entity_grounded_scoring = true;
  rrf.fusion = "rrf";
  bad_rrf.fusion = "rrf";
  // Makes the search throw in the fusion, after the channels have been scored, which leaves the
  // thread's scratch half used for the search that follows.
  bad_rrf.rrf_k = 0;
  struct Case {
    const r::PreparedBatch* batch;
    const char* query;
    const RetrievalFlags* flags;
    std::optional<std::string> scope;
    bool vectors;
    bool pruning;
  };
  std::vector<Case> cases;
  for (int round = 0; round < 2; ++round) {
    for (const char* query : {"the market item4", "kitchen stove", "Alice k8s pods", "nothing", "person 3"}) {
      for (const RetrievalFlags* flags : {&plain, &grounded, &rrf, &bad_rrf}) {
        // The two batches take turns, 7002 records and then a few dozen, so scratch sized or
        // filled for the one is met by the other right away.
        for (const r::PreparedBatch* batch : {&big, &little}) {
          const bool large_batch = batch == &big;
          cases.push_back({batch, query, flags, large_batch ? std::optional<std::string>("project")
                                                            : round ? std::optional<std::string>("user") : std::nullopt,
                           (round + (flags == &rrf)) % 2 == 0, round == 0 || flags != &plain});
        }
      }
    }
  }
  // Runs one case and sets the pruning switch back to on, whether the search returns or throws. A
  // refused search gives nullopt, so failures can be compared like results.
  const auto search = [&](const Case& c) -> std::optional<r::RankedSearch> {
    r::SearchRequest req;
    req.flags = c.flags;
    req.limit = 7;
    req.scope = c.scope;
    req.vector_scores = c.vectors ? &vectors : nullptr;
    r::_set_postings_pruning(c.pruning);
    try {
      auto out = r::search_batch_ranked(*c.batch, c.query, req);
      r::_set_postings_pruning(true);
      return out;
    } catch (const vesk::py::ValueError&) {
      r::_set_postings_pruning(true);
      return std::nullopt;
    }
  };
  std::vector<std::optional<r::RankedSearch>> fresh(cases.size());
  // Each case gets a new thread, which is joined before the next one starts. So no scratch is
  // carried over, and the shared pruning switch is not set by two threads at once.
  for (std::size_t i = 0; i < cases.size(); ++i) std::thread([&] { fresh[i] = search(cases[i]); }).join();
  std::size_t nonempty = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].query) + " case " + std::to_string(i));
    // Runs on the test's own thread, case after case, so each search finds what all the earlier
    // ones left behind.
    const auto reused = search(cases[i]);
    // A case that throws on a fresh thread must throw here too, and the reverse. The 20 cases with
    // the refused constant end at the next line.
    ASSERT_EQ(reused.has_value(), fresh[i].has_value());
    if (!reused) continue;
    expect_same(*reused, *fresh[i]);
    nonempty += reused->candidates.empty() ? 0 : 1;
  }
  EXPECT_GT(nonempty, cases.size() / 3);
}
