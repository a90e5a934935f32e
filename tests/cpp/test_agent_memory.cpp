// Document ids and namespaced ingest, the memory index and its rendering,
// memory records and the neighbour timeline.
#include <gtest/gtest.h>

#include "tests/cpp/record_fixtures.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "vesk_runtime/agent_memory.hpp"

namespace {

using vesk::mirl::IRBatch;
using vesk::mirl::MIRLRecord;
using vesk::mirl::RecordKind;
using vesk::py::OrderedTextMap;
using vesk::py::Value;
namespace am = vesk::agent_memory;

using vesk::test::record_of;

// The literals pin both the digest and the id format. The hash of "abc" is its plain SHA-256 in
// hex, while a document id is "doc:" plus 16 hex digits that depend on the reference as well as
// the content. An empty reference or empty content is accepted and still gets an id of its own.
TEST(DocumentIds, Goldens) {
  EXPECT_EQ(am::source_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(am::stable_document_id("notes/a.txt", "abc"), "doc:d3f61f6bd623a358");
  EXPECT_EQ(am::stable_document_id("notes/a.txt", ""), "doc:4b7e904347faaf55");
  EXPECT_EQ(am::stable_document_id("", "abc"), "doc:d486193171852fd3");
  EXPECT_NE(am::stable_document_id("notes/a.txt", "abd"), "doc:d3f61f6bd623a358");
}

// The document's suffix goes in right after the first colon, so the kind prefix stays in front and
// later colons are left alone: "clm:H:2" becomes "clm:S:H:2". An id without a colon gets one plus
// the suffix at its end, and ":x" keeps its empty prefix.
TEST(DocumentIds, RecordIds) {
  const std::string s = "d3f61f6bd623a358";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"raw:5e3a1b2c4d6f", "raw:d3f61f6bd623a358:5e3a1b2c4d6f"},
      {"clm:5e3a1b2c4d6f:2", "clm:d3f61f6bd623a358:5e3a1b2c4d6f:2"},
      {"prov:compile:5e3a1b2c4d6f", "prov:d3f61f6bd623a358:compile:5e3a1b2c4d6f"},
      {"note", "note:d3f61f6bd623a358"},
      {":x", ":d3f61f6bd623a358:x"},
      {"x:", "x:d3f61f6bd623a358:"},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(am::_document_record_id(id, s), expected);
  // Every namespaced id gives its suffix back, whatever its shape.
  for (const auto& [id, namespaced] : cases) EXPECT_EQ(am::_record_document_suffix(namespaced), s) << namespaced;
  // The suffix is read from behind the first colon, so an id that has no colon yields an empty
  // string, not an error.
  EXPECT_EQ(am::_record_document_suffix("note"), "");
}

// Joining with a newline would give {"alpha", "\nthread"} and {"alpha\n", "thread"} the same text,
// and joining with nothing would do so for the two alphathread pairs. The digest has to keep the
// boundary between namespace and scope.
TEST(DocumentIds, EveryNamespaceAndScopeHasItsOwn) {
  // The home namespace and scope keep the stable id.
  EXPECT_EQ(am::scoped_document_id("notes/a.txt", "abc", "local.default", "thread"), "doc:d3f61f6bd623a358");
  // Pairs that a plain joined text would confuse stay apart.
  const std::vector<std::pair<std::string, std::string>> places = {
      {"local.default", "user"}, {"alpha", "thread"}, {"alpha\nthread", ""}, {"alpha", "\nthread"},
      {"alpha\n", "thread"},    {"", "alphathread"}, {"alphathread", ""},
  };
  // Seeded with the home id, so the size check at the end also fails if some other place lands on
  // that id.
  std::set<std::string> ids = {"doc:d3f61f6bd623a358"};
  for (const auto& [ns, scope] : places) {
    const std::string id = am::scoped_document_id("notes/a.txt", "abc", ns, scope);
    // Four characters of "doc:" and 16 hex digits.
    EXPECT_EQ(id.size(), 20u);
    EXPECT_EQ(id, am::scoped_document_id("notes/a.txt", "abc", ns, scope));  // stable
    ids.insert(id);
  }
  // Seven places and the home id must give eight distinct ids; a collision makes the set smaller.
  EXPECT_EQ(ids.size(), places.size() + 1);
}

// Outside the home place, the digest of namespace and scope is put into the record ids, and
// references between records must move with them.
TEST(DocumentIds, MemoryBatchesOutsideTheHomeCarryThePlacesDigest) {
  IRBatch batch{{record_of("raw:5e3a1b2c4d6f", RecordKind::RAW, Value{{"content", "abc"}}),
                 record_of("span:5e3a1b2c4d6f:1", RecordKind::SPAN,
                           Value{{"raw_id", "raw:5e3a1b2c4d6f"}, {"start", 0}, {"end", 3}})}};
  const IRBatch home = am::scoped_memory_batch(batch, "local.default", "thread");
  EXPECT_EQ(home.records[0].id, "raw:5e3a1b2c4d6f");
  // The public API's default place is no home of its own.
  for (const auto& [ns, scope] : std::vector<std::pair<std::string, std::string>>{
           {"sdk.default", "thread"}, {"sdk.beta", "thread"}, {"local.chat", "thread"}, {"local.default", "user"}}) {
    SCOPED_TRACE(ns + "/" + scope);
    // The digest is computed apart from the batch call, so the test checks that ids carry this
    // very value and not just some changed text.
    const std::string digest = am::namespace_scope_digest("memory", ns, scope);
    const IRBatch placed = am::scoped_memory_batch(batch, ns, scope);
    EXPECT_EQ(placed.records[0].id, "raw:" + digest + ":5e3a1b2c4d6f");
    // Were the span's raw_id left as it was, it would name an id that the placed batch no longer
    // holds.
    EXPECT_EQ(placed.records[1].attrs["raw_id"], placed.records[0].id);
  }
}

// Rewriting covers whole strings equal to the id of a record in the batch, in the id, prov,
// evidence and attribute values, including those inside lists. Everything else must pass through
// as it is.
TEST(NamespaceIngestBatch, WorkedExample) {
  // The second span has no record in the batch, so its id has to come out unchanged although it
  // has the same shape as the first.
  MIRLRecord claim = record_of("clm:5e3a1b2c4d6f:0", RecordKind::CLM, Value::object(), {"raw:5e3a1b2c4d6f"},
                         {"span:5e3a1b2c4d6f:0", "span:0f0f0f0f0f0f:0"});
  claim.attrs["subject"] = "raw:5e3a1b2c4d6f";
  claim.attrs["tags"] = Value::array({"raw:5e3a1b2c4d6f", "other"});
  // An id used as an attribute key, one embedded in a sentence and one in ext are the three places
  // where no rewriting may happen.
  claim.attrs["raw:5e3a1b2c4d6f"] = "x";
  claim.attrs["note"] = "see raw:5e3a1b2c4d6f";
  claim.ext = {{"ref", "raw:5e3a1b2c4d6f"}};
  claim.conf = 0.12345678;
  claim.ns = "team.alpha";
  IRBatch batch{{record_of("raw:5e3a1b2c4d6f", RecordKind::RAW, Value::object()),
                 record_of("span:5e3a1b2c4d6f:0", RecordKind::SPAN, Value::object()), claim}};
  // A deep comparison with this copy later shows that the call works on its own records.
  const IRBatch before = batch;
  IRBatch out = am::namespace_ingest_batch(batch, "doc:d3f61f6bd623a358");
  ASSERT_EQ(out.records.size(), 3u);
  EXPECT_EQ(out.records[0].id, "raw:d3f61f6bd623a358:5e3a1b2c4d6f");
  EXPECT_EQ(out.records[1].id, "span:d3f61f6bd623a358:5e3a1b2c4d6f:0");
  const MIRLRecord& c = out.records[2];
  EXPECT_EQ(c.id, "clm:d3f61f6bd623a358:5e3a1b2c4d6f:0");
  EXPECT_EQ(c.prov, (std::vector<std::string>{"raw:d3f61f6bd623a358:5e3a1b2c4d6f"}));
  EXPECT_EQ(c.evidence, (std::vector<std::string>{"span:d3f61f6bd623a358:5e3a1b2c4d6f:0", "span:0f0f0f0f0f0f:0"}));
  EXPECT_EQ(c.attrs.dump(),
            R"({"subject":"raw:d3f61f6bd623a358:5e3a1b2c4d6f","tags":["raw:d3f61f6bd623a358:5e3a1b2c4d6f","other"],)"
            R"("raw:5e3a1b2c4d6f":"x","note":"see raw:5e3a1b2c4d6f"})");
  EXPECT_EQ(c.ext.dump(), R"({"ref":"raw:5e3a1b2c4d6f"})");
  EXPECT_EQ(c.ns, "team.alpha");
  // Confidence is rounded to six decimals on the way: 0.12345678 becomes 0.123457.
  EXPECT_EQ(c.conf, 0.123457);
  EXPECT_EQ(batch, before);  // the input is untouched
  // Suffixes with colons, an empty suffix, namespacing twice; no colon is refused.
  IRBatch one{{record_of("clm:h:0", RecordKind::CLM, Value::object())}};
  // The suffix is all that follows the first colon of the document id, here "b:c".
  EXPECT_EQ(am::namespace_ingest_batch(one, "a:b:c").records[0].id, "clm:b:c:h:0");
  EXPECT_EQ(am::namespace_ingest_batch(one, "doc:").records[0].id, "clm::h:0");
  // Namespacing is not idempotent: a second call inserts the suffix again, so a caller must apply
  // it once per batch.
  EXPECT_EQ(am::namespace_ingest_batch(am::namespace_ingest_batch(one, "d:S"), "d:S").records[0].id, "clm:S:S:h:0");
  EXPECT_THROW(am::namespace_ingest_batch(one, "nodash"), vesk::py::IndexError);
  EXPECT_TRUE(am::namespace_ingest_batch(IRBatch{}, "doc:x").records.empty());
  am::IngestReport report{Value{{"document_id", "doc:x"}}, {}};
  EXPECT_EQ(report.to_dict().dump(), R"({"document":{"document_id":"doc:x"},"stored_ids":[]})");
}

// Text must come back byte for byte, byte order mark and CR LF included, while the reference is
// tidied.
TEST(ReadPathText, FilesAndNormalisedReferences) {
  const char* tmp_env = std::getenv("VESK_TEST_TMP");
  std::string dir = tmp_env != nullptr ? tmp_env : "/tmp";
  // With -p the command also succeeds when an earlier run left the folder behind.
  std::string cmd = "mkdir -p '" + dir + "/agent_memory/notes'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string file = dir + "/agent_memory/notes/a.txt";
  {
    // Binary mode keeps the stream from translating line ends. The inner scope closes the file, so
    // the bytes are on disk before they are read.
    std::ofstream out(file, std::ios::binary);
    out << "\xEF\xBB\xBFline one\r\nline two";
  }
  // The "./" and the doubled slash are dropped from the returned reference, so two spellings of
  // one path give one reference.
  auto [text, ref] = am::read_path_text(dir + "/agent_memory/./notes//a.txt");
  EXPECT_EQ(text, "\xEF\xBB\xBFline one\r\nline two");
  EXPECT_EQ(ref, dir + "/agent_memory/notes/a.txt");
  {
    // Reopening truncates the file. The byte 0xFF cannot occur in UTF-8, so decoding has to fail
    // instead of replacing it.
    std::ofstream out(file, std::ios::binary);
    out << "bad \xFF byte";
  }
  EXPECT_THROW(am::read_path_text(file), vesk::py::UnicodeDecodeError);
  EXPECT_THROW(am::read_path_text(dir + "/agent_memory/missing.txt"), vesk::py::FileNotFoundError);
  EXPECT_THROW(am::read_path_text(dir + "/agent_memory/notes"), vesk::py::IsADirectoryError);
}

// Covers how summaries, references and scores are derived for the index, then how its text form is
// laid out.
TEST(MemoryIndex, BuildAndRender) {
  MIRLRecord c = record_of("clm:ab12:0", RecordKind::CLM, {{"subject", "ent:alice"}, {"predicate", "likes"}, {"object", "tea"}},
                     {"prov:compile:ab12"}, {"span:ab12:0"});
  // "p:0" is in both prov and evidence, and prov is out of order; the merged refs must be sorted
  // and free of duplicates.
  MIRLRecord s = record_of("sta:1", RecordKind::STA, {{"target", "ent:alice"}, {"fields", {{"mood", "calm"}}}}, {"p:1", "p:0"},
                     {"p:0", "span:x"});
  MIRLRecord e = record_of("ent:1", RecordKind::ENT, {{"label", "Alice"}, {"type", "person"}});
  // Scores may come as a float, as numeric text or as an integer; each ends up as a float rounded
  // to six decimals.
  Value scores = {{"clm:ab12:0", 0.7421}, {"sta:1", "0.1234565"}, {"ent:1", 1}};
  // The claim is passed twice and gets two results: the index keeps its input's order and does not
  // drop duplicates.
  Value index = am::compact_memory_index({c, s, e, c}, "tea", scores);
  EXPECT_EQ(index["query"], "tea");
  EXPECT_EQ(index["next"], "Use `vesk memory get <ids>` for full records.");
  const Value& r = index["results"];
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0]["summary"], "ent:alice likes tea");
  EXPECT_EQ(r[1]["summary"], "ent:alice {'mood': 'calm'}");
  EXPECT_EQ(r[1]["refs"].dump(), R"(["p:0","p:1","span:x"])");
  EXPECT_EQ(r[1]["score"], 0.123456);
  // An entity has no summary form of its own, so its whole attributes are shown, written like a
  // Python dict.
  EXPECT_EQ(r[2]["summary"], "{'label': 'Alice', 'type': 'person'}");
  EXPECT_TRUE(r[2]["score"].is_number_float());
  EXPECT_EQ(r[2]["score"], 1.0);
  EXPECT_EQ(am::compact_memory_index({c}, "q")["results"][0]["score"], 0.0);
  EXPECT_EQ(am::compact_memory_index({record_of("x", RecordKind::CLM, {{"subject", "a"}, {"object", "b"}})}, "q")["results"][0]["summary"],
            "a None b");
  EXPECT_EQ(am::_record_summary(record_of("r", RecordKind::RAW, {{"text", std::string(200, 'x')}})).size(), 180u);
  // A missing score counts as 0.0, but one that is present and null is an error.
  EXPECT_THROW(am::compact_memory_index({c}, "q", Value{{"clm:ab12:0", nullptr}}), vesk::py::TypeError);

  Value one = am::compact_memory_index({c}, "tea", scores);
  EXPECT_EQ(am::render_memory_index(one),
            "Memory search: tea\n1. clm:ab12:0 [CLM] score=0.742\n   ent:alice likes tea\n"
            "   refs=prov:compile:ab12, span:ab12:0\nUse `vesk memory get <ids>` for full records.");
  EXPECT_EQ(am::render_memory_index(am::compact_memory_index({}, "tea")),
            "Memory search: tea\n(none)\nUse `vesk memory get <ids>` for full records.");
  // Without a query the text says None, and without a "next" entry the closing hint is left out.
  EXPECT_EQ(am::render_memory_index(Value::object()), "Memory search: None\n(none)");
  // Three decimals turn 0.0005 into 0.001. The empty summary, the missing refs and the empty hint
  // must not leave blank lines.
  Value bare = {{"query", "q"}, {"results", Value::array({Value{{"id", "a"}, {"kind", "CLM"}, {"score", 0.0005}, {"summary", ""}}})}, {"next", ""}};
  EXPECT_EQ(am::render_memory_index(bare), "Memory search: q\n1. a [CLM] score=0.001");
  EXPECT_THROW(am::render_memory_index(Value{{"results", Value::array({Value{{"id", "a"}, {"kind", "C"}}})}}), vesk::py::KeyError);
  // Absent results mean an empty index, while null results are refused.
  EXPECT_THROW(am::render_memory_index(Value{{"results", nullptr}}), vesk::py::TypeError);
}

// Records are written as one JSON object per line with sorted keys, so "label" comes first
// although "type" was set first.
TEST(MemoryRecords, RenderLines) {
  MIRLRecord a = record_of("a", RecordKind::ENT, Value::object());
  a.attrs["type"] = "person";
  a.attrs["label"] = "caf\xC3\xA9\nx";
  a.conf = 0.9;
  MIRLRecord b = record_of("b", RecordKind::RAW, Value::object());
  const std::string text = am::render_memory_records(am::full_memory_records({a, b}));
  const auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // Two records give exactly one line break; the newline inside the label has to be escaped or it
  // would split its record.
  EXPECT_EQ(text.find('\n', nl + 1), std::string::npos);
  // Calling rfind with position 0 tests for a prefix. The prefix stops before the creation time,
  // which this test does not set.
  EXPECT_EQ(text.substr(0, nl).rfind(R"({"attrs": {"label": "caf\u00e9\nx", "type": "person"}, "conf": 0.9, "created_at": )", 0), 0u);
  EXPECT_NE(text.find(R"("conf": 1.0)"), std::string::npos);
  EXPECT_EQ(am::full_memory_records({}).dump(), R"({"records":[]})");
  for (const Value& v : {Value{{"records", Value::array()}}, Value::object(), Value{{"records", nullptr}}}) {
    EXPECT_EQ(am::render_memory_records(v), "No records found.");
  }
}

// The request names an unknown id and repeats another, and the three parts of the result treat
// these differently.
TEST(NeighborTimeline, SelectionNeighboursAndOrder) {
  MIRLRecord c = record_of("clm:1", RecordKind::CLM, {{"subject", "ent:a"}, {"object", "ent:b"}, {"src", Value::array({"ent:a"})}},
                     {"prov:missing", "ent:b"}, {"clm:1"});
  c.created_at = "2025-03-01T00:00:00+00:00";
  c.updated_at = "2025-05-05T00:00:00+00:00";
  MIRLRecord a = record_of("ent:a", RecordKind::ENT, {{"object", "plain text"}});
  a.created_at = "2025-02-01T00:00:00+00:00";
  // An empty t0 counts as unset; taken as a time, it would sort this record ahead of ent:b.
  a.t0 = "";
  MIRLRecord b = record_of("ent:b", RecordKind::ENT, Value::object());
  b.created_at = "2025-09-01T00:00:00+00:00";
  b.t0 = "2025-01-01T00:00:00+00:00";  // placed by t0
  MIRLRecord d = record_of("ent:0", RecordKind::ENT, Value::object());
  d.created_at = "2025-02-01T00:00:00+00:00";
  IRBatch batch{{c, a, b, d}};
  Value t = am::neighbor_timeline(batch, {"clm:1", "absent", "ent:a", "ent:b", "clm:1", "ent:0"});
  EXPECT_EQ(t["ids"].dump(), R"(["clm:1","absent","ent:a","ent:b","clm:1","ent:0"])");
  std::vector<std::string> order;
  for (const auto& e : t["timeline"]) order.push_back(e["id"]);
  // ent:b leads through its t0 despite its September creation. ent:0 and ent:a share a creation
  // time and fall back to id order, against their order in the request. The repeated id appears
  // twice and the unknown one not at all.
  EXPECT_EQ(order, (std::vector<std::string>{"ent:b", "ent:0", "ent:a", "clm:1", "clm:1"}));
  EXPECT_EQ(t["timeline"][3].dump(), R"({"id":"clm:1","kind":"CLM","updated_at":"2025-05-05T00:00:00+00:00"})");
  // Neighbours are sorted ids found in the batch, so "prov:missing" and "plain text" drop out,
  // while the claim stays its own neighbour through its evidence. The map has one key per known
  // id, in order of first request.
  EXPECT_EQ(t["neighbors"].dump(), R"({"clm:1":["clm:1","ent:a","ent:b"],"ent:a":[],"ent:b":[],"ent:0":[]})");
  // An empty request selects nothing; it does not stand for the whole batch.
  EXPECT_EQ(am::neighbor_timeline(batch, {}).dump(), R"({"ids":[],"timeline":[],"neighbors":{}})");
}

}  // namespace
