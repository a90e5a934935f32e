// Identity merges: ids, proposals and their conflict classes, evidence,
// canonical walks, acceptance, conflicts, splits, the re-check after the
// graph loses nodes, candidate generation from shared alias terms, listing,
// audit, and the store's methods with their commits and rollbacks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "tests/cpp/temp_dir.hpp"
#include "vesk_runtime/identity_resolution.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace py = vesk::py;
namespace ir = vesk::identity_resolution;
using py::Value;
using vesk::sqlite::Connection;
using vesk::storage::SQLiteStore;

fs::path temp_dir() { return vesk::testing::make_temp_dir("identity"); }

struct Ledger : ::testing::Test {
  fs::path dir = temp_dir();
  std::string path = (dir / "id.db").string();
  std::unique_ptr<SQLiteStore> store = std::make_unique<SQLiteStore>(path);
  Connection db = store->_connect();

  ~Ledger() override {
    db.close();
    store->close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void node(const std::string& id, const char* kind = "entity") {
    db.execute(
        "insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
        "properties_json) values (?, ?, ?, 'n', 's', 'active', 1.0, 't', 't', '{}')",
        {id, kind, id});
  }
  void term(const std::string& node_id, const std::string& term, const std::string& token, const char* kind,
            const std::string& source, const char* ns = "n", const char* scope = "s") {
    db.execute(
        "insert into knowledge_node_terms (node_id, term, normalized_term, token, term_kind, ns, scope, "
        "source_record_id) values (?, ?, ?, ?, ?, ?, ?, ?)",
        {node_id, term, term, token, kind, ns, scope, source});
  }
  std::string propose(const std::string& c, const std::string& a, const char* ns = "n", const char* scope = "s",
                      std::vector<ir::EvidenceItem> evidence = {}, double confidence = 0.0) {
    return ir::propose_merge(db, c, a, ns, scope, evidence, confidence);
  }
  Value merge(const std::string& id) { return *ir::_load_merge(db, id); }
  void force_status(const std::string& id, const char* status) {
    db.execute("update identity_merges set status = ? where id = ?", {status, id});
  }
};

template <class E, class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected exception";
  return {};
}

TEST_F(Ledger, MergeIdAndProposalBasics) {
  EXPECT_EQ(ir::_merge_id("A", "B", "n", "s"), "merge:" + py::sha256_hex("A\x1f" "B\x1f" "n\x1f" "s").substr(0, 20));
  EXPECT_NE(ir::_merge_id("A", "B", "n", "s"), ir::_merge_id("B", "A", "n", "s"));
  EXPECT_EQ(propose(" A ", "B"), ir::_merge_id("A", "B", "n", "s"));
  EXPECT_EQ(error_of<py::IdentityMergeError>([&] { propose("  ", "B"); }), "canonical and alias node ids are required");
  EXPECT_EQ(error_of<py::IdentityMergeError>([&] { propose("A", " A"); }), "cannot merge a node with itself");
  const Value m = merge(propose("A", "C", "n", "s", {}, 1.5));
  EXPECT_EQ(m["status"], "proposed");
  EXPECT_TRUE(m["reason"].is_null());
  EXPECT_TRUE(m["superseded_by"].is_null());
  EXPECT_EQ(m["confidence"], 1.5);
  EXPECT_EQ(m["created_at"], m["updated_at"]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "canonical_node_id", "alias_node_id", "ns", "scope", "status",
                                            "confidence", "reason", "created_at", "updated_at", "superseded_by"}));
}

TEST_F(Ledger, ConflictClassesAndReproposal) {
  const std::string ab = propose("A", "B");
  const Value ba = merge(propose("B", "A"));
  EXPECT_EQ(ba["status"], "conflict");
  EXPECT_EQ(ba["reason"], "reverse merge already recorded");
  ir::split_merge(db, ab);
  const Value again = merge(propose("B", "A"));  // the blocking merge was split
  EXPECT_EQ(again["status"], "proposed");
  EXPECT_TRUE(again["reason"].is_null());
  EXPECT_EQ(again["created_at"], ba["created_at"]);

  const std::string cx = propose("C", "X");
  EXPECT_EQ(ir::accept_merge(db, cx), "accepted");
  EXPECT_EQ(merge(propose("D", "X"))["reason"], "alias already absorbed by another canonical");
  EXPECT_EQ(merge(propose("D", "X", "other"))["status"], "proposed");  // another namespace does not count
  EXPECT_EQ(merge(propose("C", "X"))["status"], "accepted");           // an accepted row stays as it was

  // P -> Q -> R accepted; proposing P as canonical of R closes a cycle.
  EXPECT_EQ(ir::accept_merge(db, propose("Q", "P")), "accepted");
  EXPECT_EQ(ir::accept_merge(db, propose("R", "Q")), "accepted");
  EXPECT_EQ(merge(propose("P", "R"))["reason"], "merge would create an identity cycle");
  EXPECT_EQ(ir::resolve_canonical(db, "P", "n", "s"), "R");
  EXPECT_EQ(ir::resolve_canonical(db, "P", "n", "other"), "P");
  EXPECT_EQ(ir::resolve_canonical(db, "nobody", "n", "s"), "nobody");
  const std::string qp = ir::_merge_id("Q", "P", "n", "s");
  EXPECT_TRUE(ir::_resolves_to(db, "P", "R", "n", "s"));
  EXPECT_FALSE(ir::_resolves_to(db, "P", "R", "n", "s", qp));
}

TEST_F(Ledger, WalksStopAtDepthAndCycles) {
  // A chain of 70 accepted merges, written directly.
  for (int i = 0; i < 70; ++i) {
    const std::string alias = "c" + std::to_string(i), canonical = "c" + std::to_string(i + 1);
    db.execute(
        "insert into identity_merges (id, canonical_node_id, alias_node_id, ns, scope, status, confidence, "
        "created_at, updated_at) values (?, ?, ?, 'n', 's', 'accepted', 0, 't', 't')",
        {ir::_merge_id(canonical, alias, "n", "s"), canonical, alias});
  }
  EXPECT_EQ(ir::resolve_canonical(db, "c0", "n", "s"), "c64");
  EXPECT_FALSE(ir::_resolves_to(db, "c0", "c70", "n", "s"));
  EXPECT_TRUE(ir::_resolves_to(db, "c0", "c64", "n", "s"));
  // x -> y -> x: the walk stops at the last node before the repeat.
  for (auto [c, a] : {std::pair{"y", "x"}, std::pair{"x", "y"}}) {
    db.execute(
        "insert into identity_merges (id, canonical_node_id, alias_node_id, ns, scope, status, confidence, "
        "created_at, updated_at) values (?, ?, ?, 'n', 's', 'accepted', 0, 't', 't')",
        {ir::_merge_id(c, a, "n", "s"), c, a});
  }
  EXPECT_EQ(ir::resolve_canonical(db, "x", "n", "s"), "y");
}

TEST_F(Ledger, EvidenceKeepsFirstRow) {
  const std::string id = propose("A", "B", "n", "s", {{"k", "d", "rec:1"}, {"k", "d", "rec:2"}, {"k", "e", std::nullopt}});
  ir::accept_merge(db, id);
  propose("A", "B", "n", "s", {{"k", "f", "rec:3"}});  // accepted: row unchanged, evidence still added
  const Value audit = ir::merge_audit(db, "B");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["status"], "accepted");
  const Value& ev = audit[0]["evidence"];
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0]["source_record_id"], "rec:1");
  EXPECT_TRUE(ev[1]["source_record_id"].is_null());
  EXPECT_EQ(ev[2]["detail"], "f");
}

TEST_F(Ledger, AcceptMarkSplitLifecycle) {
  const std::string unknown = error_of<py::IdentityMergeError>([&] { ir::accept_merge(db, "merge:none"); });
  EXPECT_EQ(unknown, "unknown merge 'merge:none'");
  EXPECT_EQ(error_of<py::IdentityMergeError>([&] { ir::split_merge(db, "it's"); }), "unknown merge \"it's\"");
  EXPECT_EQ(error_of<py::IdentityMergeError>([&] { ir::mark_conflict(db, "x\n", "r"); }), "unknown merge 'x\\n'");

  const std::string id = propose("A", "B");
  EXPECT_EQ(ir::accept_merge(db, id), "accepted");
  const Value accepted = merge(id);
  EXPECT_EQ(ir::accept_merge(db, id), "accepted");
  EXPECT_EQ(merge(id), accepted);
  ir::mark_conflict(db, id, "manual");
  EXPECT_EQ(merge(id)["status"], "conflict");
  EXPECT_EQ(ir::resolve_canonical(db, "B", "n", "s"), "B");
  ir::split_merge(db, id);
  const Value split = merge(id);
  EXPECT_EQ(split["status"], "split");
  EXPECT_TRUE(split["reason"].is_null());
  EXPECT_EQ(split["superseded_by"], "split:" + split["updated_at"].get<std::string>());
  const std::string refused = error_of<py::IdentityMergeError>([&] { ir::accept_merge(db, id); });
  EXPECT_EQ(refused, "cannot accept a split (undone) merge");
  EXPECT_NE(refused.rfind("unknown merge", 0), 0u);
  ir::split_merge(db, id, "again");
  EXPECT_EQ(merge(id)["reason"], "again");
  ir::mark_conflict(db, id, "out of split");
  EXPECT_EQ(ir::accept_merge(db, id), "accepted");
  EXPECT_TRUE(merge(id)["reason"].is_null());
  EXPECT_EQ(merge(id)["superseded_by"].get<std::string>().substr(0, 6), "split:");

  // Acceptance classifies again: an active reverse merge blocks it.
  const std::string cd = propose("C", "D");
  force_status(propose("D", "C"), "proposed");
  EXPECT_EQ(ir::accept_merge(db, cd), "conflict");
  EXPECT_EQ(merge(cd)["reason"], "reverse merge already recorded");
}

TEST_F(Ledger, ReapplyAfterNodesGo) {
  EXPECT_EQ(ir::apply_identity_merges(db), 0);
  node("A");
  node("B");
  node("C");
  const std::string ab = propose("A", "B"), cb = propose("X1", "X2"), kept = propose("A", "C");
  ir::accept_merge(db, ab);
  ir::accept_merge(db, kept);
  force_status(cb, "accepted");
  const std::string gone = propose("Y1", "Y2");  // proposed: never looked at
  db.execute("delete from knowledge_nodes where id in ('B')");
  EXPECT_EQ(ir::apply_identity_merges(db), 2);
  EXPECT_EQ(merge(ab)["reason"], "referenced node(s) absent after reprojection: B");
  EXPECT_EQ(merge(cb)["reason"], "referenced node(s) absent after reprojection: X1, X2");
  EXPECT_EQ(merge(ab)["updated_at"], merge(cb)["updated_at"]);
  EXPECT_EQ(merge(kept)["status"], "accepted");
  EXPECT_EQ(merge(gone)["status"], "proposed");
}

TEST_F(Ledger, CandidateGeneration) {
  EXPECT_EQ(error_of<py::ValueError>([&] { ir::generate_merge_candidates(db, std::nullopt, std::nullopt, 0); }),
            "max_candidates must be at least 1");
  EXPECT_EQ(ir::generate_merge_candidates(db), py::json_loads(R"({"proposed":[],"conflicts":[],"pairs_examined":0})"));
  for (const char* n : {"e:a", "e:b", "e:c", "e:d"}) node(n);
  node("c:x", "concept");
  // b holds "ada" as canonical, a as alias: b is canonical although a sorts first.
  term("e:a", "ada", "ada", "alias", "rec:a");
  term("e:b", "ada", "ada", "canonical", "rec:b");
  // c and d share a term only as aliases: a tie, the smaller id wins.
  term("e:c", "bob", "bob", "alias", "rec:c");
  term("e:d", "bob", "bob", "alias", "rec:d");
  // Only canonical names shared: never paired. Nor with a concept node.
  term("e:a", "cy", "cy", "canonical", "rec:a");
  term("e:d", "cy", "cy", "canonical", "rec:d");
  term("c:x", "ada", "ada", "alias", "rec:x");
  const Value out = ir::generate_merge_candidates(db);
  EXPECT_EQ(out["pairs_examined"], 2);
  ASSERT_EQ(out["proposed"].size(), 2u);
  const Value first = merge(out["proposed"][0]);
  EXPECT_EQ(first["canonical_node_id"], "e:b");
  EXPECT_EQ(first["alias_node_id"], "e:a");
  EXPECT_EQ(first["confidence"], 0.6);
  const Value second = merge(out["proposed"][1]);
  EXPECT_EQ(second["canonical_node_id"], "e:c");
  EXPECT_EQ(second["confidence"], 0.4);
  const Value ev = ir::merge_audit(db, "e:a")[0]["evidence"];
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], py::json_loads(R"({"evidence_kind":"shared-alias","detail":"ada","source_record_id":"rec:a",
                                       "created_at":")" + first["created_at"].get<std::string>() + "\"}"));
  // Rerun: same ids, no duplicate evidence; an accepted merge is in neither list.
  ir::accept_merge(db, out["proposed"][0].get<std::string>());
  const Value rerun = ir::generate_merge_candidates(db);
  EXPECT_EQ(rerun["pairs_examined"], 2);
  EXPECT_EQ(rerun["proposed"], Value::array({out["proposed"][1]}));
  EXPECT_EQ(rerun["conflicts"], Value::array());
  EXPECT_EQ(ir::merge_audit(db, "e:a")[0]["evidence"].size(), 1u);
  EXPECT_EQ(ir::generate_merge_candidates(db, std::nullopt, std::nullopt, 1)["pairs_examined"], 1);
  EXPECT_EQ(ir::generate_merge_candidates(db, std::string("other"))["pairs_examined"], 0);
}

TEST_F(Ledger, VotesCountRows) {
  node("e:a");
  node("e:b");
  // A two-token term: a canonical, b alias (2 x 2 = 4 rows for a); one-token term the other way (1 for b).
  term("e:a", "ada lovelace", "ada", "canonical", "r1");
  term("e:a", "ada lovelace", "lovelace", "canonical", "r1");
  term("e:b", "ada lovelace", "ada", "alias", "r2");
  term("e:b", "ada lovelace", "lovelace", "alias", "r2");
  term("e:a", "al", "al", "alias", "r1");
  term("e:b", "al", "al", "canonical", "r2");
  const Value out = ir::generate_merge_candidates(db);
  EXPECT_EQ(merge(out["proposed"][0])["canonical_node_id"], "e:a");
  EXPECT_EQ(ir::merge_audit(db, "e:a")[0]["evidence"].size(), 2u);
}

// The candidate statement against the plain self-join of every term row
// with every row sharing its term, on skewed data: a few terms held by many
// nodes, kinds mixed, two namespaces and scopes, nodes of other kinds.
TEST_F(Ledger, CandidatePairsMatchThePlainSelfJoin) {
  std::mt19937_64 rng(29);
  const char* kinds[] = {"canonical", "alias", "reference", "agent"};
  const char* spaces[] = {"n", "m"};
  const char* scopes[] = {"s", "t"};
  for (int i = 0; i < 160; ++i) {
    const std::string id = "e:" + std::to_string(1000 + i);
    db.execute(
        "insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
        "properties_json) values (?, ?, ?, 'n', 's', 'active', 1.0, 't', 't', '{}')",
        {id, i % 9 == 0 ? "concept" : "entity", id});
    for (int k = 0; k < 4; ++k) {
      // Term 0 is held by nearly everyone, low terms by many, high ones by few.
      const std::uint64_t r = rng() % 100;
      const std::string t = "w" + std::to_string(r < 30 ? 0 : r < 60 ? r % 5 : r);
      std::string kind = kinds[rng() % 4];
      if (t == "w0" && kind == "alias" && rng() % 8 != 0) kind = "reference";  // few aliases of the common term
      term(id, t, t + std::to_string(k), kind.c_str(), "rec:" + std::to_string(i), spaces[rng() % 2],
           scopes[rng() % 2]);
    }
  }
  const std::string plain_head =
      "select t1.node_id, t2.node_id, t1.ns, t1.scope from knowledge_node_terms t1 join knowledge_node_terms t2 on "
      "t1.normalized_term = t2.normalized_term join knowledge_nodes na on na.id = t1.node_id join knowledge_nodes nb "
      "on nb.id = t2.node_id where t1.normalized_term = t2.normalized_term and t1.ns = t2.ns and t1.scope = t2.scope "
      "and t1.node_id < t2.node_id and na.kind = 'entity' and nb.kind = 'entity'";
  const std::string plain_tail =
      " group by t1.node_id, t2.node_id, t1.ns, t1.scope having max(case when t1.term_kind = 'alias' or "
      "t2.term_kind = 'alias' then 1 else 0 end) = 1 order by t1.ns, t1.scope, t1.node_id, t2.node_id limit ?";
  struct Case {
    std::optional<std::string> ns, scope;
    std::int64_t limit;
  };
  const std::vector<Case> cases = {{std::nullopt, std::nullopt, 5000}, {std::nullopt, std::nullopt, 7},
                                   {"m", std::nullopt, 5000},           {std::nullopt, "t", 40},
                                   {"n", "s", 5000},                   {"zz", std::nullopt, 5000}};
  std::size_t total = 0;
  for (const Case& c : cases) {
    std::string sql = plain_head;
    vesk::sqlite::Params params;
    if (c.ns) {
      sql += " and t1.ns = ?";
      params.emplace_back(*c.ns);
    }
    if (c.scope) {
      sql += " and t1.scope = ?";
      params.emplace_back(*c.scope);
    }
    params.emplace_back(c.limit);
    std::vector<std::vector<std::string>> plain, fast;
    db.each_texts(sql + plain_tail, params, 4, [&](const std::string_view* v) {
      plain.push_back({std::string(v[0]), std::string(v[1]), std::string(v[2]), std::string(v[3])});
    });
    for (const ir::CandidatePair& p : ir::_candidate_pairs(db, c.ns, c.scope, c.limit))
      fast.push_back({p.node_a, p.node_b, p.ns, p.scope});
    EXPECT_EQ(fast, plain) << c.ns.value_or("-") << " " << c.scope.value_or("-") << " " << c.limit;
    total += plain.size();
  }
  EXPECT_GT(total, 100u);  // the fixture does pair many nodes
}

// The generation's scan holds no write lock: another connection writes
// between the scan and the proposals' transaction at once. The proposals
// are judged by what is stored when they are written: a pair whose alias
// went, whose node went or changed kind is skipped; a pair whose votes
// turned is proposed the other way round; a merge accepted meanwhile is in
// neither list and gets no second row.
TEST_F(Ledger, GenerationScansOutsideTheWriteLockAndRechecksWhatItWrites) {
  struct Case {
    const char* name;
    std::function<void(Connection&)> change;
    std::int64_t examined;
    std::vector<std::pair<std::string, std::string>> proposed;  // canonical, alias
  };
  const auto term_on = [](Connection& c, const char* node, const char* t, const char* kind, const char* source) {
    c.execute(
        "insert into knowledge_node_terms (node_id, term, normalized_term, token, term_kind, ns, scope, "
        "source_record_id) values (?, ?, ?, ?, ?, 'n', 's', ?)",
        {node, t, t, t, kind, source});
  };
  const std::vector<Case> cases = {
      {"nothing changes", [](Connection&) {}, 2, {{"e:a", "e:b"}, {"e:c", "e:d"}}},
      {"an alias goes",
       [](Connection& c) { c.execute("delete from knowledge_node_terms where node_id = 'e:b' and term_kind = 'alias'"); },
       1, {{"e:c", "e:d"}}},
      {"a node goes", [](Connection& c) { c.execute("delete from knowledge_nodes where id = 'e:d'"); }, 1,
       {{"e:a", "e:b"}}},
      {"a node is no entity", [](Connection& c) { c.execute("update knowledge_nodes set kind = 'concept' where id = 'e:a'"); },
       1, {{"e:c", "e:d"}}},
      {"votes turn",
       [&](Connection& c) {
         term_on(c, "e:c", "cyd", "alias", "rec:c");
         term_on(c, "e:d", "cyd", "canonical", "rec:d");
         term_on(c, "e:c", "cy", "alias", "rec:c");
         term_on(c, "e:d", "cy", "canonical", "rec:d");
       },
       2, {{"e:a", "e:b"}, {"e:d", "e:c"}}},
      {"accepted meanwhile",
       [](Connection& c) { ir::accept_merge(c, ir::propose_merge(c, "e:a", "e:b", "n", "s", {}, 0.6)); }, 2,
       {{"e:c", "e:d"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.execute("delete from knowledge_nodes");
    db.execute("delete from knowledge_node_terms");
    db.execute("delete from identity_merges");
    db.execute("delete from identity_merge_evidence");
    for (const char* n : {"e:a", "e:b", "e:c", "e:d"}) node(n);
    term("e:a", "ada", "ada", "canonical", "rec:a");
    term("e:b", "ada", "ada", "alias", "rec:b");
    term("e:c", "bob", "bob", "alias", "rec:c");
    term("e:d", "bob", "bob", "alias", "rec:d");
    db.commit();
    // A writer that would wait at most a short while for the write lock.
    Connection other(path, {false, 0.2});
    bool wrote = false;
    store->_set_after_merge_scan([&] {
      other.begin_immediate();
      c.change(other);
      other.commit();
      wrote = true;
    });
    const Value out = store->generate_identity_merge_candidates();
    store->_set_after_merge_scan({});
    EXPECT_TRUE(wrote);
    EXPECT_EQ(out["pairs_examined"], c.examined);
    std::vector<std::pair<std::string, std::string>> proposed;
    for (const Value& id : out["proposed"]) {
      const Value m = merge(id.get<std::string>());
      proposed.emplace_back(m["canonical_node_id"].get<std::string>(), m["alias_node_id"].get<std::string>());
    }
    EXPECT_EQ(proposed, c.proposed);
    EXPECT_EQ(out["conflicts"].size(), 0u);
    // One row per merge, whatever was written beside the run.
    std::set<std::pair<std::string, std::string>> seen;
    for (const Value& m : ir::list_merges(db))
      EXPECT_TRUE(seen.emplace(m["canonical_node_id"].get<std::string>(), m["alias_node_id"].get<std::string>()).second);
    db.commit();
  }
}

// A generation round through the store proposes in short steps: a writer
// that waits at most a short while writes between two of them; a second
// round over what did not change writes nothing and answers the same; a
// pair whose rows or classification changed is proposed again.
TEST_F(Ledger, GenerationProposesInStepsAndWritesNothingForPairsAsStored) {
  constexpr int kPairs = 130;  // three steps
  const auto pair_id = [](int i, char side) { return "e:" + std::to_string(1000 + i) + side; };
  for (int i = 0; i < kPairs; ++i) {
    const std::string t = "name" + std::to_string(i);
    node(pair_id(i, 'a'));
    node(pair_id(i, 'b'));
    term(pair_id(i, 'a'), t, t, "canonical", "rec:a" + std::to_string(i));
    term(pair_id(i, 'b'), t, t, "alias", "rec:b" + std::to_string(i));
  }
  db.commit();
  Connection other(path, {false, 0.2});
  int between = 0;
  store->_set_after_merge_step([&] {
    other.begin_immediate();
    other.execute("insert or replace into knowledge_graph_meta (key, value) values ('beside', ?)", {between});
    other.commit();
    ++between;
  });
  const Value first = store->generate_identity_merge_candidates();
  EXPECT_EQ(between, 2);
  ASSERT_EQ(first["proposed"].size(), static_cast<std::size_t>(kPairs));
  EXPECT_EQ(first["pairs_examined"], kPairs);
  store->_set_after_merge_step({});
  const auto version = [&] { return db.execute("pragma data_version").rows.at(0)[0].as_int(); };
  const auto merges = [&] { return ir::list_merges(db); };
  const Value stored = merges();
  const std::int64_t before = version();
  // Nothing changed: the same answer, and no commit that changed the file.
  EXPECT_EQ(store->generate_identity_merge_candidates(), first);
  EXPECT_EQ(version(), before);
  EXPECT_EQ(merges(), stored);
  // Changes: a second shared term for pair 7 (more evidence), pair 12's
  // alias absorbed by another canonical (now in conflict), pair 20's votes
  // turned (the other direction, a new merge).
  const std::string t7 = "second7";
  term(pair_id(7, 'a'), t7, t7, "alias", "rec:x");
  term(pair_id(7, 'b'), t7, t7, "alias", "rec:y");
  node("e:other");
  ir::accept_merge(db, propose("e:other", pair_id(12, 'b')));
  for (int k = 0; k < 2; ++k) {
    const std::string t = "turn" + std::to_string(k);
    term(pair_id(20, 'a'), t, t, "alias", "rec:t");
    term(pair_id(20, 'b'), t, t, "canonical", "rec:t");
  }
  db.commit();
  const std::string m7 = ir::_merge_id(pair_id(7, 'a'), pair_id(7, 'b'), "n", "s");
  const std::string m12 = ir::_merge_id(pair_id(12, 'a'), pair_id(12, 'b'), "n", "s");
  const std::string m20 = ir::_merge_id(pair_id(20, 'b'), pair_id(20, 'a'), "n", "s");
  const Value third = store->generate_identity_merge_candidates();
  EXPECT_EQ(third["pairs_examined"], kPairs);
  EXPECT_EQ(third["conflicts"], Value::array({m12, m20}));
  EXPECT_EQ(third["proposed"].size(), static_cast<std::size_t>(kPairs - 2));
  EXPECT_EQ(merge(m12)["status"], "conflict");
  EXPECT_EQ(merge(m12)["reason"], "alias already absorbed by another canonical");
  EXPECT_EQ(ir::merge_audit(db, pair_id(7, 'a'))[0]["evidence"].size(), 2u);
  // The turned pair's new direction meets the old one as its reverse.
  const std::string old20 = ir::_merge_id(pair_id(20, 'a'), pair_id(20, 'b'), "n", "s");
  EXPECT_EQ(merge(old20)["status"], "proposed");
  EXPECT_EQ(merge(m20)["reason"], "reverse merge already recorded");
  // A round after those changes, over what is now as stored, writes nothing.
  const Value fourth = store->generate_identity_merge_candidates();
  const std::int64_t after = version();
  EXPECT_EQ(store->generate_identity_merge_candidates(), fourth);
  EXPECT_EQ(version(), after);
}

TEST_F(Ledger, ListingFiltersAndOrder) {
  const std::string a = propose("A", "B", "n1", "s1");
  const std::string b = propose("A", "C", "n1", "s2");
  const std::string c = propose("D", "A", "", "s1");
  ir::accept_merge(db, b);
  EXPECT_EQ(ir::list_merges(db).size(), 3u);
  EXPECT_EQ(ir::list_merges(db, "n1").size(), 2u);
  EXPECT_EQ(ir::list_merges(db, std::string("")).size(), 1u);
  EXPECT_EQ(ir::list_merges(db, std::nullopt, "s1").size(), 2u);
  EXPECT_EQ(ir::list_merges(db, std::nullopt, std::nullopt, std::vector<std::string>{"accepted"}).size(), 1u);
  EXPECT_EQ(ir::list_merges(db, std::nullopt, std::nullopt, std::vector<std::string>{}).size(), 3u);
  EXPECT_EQ(ir::list_merges(db, std::nullopt, std::nullopt, std::vector<std::string>{"nope"}).size(), 0u);
  const Value audit = ir::merge_audit(db, "A");
  EXPECT_EQ(audit.size(), 3u);
  for (const Value& m : audit) EXPECT_EQ(m["evidence"], Value::array());
}

TEST_F(Ledger, StoreMethodsCommitOrRollBack) {
  db.execute("select 1");
  const std::string id = propose("A", "B");
  db.commit();
  EXPECT_EQ(store->accept_identity_merge(id), "accepted");
  EXPECT_EQ(store->identity_merges(std::nullopt, std::nullopt, std::vector<std::string>{"accepted"}).size(), 1u);
  store->split_identity_merge(id, "undo");
  EXPECT_EQ(store->identity_merge_audit("A")[0]["status"], "split");
  EXPECT_EQ(error_of<py::IdentityMergeError>([&] { store->accept_identity_merge(id); }),
            "cannot accept a split (undone) merge");
  EXPECT_EQ(error_of<py::IdentityMergeError>([&] { store->split_identity_merge("merge:x"); }),
            "unknown merge 'merge:x'");
  EXPECT_THROW(store->generate_identity_merge_candidates(std::nullopt, std::nullopt, 0), py::ValueError);
  EXPECT_EQ(store->generate_identity_merge_candidates()["pairs_examined"], 0);
}

}  // namespace
