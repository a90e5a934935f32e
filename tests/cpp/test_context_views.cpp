// Context view payloads (prompt, evidence, summary, records, pack) and their
// pretty rendering, on the worked retrieval payload and its edges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk_runtime/context_views.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/text.hpp"

namespace {

using vesk::py::Value;
namespace cv = vesk::context_views;

// The text shown for the entity record: its attributes as JSON with a space after the colon. The
// prompt, evidence and summary expectations below all use it.
const char* const kEntAttrsJson = R"({"label": "Ada"})";

// Builds three records and three candidates that belong together by position: candidate 0 scores
// record 0, and so on. Tests that reorder or shorten one list change which score goes with which
// record.
Value worked_payload() {
  Value clm = {{"id", "clm:p1"}, {"kind", "CLM"},
               {"attrs", {{"subject", "ent:ada"}, {"predicate", "maintains"}, {"object", "parser"}}},
               {"prov", {"prov:c1"}}, {"evidence", {"span:s1"}}};
  // Filled with version before status, so the expected "status=stable, version=2" proves that
  // state fields are sorted for display.
  Value fields = Value::object();
  fields["version"] = 2;
  fields["status"] = "stable";
  Value sta = {{"id", "sta:p1"}, {"kind", "STA"}, {"attrs", {{"target", "parser"}, {"fields", fields}}}};
  Value ent = {{"id", "ent:ada"}, {"kind", "ENT"}, {"attrs", {{"label", "Ada"}}}};
  Value sources1 = Value::object();
  sources1["lexical"] = 0.5;
  sources1["semantic"] = 0.3125;
  Value payload = Value::object();
  payload["query"] = "who maintains the parser";
  payload["backend"] = "hybrid:vesk";
  payload["candidate_ids"] = {"clm:p1", "sta:p1", "ent:ada"};
  // The candidates get poorer from first to last: the second has no reasons, the third neither
  // reasons nor sources. That exercises the defaults in the same payload.
  payload["candidates"] = Value::array({Value{{"score", 0.8125}, {"sources", sources1}, {"reasons", {"lexical match", "semantic match"}}},
                                        Value{{"score", 0.4}, {"sources", {{"lexical", 0.4}}}},
                                        Value{{"score", 0.25}}});
  payload["records"] = Value::array({clm, sta, ent});
  return payload;
}

std::vector<std::string> lines(const std::string& text) { return vesk::py::split(text, "\n"); }

// One payload is taken through three views, which must agree on the signal text of each record.
TEST(ContextViews, WorkedPromptEvidenceAndSummary) {
  const Value payload = worked_payload();
  const Value prompt = cv::build_context_payload(payload, "prompt");
  // The claim's subject is the id ent:ada, but the text shows Ada, the label of the entity record
  // in the same payload. The object "parser" matches no record there and is printed as it stands.
  EXPECT_EQ(prompt["output"].get<std::string>(),
            std::string("VESK retrieved context\nQuery: who maintains the parser\n\n[1] clm:p1 [CLM] Ada maintains parser\n"
                        "[2] sta:p1 [STA] parser state status=stable, version=2\n[3] ent:ada [ENT] ") +
                kEntAttrsJson);
  std::vector<std::string> keys;
  // The payload's own keys come first in their old order; view and output are appended behind
  // them.
  for (const auto& [k, v] : prompt.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"query", "backend", "candidate_ids", "candidates", "records", "view", "output"}));

  const Value rows = cv::_build_evidence_rows(payload);
  ASSERT_EQ(rows.size(), 3u);
  // A row joins the record with the candidate at the same index: score, sources and reasons come
  // from the candidate, the rest from the record.
  EXPECT_EQ(rows[0].dump(),
            R"({"citation":"[1] clm:p1 [CLM]","record_id":"clm:p1","kind":"CLM","signal":"Ada maintains parser",)"
            R"("score":0.8125,"sources":{"lexical":0.5,"semantic":0.3125},"reasons":["lexical match","semantic match"],)"
            R"("prov":["prov:c1"],"evidence":["span:s1"]})");
  EXPECT_EQ(rows[2]["score"], 0.25);
  EXPECT_EQ(rows[2]["sources"].dump(), "{}");

  const Value summary = cv::build_context_payload(payload, "summary")["output"];
  // Kinds are counted in alphabetical order, so ENT comes before STA although the state record
  // comes first. The quotes inside the last highlight are escaped because it is JSON text held in
  // a JSON string.
  EXPECT_EQ(summary.dump(),
            std::string(R"({"query":"who maintains the parser","record_count":3,"kind_counts":{"CLM":1,"ENT":1,"STA":1},)") +
                R"("highlights":["Ada maintains parser","parser state status=stable, version=2",")" +
                R"({\"label\": \"Ada\"}"],"pack_id":null})");
}

// Covers view selection, repeated enrichment, and payloads with missing or oddly typed parts.
TEST(ContextViews, ViewsAndDefaults) {
  const Value payload = worked_payload();
  EXPECT_EQ(cv::_build_context_output(payload, "records"), payload["records"]);
  // View names are matched exactly here, so "Prompt" is as unknown as "other". The pack view gives
  // an empty object too, since this payload holds no pack.
  for (const Value& view : {Value("pack"), Value("Prompt"), Value(nullptr), Value("other")}) {
    EXPECT_EQ(cv::_build_context_output(payload, view).dump(), "{}");
  }
  // A payload enriched twice keeps its key order; view and output are replaced in place.
  Value twice = cv::build_context_payload(cv::build_context_payload(payload, "summary"), "records");
  EXPECT_EQ(twice["view"], "records");
  EXPECT_EQ(twice["output"], payload["records"]);
  EXPECT_EQ(std::prev(twice.end()).key(), "output");
  const Value empty = Value::object();
  EXPECT_EQ(cv::_build_prompt_text(empty),
            "VESK retrieved context\nQuery: None\n\nNo supporting records were retrieved.");
  EXPECT_EQ(cv::_build_summary(empty).dump(),
            R"({"query":null,"record_count":0,"kind_counts":{},"highlights":[],"pack_id":null})");
  // Records without kind or attrs; false scores; numeric text scores; six records.
  Value records = Value::array();
  // No kind and no attributes: the citation prints None, the signal is an empty object, and the
  // summary counts the record under UNK.
  records.push_back(Value{{"id", "x"}});
  records.push_back(Value{{"id", "c"}, {"kind", "CLM"}});
  // Fields that are not an object are ignored, which leaves "t state" without a list of values.
  records.push_back(Value{{"id", "s"}, {"kind", "STA"}, {"attrs", {{"target", "t"}, {"fields", "nope"}}}});
  records.push_back(Value{{"id", "e"}, {"kind", "EVT"}});
  // A null src prints as None, whereas the absent parts print as a question mark.
  records.push_back(Value{{"id", "r"}, {"kind", "REL"}, {"attrs", {{"src", nullptr}}}});
  records.push_back(Value{{"id", "o"}, {"kind", "RAW"}});
  // Three candidates for six records, so the later rows must do without one. The scores are
  // numeric text, an integer zero and an empty string; none of them may throw.
  Value p2 = {{"records", records}, {"candidates", Value::array({Value{{"score", "0.5"}}, Value{{"score", 0}}, Value{{"score", ""}}})}};
  const Value rows = cv::_build_evidence_rows(p2);
  EXPECT_EQ(rows[0]["citation"], "[1] x [None]");
  EXPECT_EQ(rows[0]["signal"], "{}");
  EXPECT_EQ(rows[0]["score"], 0.5);
  EXPECT_EQ(rows[1]["signal"], "? ? ?");
  EXPECT_EQ(rows[1]["score"], 0.0);
  EXPECT_EQ(rows[2]["signal"], "t state");
  EXPECT_EQ(rows[3]["signal"], "? ? ?");
  EXPECT_EQ(rows[4]["signal"], "None ? ?");
  // This row has no candidate at all, and its reasons are an empty list, not null.
  EXPECT_EQ(rows[5]["reasons"].dump(), "[]");
  const Value s = cv::_build_summary(p2);
  EXPECT_EQ(s["record_count"], 6);
  // All six records are counted, but the highlights stop at five.
  EXPECT_EQ(s["highlights"].size(), 5u);
  EXPECT_EQ(s["kind_counts"].dump(), R"({"CLM":1,"EVT":1,"RAW":1,"REL":1,"STA":1,"UNK":1})");
  // Malformed shapes fail.
  EXPECT_THROW(cv::_build_evidence_rows(Value{{"records", nullptr}}), vesk::py::TypeError);
  // Leaving out attrs or prov is fine, as the rows above show; giving them as null is a type
  // error.
  EXPECT_THROW(cv::_build_evidence_rows(Value{{"records", {Value{{"attrs", nullptr}}}}}), vesk::py::TypeError);
  EXPECT_THROW(cv::_build_evidence_rows(Value{{"records", {Value{{"prov", nullptr}}}}}), vesk::py::TypeError);
}

// Sources keep their insertion order and two decimals. The 0.125 is exact in binary, so it is a
// true tie and rounds to the even digit, 0.12.
TEST(ContextViews, Formatters) {
  Value sources = Value::object();
  sources["semantic"] = 0.3;
  sources["lexical"] = 0.5;
  sources["tie"] = 0.125;
  EXPECT_EQ(cv::_format_sources(sources), "semantic=0.30, lexical=0.50, tie=0.12");
  EXPECT_EQ(cv::_format_sources(Value::object()), "(none)");
  EXPECT_EQ(cv::_format_sources(nullptr), "(none)");
  EXPECT_EQ(cv::_format_counter(Value{{"CLM", 1}, {"ENT", 2}}), "CLM=1, ENT=2");
  EXPECT_EQ(cv::_format_counter(Value::object()), "(none)");
}

// Compares complete outputs line by line, so an extra or missing line fails as well as wrong text.
TEST(RenderContextPretty, WorkedLayouts) {
  Value payload = worked_payload();
  // The score 0.8125 is an exact tie at three decimals and rounds to the even 0.812. Lines for
  // reasons, prov and evidence are left out where they are empty, as in the second and third rows.
  EXPECT_EQ(lines(cv::render_context_pretty(cv::build_context_payload(payload, "evidence"))),
            (std::vector<std::string>{
                "Backend: hybrid:vesk", "Query: who maintains the parser", "Candidate ids: clm:p1, sta:p1, ent:ada",
                "Evidence:", "1. [1] clm:p1 [CLM] score=0.812 sources=lexical=0.50, semantic=0.31",
                "   Ada maintains parser", "   reasons: lexical match, semantic match", "   prov: prov:c1",
                "   evidence: span:s1", "2. [2] sta:p1 [STA] score=0.400 sources=lexical=0.40",
                "   parser state status=stable, version=2", "3. [3] ent:ada [ENT] score=0.250 sources=(none)",
                std::string("   ") + kEntAttrsJson}));
  // This layout replaces the candidate line with the record count and kinds. A null pack id adds
  // no line.
  EXPECT_EQ(lines(cv::render_context_pretty(cv::build_context_payload(payload, "summary"))),
            (std::vector<std::string>{"Backend: hybrid:vesk", "Query: who maintains the parser", "Records: 3",
                                      "Kinds: CLM=1, ENT=1, STA=1", "Summary:", "1. Ada maintains parser",
                                      "2. parser state status=stable, version=2",
                                      std::string("3. ") + kEntAttrsJson}));
  EXPECT_EQ(lines(cv::render_context_pretty(cv::build_context_payload(payload, "pack"))),
            (std::vector<std::string>{"Backend: hybrid:vesk", "Query: who maintains the parser",
                                      "Candidate ids: clm:p1, sta:p1, ent:ada", "Pack id: None", "Context entries:",
                                      "(none)"}));
  // The prompt stands alone: it starts with its own heading, with no Backend line before it.
  const std::string prompt = cv::render_context_pretty(cv::build_context_payload(payload, "prompt"));
  EXPECT_EQ(prompt.rfind("VESK retrieved context\n", 0), 0u);
}

TEST(RenderContextPretty, EdgesOfEveryLayout) {
  // A payload without a view gets the pack layout.
  EXPECT_EQ(lines(cv::render_context_pretty(Value::object())),
            (std::vector<std::string>{"Backend: None", "Query: None", "Candidate ids: (none)", "Pack id: None",
                                      "Context entries:", "(none)"}));
  // Null, empty and blank output all count as no prompt. The trace flag adds nothing to this
  // layout.
  for (const Value& output : {Value(nullptr), Value(""), Value(" \n\t ")}) {
    EXPECT_EQ(cv::render_context_pretty(Value{{"view", "prompt"}, {"output", output}, {"trace", true}}), "(no prompt context)");
  }
  // Blanks are trimmed at both ends of the whole text, but the second line keeps its indentation.
  EXPECT_EQ(cv::render_context_pretty(Value{{"view", "prompt"}, {"output", "  a\n  b  "}}), "a\n  b");
  // A candidate list holding just an empty string reads as (none), the integer score gets three
  // decimals, and a truthy trace of any such kind adds a closing line.
  Value evidence = {{"view", "evidence"}, {"candidate_ids", {""}}, {"trace", 1},
                    {"output", Value::array({Value{{"citation", "[1] x [CLM]"}, {"score", 1}, {"signal", "s"},
                                                   {"reasons", Value::array()}}})}};
  EXPECT_EQ(lines(cv::render_context_pretty(evidence)),
            (std::vector<std::string>{"Backend: None", "Query: None", "Candidate ids: (none)", "Evidence:",
                                      "1. [1] x [CLM] score=1.000 sources=(none)", "   s", "Trace: included"}));
  // Output that is not a list counts as no rows.
  EXPECT_EQ(lines(cv::render_context_pretty(Value{{"view", "evidence"}, {"output", "text"}})).back(), "(none)");
  // Sources and reasons may be missing from a row, but the score may not.
  EXPECT_THROW(cv::render_context_pretty(Value{{"view", "evidence"}, {"output", {Value{{"citation", "c"}, {"signal", "s"}}}}}),
               vesk::py::KeyError);
  EXPECT_EQ(lines(cv::render_context_pretty(Value{{"view", "summary"}, {"output", "x"}})),
            (std::vector<std::string>{"Backend: None", "Query: None", "Records: 0", "Kinds: (none)", "Summary:", "(none)"}));
  EXPECT_EQ(lines(cv::render_context_pretty(Value{{"view", "summary"}, {"output", {{"pack_id", "pack:x"}}}})).back(),
            "Pack id: pack:x");
  EXPECT_EQ(cv::render_context_pretty(Value{{"view", "records"}, {"output", Value::array()}}), "[]");
  // Output of the wrong type prints the same as an empty list, and the trace flag is ignored.
  EXPECT_EQ(cv::render_context_pretty(Value{{"view", "records"}, {"output", "x"}, {"trace", true}}), "[]");
  // Records are separated by a blank line, with sorted keys, two-space indentation and non-ASCII
  // characters escaped.
  Value two = Value::array({Value{{"b", 1}, {"a", Value::array()}}, Value{{"c", {{"d", "\xC3\xA9"}}}}});
  EXPECT_EQ(cv::render_context_pretty(Value{{"view", "records"}, {"output", two}}),
            "{\n  \"a\": [],\n  \"b\": 1\n}\n\n{\n  \"c\": {\n    \"d\": \"\\u00e9\"\n  }\n}");
  // An entry without an id takes the ref at its own position: entry 0 gets clm:1. Entry 1 has its
  // own id, and entry 2 lies past the end of refs and prints a question mark.
  Value pack = {{"pack_id", "pack:context:2:x"},
                {"payload", {{"entries", Value::array({Value{{"kind", "CLM"}}, Value{{"kind", "STA"}, {"id", "own"}},
                                                       Value{{"kind", "EVT"}}})},
                             {"refs", {"clm:1"}}}}};
  // The entries come from the "pack" key, so the text under "output" must not show up.
  EXPECT_EQ(lines(cv::render_context_pretty(Value{{"view", "Pack"}, {"pack", pack}, {"output", "ignored"}})),
            (std::vector<std::string>{"Backend: None", "Query: None", "Candidate ids: (none)", "Pack id: pack:context:2:x",
                                      "Context entries:", "1. clm:1 [CLM]", "2. own [STA]", "3. ? [EVT]"}));
}

}  // namespace
