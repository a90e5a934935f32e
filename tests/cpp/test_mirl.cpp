// The record model: vocabulary, the record's dictionary form and text line,
// batches, packs, reports and the record text helpers.
#include "vesk_runtime/mirl/model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <typeinfo>
#include <regex>

#include "vesk_runtime/py/json.hpp"

namespace {

using namespace vesk::mirl;
using vesk::py::json_loads;

// This fixed time stamp is also spelled out inside kDefaultPayload, so the two must change
// together. It has the 25-character form that utc_now gives, which lets records built here stand
// in for clock-stamped ones.
const std::string kT = "2025-03-04T05:06:07+00:00";

// Sets both times to kT and leaves the other fields at the struct's own defaults, so that two
// records built with the same arguments compare equal and their text lines can be matched byte for
// byte.
MIRLRecord rec(std::string id, RecordKind kind = RecordKind::CLM) {
  MIRLRecord r;
  r.id = std::move(id);
  r.kind = kind;
  r.created_at = kT;
  r.updated_at = kT;
  return r;
}

// Keys come back in the iteration order of the value, so comparing the result checks the order of
// a dictionary form as well as its members.
std::vector<std::string> keys(const Value& v) {
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

std::vector<std::string> ids(const std::vector<MIRLRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

// Turns the outcome of a call into one string, so a single comparison covers both the exception
// class and its message. E must be caught before std::exception, or the general handler would
// swallow it. An error of another class gets a prefix, and a normal return gives "NO ERROR", so
// neither can equal an expected message by chance.
template <typename E, typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("WRONG TYPE: ") + e.what();
  }
  return "NO ERROR";
}

// The payload of a record from rec() with nothing else set: keys sorted, no spaces, and no id or
// kind because these stand in front of the payload in a text line. Later tests build variants by
// replacing pieces of this text, so each piece they search for has to stay in it.
const std::string kDefaultPayload =
    "{\"attrs\":{},\"conf\":1.0,\"created_at\":\"2025-03-04T05:06:07+00:00\",\"evidence\":[],\"ext\":{},"
    "\"ns\":\"local.default\",\"prov\":[],\"scope\":\"project\",\"status\":\"asserted\",\"t0\":null,\"t1\":null,"
    "\"updated_at\":\"2025-03-04T05:06:07+00:00\",\"ver\":\"mirl/0.1\"}";

// ---------------------------------------------------------------------------
// Vocabulary

TEST(MirlVocabulary, KindsAndStatusesInDeclarationOrder) {
  EXPECT_EQ(kind_value(ALL_RECORD_KINDS.front()), "RAW");
  EXPECT_EQ(kind_value(ALL_RECORD_KINDS.back()), "META");
  std::string all;
  // Joining the values into one string fixes the order and the number of kinds at once; a kind
  // added, dropped or moved changes the string.
  for (auto k : ALL_RECORD_KINDS) all += std::string(kind_value(k)) + ",";
  EXPECT_EQ(all, "RAW,SPAN,ENT,CLM,EVT,REL,STA,SYM,PACK,FLOW,PROV,META,");
  std::string st;
  for (auto s : ALL_STATUSES) st += std::string(status_value(s)) + ",";
  EXPECT_EQ(st, "asserted,observed,inferred,hypothetical,contradicted,superseded,deprecated,deleted_soft,");
  // The name is the upper-case enumerator, while status_value gives the lower-case word that is
  // written to records.
  EXPECT_EQ(status_name(Status::DELETED_SOFT), "DELETED_SOFT");
}

TEST(MirlVocabulary, LookupsAreExactAndCaseSensitive) {
  EXPECT_EQ(record_kind(Value("CLM")), RecordKind::CLM);
  EXPECT_EQ(status(Value("deleted_soft")), Status::DELETED_SOFT);
  // The blanks before and after "CLM" show that a lookup does not trim its input, and the empty
  // string is an error, not a default.
  for (const char* bad : {"clm", "Clm", " CLM", "CLM ", ""}) {
    EXPECT_THROW(record_kind(Value(bad)), vesk::py::ValueError) << bad;
  }
  for (const char* bad : {"ASSERTED", "Asserted", "asserted "}) {
    EXPECT_THROW(status(Value(bad)), vesk::py::ValueError) << bad;
  }
  // The message quotes the offending value in Python's repr style: a string in single quotes, a
  // null as None, a number bare.
  EXPECT_EQ(error_of<vesk::py::ValueError>([] { record_kind(Value("clm")); }), "'clm' is not a valid RecordKind");
  EXPECT_EQ(error_of<vesk::py::ValueError>([] { status(Value(nullptr)); }), "None is not a valid Status");
  EXPECT_EQ(error_of<vesk::py::ValueError>([] { record_kind(Value(5)); }), "5 is not a valid RecordKind");
  // The parse_ functions take the same exact spellings but answer an unknown word with an empty
  // result, where record_kind and status throw.
  EXPECT_FALSE(parse_record_kind("clm"));
  EXPECT_FALSE(parse_status("Asserted"));
}

TEST(MirlVocabulary, SymbolTable) {
  EXPECT_EQ(SYMBOL_FOR_KIND.front().kind, RecordKind::ENT);
  EXPECT_EQ(SYMBOL_FOR_KIND.back().kind, RecordKind::META);
  std::string order;
  for (const auto& e : SYMBOL_FOR_KIND) order += std::string(e.symbol);
  // Eight ASCII symbols are followed by four multi-byte UTF-8 ones, twelve in all, in the table's
  // own order, which starts at ENT and so differs from the order of ALL_RECORD_KINDS.
  EXPECT_EQ(order, "@#!>~^%=\xC2\xA7\xE2\x97\x87\xE2\x86\x92\xCE\xBC");
  EXPECT_EQ(symbol_for_kind(RecordKind::META), "\xCE\xBC");  // U+03BC, not the micro sign U+00B5
  EXPECT_EQ(symbol_for_kind(RecordKind::SPAN), "\xC2\xA7");
  EXPECT_EQ(symbol_for_kind(RecordKind::CLM), "#");
  // Compares each pair once. A repeated symbol would leave no way to tell from the symbol alone
  // which kind was meant.
  for (std::size_t i = 0; i < SYMBOL_FOR_KIND.size(); ++i) {
    for (std::size_t j = i + 1; j < SYMBOL_FOR_KIND.size(); ++j) {
      EXPECT_NE(SYMBOL_FOR_KIND[i].symbol, SYMBOL_FOR_KIND[j].symbol);
    }
  }
}

TEST(MirlVocabulary, ScopesModesAndSchema) {
  EXPECT_EQ(SCHEMA_VERSION, "mirl/0.1");
  for (const char* s : {"ephemeral", "global", "org", "project", "thread", "user"}) EXPECT_TRUE(is_valid_scope(s));
  for (const char* s : {"Project", "team", "", " user"}) EXPECT_FALSE(is_valid_scope(s));
  for (const char* s : {"context", "exact", "narrative"}) EXPECT_TRUE(is_pack_mode(s));
  EXPECT_FALSE(is_pack_mode("Exact"));
}

TEST(MirlVocabulary, ClockForm) {
  std::string now = utc_now();
  // Ten characters of date, the "T", eight of time and six of offset make 25. There are no
  // fractions of a second, so two calls within one second may return the same string.
  EXPECT_EQ(now.size(), 25u);
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)"))) << now;
}

// ---------------------------------------------------------------------------
// Dictionary form

TEST(MirlRecordDict, DefaultsOfANewRecord) {
  // Unlike rec(), make_record takes its times from the clock, so the checks below look at their
  // length and order, not at their value.
  MIRLRecord r = make_record("clm:x", RecordKind::CLM);
  EXPECT_EQ(r.ns, "local.default");
  EXPECT_EQ(r.scope, "project");
  EXPECT_EQ(r.ver, "mirl/0.1");
  EXPECT_EQ(r.conf, 1.0);
  EXPECT_EQ(r.status, Status::ASSERTED);
  EXPECT_FALSE(r.t0);
  EXPECT_FALSE(r.t1);
  EXPECT_TRUE(r.prov.empty() && r.evidence.empty());
  EXPECT_TRUE(r.ext.is_object() && r.ext.empty());
  EXPECT_TRUE(r.attrs.is_object() && r.attrs.empty());
  ASSERT_TRUE(r.created_at && r.updated_at);
  EXPECT_EQ(r.created_at->size(), 25u);
  // A plain string comparison orders these stamps by time, because they have a fixed width and the
  // same offset. Equality is allowed, as both are usually taken within one second.
  EXPECT_LE(*r.created_at, *r.updated_at);
}

TEST(MirlRecordDict, KeyOrderAndValues) {
  MIRLRecord r = rec("clm:x");
  // Seven decimals, one more than the dictionary form keeps, so the value written is 0.123457
  // while the record itself holds the full number.
  r.conf = 0.1234567;
  r.t0 = "2024-01-01";
  r.prov = {"prov:a"};
  r.attrs["subject"] = "s";
  Value d = r.to_dict();
  // The dictionary form keeps this order of insertion, with id and kind first; it is not the
  // sorted order used in a text line.
  EXPECT_EQ(keys(d), (std::vector<std::string>{"id", "kind", "ns", "scope", "ver", "created_at", "updated_at", "conf",
                                                "status", "t0", "t1", "prov", "evidence", "ext", "attrs"}));
  EXPECT_EQ(d["kind"], "CLM");
  EXPECT_EQ(d["status"], "asserted");
  EXPECT_EQ(d["conf"].get<double>(), 0.123457);
  EXPECT_EQ(d["t0"], "2024-01-01");
  EXPECT_TRUE(d["t1"].is_null());
  EXPECT_EQ(d["prov"], json_loads(R"(["prov:a"])"));
  // The payload form is the same dictionary without id and kind: thirteen keys in place of
  // fifteen, the rest in the same order.
  EXPECT_EQ(keys(r.payload_dict()),
            (std::vector<std::string>{"ns", "scope", "ver", "created_at", "updated_at", "conf", "status", "t0", "t1",
                                      "prov", "evidence", "ext", "attrs"}));
}

TEST(MirlRecordDict, ConfidenceRoundsHalfEvenOnTheExactValue) {
  struct Case {
    // 0.0078125 is 1/128 and so is held exactly by a double, which makes its seventh decimal a
    // true tie. Half-even rounding gives 0.007812; rounding halves up would give 0.007813.
    double in, out;
  } cases[] = {{0.1234567, 0.123457}, {0.0078125, 0.007812}, {0.5, 0.5}, {1.0, 1.0}, {0.85, 0.85}};
  for (const auto& c : cases) {
    MIRLRecord r = rec("x");
    r.conf = c.in;
    EXPECT_EQ(r.to_dict()["conf"].get<double>(), c.out) << c.in;
  }
  MIRLRecord r = rec("x");
  // NaN and the infinities have no decimal digits to round and must come through unchanged. NaN is
  // unequal to itself, hence the isnan check.
  r.conf = std::nan("");
  EXPECT_TRUE(std::isnan(r.to_dict()["conf"].get<double>()));
  r.conf = INFINITY;
  EXPECT_TRUE(std::isinf(r.to_dict()["conf"].get<double>()));
}

TEST(MirlRecordDict, FromDictDefaultsAndConversions) {
  MIRLRecord r = MIRLRecord::from_dict(json_loads(R"({"id": "clm:1", "kind": "CLM"})"));
  EXPECT_EQ(r.id, "clm:1");
  EXPECT_EQ(r.kind, RecordKind::CLM);
  EXPECT_EQ(r.ns, "local.default");
  EXPECT_EQ(r.scope, "project");
  EXPECT_EQ(r.ver, "mirl/0.1");
  EXPECT_EQ(r.status, Status::ASSERTED);
  EXPECT_EQ(r.conf, 1.0);
  ASSERT_TRUE(r.created_at);
  // A missing time is filled from the clock, so its length is all that can be checked here.
  EXPECT_EQ(r.created_at->size(), 25u);

  auto read = [](const char* json) { return MIRLRecord::from_dict(json_loads(json)); };
  // A null that is written out differs from a missing key: the field becomes empty and does not
  // take its default.
  EXPECT_FALSE(read(R"({"id":"x","kind":"CLM","ns":null})").ns);
  EXPECT_FALSE(read(R"({"id":"x","kind":"CLM","created_at":null})").created_at);
  // The confidence is converted as Python's float() would do it: a numeric string is parsed, true
  // counts as 1.0 and an integer is widened. The 2 passes as 2.0, so reading does not limit the
  // value to the range from 0 to 1.
  EXPECT_EQ(read(R"({"id":"x","kind":"CLM","conf":"0.5"})").conf, 0.5);
  EXPECT_EQ(read(R"({"id":"x","kind":"CLM","conf":true})").conf, 1.0);
  EXPECT_EQ(read(R"({"id":"x","kind":"CLM","conf":2})").conf, 2.0);
  // A string is iterated like a Python string, one entry per character. The next case shows that
  // characters are code points, not bytes: the two-byte letter and the four-byte emoji, written as
  // a surrogate pair, give one entry each.
  EXPECT_EQ(read(R"({"id":"x","kind":"CLM","prov":"abc"})").prov, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(read(R"({"id":"x","kind":"CLM","prov":"\u00e9\ud83d\ude00"})").prov,
            (std::vector<std::string>{"\xC3\xA9", "\xF0\x9F\x98\x80"}));
  // Iterating an object yields its keys; the values 1 and 2 are dropped.
  EXPECT_EQ(read(R"({"id":"x","kind":"CLM","evidence":{"k1":1,"k2":2}})").evidence,
            (std::vector<std::string>{"k1", "k2"}));
  // ext and attrs are built as Python's dict() would do it, from an object or from a sequence of
  // pairs. A two-character string is a pair as well, so ["ab"] becomes {"a":"b"}, and an empty
  // string is a sequence with no pairs and gives an empty object.
  EXPECT_EQ(read(R"({"id":"x","kind":"CLM","ext":[["a",1],["b",[2]]]})").ext, json_loads(R"({"a":1,"b":[2]})"));
  EXPECT_EQ(read(R"({"id":"x","kind":"CLM","attrs":["ab"]})").attrs, json_loads(R"({"a":"b"})"));
  EXPECT_EQ(read(R"({"id":"x","kind":"CLM","attrs":""})").attrs, Value::object());
  EXPECT_EQ(read(R"({"id":"x","kind":"CLM","status":"superseded"})").status, Status::SUPERSEDED);
  MIRLRecord unknown = read(R"({"id":"x","kind":"CLM","extra":1})");
  // Keys the record does not know are dropped on reading without an error, so they are lost when
  // the record is written again.
  EXPECT_EQ(unknown.to_dict().count("extra"), 0u);
}

TEST(MirlRecordDict, FromDictFailures) {
  // The expected class is checked along with the text. The first case has two faults, a missing id
  // and a null status, and expects the id to be reported, which fixes the order in which the
  // fields are read.
  struct Case {
    const char* json;
    const char* type;  // "key", "type" or "value"
    // For a missing key the message is the bare key name. The other messages follow the wording of
    // Python's own errors, including its type names such as 'NoneType' and 'list'.
    const char* message;
  } cases[] = {
      {R"({"kind":"CLM","status":null})", "key", "id"},
      {R"({"id":"x"})", "key", "kind"},
      {R"({"id":"x","kind":"clm"})", "value", "'clm' is not a valid RecordKind"},
      {R"({"id":"x","kind":"CLM","conf":null})", "type",
       "float() argument must be a string or a real number, not 'NoneType'"},
      {R"({"id":"x","kind":"CLM","conf":[]})", "type", "float() argument must be a string or a real number, not 'list'"},
      {R"({"id":"x","kind":"CLM","conf":"abc"})", "value", "could not convert string to float: 'abc'"},
      {R"({"id":"x","kind":"CLM","status":null})", "value", "None is not a valid Status"},
      {R"({"id":"x","kind":"CLM","status":"ASSERTED"})", "value", "'ASSERTED' is not a valid Status"},
      {R"({"id":"x","kind":"CLM","prov":null})", "type", "'NoneType' object is not iterable"},
      {R"({"id":"x","kind":"CLM","prov":5})", "type", "'int' object is not iterable"},
      {R"({"id":"x","kind":"CLM","evidence":true})", "type", "'bool' object is not iterable"},
      {R"({"id":"x","kind":"CLM","ext":null})", "type", "'NoneType' object is not iterable"},
      {R"({"id":"x","kind":"CLM","ext":3.5})", "type", "'float' object is not iterable"},
      {R"({"id":"x","kind":"CLM","ext":"ab"})", "value", "dictionary update sequence element #0 has length 1; 2 is required"},
      {R"({"id":"x","kind":"CLM","attrs":[[1,2,3]]})", "value",
       "dictionary update sequence element #0 has length 3; 2 is required"},
      {R"({"id":"x","kind":"CLM","attrs":[5]})", "type", "cannot convert dictionary update sequence element #0 to a sequence"},
      {R"([])", "type", "list indices must be integers or slices, not str"},
      {R"("text")", "type", "string indices must be integers, not 'str'"},
      {R"(null)", "type", "'NoneType' object is not subscriptable"},
      {R"(7)", "type", "'int' object is not subscriptable"},
      // Values the record cannot hold.
      {R"({"id":5,"kind":"CLM"})", "type", "id must be a string, not int"},
      {R"({"id":"x","kind":"CLM","ns":5})", "type", "ns must be a string or None, not int"},
      {R"({"id":"x","kind":"CLM","prov":[1]})", "type", "prov must hold strings, not int"},
  };
  for (const auto& c : cases) {
    // Parsing stays outside error_of, so a mistake in a case's JSON ends the test instead of being
    // taken for the expected error.
    Value data = json_loads(c.json);
    std::string got;
    // The exception class is a template argument and cannot be picked at run time, so each class
    // needs its own branch. Anything other than "key" or "type" is treated as a value error.
    if (std::string(c.type) == "key") {
      got = error_of<vesk::py::KeyError>([&] { MIRLRecord::from_dict(data); });
    } else if (std::string(c.type) == "type") {
      got = error_of<vesk::py::TypeError>([&] { MIRLRecord::from_dict(data); });
    } else {
      got = error_of<vesk::py::ValueError>([&] { MIRLRecord::from_dict(data); });
    }
    EXPECT_EQ(got, c.message) << c.json;
  }
}

TEST(MirlRecordDict, RoundTripRoundsOnlyTheConfidence) {
  MIRLRecord r = rec("clm:1");
  r.conf = 0.1234567;
  r.status = Status::INFERRED;
  r.t1 = "2030-01-01";
  r.prov = {"prov:1", "prov:2"};
  r.evidence = {"span:1"};
  r.ext = json_loads(R"({"grounded_spans":[{"start":0,"end":3}]})");
  r.attrs = json_loads(R"({"subject":"s","predicate":"p","object":{"n":1.5}})");
  MIRLRecord back = MIRLRecord::from_dict(r.to_dict());
  EXPECT_EQ(back.conf, 0.123457);
  // to_dict rounded 0.1234567 to 0.123457. Putting the original number back lets the one
  // comparison below prove that all the other fields survived.
  back.conf = r.conf;
  EXPECT_EQ(back, r);
}

// ---------------------------------------------------------------------------
// Text line

TEST(MirlTextLine, DefaultRecordGolden) {
  // The line is the kind, the id and the payload, joined by bars, with no line break at the end.
  EXPECT_EQ(rec("clm:x").to_text_line(), "CLM|clm:x|" + kDefaultPayload);
}

TEST(MirlTextLine, NumbersAndEscapes) {
  // Numbers are written as Python's repr does: the exponent form starts below 0.0001 and at 1e16,
  // with at least two exponent digits, and a whole number keeps its ".0". NaN and infinity appear
  // as bare words, which strict JSON does not allow. The finite values have at most six decimals,
  // so rounding cannot change them.
  struct Case {
    double conf;
    const char* text;
  } cases[] = {{0.9, "\"conf\":0.9,"}, {1.0, "\"conf\":1.0,"}, {0.00001, "\"conf\":1e-05,"},
               {0.0001, "\"conf\":0.0001,"}, {1e16, "\"conf\":1e+16,"}, {1e15, "\"conf\":1000000000000000.0,"},
               {std::nan(""), "\"conf\":NaN,"}, {-INFINITY, "\"conf\":-Infinity,"}};
  for (const auto& c : cases) {
    MIRLRecord r = rec("x");
    r.conf = c.conf;
    EXPECT_NE(r.to_text_line().find(c.text), std::string::npos) << c.text << " in " << r.to_text_line();
  }
  MIRLRecord r = rec("clm:\xC3\xA9");  // the id is written as it stands
  // The keys are given out of order at both levels to show that sorting reaches nested objects;
  // the array has to keep its order.
  r.attrs = json_loads(R"({"z":{"b":1,"a":"\u00e9\ud83d\ude00\u007f\t\"\\"},"a":[3,true,null]})");
  std::string line = r.to_text_line();
  // Eleven bytes: "CLM|" is four, "clm:" is four, the accented letter is two and the second bar is
  // one. The offsets below start from there.
  EXPECT_EQ(line.substr(0, 11), "CLM|clm:\xC3\xA9|");
  const std::string head = R"({"attrs":{"a":[3,true,null],"z":{"a":"\u00e9\ud83d\ude00\u007f\t\"\\","b":1}},"conf":1.0,)";
  EXPECT_EQ(line.substr(11, head.size()), head);
  // The id is raw UTF-8, but from the payload on each byte has to be ASCII.
  for (std::size_t i = 11; i < line.size(); ++i) EXPECT_LT(static_cast<unsigned char>(line[i]), 0x80u);
}

TEST(MirlTextLine, LineWriterMatchesTheSharedCanonicalWriter) {
  // An unsorted object under 300 arrays checks that the writer still sorts keys at depth. The
  // string has to outlive the loop below, which keeps a bare pointer into it.
  std::string deep = std::string(300, '[') + "{\"b\":1,\"a\":2}" + std::string(300, ']');
  // The samples cover the spots where two writers tend to drift apart: negative zero, exponents,
  // control characters, an empty key, and the largest unsigned 64-bit integer, which does not fit
  // a signed one.
  for (const char* json : {R"({"z":[1,-2,3.5,1e-07,1e+16,-0.0,true,false,null],"a":{"y":"\u00e9\ud83d\ude00\u0001\u007f\b\f\n\r\t\"\\/","x":{}},"":[]})",
                           R"("plain")", R"([])", R"({"k":NaN,"l":Infinity,"m":-Infinity,"n":18446744073709551615})",
                           deep.c_str()}) {
    Value v = json_loads(json);
    std::string mine = "head:";  // appended, never replaced
    vesk::py::append_canonical_json(mine, v);
    EXPECT_EQ(mine, "head:" + vesk::py::canonical_json(v)) << json;
  }
  std::string lone;
  // This checks that both writers treat malformed bytes alike; it does not say what they write for
  // them.
  vesk::py::append_canonical_string(lone, "\xED\xA0\x80|\xFF");  // a lone surrogate, an invalid byte
  EXPECT_EQ(lone, vesk::py::canonical_json(Value("\xED\xA0\x80|\xFF")));
}

TEST(MirlTextLine, ReadBackGivesAnEqualRecord) {
  MIRLRecord r = rec("span:abc:1", RecordKind::SPAN);
  r.ns = "user.alice";
  r.scope = "thread";
  // A confidence with at most six decimals is needed here. One with more digits would be rounded
  // in the line and the record read back would not be equal.
  r.conf = 0.85;
  r.status = Status::OBSERVED;
  r.t0 = "2024-05-01T00:00:00+00:00";
  r.prov = {"prov:compile:abc"};
  r.ext = json_loads(R"({"k":[1,2.5,"\u00e9"]})");
  r.attrs = json_loads(R"({"raw_id":"raw:abc","start":0,"end":12,"text":"caf\u00e9 \ud83d\ude00"})");
  std::string line = r.to_text_line();
  MIRLRecord back = MIRLRecord::from_text_line(line);
  EXPECT_EQ(back, r);
  // Writing the record again must give the same bytes, so reading and writing a line repeatedly
  // does not change it.
  EXPECT_EQ(back.to_text_line(), line);
}

TEST(MirlTextLine, ReaderRules) {
  // The line's id and kind win over the payload's.
  MIRLRecord r = MIRLRecord::from_text_line(R"(ENT|ent:1|{"id":"other","kind":"CLM","attrs":{"label":"a|b"}})");
  EXPECT_EQ(r.id, "ent:1");
  EXPECT_EQ(r.kind, RecordKind::ENT);
  // The line is split at its first two bars; a later bar, as in this label, belongs to the JSON.
  EXPECT_EQ(r.attrs["label"], "a|b");
  // A bare {} gets every default and clock times.
  MIRLRecord d = MIRLRecord::from_text_line("CLM|x|{}");
  EXPECT_EQ(d.ns, "local.default");
  EXPECT_EQ(d.status, Status::ASSERTED);
  ASSERT_TRUE(d.created_at);
  EXPECT_EQ(d.created_at->size(), 25u);
  // An empty id is accepted by the reader, since both bars are there.
  EXPECT_EQ(MIRLRecord::from_text_line("CLM||{}").id, "");
  // White space around the JSON, NaN, and a repeated key keeping its last value.
  MIRLRecord w = MIRLRecord::from_text_line("CLM|x| \t{\"conf\": NaN, \"ns\": \"a\", \"ns\": \"b\"}\n ");
  EXPECT_TRUE(std::isnan(w.conf));
  // With "ns" given twice, the second value "b" replaces "a", as in Python's json module.
  EXPECT_EQ(w.ns, "b");
}

TEST(MirlTextLine, ReaderFailures) {
  // The positions in the UTF-8 messages count from the start of the field, not of the line: in the
  // id "ok" plus two bytes of an unfinished character, the bad bytes are at 2-3. A bad kind name
  // is reported with the id in front, so the reader can find the record.
  struct Case {
    const char* line;
    std::optional<std::int64_t> number;
    // Ids are quoted as Python's repr does. An id holding just a single quote is put in double
    // quotes; one holding both kinds goes in single quotes with the inner single quote escaped.
    const char* message;
  } cases[] = {
      {"CLM|x", std::nullopt, "MIRL line: expected KIND|id|json payload"},
      {"CLM|x", 7, "MIRL line 7: expected KIND|id|json payload"},
      {"CLM", 0, "MIRL line 0: expected KIND|id|json payload"},
      {"CLM|x|", std::nullopt, "MIRL line: invalid JSON payload: Expecting value"},
      {"CLM|x|{bad", 3, "MIRL line 3: invalid JSON payload: Expecting property name enclosed in double quotes"},
      {"CLM|x|{} {}", std::nullopt, "MIRL line: invalid JSON payload: Extra data"},
      {"clm|x|{}", std::nullopt, "MIRL line: invalid MIRL record 'x': 'clm' is not a valid RecordKind"},
      {" CLM|x|{}", 2, "MIRL line 2: invalid MIRL record 'x': ' CLM' is not a valid RecordKind"},
      {R"(CLM|x|{"status":"Bogus"})", std::nullopt, "MIRL line: invalid MIRL record 'x': 'Bogus' is not a valid Status"},
      {R"(CLM|it's|{"conf":null})", std::nullopt,
       "MIRL line: invalid MIRL record \"it's\": float() argument must be a string or a real number, not 'NoneType'"},
      {R"(CLM|x|{"prov":7})", std::nullopt, "MIRL line: invalid MIRL record 'x': 'int' object is not iterable"},
      {R"(CLM|a"'b|{"ext":null})", std::nullopt,
       "MIRL line: invalid MIRL record 'a\"\\'b': 'NoneType' object is not iterable"},
      // Bytes that are not UTF-8 in the id or the kind are refused (the
      // writer would turn them into U+FFFD and merge distinct ids).
      {"CLM|\xff|{}", 4,
       "MIRL line 4: invalid UTF-8 in record id: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
      {"CLM|ok\xe2\x82|{}", std::nullopt,
       "MIRL line: invalid UTF-8 in record id: 'utf-8' codec can't decode bytes in position 2-3: unexpected end of data"},
      {"C\xc0\xafM|x|{}", std::nullopt,
       "MIRL line: invalid UTF-8 in record kind: 'utf-8' codec can't decode byte 0xc0 in position 1: invalid start byte"},
  };
  for (const auto& c : cases) {
    try {
      MIRLRecord::from_text_line(c.line, c.number);
      // Without this a line that is wrongly accepted would pass unnoticed. An exception of another
      // class is not caught here, and gtest reports it as a failure of the test.
      ADD_FAILURE() << "no error for " << c.line;
    } catch (const MIRLLineError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.line;
    }
  }
  // Valid JSON that is no object: TypeError, without the prefix.
  EXPECT_EQ(error_of<vesk::py::TypeError>([] { MIRLRecord::from_text_line("CLM|x|[]"); }),
            "list indices must be integers or slices, not str");
  // The wording is that of a failed assignment, unlike from_dict on a bare string, which complains
  // of string indices. A caller that catches just MIRLLineError does not see these two errors.
  EXPECT_EQ(error_of<vesk::py::TypeError>([] { MIRLRecord::from_text_line("CLM|x|\"s\""); }),
            "'str' object does not support item assignment");
  // The cause travels with the error.
  try {
    MIRLRecord::from_text_line("CLM|x|{bad", 1);
  } catch (const MIRLLineError& e) {
    EXPECT_EQ(e.cause(), MIRLLineError::Cause::JSONDecodeError);
    // The position counts within json_doc, which is the payload alone and not the whole line:
    // offset 1 in "{bad" is the letter after the brace.
    EXPECT_EQ(e.json_pos, 1u);
    EXPECT_EQ(e.json_doc, "{bad");
  }
}

TEST(MirlTextLine, IdsThatCannotBeReadBackAreRefused) {
  // A "|" would move the rest of the id into the payload.
  EXPECT_FALSE(id_fits_text_line("a|b"));
  // The writer refuses such an id up front; the reader would split "CLM|a|b|{...}" after "a" and
  // then fail on the rest.
  EXPECT_EQ(error_of<vesk::py::ValueError>([] { rec("a|b").to_text_line(); }),
            "MIRL record id cannot be written in a text line (it holds '|'): 'a|b'");
  EXPECT_THROW((IRBatch{{rec("a|b")}}.to_text()), vesk::py::ValueError);
  // A line boundary splits the line in batch text; a single line still reads back.
  for (const char* id : {"a\nb", "a\rb", "a\x0b", "\x1c", "a\xC2\x85", "a\xE2\x80\xA8", "a\xE2\x80\xA9"}) {
    // Two separate rules: a single line can carry these ids because from_text_line does not split
    // at line breaks, but batch text cannot, since from_text does.
    EXPECT_TRUE(id_fits_text_line(id)) << id;
    EXPECT_FALSE(id_fits_batch_text(id)) << id;
    EXPECT_EQ(MIRLRecord::from_text_line(rec(id).to_text_line()).id, id);
    // The extra parentheses keep the macro from splitting its argument at the comma between the
    // two records. The first record is fine, so one bad id is enough to refuse the whole batch.
    EXPECT_THROW((IRBatch{{rec("a"), rec(id)}}.to_text()), vesk::py::ValueError);
  }
  // The id is shown in escaped form, so the message itself stays on one line.
  EXPECT_EQ(error_of<vesk::py::ValueError>([] { IRBatch{{rec("x\ny")}}.to_text(); }),
            "MIRL record id cannot be written in batch text (it holds a line break): 'x\\ny'");
  // Near misses that must pass. The byte 0xC2 also starts one of the refused sequences, and
  // "\xE2\x80\xA7" is just one below the refused "\xE2\x80\xA8", so the check has to look at whole
  // sequences and not at lead bytes.
  for (const char* id : {"", "clm:x", "a b\t", "\xC2\xA7", "\xE2\x80\xA7", "'\"\\"}) {
    EXPECT_TRUE(id_fits_batch_text(id)) << id;
    EXPECT_EQ(MIRLRecord::from_text_line(rec(id).to_text_line()).id, id);
    IRBatch one{{rec(id)}};
    // The id ending in a tab shows that the batch reader trims the line as a whole and not the id
    // within it.
    EXPECT_EQ(IRBatch::from_text(one.to_text()).records.at(0).id, id);
  }
}

// A blank before the payload keeps a line off the reader's fast path for the
// written shape; both readings must give the same record or the same error.
TEST(MirlTextLine, WrittenShapeAndGeneralReaderAgree) {
  // Gives the rewritten line on success and the message on failure, so one string comparison
  // covers both. Comparing records directly would fail for the NaN case, as NaN is unequal to
  // itself.
  auto outcome = [](const std::string& line) {
    try {
      return MIRLRecord::from_text_line(line).to_text_line();
    } catch (const vesk::py::Exception& e) {
      return std::string("error: ") + e.what();
    }
  };
  // Puts one blank after the second bar: "CLM|x|{}" becomes "CLM|x| {}". It relies on the line
  // having both bars, as all the lines built below do.
  auto spaced = [](const std::string& line) {
    std::size_t bar2 = line.find('|', line.find('|') + 1);
    return line.substr(0, bar2 + 1) + " " + line.substr(bar2 + 1);
  };
  std::vector<std::string> lines = {rec("clm:x").to_text_line()};
  MIRLRecord full = rec("ent:1", RecordKind::ENT);
  full.conf = 0.85;
  full.t0 = "2024";
  full.prov = {"p:1", "p:2"};
  full.evidence = {"e"};
  // Brackets and escaped quotes inside strings would mislead a reader that finds the end of a
  // nested value by counting brackets without following the strings.
  full.ext = json_loads(R"({"k":{"a":[1,{"b":"]"}]}})");
  full.attrs = json_loads(R"({"label":"caf\u00e9 \"q\" {[","n":-0.0,"i":-0,"big":1e300})");
  lines.push_back(full.to_text_line());
  const std::string d = kDefaultPayload;
  // Each pair swaps one piece of the default payload for another spelling. Some are valid JSON,
  // such as -0 or a repeated key; some are broken JSON, such as 01 or a trailing comma; others
  // parse but do not fit the field. Both readings have to agree on all of them.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\"conf\":1.0", "\"conf\":-0"},
           {"\"conf\":1.0", "\"conf\":12345678901234567890123"},
           {"\"conf\":1.0", "\"conf\":NaN"},
           {"\"conf\":1.0", "\"conf\":01"},
           {"\"conf\":1.0", "\"conf\":1."},
           {"\"conf\":1.0", "\"conf\":\"0.5\""},
           {"\"status\":\"asserted\"", "\"status\":\"Asserted\""},
           {"\"ns\":\"local.default\"", "\"ns\":\"caf\\u00e9\""},
           {"\"ns\":\"local.default\"", "\"ns\":5"},
           {"\"prov\":[]", "\"prov\":[1]"},
           {"\"prov\":[]", "\"prov\":[\"a\",]"},
           {"\"ext\":{}", "\"ext\":{\"a\":}"},
           {"\"ext\":{}", "\"ext\":[]"},
           {"\"attrs\":{}", "\"attrs\":{\"a\":1,\"a\":2}"},
           {"\"ver\":\"mirl/0.1\"}", "\"ver\":\"mirl/0.1\"} "},
       }) {
    std::string p = d;
    // The text to replace has to be present: if find came back empty-handed, replace would throw
    // and end the test.
    p.replace(p.find(from), from.size(), to);
    lines.push_back("CLM|x|" + p);
  }
  // Nesting around the reader's limit.
  for (int depth : {997, 998, 999, 1000, 1001}) {
    // The arrays sit inside the attrs object, which sits inside the payload object, so the full
    // nesting is two more than the depth: 999 to 1003 levels.
    std::string p = d;
    // The 10 is the length of the replaced text "attrs":{} with its quotes, and has to change if
    // that text does.
    p.replace(p.find("\"attrs\":{}"), 10, "\"attrs\":{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}");
    lines.push_back("CLM|x|" + p);
  }
  // The first 200 characters are enough to identify a line; the nested ones run to some two
  // thousand.
  for (const auto& line : lines) EXPECT_EQ(outcome(line), outcome(spaced(line))) << line.substr(0, 200);
}

TEST(MirlTextLine, HugeAndDeepInputFailCleanly) {
  // With 100000 levels a parser that recursed without a limit would run out of stack and crash.
  // The reader has to stop early and report an ordinary line error.
  std::string deep = "CLM|x|{\"attrs\":{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}}";
  EXPECT_THROW(MIRLRecord::from_text_line(deep), MIRLLineError);
  // Length alone is no reason to refuse a line: a flat string of 1048576 characters is read in
  // full.
  std::string big = "CLM|x|{\"attrs\":{\"t\":\"" + std::string(1 << 20, 'a') + "\"}}";
  EXPECT_EQ(MIRLRecord::from_text_line(big).attrs["t"].get_ref<const std::string&>().size(), 1u << 20);
}

// ---------------------------------------------------------------------------
// Batches

TEST(MirlBatch, EmptyBatch) {
  IRBatch empty;
  EXPECT_EQ(empty.to_text(), "");
  // No records give an empty array, not a null.
  EXPECT_EQ(empty.to_json(), Value::array());
  EXPECT_TRUE(empty.by_id().empty());
  EXPECT_TRUE(empty.kind(RecordKind::CLM).empty());
  EXPECT_TRUE(IRBatch::from_text("").records.empty());
  // The white space here includes a no-break space, a Unicode line separator and a form feed. Each
  // line is blank once trimmed, so it is skipped and not reported as malformed.
  EXPECT_TRUE(IRBatch::from_text("  \n\t\r\n\xC2\xA0\n\xE2\x80\xA8\x0c").records.empty());
  EXPECT_TRUE(IRBatch::from_json(Value::array()).records.empty());
}

TEST(MirlBatch, SerialFormsAreInIdOrderAndTheBatchIsNot) {
  IRBatch b{{rec("b"), rec("a"), rec("c")}};
  std::string text = b.to_text();
  // Records are joined with line feeds and sorted by id; there is none after the last line.
  EXPECT_EQ(text, "CLM|a|" + kDefaultPayload + "\nCLM|b|" + kDefaultPayload + "\nCLM|c|" + kDefaultPayload);
  // Writing sorts a view of the records, not the batch, whose own order callers can still rely on.
  EXPECT_EQ(ids(b.records), (std::vector<std::string>{"b", "a", "c"}));
  Value json = b.to_json();
  ASSERT_EQ(json.size(), 3u);
  EXPECT_EQ(json[0]["id"], "a");
  EXPECT_EQ(json[2]["id"], "c");
  // The JSON form keeps the key order of to_dict, with id first, whereas the payload of a text
  // line is sorted by key.
  EXPECT_EQ(keys(json[0]).front(), "id");

  IRBatch order{{rec("ent:9"), rec("a"), rec("Z"), rec("ent:10"), rec("\xC3\xA9"), rec("z")}};
  Value sorted = order.to_json();
  std::vector<std::string> got;
  for (const auto& d : sorted) got.push_back(d["id"].get<std::string>());
  // The order is by bytes, not by language or number: "Z" comes before "a", "ent:10" before
  // "ent:9" because '1' is less than '9', and the accented letter comes after all ASCII.
  EXPECT_EQ(got, (std::vector<std::string>{"Z", "a", "ent:10", "ent:9", "z", "\xC3\xA9"}));
}

TEST(MirlBatch, DuplicateIds) {
  MIRLRecord first = rec("d");
  first.conf = 0.1;
  MIRLRecord second = rec("d");
  second.conf = 0.2;
  IRBatch b{{first, rec("a"), second}};
  std::string text = b.to_text();
  // Records with the same id keep their order in the batch, so 0.1 is written before 0.2. An
  // unstable sort could swap them and make the text depend on chance.
  EXPECT_LT(text.find("\"conf\":0.1"), text.find("\"conf\":0.2"));
  RecordIndex index = b.by_id();
  // Three records share two ids. As in a Python dict, the entry for "d" keeps the place where the
  // id was first seen but holds the record seen last.
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.entries()[0].first, "d");
  EXPECT_EQ(index.entries()[1].first, "a");
  EXPECT_EQ(index.find("d")->conf, 0.2);
  // The index hands out pointers into the batch's own vector. Adding or removing records may move
  // them, so the index must not be used after such a change.
  EXPECT_EQ(index.find("d"), &b.records[2]);
  EXPECT_EQ(index.find("missing"), nullptr);
}

TEST(MirlBatch, IndexOverManyIds) {
  IRBatch b;
  // Of the 5000 records, ids 0 to 1999 appear twice, at i and at 3000 + i, while ids 2000 to 2999
  // appear once.
  for (int i = 0; i < 5000; ++i) b.records.push_back(rec("id:" + std::to_string(i % 3000)));
  RecordIndex index = b.by_id();
  EXPECT_EQ(index.size(), 3000u);
  for (int i = 0; i < 3000; ++i) {
    const MIRLRecord* r = index.find("id:" + std::to_string(i));
    ASSERT_NE(r, nullptr);
    // The later record wins here too: id 5 must lead to position 3005, id 2500 to position 2500.
    EXPECT_EQ(r, i < 2000 ? &b.records[3000 + i] : &b.records[i]);
  }
}

TEST(MirlBatch, TextReadsBackWithAnyLineEnds) {
  IRBatch b{{rec("c", RecordKind::ENT), rec("a"), rec("b", RecordKind::RAW)}};
  std::string text = b.to_text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_NE(text.back(), '\n');
  // The records are listed in id order, not in the order of b, because to_text has sorted them and
  // the reader keeps the order of the lines.
  IRBatch expected{{rec("a"), rec("b", RecordKind::RAW), rec("c", RecordKind::ENT)}};
  std::string crlf;
  for (char ch : text) {
    if (ch == '\n') crlf += "\r";
    crlf += ch;
  }
  // The last variant starts with two blanks, which from_text_line would count as part of the kind
  // and refuse. The batch reader trims each line first, so here it reads well.
  for (const std::string& variant : {text, text + "\n", text + "\r\n", crlf, "  " + crlf + "\t\r\n\r\n"}) {
    EXPECT_EQ(IRBatch::from_text(variant), expected);
  }
  // Every boundary splits; every white space strips.
  std::string line = rec("a").to_text_line();
  for (const char* sep : {"\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    // The two lines share an id, yet both are kept: the reader does not merge duplicates.
    IRBatch two = IRBatch::from_text(line + sep + line);
    EXPECT_EQ(two.records.size(), 2u) << sep;
  }
  // The carriage return ends the line, and the wide blank after it forms a second line that is
  // empty once trimmed, so one record remains.
  EXPECT_EQ(IRBatch::from_text("\xC2\xA0\t " + line + " \t\r\xE3\x80\x80").records.size(), 1u);
}

TEST(MirlBatch, TextReaderNumbersNonBlankLines) {
  std::string good = rec("a").to_text_line();
  struct Case {
    // Lines are numbered after the blank ones are dropped. In the second case "bad" is the fifth
    // line of the text but the third that holds anything, so the message says 3.
    std::string text;
    const char* prefix;
  } cases[] = {
      {"\n  \nCLM|x", "MIRL line 1: expected KIND|id|json payload"},
      {good + "\n\n\n" + good + "\nbad", "MIRL line 3: expected KIND|id|json payload"},
      // An id broken by a line feed: the line before the break fails.
      {"CLM|a\nb|{}", "MIRL line 1: expected KIND|id|json payload"},
      {"CLM|a\xE2\x80\xA8x|{}", "MIRL line 1: expected KIND|id|json payload"},
      {good + "\nCLM|q|{\"status\":1}", "MIRL line 2: invalid MIRL record 'q': 1 is not a valid Status"},
  };
  for (const auto& c : cases) {
    try {
      // One bad line makes the whole read fail; no partial batch is returned.
      IRBatch::from_text(c.text);
      ADD_FAILURE() << c.text;
    } catch (const MIRLLineError& e) {
      EXPECT_EQ(std::string(e.what()), c.prefix);
    }
  }
}

TEST(MirlBatch, JsonRoundTripAndFailures) {
  MIRLRecord a = rec("a");
  a.attrs["x"] = 1;
  IRBatch b{{rec("b", RecordKind::REL), a}};
  // The expected batch has "a" first because to_json writes in id order.
  EXPECT_EQ(IRBatch::from_json(b.to_json()), (IRBatch{{a, rec("b", RecordKind::REL)}}));
  Value second_without_id = json_loads(R"([{"id":"a","kind":"CLM"},{"kind":"CLM"}])");
  // The first entry is sound, yet the missing id of the second fails the whole read.
  EXPECT_EQ(error_of<vesk::py::KeyError>([&] { IRBatch::from_json(second_without_id); }), "id");
  EXPECT_EQ(error_of<vesk::py::TypeError>([] { IRBatch::from_json(json_loads("[1]")); }),
            "'int' object is not subscriptable");
  // Iterating an object yields its keys, so the string "a" is read as if it were a record, and the
  // error is the one from_dict gives for a string.
  EXPECT_EQ(error_of<vesk::py::TypeError>([] { IRBatch::from_json(json_loads(R"({"a":1})")); }),
            "string indices must be integers, not 'str'");
  EXPECT_EQ(error_of<vesk::py::TypeError>([] { IRBatch::from_json(Value(nullptr)); }),
            "'NoneType' object is not iterable");
  // With no keys there is nothing to convert, so an empty object passes as an empty batch.
  EXPECT_TRUE(IRBatch::from_json(Value::object()).records.empty());
}

TEST(MirlBatch, KindSelection) {
  IRBatch b{{rec("1"), rec("2", RecordKind::ENT), rec("3")}};
  auto clm = b.kind(RecordKind::CLM);
  ASSERT_EQ(clm.size(), 2u);
  // The selection holds pointers into the batch, in batch order, not copies, so it has to be
  // dropped before the batch's records change.
  EXPECT_EQ(clm[0], &b.records[0]);
  EXPECT_EQ(clm[1], &b.records[2]);
  EXPECT_EQ(b.kind("CLM"), clm);
  // An unknown kind word selects nothing here, where record_kind would throw.
  EXPECT_TRUE(b.kind("clm").empty());
}

// ---------------------------------------------------------------------------
// Pack

TEST(MirlPack, DictAndRecord) {
  Pack p = make_pack("pack:1", "exact", "general", {"a", "b"}, json_loads(R"({"records":[]})"), 100, true, 42);
  EXPECT_EQ(keys(p.to_dict()), (std::vector<std::string>{"pack_id", "mode", "lens", "refs", "payload", "budget",
                                                         "reversible", "token_cost", "profile", "created_at"}));
  MIRLRecord r = p.to_record();
  EXPECT_EQ(r.id, "pack:1");
  EXPECT_EQ(r.kind, RecordKind::PACK);
  EXPECT_EQ(r.ns, "local.default");
  EXPECT_EQ(r.scope, "project");
  // A pack's record is marked as observed, not with the asserted status that other new records
  // start with.
  EXPECT_EQ(r.status, Status::OBSERVED);
  EXPECT_EQ(r.conf, 1.0);
  EXPECT_EQ(r.ver, "mirl/0.1");
  EXPECT_TRUE(r.prov.empty() && r.evidence.empty() && r.ext.empty());
  // Eight of the ten pack fields go into attrs; the id and the creation time are left out because
  // the record has fields of its own for them.
  EXPECT_EQ(keys(r.attrs), (std::vector<std::string>{"mode", "lens", "refs", "payload", "budget", "reversible",
                                                     "token_cost", "profile"}));
  EXPECT_EQ(p.to_record("team.a", "user").ns, "team.a");
  Pack back = Pack::from_record(r);
  EXPECT_EQ(back.created_at, *r.created_at);
  // The pack read back takes its time from the record, which may differ from the pack's own, so
  // the times are made equal before the rest is compared.
  back.created_at = p.created_at;
  EXPECT_EQ(back, p);
}

TEST(MirlPack, FromRecordConversions) {
  MIRLRecord r = rec("pack:x", RecordKind::PACK);
  // A record with empty attrs is enough: each missing field falls back to its default, and the
  // time comes from the record.
  Pack d = Pack::from_record(r);
  EXPECT_EQ(d.mode, "context");
  EXPECT_EQ(d.lens, "general");
  EXPECT_TRUE(d.refs.empty());
  EXPECT_EQ(d.payload, Value::object());
  EXPECT_EQ(d.budget, 0);
  EXPECT_FALSE(d.reversible);
  EXPECT_EQ(d.token_cost, 0);
  EXPECT_EQ(d.profile, "default");
  EXPECT_EQ(d.created_at, kT);

  // Copies the record and swaps in the given attrs, so the cases do not affect one another.
  auto with = [&](const char* attrs) {
    MIRLRecord x = r;
    x.attrs = json_loads(attrs);
    return Pack::from_record(x);
  };
  // Integers are converted as Python's int() would do it: blanks around a numeric string are
  // allowed, true counts as 1, and a fraction is cut towards zero, so -2.9 gives -2 and not -3.
  EXPECT_EQ(with(R"({"budget":"12"})").budget, 12);
  EXPECT_EQ(with(R"({"budget":" -12 "})").budget, -12);
  EXPECT_EQ(with(R"({"budget":12.7})").budget, 12);
  EXPECT_EQ(with(R"({"token_cost":-2.9})").token_cost, -2);
  EXPECT_EQ(with(R"({"budget":true})").budget, 1);
  // The flag follows Python's truth test, not the meaning of the word: a string that is not empty
  // counts as true, even "false" or "0", while 0, an empty list and null count as false.
  EXPECT_TRUE(with(R"({"reversible":"false"})").reversible);
  EXPECT_TRUE(with(R"({"reversible":"0"})").reversible);
  EXPECT_FALSE(with(R"({"reversible":0})").reversible);
  EXPECT_FALSE(with(R"({"reversible":[]})").reversible);
  EXPECT_FALSE(with(R"({"reversible":null})").reversible);
  EXPECT_EQ(with(R"({"refs":"ab"})").refs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(with(R"({"refs":{"r1":0}})").refs, (std::vector<std::string>{"r1"}));
  // The profile is turned into text in Python's way, so true becomes "True" with a capital.
  EXPECT_EQ(with(R"({"profile":3})").profile, "3");
  EXPECT_EQ(with(R"({"profile":true})").profile, "True");
  EXPECT_EQ(with(R"({"payload":[["k","v"]]})").payload, json_loads(R"({"k":"v"})"));

  // A string with a decimal point is refused, although the number 12.5 itself would be cut to 12.
  EXPECT_EQ(error_of<vesk::py::ValueError>([&] { with(R"({"budget":"12.5"})"); }),
            "invalid literal for int() with base 10: '12.5'");
  EXPECT_EQ(error_of<vesk::py::TypeError>([&] { with(R"({"budget":null})"); }),
            "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'");
  EXPECT_THROW(with(R"({"token_cost":[]})"), vesk::py::TypeError);
  // NaN and infinity fail with different classes, as in Python, so a handler for one does not
  // cover the other.
  EXPECT_THROW(with(R"({"budget":NaN})"), vesk::py::ValueError);
  EXPECT_THROW(with(R"({"budget":Infinity})"), vesk::py::OverflowError);
  EXPECT_THROW(with(R"({"refs":null})"), vesk::py::TypeError);
  EXPECT_THROW(with(R"({"refs":3})"), vesk::py::TypeError);
  // A null that is written out is an error; the default is for a missing key. The string "abc"
  // fails differently, because it can be iterated but its first element is no pair.
  EXPECT_THROW(with(R"({"payload":null})"), vesk::py::TypeError);
  EXPECT_THROW(with(R"({"payload":"abc"})"), vesk::py::ValueError);
}

// ---------------------------------------------------------------------------
// Reports

TEST(MirlReports, VerifyReportValidity) {
  VerifyReport report;
  EXPECT_TRUE(report.valid());
  EXPECT_EQ(vesk::py::compact_json(report.to_dict()), R"({"valid":true,"issues":[]})");
  report.add("warning", "w", "just a warning");
  report.add("Error", "e", "capitalised");
  // Validity depends on issues whose level is exactly "error". Warnings do not count, and neither
  // does the capitalised "Error".
  EXPECT_TRUE(report.valid());
  report.add("error", "duplicate_id", "Record id must be unique", "x");
  EXPECT_FALSE(report.valid());
  // An issue added without a record id keeps the key and writes null, so each issue has the same
  // four keys.
  EXPECT_EQ(vesk::py::compact_json(report.to_dict()),
            R"({"valid":false,"issues":[{"level":"warning","code":"w","message":"just a warning","record_id":null},)"
            R"({"level":"Error","code":"e","message":"capitalised","record_id":null},)"
            R"({"level":"error","code":"duplicate_id","message":"Record id must be unique","record_id":"x"}]})");
  // A new report starts out empty, which shows that the list of issues is not shared between
  // reports.
  VerifyReport other;
  EXPECT_TRUE(other.issues.empty());
}

TEST(MirlReports, KeyOrdersAndRounding) {
  SearchCandidate c{rec("clm:1"), 0.1234567, {"lexical"}, {rec("span:1", RecordKind::SPAN)}};
  Value cd = c.to_dict();
  EXPECT_EQ(keys(cd), (std::vector<std::string>{"record", "score", "reasons", "evidence"}));
  EXPECT_EQ(cd["score"].get<double>(), 0.123457);
  // Fifteen keys mean the full dictionary form, with id and kind, is nested here, not the shorter
  // payload form.
  EXPECT_EQ(cd["record"].size(), 15u);
  EXPECT_EQ(cd["evidence"][0].size(), 15u);
  SearchCandidate half{rec("x"), 0.0078125, {}, {}};
  // The score is rounded like the confidence: six decimals, with an exact tie going to the even
  // digit.
  EXPECT_EQ(half.to_dict()["score"].get<double>(), 0.007812);

  SearchResult none{"q", {}};
  EXPECT_EQ(vesk::py::compact_json(none.to_dict()), R"({"query":"q","candidates":[]})");
  PersistReport pr{{"a"}, "vesk.db"};
  EXPECT_EQ(keys(pr.to_dict()), (std::vector<std::string>{"stored_ids", "store_path"}));
  TraceGraph t{"r", {rec("r")}, json_loads(R"([{"src":"r","dst":"s"}])")};
  EXPECT_EQ(keys(t.to_dict()), (std::vector<std::string>{"root_id", "nodes", "edges"}));
  ReconcileReport rr{{rec("rel:1", RecordKind::REL)}, json_loads(R"([{"type":"duplicates"}])")};
  EXPECT_EQ(keys(rr.to_dict()), (std::vector<std::string>{"added_records", "actions"}));
  Artifact a{"python", "print(1)"};
  // The delimiter j is needed because the body holds a closing bracket followed by a quote, which
  // would end a plain raw string. The metadata was not given and is written as an empty object.
  EXPECT_EQ(vesk::py::compact_json(a.to_dict()), R"j({"target":"python","body":"print(1)","metadata":{}})j");
}

// ---------------------------------------------------------------------------
// Text helpers

TEST(MirlTextHelpers, CosineSimilarity) {
  auto cos = [](const char* l, const char* r) { return cosine_similarity(json_loads(l), json_loads(r)); };
  EXPECT_DOUBLE_EQ(cos(R"({"a":2,"b":3})", R"({"a":2,"b":3})"), 1.0);
  EXPECT_EQ(cos(R"({"a":1})", R"({"b":1})"), 0.0);
  // An empty vector, or one of zeros as two lines below, has a norm of 0; the result is set to
  // 0.0, where a plain division would give NaN.
  EXPECT_EQ(cos(R"({})", R"({"b":1})"), 0.0);
  EXPECT_EQ(cos(R"({"a":1})", R"({})"), 0.0);
  EXPECT_EQ(cos(R"({"a":0,"b":0.0})", R"({"a":1})"), 0.0);
  // The product over the shared key is 1 and the norms are 1 and the root of 2. Keys found on one
  // side still count towards that side's norm.
  EXPECT_EQ(cos(R"({"a":1})", R"({"a":1,"b":1})"), 1.0 / std::sqrt(2.0));
  EXPECT_EQ(cos(R"({"a":-1})", R"({"a":1})"), -1.0);
  // A NaN weight is passed on and not turned into 0.0, so bad input stays visible in the result.
  EXPECT_TRUE(std::isnan(cos(R"({"a":NaN})", R"({"a":1})")));
  EXPECT_THROW(cos(R"({"a":"x"})", R"({"a":1})"), vesk::py::TypeError);
  // Ten products of 0.1 sum to exactly 1.0 under compensated summation (a
  // plain running sum gives 0.9999999999999999); with equal norms of
  // sqrt(10) and sqrt(0.1) the result is 1 / (sqrt(10) * sqrt(0.1)).
  std::string l = "{", r = "{";
  // Builds two objects over the same ten keys, with weights 1 on the left and 0.1 on the right.
  for (int i = 0; i < 10; ++i) {
    l += std::string(i ? "," : "") + "\"t" + std::to_string(i) + "\":1";
    r += std::string(i ? "," : "") + "\"t" + std::to_string(i) + "\":0.1";
  }
  l += "}";
  r += "}";
  double right_sq = 0.0, c = 0.0;  // compensated sum of ten 0.1*0.1
  for (int i = 0; i < 10; ++i) {
    double x = 0.1 * 0.1, t = right_sq + x;
    // Recovers the part that was lost when the sum was rounded to t, by subtracting from the
    // larger of the two operands. The lost parts gather in c and are added once after the loop.
    c += std::fabs(right_sq) >= std::fabs(x) ? (right_sq - t) + x : (x - t) + right_sq;
    right_sq = t;
  }
  right_sq += c;
  // The comparison is exact, so the function must use compensated sums and the same order of
  // operations; rearranging the formula could change the last bit.
  EXPECT_EQ(cos(l.c_str(), r.c_str()), 1.0 / (std::sqrt(10.0) * std::sqrt(right_sq)));
}

TEST(MirlTextHelpers, TokenCountAndTextualFields) {
  EXPECT_EQ(token_count(""), 0);
  // Any positive count will do, so the test does not tie down how text is split into tokens.
  EXPECT_GT(token_count("hello world"), 0);

  MIRLRecord r = rec("x");
  // Strings are taken from the top level and from one level down, in a list or an object. "deep"
  // and "no" sit a level further in and are skipped, as are the numbers.
  r.attrs = json_loads(R"({"text":"T","tags":["t1",2,"t2",["deep"]],"meta":{"z":"Z","a":"A","n":1,"l":["no"]},"count":4,"empty":""})");
  std::vector<std::string> got;
  for (auto s : iter_textual_fields(r)) got.emplace_back(s);
  // The top-level fields come in the order written, but the strings of the inner object come
  // sorted, "A" before "Z". The empty string is kept as a field.
  EXPECT_EQ(got, (std::vector<std::string>{"T", "t1", "t2", "A", "Z", ""}));
  // The fields are joined with single blanks, and the empty last one still gets its separator,
  // hence the blank at the end.
  EXPECT_EQ(textual_text(r), "T t1 t2 A Z ");
  r.attrs = Value::object();
  EXPECT_TRUE(iter_textual_fields(r).empty());
  r.attrs = json_loads(R"({"l":[["a"]],"m":{"k":["b"]}})");
  EXPECT_TRUE(iter_textual_fields(r).empty());
}

// The stored payload reader gives what from_dict of the parsed payload
// gives, for the canonical shape it reads directly and for every other text.
TEST(MIRLRecordJsonText, MatchesFromDictOfTheParsedPayload) {
  MIRLRecord full = rec("clm:1");
  full.attrs = json_loads(R"({"subject":"ent:a","n":[1,2.5,null,true],"deep":{"k":"\u00e9"}})");
  full.ext = json_loads(R"({"x":{}})");
  full.prov = {"p:1", "p:2"};
  full.evidence = {"span:1"};
  full.conf = 0.125;
  full.t0 = "2024";
  // An empty optional is written as null, so this checks that the direct reader does not put the
  // default namespace in its place.
  full.ns.reset();
  full.status = Status::OBSERVED;
  // The id holds quotes, a backslash and a non-ASCII letter, so a reader that copied the raw text
  // between the quotes would return the wrong id.
  MIRLRecord escaped = rec("clm:\"q\"\\é", RecordKind::ENT);
  // Cases that lead to a record all carry both times. A missing time would be filled from the
  // clock, and the two readings could then fall in different seconds and differ without cause.
  const std::vector<std::string> payloads = {
      vesk::py::canonical_json(full.to_dict()),
      vesk::py::canonical_json(rec("ent:2", RecordKind::ENT).to_dict()),
      vesk::py::canonical_json(escaped.to_dict()),
      vesk::py::canonical_json(full.payload_dict()),  // no id: KeyError
      R"({"id":"x","kind":"CLM","created_at":"a","updated_at":null})",  // defaults filled in
      R"({"kind":"CLM","id":"x","conf":"0.5","created_at":"a","updated_at":"b"})",
      R"({"attrs":{},"conf":1.0,"created_at":null,"evidence":[],"ext":{},"id":"x","kind":"NOPE","ns":null,)"
      R"("prov":[],"scope":null,"status":"asserted","t0":null,"t1":null,"updated_at":null,"ver":null})",
      R"({"attrs":{},"conf":1.0,"created_at":null,"evidence":[],"ext":{},"id":"x","kind":"CLM","ns":null,)"
      R"("prov":[],"scope":null,"status":"bogus","t0":null,"t1":null,"updated_at":null,"ver":null})",
      R"({"attrs":{},"conf":1.0,"created_at":null,"evidence":[],"ext":{},"id":7,"kind":"CLM","ns":null,)"
      R"("prov":[],"scope":null,"status":"asserted","t0":null,"t1":null,"updated_at":null,"ver":null})",
      "[1]",
      "not json",
  };
  for (const std::string& payload : payloads) {
    SCOPED_TRACE(payload);
    std::optional<MIRLRecord> expected;
    std::string expected_error;
    try {
      expected = MIRLRecord::from_dict(json_loads(payload));
    } catch (const vesk::py::Exception& e) {
      // The name comes from the class actually thrown, not from the base class caught here, so the
      // comparison covers the class as well as the message.
      expected_error = std::string(typeid(e).name()) + ": " + e.what();
    }
    try {
      const MIRLRecord got = MIRLRecord::from_json_text(payload);
      // A fatal check, because the next line reads the optional: if from_dict failed and this
      // reader did not, the test stops here and shows the error that was expected.
      ASSERT_TRUE(expected.has_value()) << expected_error;
      EXPECT_EQ(got, *expected);
      // Comparing the written text as well shows a difference in the values' written form that the
      // equality test might let through.
      EXPECT_EQ(vesk::py::canonical_json(got.to_dict()), vesk::py::canonical_json(expected->to_dict()));
    } catch (const vesk::py::Exception& e) {
      // If from_dict succeeded, the expected error is still empty and this comparison fails, so an
      // error from one reader alone is caught in both directions.
      EXPECT_EQ(std::string(typeid(e).name()) + ": " + e.what(), expected_error);
    }
  }
}

}  // namespace

namespace {

TEST(MirlBatch, IdsThatAreNotUtf8AreRefused) {
  // The fuzzer's find: two ids of invalid bytes would both be written as
  // U+FFFD and so become one record.
  try {
    vesk::mirl::IRBatch::from_text("CLM|\xff|{}\nCLM|\xfe|{\"attrs\":{\"k\":\"v\"}}");
    ADD_FAILURE() << "no error";
  } catch (const vesk::mirl::MIRLLineError& e) {
    EXPECT_STREQ(e.what(),
                 "MIRL line 1: invalid UTF-8 in record id: 'utf-8' codec can't decode byte 0xff in position 0: "
                 "invalid start byte");
  }
  // Valid multi-byte ids still read.
  EXPECT_EQ(vesk::mirl::IRBatch::from_text("CLM|caf\xc3\xa9|{}").records.at(0).id, "caf\xc3\xa9");
}

}  // namespace
