// The knowledge graph: ids, labels and terms; record labels, facets and
// epistemic basis; agent attribution; evidence episodes; the projection of
// every record kind; node upsert; removal, supersession and the versioned
// rebuild (also killed in the middle); the store's hooks; identity merges.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "tests/cpp/temp_dir.hpp"
#include "vesk_runtime/identity_resolution.hpp"
#include "vesk_runtime/knowledge_graph/graph.hpp"
#include "vesk_runtime/nl.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace kg = vesk::knowledge_graph;
namespace m = vesk::mirl;
namespace py = vesk::py;
using m::MIRLRecord;
using m::RecordKind;
using py::Value;
using vesk::sqlite::Connection;
using vesk::storage::SQLiteStore;

// Builds small records, projects them into SQLite databases and compares the nodes, edges, terms
// and episodes read back as plain strings and sets with the expected ones. The first tests call
// functions that derive ids, labels, terms and facets; later ones project records and then remove,
// supersede or rebuild them, and some go through SQLiteStore. project_records takes its records as
// arguments, while a rebuild reads the stored rows, so a test of the latter must fill ir_records
// first. Two fixed timestamps a month apart tell an early write from a later one.
constexpr const char* kT0 = "2025-01-01T00:00:00+00:00";
constexpr const char* kT1 = "2025-02-01T00:00:00+00:00";

// Both timestamps are kT0, while ns, scope, status and conf keep the MIRLRecord defaults. Many
// expectations rest on those defaults: the value node ids further down are computed for namespace
// local.default and scope project, so a changed default would shift them.
MIRLRecord rec(const std::string& id, RecordKind kind, Value attrs = Value::object(), Value ext = Value::object()) {
  MIRLRecord r;
  r.id = id;
  r.kind = kind;
  r.created_at = kT0;
  r.updated_at = kT0;
  r.attrs = std::move(attrs);
  r.ext = std::move(ext);
  return r;
}

// A fresh in-memory database with the record store's and the graph's tables.
Connection graph_db() {
  // An in-memory database lives as long as its connection, so the returned Connection is the
  // database itself. The record store's script runs too because the graph code reads ir_records
  // and prov_log. The commit leaves each test outside a transaction.
  Connection db(":memory:");
  db.executescript(vesk::storage::RECORD_STORE_SCRIPT);
  kg::init_knowledge_graph(db);
  db.commit();
  return db;
}

// Fills the record tables without projecting anything, so a test can decide what the graph code
// finds there. ns, scope and both timestamps are dereferenced and must be set, as rec() and the
// record defaults see to; t1 is written as null whatever the record holds.
void store_rows(Connection& db, const std::vector<MIRLRecord>& records) {
  for (const MIRLRecord& r : records) {
    db.execute(
        "insert or replace into ir_records (id, kind, ns, scope, status, conf, t0, t1, created_at, updated_at, "
        "payload_json) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {r.id, m::kind_value(r.kind), *r.ns, *r.scope, m::status_value(r.status), r.conf,
         r.t0 ? vesk::sqlite::SqlValue(*r.t0) : vesk::sqlite::SqlValue(), vesk::sqlite::SqlValue(), *r.created_at,
         *r.updated_at, py::canonical_json(r.to_dict())});
    // Provenance also gets a prov_log row, since the agent look-up reads that table for records
    // outside the batch. A missing agent is bound as null and not as an empty text: the look-up
    // passes over null agents but stops at a blank one.
    if (r.kind == RecordKind::PROV) {
      const Value* agent = r.attrs.contains("agent") ? &r.attrs["agent"] : nullptr;
      db.execute("insert or replace into prov_log (id, entity, activity, agent, payload_json) values (?, ?, ?, ?, ?)",
                 {r.id, r.attrs.value("entity", ""), r.attrs.value("activity", ""),
                  agent ? vesk::sqlite::SqlValue::from_value(*agent, 4) : vesk::sqlite::SqlValue(), "{}"});
    }
  }
}

// rows.at(0) throws when the query gives no row. That cannot happen with an aggregate, but it
// matters for a plain select such as that of a node's synthetic flag: a missing node then fails
// the test instead of reading as 0.
std::int64_t count(Connection& db, const std::string& sql, const vesk::sqlite::Params& params = {}) {
  return db.execute(sql, params).rows.at(0)[0].as_int();
}

// No row and a null value both read as "<null>", so a comparison with the expected text fails with
// a readable message instead of throwing. Values that are not text go through py_str.
std::string text(Connection& db, const std::string& sql, const vesk::sqlite::Params& params = {}) {
  auto r = db.execute(sql, params);
  if (r.rows.empty() || r.rows[0][0].is_null()) return "<null>";
  return r.rows[0][0].is_text() ? r.rows[0][0].as_text() : py::py_str(r.rows[0][0].to_value());
}

// "src -predicate/kind-> dst" of every edge, sorted.
std::set<std::string> edges(Connection& db) {
  // A set folds edges that agree in all four printed fields and differ only in their source
  // record. A test that cares about the number of rows must count them with SQL.
  std::set<std::string> out;
  db.each("select src_id, predicate, edge_kind, dst_id from knowledge_edges", {}, [&](vesk::sqlite::Row& row) {
    out.insert(row[0].as_text() + " -" + row[1].as_text() + "/" + row[2].as_text() + "-> " + row[3].as_text());
  });
  return out;
}

// A value that is not text, numbers included, reads as "<null>", so the query must select a text
// column or build a text by concatenation.
std::set<std::string> column_set(Connection& db, const std::string& sql) {
  std::set<std::string> out;
  db.each(sql, {}, [&](vesk::sqlite::Row& row) { out.insert(row[0].is_text() ? row[0].as_text() : "<null>"); });
  return out;
}

fs::path temp_dir() { return vesk::testing::make_temp_dir("graph"); }

// ---------------------------------------------------------------------------
// Identifiers, labels and terms

TEST(KnowledgeGraphIds, EdgeValueAgentAndEpisodeIds) {
  // The literal pins how the id is derived. Edge ids are stored keys, so another hash input would
  // no longer find the rows of an existing database. The two lines below show that the order of
  // the ends and the edge kind both enter the hash.
  EXPECT_EQ(kg::_edge_id("clm:1", "ent:a", "holds", "ent:b", "semantic"), "kge:2e86400cf8caf205f8e538f6");
  EXPECT_NE(kg::_edge_id("clm:1", "ent:b", "holds", "ent:a", "semantic"), kg::_edge_id("clm:1", "ent:a", "holds", "ent:b", "semantic"));
  EXPECT_NE(kg::_edge_id("clm:1", "ent:a", "holds", "ent:b", "facet"), kg::_edge_id("clm:1", "ent:a", "holds", "ent:b", "semantic"));

  // Equal texts in one namespace and scope share a value node. Case and spacing are evened out
  // before hashing, so "  Hello   World " lands on the node of "hello world", while another
  // namespace or scope gives another node.
  const std::string hello = kg::_value_node_id("local.default", "project", "hello world");
  EXPECT_EQ(hello, "value:ce4c021b0191997e008f");
  EXPECT_EQ(kg::_value_node_id("local.default", "project", "  Hello   World "), hello);
  EXPECT_NE(kg::_value_node_id("other", "project", "hello world"), hello);
  EXPECT_NE(kg::_value_node_id("local.default", "user", "hello world"), hello);
  // The value id does not fold the sharp s to "ss", so these two words stay two nodes.
  // normalize_graph_term does fold it, which means a term search can treat as equal what the node
  // ids keep apart.
  EXPECT_NE(kg::_value_node_id("n", "s", "Straße"), kg::_value_node_id("n", "s", "STRASSE"));

  struct AgentCase {
    std::optional<std::string> id;
    std::string want;
  };
  // An id is "agent:", a slug and ten hash digits. An absent agent, an empty one and "unknown"
  // share one id, while blanks or "!!" fall back to the slug "unknown" with hashes of their own.
  // Outer blanks do not count, so " Relay " equals "Relay", but "relay" has the same slug and
  // another hash: the slug folds case and the hash does not. Tools must therefore not take the
  // slug alone as a key.
  for (const AgentCase& c : std::vector<AgentCase>{
           {std::nullopt, "agent:unknown:b23a6a8439"},
           {"", "agent:unknown:b23a6a8439"},
           {"unknown", "agent:unknown:b23a6a8439"},
           {"   ", "agent:unknown:e3b0c44298"},
           {"!!", "agent:unknown:233d26e97f"},
           {" Relay ", "agent:relay:c226b04853"},
           {"Relay", "agent:relay:c226b04853"},
           {"relay", "agent:relay:682fbae20f"},
           {"Night Shift", "agent:night-shift:d9a2bf5343"},
       }) {
    EXPECT_EQ(kg::_agent_node_id(c.id), c.want) << (c.id ? *c.id : "<none>");
  }
  // The slug keeps plain ASCII letters and drops the accented one, and no dash is left at its end,
  // which gives "caf". In the next line the run "://" becomes a single dash.
  EXPECT_EQ(kg::_agent_node_id(std::string("Café")).substr(0, 10), "agent:caf:");
  EXPECT_EQ(kg::_agent_node_id(std::string("agent://input/user")).substr(0, 23), "agent:agent-input-user:");
}

TEST(KnowledgeGraphIds, KindsAndLabelsFromIds) {
  // The kind comes from the text before the first colon, whatever its case, or from the whole id
  // when there is no colon, as with "raw". An unknown prefix such as "doc" gives "concept" and not
  // an error.
  for (const auto& [id, kind] : std::vector<std::pair<std::string, std::string>>{
           {"CLM:abc", "claim"}, {"agent:x:y", "agent"}, {"Value:xx", "value"}, {"doc:7", "concept"}, {"raw", "source"}}) {
    EXPECT_EQ(kg::_kind_from_id(id), kind) << id;
  }
  // Just the first prefix is cut, so the agent id keeps its second colon and its hash part. Each
  // underscore or dash turns into one space, two underscores into two, and an id with nothing
  // after its colon is returned whole so that the label is not empty.
  for (const auto& [id, label] : std::vector<std::pair<std::string, std::string>>{{"ent:blue_whale", "blue whale"},
                                                                                {"agent:night-shift:abc", "night shift:abc"},
                                                                                {"plain_name", "plain name"},
                                                                                {"ent:", "ent:"},
                                                                                {"a__b", "a  b"}}) {
    EXPECT_EQ(kg::_label_from_id(id), label) << id;
  }
  // A text with a colon that is no id is its own label: a chat's stamped or
  // plain line, a clock time; never cut inside its stamp.
  for (const char* text : {"[09:19] Fatima Haddad: Did you book the hotel in S\u00e3o Paulo?",
                           "08/05/2023, 10:42 - Piet van Dam: I sold the boat", "(1:56 pm) Zo\u00eb: hi",
                           "Grace: I moved to Lisbon", "10:30", "[10:42]Ann:hi"})
    EXPECT_EQ(kg::_label_from_id(text), text) << text;
}

TEST(KnowledgeGraphIds, TruncateAndJoinLabel) {
  // Runs of whitespace are folded before the length is measured, so the line break does not count
  // against the limit.
  EXPECT_EQ(kg::_truncate("a  b\n c", 80), "a b c");
  EXPECT_EQ(kg::_truncate("abc def", 7), "abc def");
  // The limit includes the ellipsis. Cut at 5, "abc def" keeps the four characters "abc ", loses
  // the trailing space and gains the ellipsis, which leaves four code points and not five.
  EXPECT_EQ(kg::_truncate("abc def", 5), "abc\xE2\x80\xA6");
  const std::string letters(200, 'x');
  EXPECT_EQ(kg::_truncate(letters, 180), std::string(179, 'x') + "\xE2\x80\xA6");
  // Code points, not bytes: 181 two-byte letters cut to 179 and the ellipsis.
  std::string umlauts;
  for (int i = 0; i < 181; ++i) umlauts += "\xC3\xBC";
  EXPECT_EQ(py::cp_len(kg::_truncate(umlauts, 180)), 180u);

  const Value sky = "Sky", none = nullptr, empty = "", holds = "holds", three = 3, zero = 0, no = false, blank = " ";
  // Null and empty parts are left out together with their separating space, so no double blank
  // appears between "Sky" and "holds".
  EXPECT_EQ(kg::_join_label({&sky, &none, &empty, &holds, &three}), "Sky holds 3");
  // Zero and false are real values here and print as "0" and "False"; a part of blanks adds
  // nothing visible. A plain truth test on the parts would lose both values.
  EXPECT_EQ(kg::_join_label({&zero, &no, &blank}), "0 False");
  EXPECT_EQ(kg::_join_label({}), "");
  // A null pointer stands for an attribute the record does not have and is treated as a JSON null
  // is.
  EXPECT_EQ(kg::_join_label({nullptr, &sky}), "Sky");
}

TEST(KnowledgeGraphTerms, PredicateFamilies) {
  struct Case {
    Value predicate;
    std::string fallback, want;
  };
  // The predicate is trimmed and lower-cased before the look-up. The fallback is used for a null
  // or unknown predicate and does not override a known one: "located_in" is semantic or grounding
  // depending on what the caller passes, while " Supports " is epistemic although the fallback
  // says semantic.
  for (const Case& c : std::vector<Case>{{" Supports ", "semantic", "epistemic"},
                                         {"EVIDENCE", "semantic", "provenance"},
                                         {"reason", "semantic", "causal"},
                                         {"then", "semantic", "temporal"},
                                         {"who", "semantic", "facet"},
                                         {"located_in", "semantic", "semantic"},
                                         {nullptr, "semantic", "semantic"},
                                         {"located_in", "grounding", "grounding"}}) {
    EXPECT_EQ(kg::predicate_family(c.predicate, c.fallback), c.want) << c.predicate.dump();
  }
  EXPECT_EQ(kg::predicate_family("supersedes"), "temporal");
}

TEST(KnowledgeGraphTerms, NormalizeAndTokenize) {
  // Full-width "Foo", a tab, "BAR".
  EXPECT_EQ(kg::normalize_graph_term(" \xEF\xBC\xA6\xEF\xBD\x8F\xEF\xBD\x8F\tBAR "), "foo bar");
  // The literal is split because a hex escape takes in every hex digit that follows, and "e" is
  // one. Full case folding turns the sharp s into "ss", so the German word and its capital form
  // meet in one term.
  EXPECT_EQ(kg::normalize_graph_term("Stra\xC3\x9F" "e"), "strasse");
  EXPECT_EQ(kg::normalize_graph_term("\xEF\xAC\x81ne"), "fine");  // the fi ligature
  EXPECT_EQ(kg::normalize_graph_term(Value(nullptr)), "");
  // Zero counts as no term, just as null does, while 2.5 below becomes text. _join_label treats
  // zero the other way and prints it, so the two must not be swapped.
  EXPECT_EQ(kg::normalize_graph_term(Value(0)), "");
  // The unit separator 0x1f counts as whitespace and becomes a blank, as it does in Python's
  // str.split.
  EXPECT_EQ(kg::normalize_graph_term("a\x1f" "b"), "a b");
  EXPECT_EQ(kg::normalize_graph_term(Value(2.5)), "2.5");

  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    V want;
  };
  // A token is a run of word characters in which a single ":" or "-" may stand between two of
  // them. So "clm:abc-1" stays whole, while "a--b" and "a:-b" split and outer marks fall away. A
  // dot splits even inside a number: "x1.5" gives "x1" and "5". Repeats are dropped after folding,
  // which is why the upper-case id in the first row adds nothing.
  for (const Case& c : std::vector<Case>{
           {"clm:abc-1 CLM:ABC-1 x..y", {"clm:abc-1", "x", "y"}},
           {"a--b", {"a", "b"}},
           {"a:-b", {"a", "b"}},
           {":a: b-", {"a", "b"}},
           {"New York-City", {"new", "york-city"}},
           {"e-mail x1.5", {"e-mail", "x1", "5"}},
           {"!!!", {}},
           {"clm:abc-12", {"clm:abc-12"}},
           {"2024-05-01 10:30", {"2024-05-01", "10:30"}},
           {"alpha.beta", {"alpha", "beta"}},
           {"state_of_art caf\xC3\xA9-bar", {"state_of_art", "caf\xC3\xA9-bar"}},
           {"agent://input/u1", {"agent", "input", "u1"}},
           {"\xE2\x85\xA0 \xC2\xBD", {"i", "1", "2"}},  // NFKC first: the Roman numeral, one half (fraction slash)
           {"\xE0\xA5\xAB\xE0\xA5\xA6-x", {"\xE0\xA5\xAB\xE0\xA5\xA6-x"}},   // Devanagari digits are word characters
           // Devanagari "नमस्ते": split at the combining marks, which are dropped.
           {"\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87",
            {"\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8", "\xE0\xA4\xA4"}},
       }) {
    EXPECT_EQ(kg::tokenize_graph_term(c.text), c.want) << c.text;
  }
}

TEST(KnowledgeGraphTerms, TermValuesReferencesAndSafeTerms) {
  using V = std::vector<std::string>;
  // A text of blanks gives no term, but a text with content is returned untrimmed, as " a " shows
  // below; tidying is left to normalize_graph_term.
  EXPECT_EQ(kg::_term_values(Value("  ")), V{});
  // A bare number or object is no term, although a number inside a list is taken as text. In the
  // mixed list below, the blank is dropped while null and true become "None" and "True".
  EXPECT_EQ(kg::_term_values(Value(7)), V{});
  EXPECT_EQ(kg::_term_values(Value({{"k", 1}})), V{});
  EXPECT_EQ(kg::_term_values(Value::parse(R"(["a", " ", 3, null, 2.0, true])")), (V{"a", "3", "None", "2.0", "True"}));
  EXPECT_EQ(kg::_term_values(Value(" a ")), V{" a "});
  EXPECT_EQ(kg::_reference_values(Value(nullptr)), V{});
  // References are wider than terms: a bare number counts, and so does an object in its printed
  // form. Just null gives nothing.
  EXPECT_EQ(kg::_reference_values(Value(7)), V{"7"});
  // Text forms of numbers and constants as the host writes them.
  EXPECT_EQ(kg::_reference_values(Value::parse("[1e-05, 1e16, 1000000000000000.0, -3, 0.1, false]")),
            (V{"1e-05", "1e+16", "1000000000000000.0", "-3", "0.1", "False"}));
  // Nested values are written as Python's repr writes them: single quotes by default, double
  // quotes around a text that holds an apostrophe, and the line break as an escape.
  EXPECT_EQ(kg::_reference_values(Value::parse(R"([["it's", "a\nb"], {"k": null}])")),
            (V{R"(["it's", 'a\nb'])", "{'k': None}"}));
  EXPECT_EQ(kg::_reference_values(Value::parse(R"({"a": "b"})")), V{"{'a': 'b'}"});

  // Entities, agents and symbols pass whatever their label, and the claim is refused even with a
  // plain name. A value passes when it looks like a name: "3.5 kg" does, but five words, 81
  // characters, a closing question mark or a text without any word do not. "No. 5" is refused
  // although it is short, since its dot is followed by a blank, unlike the one in "3.5".
  for (const auto& [kind, label, want] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"entity", "A very long sentence. It goes on! Does it?", true},
           {"agent", "x", true},
           {"symbol", "", true},
           {"claim", "Paris", false},
           {"value", "Paris", true},
           {"value", "3.5 kg", true},
           {"value", "The meeting ran late.", false},
           {"value", "No. 5", false},
           {"value", "a b c d e", false},
           {"value", std::string(81, 'a'), false},
           {"value", "!!!", false},
           {"value", "why?", false},
       }) {
    EXPECT_EQ(kg::_safe_reference_term(kind, label), want) << kind << " " << label;
  }

  using P = std::vector<std::pair<std::string, std::string>>;
  // The label comes first as the canonical term, then "alias", then the entries of "aliases"
  // without the empty one.
  MIRLRecord nile = rec("ent:nile", RecordKind::ENT, Value::parse(R"({"alias": "Iteru", "aliases": ["the river", ""]})"));
  EXPECT_EQ(kg::_record_graph_terms(nile, "Nile"), (P{{"Nile", "canonical"}, {"Iteru", "alias"}, {"the river", "alias"}}));
  // With "short" present the label is not listed a second time as canonical: "NLP" appears once,
  // as the symbol. A symbol without any such field falls back to its label, and a claim gives no
  // terms.
  MIRLRecord nlp = rec("sym:nlp", RecordKind::SYM, Value::parse(R"({"short": "NLP", "long": "natural language processing"})"));
  EXPECT_EQ(kg::_record_graph_terms(nlp, "NLP"), (P{{"NLP", "symbol"}, {"natural language processing", "expansion"}}));
  EXPECT_EQ(kg::_record_graph_terms(rec("sym:x", RecordKind::SYM), "sym:x"), (P{{"sym:x", "canonical"}}));
  EXPECT_EQ(kg::_record_graph_terms(rec("clm:x", RecordKind::CLM), "x"), P{});
}

// One term costs the index a bounded number of rows and bytes, whatever its
// length; a term within the bounds is indexed whole, as any other.
TEST(KnowledgeGraphTerms, IndexedTermIsBounded) {
  Connection db = graph_db();
  const MIRLRecord entity = rec("ent:e", RecordKind::ENT);
  // `n` distinct words of one letter and a number: "Wa1 Wa2 ...".
  const auto words = [](std::size_t n, const std::string& stem) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + stem + std::to_string(i);
    return out;
  };
  struct Case {
    std::string node_id, term;
    std::int64_t rows;
    std::size_t stored_chars;  // of the term column
  };
  const std::string long_id = "ent:" + std::string(100000, 'x');
  // Works out to exactly 256 characters while keeping 32 tokens. The words W0 to W31 take 20 + 66
  // letters and digits and 31 blanks, 117 in all, and the 139 added letters extend the last word
  // instead of starting a new one.
  const std::string at_limit = words(32, "W") + std::string(256 - words(32, "W").size(), 'y');
  // Three limits meet here: the tokens that get a row, the length of the stored term and the bytes
  // spent on one node. "n3" passes just the first, since its 33 words are 121 characters long, so
  // its term is stored whole with 32 rows. "n4" passes the first two. In the last case the term is
  // short enough, but each row repeats the long node id, so the rows stop after one.
  for (const Case& c : std::vector<Case>{
           {"n1", words(32, "W"), 32, words(32, "W").size()},   // 32 tokens: whole
           {"n2", at_limit, 32, 256},                           // 256 code points: whole
           {"n3", words(33, "W"), 32, words(33, "W").size()},   // the 33rd token has no row
           {"n4", words(2000, "W"), 32, 256},                   // cut to 256, 32 rows
           {long_id, words(40, "W"), 1, words(40, "W").size()},  // rows of 100 KB ids: the first only
       }) {
    SCOPED_TRACE(c.node_id.substr(0, 8));
    kg::_index_node_term(db, c.node_id, Value(c.term), "canonical", entity);
    EXPECT_EQ(count(db, "select count(*) from knowledge_node_terms where node_id = ?", {c.node_id}), c.rows);
    EXPECT_EQ(count(db, "select count(distinct term) from knowledge_node_terms where node_id = ?", {c.node_id}), 1);
    EXPECT_EQ(py::cp_len(text(db, "select term from knowledge_node_terms where node_id = ? limit 1", {c.node_id})),
              c.stored_chars);
    const std::string normalized =
        text(db, "select normalized_term from knowledge_node_terms where node_id = ? limit 1", {c.node_id});
    // Up to 256 code points the normal form is stored whole. Beyond that it is the first 256
    // characters, " #" and 16 hex digits of the hash of the whole text, 274 characters in all. The
    // byte-wise substr equals a cut by code points here just because the words are ASCII.
    const std::string whole = kg::normalize_graph_term(c.term);
    EXPECT_EQ(normalized, py::cp_len(whole) <= 256 ? whole : whole.substr(0, 256) + " #" + py::sha256_hex(whole).substr(0, 16));
  }
  // Two long terms that share their first 256 characters stay two terms.
  kg::_index_node_term(db, "n5", Value(words(2000, "W")), "alias", entity);
  // Both terms agree far beyond the cut, so the hash at the end is all that keeps them apart; a
  // plain cut would merge them into one.
  kg::_index_node_term(db, "n5", Value(words(2000, "W") + " tail"), "alias", entity);
  EXPECT_EQ(count(db, "select count(distinct normalized_term) from knowledge_node_terms where node_id = 'n5'"), 2);
  // Tokens of a long text are found in one pass, in order, without repeats.
  EXPECT_EQ(kg::tokenize_graph_term(words(3, "A") + " a0 " + words(3, "A"), 2), (std::vector<std::string>{"a0", "a1"}));
  EXPECT_EQ(kg::tokenize_graph_term(words(20000, "A")).size(), 20000u);
}

TEST(KnowledgeGraphTerms, JsonColumnsAreSortedRawUtf8) {
  // 1.0 keeps its fraction, so a float and an integer stay different in a stored column. Sorted
  // keys make equal objects give equal text, whatever order their members were set in.
  EXPECT_EQ(kg::_json(Value::parse(R"({"b": "caf\u00e9", "a": [1.0, 2, null, true]})")),
            "{\"a\":[1.0,2,null,true],\"b\":\"caf\xC3\xA9\"}");
}

// ---------------------------------------------------------------------------
// Record labels, facets, epistemic basis

TEST(KnowledgeGraphRecords, LabelsByKind) {
  struct Case {
    RecordKind kind;
    const char* attrs;
    std::string want;
  };
  // An empty label counts as missing, so "name" is used, and an entity with neither shows its id.
  // A claim or relation without parts gives an empty label instead, which the node upsert later
  // replaces by the id. For a raw record, the source reference goes before the content, and blank
  // content falls back to the id. A span without offsets reads 0:0, but an end that is present and
  // null prints as "None": a missing key and a null are not the same.
  for (const Case& c : std::vector<Case>{
           {RecordKind::ENT, R"({})", "x:1"},
           {RecordKind::ENT, R"({"label": "", "name": "Atlas"})", "Atlas"},
           {RecordKind::CLM, R"({"subject": "ent:sky", "predicate": "is", "object": "blue"})", "ent:sky is blue"},
           {RecordKind::CLM, R"({})", ""},
           {RecordKind::REL, R"({})", ""},
           {RecordKind::PROV, R"({"agent": "a", "entity": "raw:1"})", "a raw:1"},
           {RecordKind::EVT, R"({"subject": "ada", "predicate": "wrote", "object": "notes"})", "ada wrote notes"},
           {RecordKind::STA, R"({})", "state"},
           {RecordKind::STA, R"({"subject": "door", "fields": ["open"]})", "door state ['open']"},
           {RecordKind::RAW, R"({"source_ref": "doc://a", "content": "text"})", "doc://a"},
           {RecordKind::RAW, R"({"content": "  "})", "x:1"},
           {RecordKind::RAW, R"({"content": "one\n two"})", "one two"},
           {RecordKind::SPAN, R"({})", "Evidence span 0:0"},
           {RecordKind::SPAN, R"({"start": 3, "end": null})", "Evidence span 3:None"},
           {RecordKind::SYM, R"({"expansion": "natural"})", "natural"},
           {RecordKind::PACK, R"({"name": "P"})", "P"},
           {RecordKind::META, R"({})", "x:1"},
       }) {
    EXPECT_EQ(kg::_record_label(rec("x:1", c.kind, Value::parse(c.attrs))), c.want) << c.attrs;
  }
}

TEST(KnowledgeGraphRecords, Facets) {
  // The two sources of a facet rank differently. The subject "planner" replaces the given "who",
  // while the given "what" keeps its place before the object "y". "Mood" is not a known facet and
  // "why" is empty, so both are dropped.
  MIRLRecord r = rec("clm:1", RecordKind::CLM,
                     Value::parse(R"({"facets": {"who": "relay", "what": "x", "Mood": "ok", "why": ""},
                                      "subject": "planner", "object": "y"})"));
  EXPECT_EQ(kg::_record_facets(r), Value::parse(R"({"who": "planner", "what": "x"})"));
  // Zero and false are kept as answers, while an empty list or object counts as no value.
  EXPECT_EQ(kg::_record_facets(rec("c", RecordKind::CLM, Value::parse(R"({"facets": {"how": 0, "then": false, "why": [], "where": {}}})"))),
            Value::parse(R"({"how": 0, "then": false})"));
  // The object fills "what" and, because the trimmed and lower-cased predicate names a place,
  // "where" as well. One object can thus serve two facets, and the projection then writes an edge
  // for each.
  EXPECT_EQ(kg::_record_facets(rec("c", RecordKind::CLM, Value::parse(R"({"predicate": " Located_In ", "object": "Paris"})"))),
            Value::parse(R"({"what": "Paris", "where": "Paris"})"));
  struct Case {
    const char* predicate;
    const char* facet;
  };
  for (const Case& c : std::vector<Case>{{"caused_by", "why"}, {"leads_to", "then"}, {"precedes", "then"}, {"used_tool", "how"}}) {
    Value attrs = {{"predicate", c.predicate}, {"object", "o"}};
    EXPECT_EQ(kg::_record_facets(rec("c", RecordKind::CLM, attrs))[c.facet], "o") << c.predicate;
    // Now the record names the three facets itself. A facet derived from the predicate just fills
    // a gap, so the given values must win over the object "o".
    attrs["why"] = "w";
    attrs["then"] = "t";
    attrs["how"] = "h";
    const Value f = kg::_record_facets(rec("c", RecordKind::CLM, attrs));
    EXPECT_EQ(f["why"], "w");
    EXPECT_EQ(f["then"], "t");
    EXPECT_EQ(f["how"], "h");
  }
  // "causes" would lead to a facet taken from the object, but this event has none, so nothing is
  // made up for it. The start time alone yields "when", and without a time the result is an empty
  // object, as the last line shows.
  MIRLRecord timed = rec("evt:1", RecordKind::EVT, Value::parse(R"({"predicate": "causes"})"));
  timed.t0 = kT0;
  EXPECT_EQ(kg::_record_facets(timed), Value::parse(std::string(R"({"when": ")") + kT0 + "\"}"));
  EXPECT_EQ(kg::_record_facets(rec("evt:2", RecordKind::EVT)), Value::object());
}

TEST(KnowledgeGraphRecords, EpistemicBasis) {
  struct Case {
    m::Status status;
    Value ext;
    std::string want;
  };
  // A basis given in ext wins over the status once it is trimmed, lower-cased and found to be a
  // known word. The unknown "guess" is ignored and the status decides. Contradicted maps to
  // "explicit": that status tells how a claim fared, not how it was come by.
  for (const Case& c : std::vector<Case>{{m::Status::ASSERTED, {{"epistemic_basis", " Inferred "}}, "inferred"},
                                         {m::Status::HYPOTHETICAL, {{"epistemic_basis", "guess"}}, "hypothetical"},
                                         {m::Status::INFERRED, Value::object(), "inferred"},
                                         {m::Status::CONTRADICTED, Value::object(), "explicit"},
                                         {m::Status::HYPOTHETICAL, {{"epistemic_basis", "explicit"}}, "explicit"}}) {
    MIRLRecord r = rec("clm:1", RecordKind::CLM, Value::object(), c.ext);
    r.status = c.status;
    EXPECT_EQ(kg::_epistemic_basis(r), c.want);
  }
}

// ---------------------------------------------------------------------------
// Schema, record loading

TEST(KnowledgeGraphSchema, NewDatabaseMigrationAndIdempotentSetUp) {
  Connection db = graph_db();
  EXPECT_EQ(count(db, "select count(*) from sqlite_master where type = 'table' and (name like 'knowledge_%' or name like 'identity_%')"), 32);  // four of the largest nodes' kept links (with the list of the rows a write replaces), two of the tally that names them, six of kept counts, their notes, one of crossings and two of the nodes and edges whose crossings are to be found again, one of the episodes and one of the nodes that links name and no stored episode or node holds, the search index's text and trigram index (with its three tables)
  // The name filter leaves out the indexes SQLite makes by itself for unique keys, which are named
  // sqlite_autoindex. A change to the schema's tables, indexes or triggers has to be carried over
  // to these three counts.
  EXPECT_EQ(count(db, "select count(*) from sqlite_master where type = 'index' and (name like 'idx_knowledge_%' or name like 'idx_identity_%')"), 42);  // the search index's seven among them (two of its texts' last characters)
  EXPECT_EQ(count(db, "select count(*) from sqlite_master where type = 'trigger' and name like 'knowledge_%'"), 64);
  // The lookups a projection makes per record go through an index, not a scan.
  for (const char* sql : {"select node_id from knowledge_node_episodes where source_record_id = ?",
                          // (the term counts' look-up of a term's other rows)
                          "select 1 from knowledge_node_terms x where x.source_record_id = ?1 and +x.node_id = ?1 and "
                          "+x.normalized_term = ?1 and +x.term_kind = ?1 and x.rowid <> ?1",
                          "select agent from prov_log where entity = ? and agent is not null order by id limit 1"}) {
    std::string plan;
    // The fourth column of the plan holds its wording, where SCAN marks a pass over a whole table
    // or index and SEARCH a look-up. In the second query the unary plus keeps SQLite from using an
    // index on those columns, so the source record's index has to carry it.
    for (const auto& row : db.execute(std::string("explain query plan ") + sql, {"x"}).rows) plan += row[3].as_text() + ";";
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << sql << ": " << plan;
  }
  // The statistics' per-kind and per-predicate counts read covering indexes, never the tables' rows.
  for (const char* sql :
       {"select kind, count(*) from knowledge_nodes where status not in ('x') and (not exists (select 1 from "
        "knowledge_node_episodes ne where ne.node_id = knowledge_nodes.id)) group by kind",
        "select predicate, count(*) from knowledge_edges where status not in ('x') and expired_at is null group by "
        "predicate",
        "select predicate, count(*) from knowledge_edges where 1=1 group by predicate"}) {
    // Just the first step of the plan is tested, the one that reads the counted table. The "not
    // exists" subquery of the first statement shows up in later rows, which are left out of the
    // check.
    const auto rows = db.execute(std::string("explain query plan ") + sql).rows;
    ASSERT_FALSE(rows.empty());
    EXPECT_NE(rows.front()[3].as_text().find("USING COVERING INDEX"), std::string::npos)
        << sql << ": " << rows.front()[3].as_text();
  }
  EXPECT_EQ(text(db, "select group_concat(key || '=' || value) from (select key, value from knowledge_graph_meta order by key)"),
            "projection_version=knowledge-graph/5,view_counts=9");
  store_rows(db, {rec("ent:a", RecordKind::ENT, {{"label", "A"}})});
  kg::project_records(db, std::vector<MIRLRecord>{rec("ent:a", RecordKind::ENT, {{"label", "A"}})});
  db.commit();
  // sqlite3_total_changes counts the rows inserted, updated or deleted since the connection was
  // opened. An equal number after the second set-up proves that no row was touched, even by an
  // update to the same value.
  const std::int64_t changes = sqlite3_total_changes(db.handle());
  kg::init_knowledge_graph(db);  // the version matches: nothing is written
  EXPECT_EQ(sqlite3_total_changes(db.handle()), changes);
  EXPECT_FALSE(db.in_transaction());

  // An episodes table without the expired_at column stands ready before the set-up runs. A "create
  // table if not exists" would leave such a table as it is, so the column found afterwards shows
  // that it was added to the existing table.
  Connection old(":memory:");
  old.executescript(vesk::storage::RECORD_STORE_SCRIPT);
  old.executescript(
      "create table knowledge_episodes (id text primary key, source_record_id text not null unique, source_ref text, "
      "content_hash text, agent_id text, ns text not null, scope text not null, status text not null, valid_at text, "
      "recorded_at text not null, metadata_json text not null);");
  kg::init_knowledge_graph(old);
  EXPECT_EQ(count(old, "select count(*) from pragma_table_info('knowledge_episodes') where name = 'expired_at'"), 1);
}

TEST(KnowledgeGraphSchema, LoadRecord) {
  Connection db = graph_db();
  // Of three rows, one payload is not JSON and one lacks an id. Both load as nothing, like the
  // missing row, and do not throw, so one bad row cannot stop a caller that walks the whole table.
  // The third payload has no ns, and the default appears although the column says "elsewhere".
  db.execute("insert into ir_records (id, kind, ns, scope, status, conf, created_at, updated_at, payload_json) values "
             "('a', 'ENT', 'n', 's', 'asserted', 1, ?, ?, 'not json'), ('b', 'ENT', 'n', 's', 'asserted', 1, ?, ?, "
             "'{\"kind\": \"ENT\"}'), ('c', 'ENT', 'elsewhere', 's', 'asserted', 1, ?, ?, '{\"id\": \"c\", \"kind\": \"ENT\"}')",
             {kT0, kT0, kT0, kT0, kT0, kT0});
  EXPECT_FALSE(kg::_load_record(db, "missing"));
  EXPECT_FALSE(kg::_load_record(db, "a"));
  EXPECT_FALSE(kg::_load_record(db, "b"));
  auto c = kg::_load_record(db, "c");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->ns, "local.default");  // the payload alone counts
}

// ---------------------------------------------------------------------------
// Agent attribution and episodes

TEST(KnowledgeGraphAgents, Attribution) {
  Connection db = graph_db();
  // Puts the record itself first in the batch and the helpers after it, since the order decides
  // which provenance counts. The map is built from pointers to the caller's records, which live
  // until the call ends.
  auto agent_of = [&](const MIRLRecord& r, const std::vector<MIRLRecord>& batch = {}) {
    std::vector<const MIRLRecord*> ptrs{&r};
    for (const MIRLRecord& b : batch) ptrs.push_back(&b);
    return kg::_record_agent(db, r, kg::BatchMap(ptrs)).value_or("<none>");
  };
  EXPECT_EQ(agent_of(rec("clm:1", RecordKind::CLM, Value::object(), {{"agent_id", " planner-7 "}})), "planner-7");
  // An agent_id that is not a text is passed over and the next field is asked, so 42 does not turn
  // into an agent named "42".
  EXPECT_EQ(agent_of(rec("clm:1", RecordKind::CLM, Value::object(), {{"agent_id", 42}, {"agent", "summariser"}})), "summariser");
  // On a claim, "agent" among the attrs is part of what it says and does not name its author. On a
  // provenance record, as in the next line, the same field does.
  EXPECT_EQ(agent_of(rec("clm:1", RecordKind::CLM, {{"agent", "indexer"}})), "<none>");
  EXPECT_EQ(agent_of(rec("prov:1", RecordKind::PROV, {{"agent", "extractor"}})), "extractor");
  for (const auto& [ref, want] : std::vector<std::pair<std::string, std::string>>{{"agent://writer/run/9", "writer"},
                                                                                {"agent://writer", "writer"},
                                                                                {"agent:// reviewer /x", "reviewer"},
                                                                                {"agent://input/turn/3", "<none>"},
                                                                                {"agent://", "<none>"},
                                                                                {"agent:///x", "<none>"},
                                                                                {"Agent://writer/x", "<none>"}}) {
    EXPECT_EQ(agent_of(rec("raw:1", RecordKind::RAW, {{"source_ref", ref}})), want) << ref;
  }
  // Batch provenance: the first that names an agent; a blank attrs agent hides its ext agent_id.
  const MIRLRecord raw = rec("raw:1", RecordKind::RAW);
  EXPECT_EQ(agent_of(raw, {rec("prov:a", RecordKind::PROV, {{"entity", "raw:1"}, {"agent", "   "}}, {{"agent_id", "hidden"}}),
                           rec("prov:b", RecordKind::PROV, {{"entity", "raw:1"}}, {{"agent_id", "second"}})}),
            "second");
  // Stored provenance: only the smallest id with a non-null agent counts.
  db.execute("insert into prov_log (id, entity, agent, payload_json) values ('prov:a', 'raw:1', '   ', '{}'), "
             "('prov:b', 'raw:1', 'x', '{}'), ('prov:c', 'raw:2', null, '{}'), ('prov:d', 'raw:2', 'y', '{}')");
  // prov:a has the smallest id with a non-null agent, and its blank text ends the search although
  // prov:b names "x". For raw:2 the null of prov:c is filtered out first, so prov:d supplies "y".
  EXPECT_EQ(agent_of(raw), "<none>");
  EXPECT_EQ(agent_of(rec("raw:2", RecordKind::RAW)), "y");
  // The prov list: a missing id is passed over.
  MIRLRecord claim = rec("clm:2", RecordKind::CLM);
  claim.prov = {"prov:nowhere", "ent:stamped"};
  EXPECT_EQ(agent_of(claim, {rec("ent:stamped", RecordKind::ENT, Value::object(), {{"agent_id", "y"}})}), "y");
  EXPECT_EQ(agent_of(rec("clm:3", RecordKind::CLM)), "<none>");
}

TEST(KnowledgeGraphEpisodes, RawDirectAndShared) {
  Connection db = graph_db();
  // The two places disagree about model_output on purpose, and the stored metadata must say true:
  // the flag in ext is not cancelled by the false in attrs.
  const MIRLRecord raw = rec("raw:abc", RecordKind::RAW, {{"content", "hello"}, {"source_ref", "doc://1"}, {"model_output", false}},
                             {{"model_output", true}});
  const MIRLRecord raw_b = rec("raw:b", RecordKind::RAW);
  const MIRLRecord span = rec("span:1", RecordKind::SPAN, {{"raw_id", "raw:abc"}});
  const MIRLRecord prov = rec("prov:1", RecordKind::PROV, {{"entity", "raw:abc"}});
  const MIRLRecord prov_doc = rec("prov:2", RecordKind::PROV, {{"entity", "doc-1"}});
  store_rows(db, {raw, raw_b, span, prov, prov_doc});
  // With an empty batch, the spans, provenance and raw records that a claim names can be found
  // just through the stored rows, which is why store_rows has to run before this.
  const kg::BatchMap empty({});
  auto episodes = [&](MIRLRecord r, std::optional<std::string> agent) { return kg::_episode_ids(db, r, empty, agent); };
  using V = std::vector<std::string>;
  const std::string raw_episode = "episode:427a1b76dffd2acc8dbf";
  EXPECT_EQ(episodes(raw, std::nullopt), V{raw_episode});
  // byte_count is 5 for "hello". Fields the record lacks are written as null and not left out, so
  // the object keeps the same keys.
  EXPECT_EQ(text(db, "select metadata_json from knowledge_episodes where id = ?", {raw_episode}),
            R"({"byte_count":5,"media_type":null,"model_output":true,"source_type":null})");
  EXPECT_EQ(text(db, "select content_hash from knowledge_episodes where id = ?", {raw_episode}), py::sha256_hex("hello"));
  // A claim that cites a span reaches the raw record in two steps: span:1 names raw:abc in raw_id,
  // and that record's episode is returned. Provenance is followed the same way through its
  // "entity".
  MIRLRecord via_span = rec("clm:1", RecordKind::CLM);
  via_span.evidence = {"span:1"};
  EXPECT_EQ(episodes(via_span, std::nullopt), V{raw_episode});
  MIRLRecord via_prov = rec("clm:1", RecordKind::CLM);
  via_prov.prov = {"prov:1"};
  EXPECT_EQ(episodes(via_prov, std::nullopt), V{raw_episode});
  // prov:2 names "doc-1", which is no stored raw record, so the trail ends without an episode and
  // without an error.
  via_prov.prov = {"prov:2"};
  EXPECT_EQ(episodes(via_prov, std::nullopt), V{});
  MIRLRecord twice = rec("clm:1", RecordKind::CLM);
  twice.prov = {"raw:b", "raw:abc"};
  twice.evidence = {"raw:b"};
  // raw:b is listed as provenance and as evidence but yields one episode. The result puts raw:abc
  // first although the claim lists raw:b before it, so callers must not read the claim's order
  // from it. An episode id is "episode:" and the first 20 hex digits of the source record id's
  // hash.
  EXPECT_EQ(episodes(twice, "a"), (V{raw_episode, "episode:" + py::sha256_hex("raw:b").substr(0, 20)}));
  EXPECT_EQ(text(db, "select agent_id from knowledge_episodes where source_record_id = 'raw:b'"), "a");
  // The same episode is written again with another agent, and the later agent replaces the earlier
  // one in the row.
  episodes(twice, "b");
  EXPECT_EQ(text(db, "select agent_id from knowledge_episodes where source_record_id = 'raw:b'"), "b");

  // Direct episodes: only for an agent's assertion without raw sources.
  const MIRLRecord claim = rec("clm:1", RecordKind::CLM);
  EXPECT_EQ(episodes(claim, std::nullopt), V{});
  EXPECT_EQ(episodes(claim, "planner"), V{"episode:7269381066e331a86518"});
  EXPECT_EQ(text(db, "select source_ref || ' ' || metadata_json from knowledge_episodes where id = 'episode:7269381066e331a86518'"),
            R"(mirl://clm:1 {"direct_mirl":true,"media_type":"application/x-vesk-mirl"})");
  // A direct episode has no raw content, so its content hash is taken over the text line form of
  // the record itself.
  EXPECT_EQ(text(db, "select content_hash from knowledge_episodes where id = 'episode:7269381066e331a86518'"),
            py::sha256_hex(claim.to_text_line()));
  // These kinds get no direct episode even when an agent is known: an entity, a symbol or a
  // provenance record asserts nothing on its own.
  for (RecordKind kind : {RecordKind::ENT, RecordKind::SYM, RecordKind::PROV}) {
    EXPECT_EQ(episodes(rec("x:1", kind), "planner"), V{});
  }
  // A superseded episode keeps its status and expiry when projected again.
  db.execute("update knowledge_episodes set status = 'superseded', expired_at = ? where id = ?", {kT1, raw_episode});
  episodes(raw, "other");
  EXPECT_EQ(text(db, "select status || ' ' || expired_at || ' ' || agent_id from knowledge_episodes where id = ?", {raw_episode}),
            std::string("superseded ") + kT1 + " other");
}

// ---------------------------------------------------------------------------
// Projection of each record kind

struct KindCase {
  const char* name;
  MIRLRecord record;
  std::string node_kind;
  std::string label;
  std::set<std::string> edges;
};

TEST(KnowledgeGraphProjection, EveryRecordKind) {
  auto with_lists = [](MIRLRecord r, std::vector<std::string> prov, std::vector<std::string> evidence) {
    r.prov = std::move(prov);
    r.evidence = std::move(evidence);
    return r;
  };
  // A plain value as the object, with no id, becomes a value node, whose id is computed here with
  // the function under test. The number 7 is hashed as the text "7".
  const std::string v_blue = kg::_value_node_id("local.default", "project", "blue");
  const std::string v_seven = kg::_value_node_id("local.default", "project", "7");
  const std::string v_rome = kg::_value_node_id("local.default", "project", "Rome");
  const std::string a_bot = kg::_agent_node_id(std::string("bot"));
  // clm:1 shows the full pattern: "about" and "object" tie the claim to its ends, the predicate
  // joins the ends directly, and two facets repeat them, five edges in all. Without a subject the
  // direct edge and "who" fall away. Flows and events use fewer grounding edges. In the last case
  // ext and attrs both give "supports", and the ext list wins: no edge leads to clm:9.
  const std::vector<KindCase> cases = {
      {"RAW", rec("raw:1", RecordKind::RAW, {{"content", "text"}}), "source", "text", {}},
      {"ENT", rec("ent:sky", RecordKind::ENT, {{"label", "Sky"}}), "entity", "Sky", {}},
      {"CLM",
       rec("clm:1", RecordKind::CLM, {{"subject", "ent:sky"}, {"predicate", "is"}, {"object", "blue"}}),
       "claim",
       "ent:sky is blue",
       {"clm:1 -about/grounding-> ent:sky", "clm:1 -object/grounding-> " + v_blue, "ent:sky -is/semantic-> " + v_blue,
        "clm:1 -who/facet-> ent:sky", "clm:1 -what/facet-> " + v_blue}},
      {"CLM without predicate or subject",
       rec("clm:2", RecordKind::CLM, {{"object", 7}}, {{"agent_id", "bot"}}),
       "claim",
       "7",
       {"clm:2 -object/grounding-> " + v_seven, "clm:2 -what/facet-> " + v_seven, a_bot + " -contributed/provenance-> clm:2"}},
      {"REL",
       rec("rel:1", RecordKind::REL, {{"src", "ent:a"}, {"dst", "ent:b"}}),
       "relation",
       "ent:a ent:b",
       {"rel:1 -subject/grounding-> ent:a", "rel:1 -object/grounding-> ent:b", "ent:a -related_to/semantic-> ent:b",
        "rel:1 -who/facet-> ent:a", "rel:1 -what/facet-> ent:b"}},
      {"EVT",
       rec("evt:1", RecordKind::EVT, {{"subject", "ent:ada"}, {"object", "ent:notes"}, {"predicate", "caused_by"}}),
       "event",
       "ent:ada caused_by ent:notes",
       {"ent:ada -participated_in/semantic-> evt:1", "evt:1 -object/semantic-> ent:notes", "evt:1 -who/facet-> ent:ada",
        "evt:1 -what/facet-> ent:notes", "evt:1 -why/facet-> ent:notes"}},
      {"STA",
       rec("sta:1", RecordKind::STA, {{"subject", "ent:door"}}),
       "state",
       "ent:door state",
       {"ent:door -has_state/semantic-> sta:1", "sta:1 -who/facet-> ent:door"}},
      {"SPAN", rec("span:1", RecordKind::SPAN, {{"raw_id", "raw:1"}}), "evidence", "Evidence span 0:0",
       {"span:1 -excerpt_of/provenance-> raw:1"}},
      {"PROV with agent",
       rec("prov:1", RecordKind::PROV, {{"entity", "raw:1"}, {"agent", "bot"}}),
       "provenance",
       "bot raw:1",
       {a_bot + " -produced/provenance-> raw:1", a_bot + " -contributed/provenance-> prov:1"}},
      {"PROV without agent", rec("prov:2", RecordKind::PROV, {{"entity", "raw:1"}, {"activity", "copied"}}), "provenance",
       "copied raw:1", {"prov:2 -copied/provenance-> raw:1"}},
      {"FLOW", rec("flow:1", RecordKind::FLOW, {{"src", "ent:a"}, {"dst", "ent:b"}}), "flow", "flow:1",
       {"ent:a -flows_to/semantic-> ent:b", "flow:1 -who/facet-> ent:a", "flow:1 -what/facet-> ent:b"}},
      {"SYM", rec("sym:1", RecordKind::SYM, {{"symbol", "NLP"}}), "symbol", "NLP", {}},
      {"PACK", rec("pack:1", RecordKind::PACK), "pack", "pack:1", {}},
      {"META with links",
       with_lists(rec("meta:1", RecordKind::META, {{"supports", "clm:9"}, {"where", "Rome"}},
                      {{"supports", Value::array({"clm:1", "clm:2"})}, {"supersedes", "meta:0"}}),
                  {"raw:1"}, {"span:1"}),
       "metadata",
       "meta:1",
       {"meta:1 -provenance/provenance-> raw:1", "meta:1 -evidence/provenance-> span:1", "meta:1 -where/facet-> " + v_rome,
        "meta:1 -supports/epistemic-> clm:1", "meta:1 -supports/epistemic-> clm:2", "meta:1 -supersedes/temporal-> meta:0"}},
  };
  for (const KindCase& c : cases) {
    // Each case gets its own database, so no edge of an earlier case can show up. The records that
    // the edges point to were not projected, so those ends must be created as placeholder nodes;
    // the synthetic flag of 0 checks that the record's own node is not one.
    Connection db = graph_db();
    kg::project_records(db, std::vector<MIRLRecord>{c.record});
    EXPECT_EQ(edges(db), c.edges) << c.name;
    EXPECT_EQ(text(db, "select kind from knowledge_nodes where id = ?", {c.record.id}), c.node_kind) << c.name;
    EXPECT_EQ(text(db, "select label from knowledge_nodes where id = ?", {c.record.id}), c.label) << c.name;
    EXPECT_EQ(count(db, "select synthetic from knowledge_nodes where id = ?", {c.record.id}), 0) << c.name;
    // Every edge end exists as a node.
    EXPECT_EQ(count(db, "select count(*) from knowledge_edges where src_id not in (select id from knowledge_nodes) or "
                        "dst_id not in (select id from knowledge_nodes)"), 0) << c.name;
  }
}

TEST(KnowledgeGraphProjection, NodeRowsPropertiesAndTerms) {
  Connection db = graph_db();
  MIRLRecord raw = rec("raw:1", RecordKind::RAW, {{"content", std::string(300, 'w')}, {"media_type", "text/plain"}});
  MIRLRecord entity = rec("ent:nile", RecordKind::ENT, {{"label", "Nile"}, {"alias", "Iteru"}});
  MIRLRecord claim = rec("clm:1", RecordKind::CLM, {{"subject", "ent:nile"}, {"predicate", "flows"}, {"object", "north"}},
                         {{"agent_id", "bot"}});
  // A superseded status with a later update time lets the test tell the times apart: the claim's
  // edges must expire at kT1, its updated_at, while their validity starts at kT0.
  claim.status = m::Status::SUPERSEDED;
  claim.updated_at = kT1;
  claim.t0 = kT0;
  // The claim stands before the entity it refers to, so its reference is written while the entity
  // has no node of its own yet.
  kg::project_records(db, std::vector<MIRLRecord>{claim, raw, entity});
  const Value props = py::json_loads(text(db, "select properties_json from knowledge_nodes where id = 'raw:1'"));
  EXPECT_FALSE(props["attrs"].contains("content"));
  EXPECT_EQ(props["attrs"]["media_type"], "text/plain");
  // The full content stays out of the node's attrs, and just the first part is kept: 300 letters
  // in, 240 code points out, which bounds the row size for a long source.
  EXPECT_EQ(py::cp_len(props["content_preview"].get<std::string>()), 240u);
  EXPECT_EQ(props["record_kind"], "RAW");
  EXPECT_EQ(props["epistemic_basis"], "explicit");
  // The claim's reference to an entity of the batch took that entity's kind
  // and label; its own projection then replaced the node whole.
  EXPECT_EQ(text(db, "select kind || '|' || label || '|' || synthetic from knowledge_nodes where id = 'ent:nile'"), "entity|Nile|0");
  EXPECT_EQ(column_set(db, "select term_kind || ':' || token from knowledge_node_terms where node_id = 'ent:nile'"),
            (std::set<std::string>{"canonical:nile", "alias:iteru", "reference:nile"}));  // the claim's reference
  // The value node "north" passes the reference-term test.
  const std::string north = kg::_value_node_id("local.default", "project", "north");
  EXPECT_EQ(text(db, "select term_kind || ':' || token from knowledge_node_terms where node_id = ?", {north}), "reference:north");
  // Edges of a superseded record are written expired, with the record's validity.
  EXPECT_EQ(count(db, "select count(*) from knowledge_edges where source_record_id = 'clm:1' and expired_at = ? and "
                      "status = 'superseded' and valid_from = ?", {kT1, kT0}),
            count(db, "select count(*) from knowledge_edges where source_record_id = 'clm:1'"));
  // "flows" belongs to no known predicate family, so the family is the fallback. The direct edge
  // runs between subject and object and does not touch the claim's node; claim_id in its
  // properties is the way back.
  const Value semantic = py::json_loads(text(db, "select properties_json from knowledge_edges where predicate = 'flows'"));
  EXPECT_EQ(semantic["claim_id"], "clm:1");
  EXPECT_EQ(semantic["semantic_family"], "semantic");
  EXPECT_EQ(semantic["facets"]["who"], "ent:nile");
  // The agent node, its term and links.
  const std::string agent = kg::_agent_node_id(std::string("bot"));
  // ifnull is needed because joining a null with || makes the whole result null. The agent node is
  // synthetic and has no source record: it stands for whoever contributed, may be shared by many
  // records, and goes once nothing refers to it.
  EXPECT_EQ(text(db, "select kind || '|' || label || '|' || status || '|' || confidence || '|' || synthetic || '|' || "
                     "ifnull(source_record_id, '-') || '|' || properties_json from knowledge_nodes where id = ?", {agent}),
            "agent|bot|asserted|1.0|1|-|{\"agent_id\":\"bot\"}");
  EXPECT_EQ(text(db, "select term_kind from knowledge_node_terms where node_id = ?", {agent}), "agent");
  EXPECT_EQ(count(db, "select count(*) from knowledge_node_episodes where node_id = ?", {agent}), 1);  // the direct episode
  // Re-projecting the same records changes no row count.
  std::map<std::string, std::int64_t> before;
  for (const char* t : {"knowledge_nodes", "knowledge_edges", "knowledge_episodes", "knowledge_node_episodes",
                        "knowledge_edge_episodes", "knowledge_node_terms"}) {
    before[t] = count(db, std::string("select count(*) from ") + t);
  }
  // Ids are derived from content, so a second projection must meet the same rows. Random ids or
  // plain inserts would add rows here. The check is on the number of rows, not on what they hold.
  kg::project_records(db, std::vector<MIRLRecord>{claim, raw, entity});
  for (const auto& [t, n] : before) EXPECT_EQ(count(db, "select count(*) from " + t), n) << t;
}

TEST(KnowledgeGraphProjection, NodeUpsertRules) {
  Connection db = graph_db();
  MIRLRecord real = rec("ent:a", RecordKind::ENT);
  real.conf = 0.5;
  MIRLRecord other = rec("clm:1", RecordKind::CLM);
  other.conf = 0.9;
  other.updated_at = kT1;
  const std::optional<std::string> none;
  const Value props = {{"k", "real"}};
  const Value ref_props = {{"reference", "ent:a"}};
  kg::_upsert_node(db, {"ent:a", "entity", "Real", real, none, props, false});
  // A placeholder write meets a real node. Kind, label, source record and properties stay, but
  // confidence rises from 0.5 to 0.9 and the update time moves to kT1, since both take the larger
  // value.
  kg::_upsert_node(db, {"ent:a", "concept", "Other", other, none, ref_props, true});
  EXPECT_EQ(text(db, "select kind || '|' || label || '|' || confidence || '|' || updated_at || '|' || source_record_id || '|' || "
                     "synthetic || '|' || properties_json from knowledge_nodes"),
            std::string("entity|Real|0.9|") + kT1 + "|ent:a|0|{\"k\":\"real\"}");
  kg::_upsert_node(db, {"ent:b", "concept", "", other, none, ref_props, true});
  // The other way round, the real write replaces the placeholder whole, even where that lowers the
  // confidence from 0.9 to 0.5. Its label of 200 letters is cut to 180.
  kg::_upsert_node(db, {"ent:b", "entity", std::string(200, 'x'), real, none, props, false});
  EXPECT_EQ(text(db, "select kind || '|' || length(label) || '|' || confidence || '|' || synthetic from knowledge_nodes where id = 'ent:b'"),
            "entity|180|0.5|0");
  // An empty label is replaced by the node id, which covers claims and relations whose label came
  // out empty.
  kg::_upsert_node(db, {"ent:c", "entity", "", real, none, props, false});
  EXPECT_EQ(text(db, "select label from knowledge_nodes where id = 'ent:c'"), "ent:c");
}

// ---------------------------------------------------------------------------
// Removal, supersession, rebuild

TEST(KnowledgeGraphLifecycle, RemovalLeavesPlaceholdersAndNoOrphans) {
  Connection db = graph_db();
  const MIRLRecord entity = rec("ent:nile", RecordKind::ENT, {{"label", "Nile"}}, {{"agent_id", "bot"}});
  const MIRLRecord claim = rec("clm:1", RecordKind::CLM, {{"subject", "ent:nile"}, {"predicate", "is"}, {"object", "long"}},
                               {{"agent_id", "bot"}});
  const MIRLRecord flow = rec("flow:1", RecordKind::FLOW, {{"dst", "ent:lone"}}, {{"agent_id", "writer"}});
  kg::project_records(db, std::vector<MIRLRecord>{entity, claim, flow});
  // The flow's destination has no edge: only its episode link keeps it.
  EXPECT_EQ(count(db, "select count(*) from knowledge_nodes where id = 'ent:lone'"), 1);

  // The id is given twice to show that duplicates do no harm. The claim still refers to the
  // entity, so its node is not deleted but turned back into a placeholder: kind and label are
  // worked out from the id, "entity" and "nile", confidence drops to 0, and the agent and source
  // record are cleared.
  kg::remove_records(db, {"ent:nile", "ent:nile"});
  EXPECT_EQ(text(db, "select kind || '|' || label || '|' || status || '|' || confidence || '|' || ifnull(valid_from, '-') || '|' || "
                     "ifnull(agent_id, '-') || '|' || ifnull(source_record_id, '-') || '|' || synthetic || '|' || properties_json "
                     "from knowledge_nodes where id = 'ent:nile'"),
            "entity|nile|asserted|0.0|-|-|-|1|{\"reference\":\"ent:nile\"}");
  // Just the entity's own terms go. The term that the claim's reference wrote belongs to clm:1 and
  // lasts until that record is removed.
  EXPECT_EQ(count(db, "select count(*) from knowledge_node_terms where source_record_id = 'ent:nile'"), 0);

  kg::remove_records(db, {"clm:1", "flow:1"});
  // Nothing stands for the removed records any more: no value, reference,
  // agent or placeholder node, no term, link or episode.
  for (const char* t : {"knowledge_nodes", "knowledge_edges", "knowledge_episodes", "knowledge_node_episodes",
                        "knowledge_edge_episodes", "knowledge_node_terms"}) {
    EXPECT_EQ(count(db, std::string("select count(*) from ") + t), 0) << t;
  }
  // An empty list must not lead to a malformed "in ()" query or to a removal of everything.
  EXPECT_NO_THROW(kg::remove_records(db, {}));
}

TEST(KnowledgeGraphLifecycle, RemovalBeyondTheVariableLimit) {
  Connection db = graph_db();
  std::vector<MIRLRecord> records;
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    records.push_back(rec("clm:" + std::to_string(i), RecordKind::CLM, {{"subject", "ent:x"}, {"object", "v" + std::to_string(i)}},
                          {{"agent_id", "bot"}}));
    ids.push_back(records.back().id);
  }
  kg::project_records(db, records);
  // Lowering the limit on this connection makes forty ids stand for a list longer than SQLite
  // takes, without building one of many thousands. The assertion after it checks that the limit is
  // read from the connection and is not a fixed constant.
  sqlite3_limit(db.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, 7);
  ASSERT_EQ(db.variable_limit(), 7);
  kg::remove_records(db, ids);
  EXPECT_EQ(count(db, "select count(*) from knowledge_edges"), 0);
  EXPECT_EQ(count(db, "select count(*) from knowledge_nodes"), 0);
  EXPECT_EQ(count(db, "select count(*) from knowledge_episodes"), 0);
  // The projection side too: one record with more edges than the limit.
  MIRLRecord wide = rec("meta:1", RecordKind::META);
  // Twenty provenance entries give one record twenty edges. The second projection first has to
  // deal with those already there, a list that again exceeds seven, and must end with twenty and
  // not forty.
  for (int i = 0; i < 20; ++i) wide.prov.push_back("raw:" + std::to_string(i));
  kg::project_records(db, std::vector<MIRLRecord>{wide});
  kg::project_records(db, std::vector<MIRLRecord>{wide});
  EXPECT_EQ(count(db, "select count(*) from knowledge_edges"), 20);
}

TEST(KnowledgeGraphLifecycle, SupersessionEscapesWildcardsAndKeepsFirstExpiry) {
  auto fresh = [] {
    Connection db = graph_db();
    auto raw = [](const std::string& id) { return rec(id, RecordKind::RAW, {{"source_ref", "doc://src"}, {"content", id}}); };
    // The ids are chosen as traps for a LIKE pattern. Read as wildcards, the "_" of doc:a_c would
    // also spare raw:abc:1, and the "%" of doc:a% would also spare raw:a%z:1 and the rest of the
    // source's records.
    std::vector<MIRLRecord> records = {raw("raw:a_c:1"), raw("raw:abc:1"), raw("raw:a%:1"), raw("raw:a%z:1"),
                                       rec("raw:other", RecordKind::RAW, {{"source_ref", "doc://else"}})};
    MIRLRecord claim = rec("clm:1", RecordKind::CLM, {{"subject", "ent:a"}, {"object", "x"}});
    claim.evidence = {"raw:abc:1"};
    MIRLRecord both = rec("clm:2", RecordKind::CLM, {{"subject", "ent:b"}, {"object", "y"}});
    both.evidence = {"raw:abc:1", "raw:other"};
    records.push_back(claim);
    records.push_back(both);
    kg::project_records(db, records);
    return db;
  };
  // "_" and "%" in the document id match only themselves.
  for (const auto& [except, kept] : std::vector<std::pair<std::string, std::string>>{{"doc:a_c", "raw:a_c:1"},
                                                                                   {"doc:a%", "raw:a%:1"}}) {
    // Supersession does not undo itself, so each exception needs a graph in which all the episodes
    // are still active.
    Connection db = fresh();
    kg::supersede_source(db, "doc://src", except, kT0);
    // Besides the raw record of the spared document, raw:other stays active, because its source
    // reference is a different one.
    EXPECT_EQ(column_set(db, "select source_record_id from knowledge_episodes where status = 'active'"),
              (std::set<std::string>{kept, "raw:other"}))
        << except;
  }
  Connection db = fresh();
  kg::supersede_source(db, "doc://src", "doc:a_c", kT0);
  // A second run at a later time must not move the expiry: it stays at kT0, while updated_at of
  // the claim's edges goes on to kT1. Otherwise each repeated import would make old evidence seem
  // valid for longer.
  kg::supersede_source(db, "doc://src", "doc:a_c", kT1);
  EXPECT_EQ(text(db, "select expired_at from knowledge_episodes where source_record_id = 'raw:abc:1'"), kT0);
  // clm:1 rests only on superseded evidence; clm:2 also on an active episode.
  EXPECT_EQ(column_set(db, "select distinct source_record_id || ' ' || status || ' ' || expired_at || ' ' || updated_at "
                           "from knowledge_edges where status = 'superseded'"),
            (std::set<std::string>{std::string("clm:1 superseded ") + kT0 + " " + kT1}));
  // Both counts are compared so that the test holds for any number of edges. One active episode,
  // that of raw:other, is enough to keep all the edges of clm:2.
  EXPECT_EQ(count(db, "select count(*) from knowledge_edges where source_record_id = 'clm:2' and expired_at is null"),
            count(db, "select count(*) from knowledge_edges where source_record_id = 'clm:2'"));
  // A document id without ":" is its own suffix.
  kg::supersede_source(db, "doc://else", "other", kT1);
  // The spared document is "other", yet the record raw:other itself is superseded: sparing applies
  // to the raw records under a document, not to one whose id is just its name.
  EXPECT_EQ(text(db, "select status from knowledge_episodes where source_record_id = 'raw:other'"), "superseded");
  kg::supersede_source(db, "doc://else", "raw:other", kT1);
}

TEST(KnowledgeGraphLifecycle, RebuildFromAnOlderVersion) {
  Connection db = graph_db();
  std::vector<MIRLRecord> records;
  // The number is high enough to take the rebuild through several batches. Padding to five digits
  // makes text order equal numeric order, and nine characters fit the buffer of 16.
  for (int i = 0; i < 1203; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "clm:%05d", i);
    records.push_back(rec(id, RecordKind::CLM, {{"subject", "ent:e" + std::to_string(i % 7)}, {"object", "v"}},
                          {{"agent_id", "bot"}}));
  }
  records.push_back(rec("ent:e0", RecordKind::ENT, {{"label", "Zero"}}));
  // The rows must be stored as well as projected, since the rebuild empties the graph and derives
  // it again from ir_records. The id sets taken below are what it has to arrive at.
  store_rows(db, records);
  kg::project_records(db, records);
  db.commit();
  const std::set<std::string> node_ids = column_set(db, "select id from knowledge_nodes");
  const std::set<std::string> edge_ids = column_set(db, "select id from knowledge_edges");
  // Bad rows: not JSON (skipped), and an unknown status in both places (read as asserted).
  db.execute("insert into ir_records (id, kind, ns, scope, status, conf, created_at, updated_at, payload_json) values "
             "('bad:1', 'ENT', 'n', 's', 'x', 1, ?, ?, 'nope'), ('ent:odd', 'ENT', 'n', 's', 'weird', 1, ?, ?, "
             "'{\"id\": \"ent:odd\", \"kind\": \"ENT\"}')",
             {kT0, kT0, kT0, kT0});
  // An older version string is what sets off the rebuild at the next set-up; with the current one
  // the call would write nothing.
  db.execute("update knowledge_graph_meta set value = 'knowledge-graph/4'");
  // No record stands behind this node, so a rebuild that just adds or updates rows would leave it
  // in place.
  db.execute("insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
             "properties_json) values ('stale:node', 'concept', 'x', 'n', 's', 'asserted', 1, ?, ?, '{}')", {kT0, kT0});
  // Merges are not derived from records, so the rebuild must keep them and check them afterwards.
  // m1 names the node that is about to vanish and turns into a conflict with the reason stated. m2
  // names ent:e1, which exists just as the subject of claims.
  db.execute("insert into identity_merges (id, canonical_node_id, alias_node_id, ns, scope, status, created_at, updated_at) "
             "values ('m1', 'ent:e0', 'stale:node', 'n', 's', 'accepted', ?, ?), ('m2', 'ent:e0', 'ent:e1', 'n', 's', 'accepted', ?, ?)",
             {kT0, kT0, kT0, kT0});
  db.commit();
  kg::init_knowledge_graph(db);
  db.commit();
  std::set<std::string> want_nodes = node_ids;
  // The row with the odd status gains a node, as it was stored after the first projection. bad:1
  // gains none, and its unreadable payload does not stop the rebuild.
  want_nodes.insert("ent:odd");
  EXPECT_EQ(column_set(db, "select id from knowledge_nodes"), want_nodes);
  EXPECT_EQ(column_set(db, "select id from knowledge_edges"), edge_ids);
  EXPECT_EQ(text(db, "select status from knowledge_nodes where id = 'ent:odd'"), "asserted");
  EXPECT_EQ(text(db, "select value from knowledge_graph_meta where key = 'projection_version'"), "knowledge-graph/5");
  EXPECT_EQ(text(db, "select status || ' ' || reason from identity_merges where id = 'm1'"),
            "conflict referenced node(s) absent after reprojection: stale:node");
  EXPECT_EQ(text(db, "select status from identity_merges where id = 'm2'"), "accepted");  // a placeholder counts
}

// A database at an older projection version, rebuilt by a process that is
// killed in the middle: the old graph and version survive whole, and the
// next opening rebuilds everything.
TEST(KnowledgeGraphLifecycle, RebuildKilledMidwayIsAllOrNothing) {
  const fs::path dir = temp_dir();
  const std::string path = (dir / "kill.db").string();
  std::set<std::string> node_ids;
  {
    SQLiteStore store(path);
    std::vector<MIRLRecord> records;
    for (int i = 0; i < 1500; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "clm:%05d", i);
      records.push_back(rec(id, RecordKind::CLM, {{"subject", "ent:e" + std::to_string(i % 11)}, {"object", "v"}}));
    }
    m::IRBatch batch{records};
    store.persist_ir(batch);
    // Brings the file into the state of an older version, with one node that no record accounts
    // for. The store is closed at the end of the block.
    store.with_connection([&](Connection& db) {
      node_ids = column_set(db, "select id from knowledge_nodes");
      db.execute("update knowledge_graph_meta set value = 'knowledge-graph/4'");
      db.execute("insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
                 "properties_json) values ('stale:node', 'concept', 'x', 'n', 's', 'asserted', 1, ?, ?, '{}')", {kT0, kT0});
      db.commit();
    });
  }
  // No connection is open at this point, because SQLite connections must not be carried across a
  // fork. Parent and child each open the file for themselves.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Dies when the rebuild reaches a record of its third batch.
    Connection db(path);
    db.execute("pragma journal_mode=WAL");
    // Makes SIGKILL callable from SQL. The signal cannot be caught, so no destructor runs and no
    // rollback is sent: the open transaction is left just as a power cut of the process would
    // leave it.
    sqlite3_create_function(
        db.handle(), "die_now", 0, SQLITE_UTF8, nullptr, [](sqlite3_context*, int, sqlite3_value**) { ::raise(SIGKILL); },
        nullptr, nullptr);
    // A temporary trigger belongs to this connection and is not written to the file, so the later
    // openings are not killed by it. It fires when the row of clm:01200 is inserted, after many
    // others have been written in the same transaction.
    db.execute("create temp trigger die_midway after insert on main.knowledge_nodes when new.id = 'clm:01200' "
               "begin select die_now(); end");
    // Reaching the end means the kill did not happen. _exit then leaves without running the test
    // framework or static destructors in the copied process, and its status 3 is no signal, so the
    // parent's assertion fails.
    try {
      kg::init_knowledge_graph(db);
      db.commit();
    } catch (...) {
    }
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  {
    // A plain connection is used here because it does not start a rebuild, so the file can be seen
    // as the killed process left it: older version, all the old nodes and the stale one.
    Connection db(path);
    EXPECT_EQ(text(db, "select value from knowledge_graph_meta where key = 'projection_version'"), "knowledge-graph/4");
    std::set<std::string> old_nodes = node_ids;
    old_nodes.insert("stale:node");
    EXPECT_EQ(column_set(db, "select id from knowledge_nodes"), old_nodes);
  }
  {
    // Opening the store runs the set-up, which still finds the older version and starts over from
    // the stored records. The stale node is gone afterwards.
    SQLiteStore store(path);  // rebuilds
    store.with_connection([&](Connection& db) {
      EXPECT_EQ(text(db, "select value from knowledge_graph_meta where key = 'projection_version'"), "knowledge-graph/5");
      EXPECT_EQ(column_set(db, "select id from knowledge_nodes"), node_ids);
    });
  }
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// The store's hooks

// A remembered text that is one long run of capitalised words becomes one
// entity with a long id and a long term: its term rows stay a few, not one
// per word each carrying the whole term.
TEST(KnowledgeGraphStore, OneLongProperNounRunWritesFewTermRows) {
  std::string text;
  // Writes i + 1 in base 26 with letters, lowest digit first: 0 gives "Wb", 24 gives "Wz" and 25
  // gives "Wab". The words are all different and hold just letters, so neither a repeat nor a
  // digit shortens the run or the token count.
  for (std::size_t i = 0; i < 2000; ++i) {
    text += i ? " W" : "W";
    for (std::size_t k = i + 1; k > 0; k /= 26) text += static_cast<char>('a' + k % 26);
  }
  text += ".";
  SQLiteStore store(":memory:");
  m::IRBatch batch = vesk::nl::compile_nl(text);
  store.persist_ir(batch);
  store.with_connection([&](Connection& db) {
    // The label is cut to 180 characters, so this finds the one entity made from the run and shows
    // that the text was not split into many.
    EXPECT_EQ(count(db, "select count(*) from knowledge_nodes where kind = 'entity' and length(label) = 180"), 1);
    EXPECT_LE(count(db, "select count(*) from knowledge_node_terms"), 2 * std::int64_t{kg::_MAX_TERM_TOKENS});
    // The text is about 9300 characters long. A row for each of the 2000 words that carried it
    // whole would come to over 18 million characters, so the bound of 256 KiB fails at once if the
    // limits on rows or length are lost.
    EXPECT_LT(count(db, "select sum(length(node_id) + length(term) + length(normalized_term) + length(token) + "
                        "length(source_record_id)) from knowledge_node_terms"),
              std::int64_t{256 * 1024});
  });
}

TEST(KnowledgeGraphStore, PersistDeleteSupersedeAndStatistics) {
  SQLiteStore store(":memory:");
  m::IRBatch batch{{rec("raw:doc1:1", RecordKind::RAW, {{"source_ref", "doc://a"}, {"content", "Sky is blue"}}),
                    rec("clm:1", RecordKind::CLM, {{"subject", "ent:sky"}, {"predicate", "is"}, {"object", "blue"}},
                        {{"agent_id", "bot"}})}};
  // The claim rests on the raw record alone. This link is what lets the supersession below reach
  // the claim's edges.
  batch.records[1].evidence = {"raw:doc1:1"};
  store.persist_ir(batch);
  Value stats = store.get_stats();
  // The top-level counts and those in the graph's section must be the same numbers, both before
  // and after the view changes.
  EXPECT_EQ(stats["knowledge_node_count"], stats["knowledge_graph"]["node_count"]);
  EXPECT_EQ(stats["knowledge_edge_count"], stats["knowledge_graph"]["edge_count"]);
  EXPECT_EQ(stats["knowledge_graph"]["episode_count"], 1);
  EXPECT_EQ(stats["knowledge_graph"]["agent_count"], 1);
  EXPECT_EQ(stats["knowledge_graph"]["source_count"], 1);
  EXPECT_EQ(stats["knowledge_graph"]["edge_kinds"]["is"], 1);
  const std::int64_t edges_before = stats["knowledge_edge_count"].get<std::int64_t>();
  EXPECT_GT(edges_before, 0);

  store.upsert_document_status({"doc:doc0", "local.default", "project", "doc://a", "h", 1, 1, "done", "done"});
  // The replacing document is doc:doc2, so the raw record of doc1 is not spared. The call goes
  // through the store, which shows that the store passes it on to the graph.
  EXPECT_EQ(store.mark_document_superseded_by_source_ref("doc://a", "doc:doc2"), 1);
  stats = store.get_stats();
  EXPECT_EQ(stats["knowledge_graph"]["episode_count"], 0);  // superseded: out of the current view
  EXPECT_EQ(stats["knowledge_edge_count"], 0);
  Connection reader = store._connect();
  // Superseded edges are expired and not deleted. With the second argument true the count includes
  // them and equals the one taken before.
  EXPECT_EQ(kg::graph_stats(reader, true)["edge_count"], edges_before);

  // A projection failure (another episode holds this raw record) rolls the
  // record rows back with it.
  store.with_connection([&](Connection& db) {
    // The planted episode has an id of its own but claims raw:doc9:1 as its source.
    // source_record_id is unique, so the episode that the projection derives for that record
    // cannot be inserted. The commit keeps the planted row out of the rollback that follows.
    db.execute("insert into knowledge_episodes (id, source_record_id, ns, scope, status, recorded_at, metadata_json) "
               "values ('episode:other', 'raw:doc9:1', 'n', 's', 'active', ?, '{}')", {kT0});
    db.commit();
  });
  m::IRBatch conflicting{{rec("raw:doc9:1", RecordKind::RAW)}};
  EXPECT_THROW(store.persist_ir(conflicting), py::SqliteIntegrityError);
  // The record rows are written in the same transaction as the graph, so none may remain; a record
  // stored without its projection would be invisible to graph queries.
  EXPECT_TRUE(store.load_ir(std::vector<std::string>{"raw:doc9:1"}).records.empty());

  // Both records were superseded before, so this also shows that expired edges and episodes do not
  // hold on to nodes when their records are deleted.
  store.delete_ir({"clm:1", "raw:doc1:1"});
  store.with_connection([&](Connection& db) {
    EXPECT_EQ(count(db, "select count(*) from knowledge_nodes"), 0);
    EXPECT_EQ(count(db, "select count(*) from knowledge_node_terms"), 0);
  });
}

}  // namespace

namespace {

// A reference that leaves a stored node as it is skips the rewrite; every
// stored row must still be what the upsert that always rewrites stores:
// stored nodes real or synthetic, met by real and synthetic writes with lower, equal and higher
// confidences and older, equal and newer update times.
TEST(KnowledgeGraphNodes, UpsertStoresWhatTheAlwaysRewritingUpsertStores) {
  const char* const kNode = "ent:n";
  struct Stored {
    Value confidence;
    const char* updated_at;
    int synthetic;
  };
  // The four rows cover a real node and synthetic ones in the middle and at both ends of the
  // confidence range. With four confidences, three times and two flags for the write, that makes 4
  // x 4 x 3 x 2 = 96 cases.
  const std::vector<Stored> stored = {{0.5, kT1, 0}, {0.5, kT1, 1}, {1.0, kT1, 1}, {0.0, kT0, 1}};
  const std::vector<double> confidences = {0.25, 0.5, 1.0, 0.75};
  const std::vector<const char*> times = {kT0, kT1, "2025-03-01T00:00:00+00:00"};
  int cases = 0;
  for (const Stored& s : stored) {
    for (double confidence : confidences) {
      for (const char* time : times) {
        for (bool synthetic : {true, false}) {
          std::vector<std::string> rows;
          // Pass 0 uses the upsert that may skip the rewrite, pass 1 the statement that rewrites
          // each time. Both start from the same stored row in a fresh database, so a difference
          // can come just from the upsert.
          for (int pass = 0; pass < 2; ++pass) {
            Connection db = graph_db();
            db.execute(
                "insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, valid_from, valid_to, "
                "created_at, updated_at, agent_id, source_record_id, synthetic, properties_json) values (?, 'entity', "
                "'N', 'ns', 'sc', 'asserted', ?, null, null, ?, ?, null, 'clm:old', ?, '{}')",
                {kNode, vesk::sqlite::SqlValue::from_value(s.confidence, 2), kT0, s.updated_at, s.synthetic});
            MIRLRecord r = rec("clm:new", RecordKind::CLM);
            // Namespace, scope, record id, kind and label all differ from the stored row, so a
            // column that is wrongly kept or wrongly replaced shows up in the comparison.
            r.ns = "ns2";
            r.scope = "sc2";
            r.updated_at = time;
            r.conf = confidence;
            const std::optional<std::string> agent;
            const Value properties = Value{{"reference", kNode}};
            if (pass == 0) {
              kg::_upsert_node(db, kg::NodeWrite{kNode, "value", "label", r, agent, properties, synthetic});
            } else {
              // The values follow the column order of the statement and must match what
              // _upsert_node binds for the same write; a new column has to be added here too.
              db.execute(kg::_UPSERT_NODE_ALWAYS,
                         {kNode, "value", "label", "ns2", "sc2", m::status_value(r.status),
                          r.conf, vesk::sqlite::SqlValue(),
                          vesk::sqlite::SqlValue(), kT0, time, vesk::sqlite::SqlValue(), r.id, synthetic ? 1 : 0,
                          kg::_json(properties)});
            }
            std::string row;
            // typeof is read as well because it tells an integer from a real in storage, which the
            // printed value alone might not make plain.
            db.each("select *, typeof(confidence) from knowledge_nodes", {}, [&](vesk::sqlite::Row& values) {
              for (std::size_t i = 0; i < values.size(); ++i) row += values[i].to_value().dump() + " ";
            });
            rows.push_back(row);
          }
          ++cases;
          EXPECT_EQ(rows[0], rows[1]) << s.confidence.dump() << " " << s.updated_at << " " << s.synthetic << " / "
                                      << confidence << " " << time << " " << synthetic;
        }
      }
    }
  }
  // Guards the loops themselves: an emptied list would otherwise let the test pass without
  // comparing anything.
  EXPECT_EQ(cases, 96);
}

}  // namespace
