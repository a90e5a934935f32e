// Workspace log: tables and append-only triggers, records and status,
// payload sanitising (the log's safety boundary), run and event writes,
// store reads, event frames and fingerprints, concurrent appends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "tests/cpp/temp_dir.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/storage/store.hpp"
#include "vesk_runtime/workspace.hpp"

namespace {

namespace fs = std::filesystem;
namespace py = vesk::py;
namespace ws = vesk::workspace;
using py::Value;
using vesk::sqlite::Connection;
using vesk::storage::SQLiteStore;

fs::path temp_dir() { return vesk::testing::make_temp_dir("workspace"); }

// A test's database in its own temp directory. Members initialise in declaration order, and the
// order matters: path is built from dir, and store opens path.
struct FileStore {
  fs::path dir = temp_dir();
  std::string path = (dir / "ws.db").string();
  SQLiteStore store{path};
  // The store is closed before its directory is deleted, so no open handle points into files that
  // are going away. The error_code overload keeps a failed removal from throwing out of the
  // destructor.
  ~FileStore() {
    store.close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Opens a second connection to the same file, for SQL that bypasses the store's own methods.
  // SQLite keeps the foreign_keys setting per connection, so it has to be switched on here for the
  // missing-run check to be refused.
  Connection raw() const {
    Connection c(path);
    c.execute("pragma foreign_keys=ON");
    return c;
  }
};

// Runs f and returns the text of the E it throws, copied into a string before the exception object
// dies. An exception of another type passes through to gtest. If nothing is thrown, the failure is
// recorded without stopping the test and an empty string comes back.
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

// Takes the payload as JSON text so that cases can be written as literals. Payloads that JSON text
// cannot express are built by hand and passed to the sanitiser directly.
Value sanitize(const char* json, const char* type) { return ws::sanitize_workspace_payload(py::json_loads(json), type); }

// ---------------------------------------------------------------------------
// Tables, triggers, records

TEST(WorkspaceSchema, IdempotentAndAppendOnlyThroughRawSql) {
  FileStore fx;
  Connection db = fx.raw();
  ws::init_workspace_schema(db);
  // Initialising again must neither throw nor add objects; the counts below are taken after the
  // repeat.
  ws::init_workspace_schema(db);
  // Counts schema objects of one type by name. The pattern also matches the indexes SQLite creates
  // by itself for keys, because their generated names contain the table name.
  const auto count = [&](const char* type) {
    return db.execute("select count(*) from sqlite_master where type = ? and name like '%workspace%'", {type})
        .first()
        ->operator[](0)
        .as_int();
  };
  EXPECT_EQ(count("table"), 2);
  EXPECT_EQ(count("index"), 3 + 2);  // three named ones, the run key and the unique (run_id, seq)
  EXPECT_EQ(count("trigger"), 6);  // no update, no delete and no insert on a stored key, per table

  // Both tables need a stored row first: the update and delete triggers fire per affected row, so
  // on empty tables the statements below would succeed.
  fx.store.create_workspace_run({.run_id = "ws:a", .agent_id = "ag"});
  fx.store.append_workspace_event({.run_id = "ws:a", .event_type = "run"});
  EXPECT_EQ(error_of<py::SqliteIntegrityError>([&] { db.execute("update workspace_run set model = 'm'"); }),
            "workspace_run is append-only");
  EXPECT_EQ(error_of<py::SqliteIntegrityError>([&] { db.execute("delete from workspace_run"); }),
            "workspace_run is append-only");
  EXPECT_EQ(error_of<py::SqliteIntegrityError>([&] { db.execute("update workspace_event set seq = 9"); }),
            "workspace_event is append-only");
  EXPECT_EQ(error_of<py::SqliteIntegrityError>([&] { db.execute("delete from workspace_event"); }),
            "workspace_event is append-only");
  // The refused statement is undone but the transaction stays open.
  EXPECT_TRUE(db.in_transaction());
  // Ends the transaction the refused statements left open, so the next checks start from the
  // committed rows.
  db.rollback();
  // A change that matches no row fires nothing.
  db.execute("delete from workspace_event where run_id = 'none'");
  db.execute("update workspace_run set model = 'm' where run_id = 'none'");
  db.commit();
  // Foreign key and unique constraint.
  const char* insert =
      "insert into workspace_event (run_id, seq, event_type, created_at, ns, scope, payload_json) values (?, ?, "
      "'run', 't', 'n', 's', '{}')";
  EXPECT_THROW(db.execute(insert, {"ws:missing", 1}), py::SqliteIntegrityError);
  // The key (ws:a, 1) is already taken by the event appended above. The expected text is the
  // trigger's, not SQLite's unique-constraint message, which shows that the trigger answers first.
  EXPECT_EQ(error_of<py::SqliteIntegrityError>([&] { db.execute(insert, {"ws:a", 1}); }),
            "workspace_event is append-only");
  db.rollback();
  // Read through the store after the rollback: the one event written at the start is still there,
  // and none of the refused statements left a trace.
  const Value got = fx.store.get_workspace_run("ws:a");
  EXPECT_EQ(got["events"].size(), 1u);
}

TEST(WorkspaceRecords, DictFormsRowsAndStatus) {
  // Positional initialisation, so the order of the fields is part of what is tested: after scope
  // come agent_id, model, provider and metadata. Here only model is set among the three optional
  // ones.
  ws::WorkspaceRun run{"ws:1", "t", "n", "s", std::nullopt, "m", std::nullopt, Value::object()};
  Value d = run.to_dict();
  // Collects keys in iteration order, because comparing two objects would not show a change of
  // order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"run_id", "created_at", "ns", "scope", "agent_id", "model", "provider",
                                            "status", "metadata"}));
  // Status is not a field of the record. to_dict adds it from its argument, with running as the
  // default, so a caller that knows the events has to pass the real one.
  EXPECT_EQ(d["status"], "running");
  EXPECT_TRUE(d["agent_id"].is_null());
  EXPECT_EQ(run.to_dict("failed")["status"], "failed");

  // The latest completion or failure decides the status and other types are ignored. So run,
  // failure, completion gives completed, the reverse order of the last two gives failed, and a
  // list with neither, even an empty one, gives running.
  const auto status = [](std::vector<std::string> types) { return ws::run_status_of_types(types); };
  EXPECT_EQ(status({}), "running");
  EXPECT_EQ(status({"run", "completion", "answer_delta"}), "completed");
  EXPECT_EQ(status({"run", "completion", "failure"}), "failed");
  EXPECT_EQ(status({"run", "failure", "completion"}), "completed");
  EXPECT_EQ(status({"run", "tool", "decision"}), "running");
  // The same rule applied to event records: the tool event after the failure does not change the
  // outcome. Only event_type is filled in, so the result rests on that field.
  std::vector<ws::WorkspaceEvent> events(2);
  events[0].event_type = "failure";
  events[1].event_type = "tool";
  EXPECT_EQ(ws::run_status(events), "failed");

  FileStore fx;
  Connection db = fx.raw();
  db.execute("pragma foreign_keys=OFF");
  // Plain SQL skips the sanitiser and leaves agent_id, model and provider NULL, which gives the
  // row readers input that the normal write path would not produce here.
  db.execute(
      "insert into workspace_run (run_id, created_at, ns, scope, metadata_json) values ('r', 't', 'n', 's', '{}')");
  db.execute(
      "insert into workspace_event (run_id, seq, event_type, created_at, ns, scope, payload_json) values ('r', 1, "
      "'run', 't', 'n', 's', '{\"x\":NaN}')");
  db.commit();
  // The additional column must not disturb the reader, so a query may append computed columns to
  // the table's own.
  const ws::WorkspaceRun back =
      ws::workspace_run_from_row(*db.execute("select *, 1 as extra from workspace_run").first());
  // SQL NULL has to come back as an empty optional, not as an empty string.
  EXPECT_FALSE(back.agent_id || back.model || back.provider);
  EXPECT_TRUE(back.metadata.is_object() && back.metadata.empty());
  // NaN is not standard JSON, but the reader accepts it, as Python's json module does. It is
  // checked with isnan because NaN compares unequal to itself.
  const ws::WorkspaceEvent ev = ws::workspace_event_from_row(*db.execute("select * from workspace_event").first());
  EXPECT_TRUE(std::isnan(ev.payload["x"].get<double>()));
}

// ---------------------------------------------------------------------------
// Sanitising

TEST(WorkspaceSanitize, KeyNormalisation) {
  EXPECT_EQ(ws::_normalized_key("API-Key"), "apikey");
  EXPECT_EQ(ws::_normalized_key("Set-Cookie"), "setcookie");
  EXPECT_EQ(ws::_normalized_key("chain_of_thought"), "chainofthought");
  EXPECT_EQ(ws::_normalized_key("X-Api-Key"), "xapikey");
  // A non-ASCII case: capital A-umlaut is lowered to its small form, the space is dropped, and the
  // superscript two stays because it is numeric though not a decimal digit.
  EXPECT_EQ(ws::_normalized_key("P\xC3\x84SS w\xC2\xB2"), "p\xC3\xA4ssw\xC2\xB2");  // letters and numerics kept
  // Case, spaces and punctuation do not matter once a key is normalised; even the em dash in the
  // set-cookie spelling is dropped. That literal is split before cookie because a C++ hex escape
  // would otherwise swallow the following c as another hex digit.
  for (const char* key : {"CoT", "api key", "PASSWORD", "Pass.Word", "client-secret", "__Secret__", "refresh:token",
                          "Hidden States", "RAW_REASONING", "set\xE2\x80\x94""cookie", "Authorization"}) {
    EXPECT_TRUE(ws::_forbidden_key(key)) << key;
  }
  // The match is on the whole normalised key, not on a part of it: xapikey contains apikey and
  // passwords contains password, yet neither is forbidden. Such keys are still removed when the
  // schema of the event type does not list them, as token is from run metadata further down.
  for (const char* key : {"xapikey", "hidden_chain_of_thought", "passwords", "token", "secretive"}) {
    EXPECT_FALSE(ws::_forbidden_key(key)) << key;
  }
}

TEST(WorkspaceSanitize, SecretsHiddenAtAnyDepthNeverReachTheResult) {
  // Credential-like keys hidden in nested maps and in list items, spelled oddly.
  const Value out = sanitize(R"({
    "status": "ok", "Api_Key": "sk-1", "Authorization": "Bearer sk-2",
    "jlens_capability": {"backend": "b", "access_token": "sk-3", "Set-Cookie": "sk-4",
                         "nested": {"password": "sk-5"}, "chain_of_thought": "sk-6"},
    "redacted_fields": ["x"]
  })",
                             "run");
  // Searching the serialised text covers values, keys and the redacted_fields list together, so a
  // secret that leaked into any of them would be found.
  const std::string stored = ws::workspace_json(out);
  for (const char* secret : {"sk-1", "sk-2", "sk-3", "sk-4", "sk-5", "sk-6"}) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
  }
  // The list holds paths, not values, in plain text order, where capitals sort before small
  // letters. The nested map is dropped whole, so its password gets no entry of its own. The
  // redacted_fields sent in the input is itself dropped and listed, so the list in the result
  // describes this pass alone.
  EXPECT_EQ(out["redacted_fields"],
            py::json_loads(R"(["Api_Key","Authorization","jlens_capability.Set-Cookie",)"
                           R"("jlens_capability.access_token","jlens_capability.chain_of_thought",)"
                           R"("jlens_capability.nested","redacted_fields"])"));
  EXPECT_EQ(out["jlens_capability"], py::json_loads(R"({"backend":"b"})"));

  const Value retrieval = sanitize(R"({"candidates": [{"record_id": "r", "reasons": [{"secret": "sk-7"}, "ok"],
                                        "CLIENT_SECRET": "sk-8"}, "sk-9"], "query_sha256": {"token": "sk-10"}})",
                                   "retrieval");
  const std::string text = ws::workspace_json(retrieval);
  for (const char* secret : {"sk-7", "sk-8", "sk-9", "sk-10"}) EXPECT_EQ(text.find(secret), std::string::npos);
  // List items are addressed by index. A reason that is a map, a candidate that is a string and a
  // hash field that is a map are all reported as the wrong kind, at the level where the mismatch
  // occurs.
  EXPECT_EQ(retrieval["redacted_fields"],
            py::json_loads(R"(["candidates[0].CLIENT_SECRET","candidates[0].reasons[0]","candidates[1]","query_sha256"])"));
  // A candidate of the wrong kind becomes an empty object instead of being removed, so later items
  // keep their positions and the reported indexes stay true.
  EXPECT_EQ(retrieval["candidates"][1], Value::object());
}

TEST(WorkspaceSanitize, KindRulesTable) {
  // A 1 followed by 400 zeros, far above the largest double of about 1.8e308. The string is a
  // named local because the table keeps its c_str() pointer, which must stay valid until the loop
  // ends.
  const std::string beyond_float = R"({"confidence":1)" + std::string(400, '0') + "}";
  // One row: the event type, the payload as JSON text, and the expected result, also as JSON text.
  struct Case {
    const char* type;
    const char* payload;
    const char* expected;
  };
  // A listed field of the wrong kind gets its kind's default and its path is reported, while an
  // absent field is not filled in. Kinds are strict: true and 3.0 are not integers, "0.5" is not a
  // number, and null passes for error but not for tool. Field names are case-sensitive, so Status
  // is dropped. A payload that is no object is reported under the empty path. Two jlens flags come
  // out with a fixed value, and the input is reported unless it equals that value, so 1 passes for
  // true.
  const Case cases[] = {
      {"run", "{}", "{}"},
      {"answer_delta", R"({"text":"a","offset":1,"final":true,"api_key":"z"})",
       R"({"text":"a","offset":1,"final":true,"redacted_fields":["api_key"]})"},
      {"answer_delta", R"({"offset":true})", R"({"offset":0,"redacted_fields":["offset"]})"},
      {"answer_delta", R"({"offset":3.0})", R"({"offset":0,"redacted_fields":["offset"]})"},
      {"answer_delta", R"({"final":1})", R"({"final":false,"redacted_fields":["final"]})"},
      {"hypothesis", R"({"confidence":2})", R"({"confidence":2.0})"},
      {"hypothesis", R"({"confidence":true})", R"({"confidence":0.0,"redacted_fields":["confidence"]})"},
      {"hypothesis", R"({"confidence":"0.5"})", R"({"confidence":0.0,"redacted_fields":["confidence"]})"},
      {"retrieval", R"({"error":null})", R"({"error":null})"},
      {"retrieval", R"({"error":5})", R"({"error":"","redacted_fields":["error"]})"},
      {"tool", R"({"tool":null})", R"({"tool":"","redacted_fields":["tool"]})"},
      {"jlens_concept", R"({"concept":{"layer":7}})", R"({"concept":{"layer":7}})"},
      {"jlens_concept", R"({"concept":{"layer":"12"}})", R"({"concept":{"layer":"12"}})"},
      {"jlens_concept", R"({"concept":{"layer":[1]}})", R"({"concept":{"layer":null},"redacted_fields":["concept.layer"]})"},
      {"jlens_concept", R"({"identity_verified":false})",
       R"({"identity_verified":true,"redacted_fields":["identity_verified"]})"},
      {"jlens_concept", R"({"identity_verified":1})", R"({"identity_verified":true})"},
      {"jlens_concept", R"({"raw_activations_persisted":[]})",
       R"({"raw_activations_persisted":false,"redacted_fields":["raw_activations_persisted"]})"},
      {"run", R"({"jlens_capability":"x"})", R"({"jlens_capability":{},"redacted_fields":["jlens_capability"]})"},
      {"graph_activation", R"({"seed_ids":{"a":1}})", R"({"seed_ids":[],"redacted_fields":["seed_ids"]})"},
      {"run", R"({"Status":"x"})", R"({"redacted_fields":["Status"]})"},
      {"run", R"([1,2])", R"({"redacted_fields":[""]})"},
      {"run", R"("text")", R"({"redacted_fields":[""]})"},
      // Integers beyond 64 bits stay exact; as a float, the nearest; beyond a float's range, 0.0.
      {"answer_delta", R"({"offset":123456789012345678901234567890})", R"({"offset":123456789012345678901234567890})"},
      {"decision", R"({"memory_records":-18446744073709551617})", R"({"memory_records":-18446744073709551617})"},
      {"hypothesis", R"({"confidence":1180591620717411303424})", R"({"confidence":1.1805916207174113e+21})"},
      {"hypothesis", beyond_float.c_str(),
       R"({"confidence":0.0,"redacted_fields":["confidence"]})"},
      {"jlens_concept", R"({"concept":{"layer":-123456789012345678901234567890}})",
       R"({"concept":{"layer":-123456789012345678901234567890}})"},
      {"jlens_concept", R"({"identity_verified":123456789012345678901234567890})",
       R"({"identity_verified":true,"redacted_fields":["identity_verified"]})"},
  };
  // Both sides are serialised the same way before comparing, so key order in the table does not
  // matter, while 2 and 2.0 still differ, which comparing numbers by value would hide.
  for (const Case& c : cases) {
    EXPECT_EQ(ws::workspace_json(sanitize(c.payload, c.type)), ws::workspace_json(py::json_loads(c.expected)))
        << c.type << " " << c.payload;
  }
  // Event types are matched exactly, so the capital R makes the type unknown, and this is an error
  // even for an empty payload.
  EXPECT_EQ(error_of<py::ValueError>([] { sanitize("{}", "Run"); }), "workspace event schema is not defined: Run");
  // Run metadata has its own schema but follows the same rules: the text "12" is not converted to
  // a number, it becomes 0 and is reported.
  EXPECT_EQ(ws::workspace_json(ws::sanitize_workspace_metadata(py::json_loads(R"({"message_chars":"12"})"))),
            R"({"message_chars":0,"redacted_fields":["message_chars"]})");
  EXPECT_EQ(ws::sanitize_workspace_metadata(Value::object()), Value::object());
  // A value with no JSON form (the binding's stand-in for host objects that
  // have none) matches no kind.
  Value odd = Value::object();
  for (const char* key : {"text", "offset", "final"}) odd[key] = Value::binary({1, 2});
  EXPECT_EQ(ws::workspace_json(ws::sanitize_workspace_payload(odd, "answer_delta")),
            R"({"final":false,"offset":0,"redacted_fields":["final","offset","text"],"text":""})");
}

TEST(WorkspaceSanitize, TextAndListLimits) {
  std::string e4096;
  for (int i = 0; i < 4096; ++i) e4096 += "\xC3\xA9";  // 4096 code points, 8192 bytes
  Value p = Value::object();
  p["text"] = e4096;
  // A text exactly at the limit passes unchanged and no redacted_fields key is added. Since it is
  // 8192 bytes long, a limit counted in bytes would cut it.
  EXPECT_EQ(ws::sanitize_workspace_payload(p, "answer_delta"), p);
  // One code point over the limit: the text is cut to the first 4096, not blanked, and its path is
  // reported.
  p["text"] = e4096 + "x";
  Value cut = ws::sanitize_workspace_payload(p, "answer_delta");
  EXPECT_EQ(cut["text"], e4096);
  EXPECT_EQ(cut["redacted_fields"], Value::array({"text"}));

  Value candidates = Value::array();
  // 130 candidates against a limit of 128, and 40 reasons in candidate 5 against a limit of 32, so
  // an outer and an inner list are cut in one pass.
  for (int i = 0; i < 130; ++i) {
    Value c = Value::object();
    c["record_id"] = "r" + std::to_string(i);
    if (i == 5) {
      c["reasons"] = Value::array();
      for (int j = 0; j < 40; ++j) c["reasons"].push_back("why");
    }
    if (i >= 128) c["password"] = "never seen";  // beyond the limit: dropped unvisited
    candidates.push_back(c);
  }
  Value r = Value::object();
  r["candidates"] = candidates;
  Value out = ws::sanitize_workspace_payload(r, "retrieval");
  EXPECT_EQ(out["candidates"].size(), 128u);
  EXPECT_EQ(out["candidates"][5]["reasons"].size(), 32u);
  // A shortened list is reported once under its own path. The passwords in candidates 128 and 129
  // have no entries, because those items were cut before their keys were looked at.
  EXPECT_EQ(out["redacted_fields"], Value::array({"candidates", "candidates[5].reasons"}));
  // Paths sort as plain text: [10] before [2].
  Value many = Value::object();
  many["candidates"] = Value::array();
  // kind holds a number where text is expected, so each of the eleven items yields one path.
  for (int i = 0; i < 11; ++i) many["candidates"].push_back(py::json_loads(R"({"kind":1})"));
  Value sorted = ws::sanitize_workspace_payload(many, "retrieval")["redacted_fields"];
  // The order is decided by the character after [1, where 0 sorts before the closing bracket, so
  // index 10 comes even before index 1.
  EXPECT_EQ(sorted[0], "candidates[0].kind");
  EXPECT_EQ(sorted[1], "candidates[10].kind");
  EXPECT_EQ(sorted[2], "candidates[1].kind");
}

// ---------------------------------------------------------------------------
// Writes and reads through the store

TEST(WorkspaceWrites, RunCreation) {
  FileStore fx;
  SQLiteStore& s = fx.store;
  // Both values are blank, and the message names the namespace, so that is checked first. In the
  // next call ns keeps its default, which lets the scope check be reached.
  EXPECT_EQ(error_of<py::ValueError>([&] { s.create_workspace_run({.ns = "   ", .scope = " "}); }),
            "workspace namespace is required");
  EXPECT_EQ(error_of<py::ValueError>([&] { s.create_workspace_run({.scope = "\t"}); }), "workspace scope is required");
  const Value run = s.create_workspace_run({});
  const std::string id = run["run_id"];
  // 35 is the three characters of the ws: prefix plus 32 lower-case hex digits.
  EXPECT_EQ(id.size(), 35u);
  EXPECT_EQ(id.substr(0, 3), "ws:");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos);
  EXPECT_EQ(run["ns"], "local.chat");
  EXPECT_EQ(run["scope"], "thread");
  EXPECT_EQ(run["status"], "running");
  EXPECT_EQ(run["metadata"], Value::object());
  // 25 characters is the length of a form like 2026-01-01T00:00:00+00:00, so there are no
  // fractional seconds and the offset is written out.
  EXPECT_EQ(run["created_at"].get<std::string>().size(), 25u);

  const Value padded = s.create_workspace_run({.run_id = "", .ns = " n ", .metadata = py::json_loads(
                                                                             R"({"use_memory":true,"token":"x"})")});
  // The blank check does not trim what is stored: the surrounding spaces are part of the namespace
  // and a filter has to match them.
  EXPECT_EQ(padded["ns"], " n ");
  EXPECT_EQ(ws::workspace_json(padded["metadata"]), R"({"redacted_fields":["token"],"use_memory":true})");
  // With the second argument false the result has the run but no events key at all, hence the size
  // of 1 below.
  const Value stored = s.get_workspace_run(padded["run_id"].get<std::string>(), false);
  EXPECT_TRUE(py::py_equal(stored["run"], padded));  // the same values; stored keys come back sorted
  EXPECT_EQ(stored.size(), 1u);

  s.create_workspace_run({.run_id = "ws:dup", .model = "first"});
  // A repeated run id is refused, not merged or replaced, and the first run's model survives.
  EXPECT_THROW(s.create_workspace_run({.run_id = "ws:dup", .model = "second"}), py::SqliteIntegrityError);
  EXPECT_EQ(s.get_workspace_run("ws:dup")["run"]["model"], "first");
}

TEST(WorkspaceWrites, EventAppendSequenceAgentAndErrors) {
  FileStore fx;
  SQLiteStore& s = fx.store;
  s.create_workspace_run({.run_id = "a", .ns = "N", .scope = "S", .agent_id = "run-agent"});
  s.create_workspace_run({.run_id = "b"});
  // Both the type and the run id are bad here. The error is about the type, so that is checked
  // before the run is looked up.
  const std::string msg = error_of<py::ValueError>([&] { s.append_workspace_event({.run_id = "nope", .event_type = "Run"}); });
  EXPECT_EQ(msg,
            "unsupported workspace event type 'Run'; expected one of: answer_delta, completion, decision, failure, "
            "graph_activation, hypothesis, jlens_concept, reasoning_summary, retrieval, run, tool, verification");
  // The type is quoted as Python's repr would do it: single quotes normally, double quotes when
  // the text contains an apostrophe. The first 40 characters end just after the semicolon.
  EXPECT_EQ(error_of<py::ValueError>([&] { s.append_workspace_event({.run_id = "a", .event_type = "it's"}); })
                .substr(0, 40),
            "unsupported workspace event type \"it's\";");
  EXPECT_EQ(error_of<py::KeyError>([&] { s.append_workspace_event({.run_id = "nope", .event_type = "run"}); }),
            "workspace run not found: nope");

  // The appends alternate between runs a, b and a to separate the two counters: seq counts within
  // a run (1, 1, 2), while event_id rises across both runs.
  const Value e1 = s.append_workspace_event({.run_id = "a", .event_type = "run"});
  const Value f1 = s.append_workspace_event({.run_id = "b", .event_type = "run"});
  const Value e2 = s.append_workspace_event({.run_id = "a", .event_type = "completion", .agent_id = ""});
  const Value e3 = s.append_workspace_event(
      {.run_id = "a", .event_type = "answer_delta", .payload = py::json_loads(R"({"text":"caf\u00e9\n"})"),
       .created_at = "2030-01-01T00:00:00+00:00", .agent_id = "other"});
  EXPECT_EQ(e1["seq"], 1);
  EXPECT_EQ(e2["seq"], 2);
  EXPECT_EQ(f1["seq"], 1);
  EXPECT_LT(e1["event_id"].get<std::int64_t>(), f1["event_id"].get<std::int64_t>());
  EXPECT_LT(f1["event_id"].get<std::int64_t>(), e2["event_id"].get<std::int64_t>());
  // An omitted agent is inherited from the run, but an empty string counts as given and is kept.
  // With no agent on either side the result is null. Namespace and scope come from the run.
  EXPECT_EQ(e1["agent_id"], "run-agent");
  EXPECT_EQ(e2["agent_id"], "");
  EXPECT_EQ(e3["agent_id"], "other");
  EXPECT_TRUE(f1["agent_id"].is_null());
  EXPECT_EQ(e1["ns"], "N");
  EXPECT_EQ(e1["scope"], "S");
  EXPECT_EQ(e2["payload"], Value::object());
  EXPECT_EQ(e3["created_at"], "2030-01-01T00:00:00+00:00");
  Connection db = fx.raw();
  // Read with plain SQL to see the stored text itself. The accented letter is kept as an ASCII
  // escape, which a read through the store would decode and so hide.
  EXPECT_EQ(db.execute("select payload_json from workspace_event where seq = 3").first()->operator[](0).as_text(),
            R"({"text":"caf\u00e9\n"})");

  const Value got = s.get_workspace_run("a");
  EXPECT_EQ(got["run"]["status"], "completed");  // a later answer_delta does not reopen it
  ASSERT_EQ(got["events"].size(), 3u);
  // What append returns must equal what a later read returns, so callers can use the returned
  // event without fetching it again.
  EXPECT_EQ(got["events"][0], e1);
  EXPECT_EQ(got["events"][2], e3);
}

TEST(WorkspaceReads, PagesFiltersClampsAndStatusAgreement) {
  FileStore fx;
  SQLiteStore& s = fx.store;
  // r1 and r2 share this timestamp so that the tie-break on run_id is exercised. Their last two
  // events are in opposite order, which must give them different statuses.
  const char* t = "2026-01-01T00:00:00+00:00";
  s.create_workspace_run({.run_id = "r1", .ns = "n1", .created_at = t});
  s.create_workspace_run({.run_id = "r2", .ns = "n1", .scope = "other", .created_at = t});
  s.create_workspace_run({.run_id = "r3", .ns = "n2", .created_at = "2027-01-01T00:00:00+00:00"});
  for (const char* type : {"run", "failure", "completion"}) s.append_workspace_event({.run_id = "r1", .event_type = type});
  for (const char* type : {"run", "completion", "failure"}) s.append_workspace_event({.run_id = "r2", .event_type = type});

  const Value runs = s.list_workspace_runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0]["run_id"], "r3");
  EXPECT_EQ(runs[1]["run_id"], "r2");  // same created_at: run_id descending
  EXPECT_EQ(runs[2]["run_id"], "r1");
  EXPECT_EQ(runs[0]["status"], "running");
  EXPECT_EQ(runs[1]["status"], "failed");
  EXPECT_EQ(runs[2]["status"], "completed");
  // The listing and the single read must agree on every field of a run, the derived status
  // included.
  for (const Value& r : runs) EXPECT_EQ(s.get_workspace_run(r["run_id"].get<std::string>(), false)["run"], r);
  EXPECT_EQ(s.list_workspace_runs("n1").size(), 2u);
  EXPECT_EQ(s.list_workspace_runs("n1", "other").size(), 1u);
  // An empty string is a real filter that matches no run here; nullopt is what switches the filter
  // off.
  EXPECT_EQ(s.list_workspace_runs("").size(), 0u);
  // Limits below 1 are raised to 1, so zero does not mean unlimited or nothing.
  EXPECT_EQ(s.list_workspace_runs(std::nullopt, std::nullopt, 0).size(), 1u);
  EXPECT_EQ(s.list_workspace_runs(std::nullopt, std::nullopt, -5).size(), 1u);
  // Numeric text is converted as Python's int() does: "2" works, "x" is a ValueError, and null is
  // a TypeError.
  EXPECT_EQ(s.list_workspace_runs(std::nullopt, std::nullopt, "2").size(), 2u);
  EXPECT_THROW(s.list_workspace_runs(std::nullopt, std::nullopt, "x"), py::ValueError);
  EXPECT_THROW(s.list_workspace_runs(std::nullopt, std::nullopt, nullptr), py::TypeError);

  const Value all = s.iter_workspace_events(std::nullopt, -10);
  ASSERT_EQ(all.size(), 6u);
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1]["event_id"], all[i]["event_id"]);
  // The cursor is exclusive: passing the id of the second event starts the page at the third. A
  // reader can therefore pass the last id it has seen without getting that event twice.
  const Value page = s.iter_workspace_events(std::nullopt, all[1]["event_id"], 2);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0], all[2]);
  EXPECT_EQ(s.iter_workspace_events("").size(), 0u);
  EXPECT_EQ(s.iter_workspace_events("r2").size(), 3u);
  EXPECT_EQ(s.iter_workspace_events(std::nullopt, 0, 500, "n1", "other").size(), 3u);
  EXPECT_EQ(s.iter_workspace_events(std::nullopt, 0, 0).size(), 1u);
  EXPECT_EQ(s.iter_workspace_events(std::nullopt, 2.9, 500).size(), 4u);  // after truncated to 2
  EXPECT_THROW(s.iter_workspace_events(std::nullopt, Value::array()), py::TypeError);

  // The cursor is the last event's id, so no events are returned, yet the run is still completed.
  // Status must therefore come from the full log and not from the requested page.
  const Value late = s.get_workspace_run("r1", true, all.back()["event_id"]);
  EXPECT_EQ(late["events"], Value::array());
  EXPECT_EQ(late["run"]["status"], "completed");
  const Value one = s.get_workspace_run("r1", true, 0, 1);
  EXPECT_EQ(one["events"].size(), 1u);
  // The run is looked up before the cursor is converted, so a missing run is reported even though
  // "x" is invalid too. With an existing run the same cursor gives a ValueError.
  EXPECT_EQ(error_of<py::KeyError>([&] { s.get_workspace_run("missing", true, "x"); }),
            "workspace run not found: missing");
  EXPECT_THROW(s.get_workspace_run("r1", true, "x"), py::ValueError);
}

TEST(WorkspaceWrites, ConcurrentAppendersGetGaplessSequences) {
  FileStore fx;
  fx.store.create_workspace_run({.run_id = "shared"});
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads share one store. An exception leaving a thread function ends the whole process,
    // so a failed append here would stop the test program rather than record a normal failure.
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) fx.store.append_workspace_event({.run_id = "shared", .event_type = "tool"});
    });
  }
  // Joining first makes sure that the 8 x 25 = 200 appends are finished before the read, and a
  // thread still joinable at destruction would terminate the program.
  for (auto& th : threads) th.join();
  const Value events = fx.store.get_workspace_run("shared")["events"];
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kEach));
  // The sequence must be exactly 1 to 200 in order. Two appenders picking the same number would
  // collide on the unique (run_id, seq) key, and a skipped number would shift the later ones.
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i]["seq"], static_cast<std::int64_t>(i + 1));
}

TEST(WorkspaceWrites, ConnectionLevelWritersNeverCommit) {
  FileStore fx;
  // The functions used below take a connection and leave the commit to the caller, so that several
  // writes can share one transaction. The store's own methods commit their work.
  Connection db = fx.store._connect();
  db.execute("begin");
  ws::create_workspace_run(db, {.run_id = "pending"});
  ws::append_workspace_event(db, {.run_id = "pending", .event_type = "run"});
  EXPECT_TRUE(db.in_transaction());
  // Undoes both the run and its event, so the store cannot find the run afterwards. Had either
  // writer committed by itself, the run would still be there.
  db.rollback();
  EXPECT_THROW(fx.store.get_workspace_run("pending"), py::KeyError);
  // Without a transaction the append opens an immediate one and leaves it open.
  ws::create_workspace_run(db, {.run_id = "kept"});
  // Closes the transaction opened for the run, so that the append starts without one.
  db.commit();
  ws::append_workspace_event(db, {.run_id = "kept", .event_type = "run"});
  EXPECT_TRUE(db.in_transaction());
  db.commit();
  EXPECT_EQ(fx.store.get_workspace_run("kept")["events"].size(), 1u);
}

// ---------------------------------------------------------------------------
// Spreading activation

Value spread(const char* graph, const char* seeds, double max_hops = 2, double decay = 0.72, Value limit = 64) {
  // Defaults for the cases that follow: two hops, a decay of 0.72 and up to 64 rows. Graph and
  // seeds are given as JSON text.
  return ws::spread_graph_activation(py::json_loads(graph), py::json_loads(seeds), max_hops, decay, limit);
}

TEST(WorkspaceActivation, ChainsBetterPathsAndArguments) {
  // Activation is multiplied by decay and by edge confidence at each hop. From a at 1.0, b gets
  // 1.0 x 0.72 x 0.5 = 0.36. The second edge has no confidence, which counts as 1, so c gets 0.36
  // x 0.72 = 0.2592.
  EXPECT_EQ(ws::workspace_json(spread(R"({"edges":[{"id":"e1","source":"a","target":"b","confidence":0.5},
                                                   {"id":"e2","source":"b","target":"c"}]})",
                                      R"(["a"])")),
            R"([{"activation":1.0,"from_node_id":null,"hop":0,"node_id":"a","via_edge_id":null},)"
            R"({"activation":0.36,"from_node_id":"a","hop":1,"node_id":"b","via_edge_id":"e1"},)"
            R"({"activation":0.2592,"from_node_id":"b","hop":2,"node_id":"c","via_edge_id":"e2"}])");
  // x is reached twice: directly with 0.72 x 0.1 = 0.072, and through y with 0.72 x 0.72 = 0.5184.
  // The stronger path wins although it is longer, and hop, from_node_id and via_edge_id must all
  // come from that path.
  const Value better = spread(R"({"edges":[{"id":"e1","source":"a","target":"x","confidence":0.1},
                                           {"id":"e2","source":"a","target":"y","confidence":1},
                                           {"id":"e3","source":"y","target":"x","confidence":1}]})",
                              R"(["a"])");
  ASSERT_EQ(better.size(), 3u);
  EXPECT_EQ(better[1]["node_id"], "y");
  EXPECT_EQ(better[2], py::json_loads(
                           R"({"node_id":"x","activation":0.5184,"hop":2,"from_node_id":"y","via_edge_id":"e3"})"));
  // Row keys come in their fixed order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : better[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"node_id", "activation", "hop", "from_node_id", "via_edge_id"}));

  // A graph of edge cases: a zero confidence, an empty edge id with a confidence above 1, an edge
  // without a source, and an entry that is not an object. The last two are skipped.
  const char* g = R"({"edges":[{"id":"e1","source":"b","target":"a","confidence":0},
                               {"id":"","source":"b","target":"c","confidence":2},
                               {"id":"e9","source":"","target":"z"}, 5]})";
  const Value both = spread(g, R"(["a"])");
  ASSERT_EQ(both.size(), 3u);
  EXPECT_EQ(both[1]["node_id"], "b");  // reached against the edge's direction, confidence 0 counts as 1
  EXPECT_DOUBLE_EQ(both[1]["activation"].get<double>(), 0.72);
  // An empty edge id is reported as null. The confidence of 2 is capped at 1, giving 0.72 x 0.72 =
  // 0.5184; uncapped, c would exceed b.
  EXPECT_TRUE(both[2]["via_edge_id"].is_null());
  EXPECT_DOUBLE_EQ(both[2]["activation"].get<double>(), 0.5184);
  // Zero hops is valid and returns the seed alone. Empty seeds are dropped, repeated ones count
  // once, and a limit of 0 is raised to 1.
  EXPECT_EQ(spread(g, R"(["a"])", 0).size(), 1u);
  EXPECT_EQ(spread(g, R"(["", ""])"), Value::array());
  EXPECT_EQ(spread(g, R"([])"), Value::array());
  EXPECT_EQ(spread("{}", R"(["q","q","p"])").size(), 2u);
  EXPECT_EQ(spread(g, R"(["a"])", 2, 0.72, 0).size(), 1u);
  EXPECT_EQ(spread(g, R"(["a"])", 2, 1.0, 1000).size(), 3u);
  // The seed list is empty, so the arguments are checked before the early result for no seeds.
  EXPECT_EQ(error_of<py::ValueError>([&] { spread(g, "[]", -1); }), "max_hops must be non-negative");
  // NaN is in the list because comparisons with it are false, so a check written as decay <= 0 or
  // decay > 1 would let it through. A decay of exactly 1 is allowed, as used above.
  for (double bad : {0.0, 1.5, std::nan("")}) {
    EXPECT_EQ(error_of<py::ValueError>([&] { spread(g, "[]", 2, bad); }), "decay must be in (0, 1]");
  }
  // Missing and zero confidences count as 1, but text that is not a number is an error.
  EXPECT_THROW(spread(R"({"edges":[{"id":"e","source":"a","target":"b","confidence":"high"}]})", R"(["a"])"),
               py::ValueError);
  // A null edges value is a TypeError, unlike a missing key, which the empty graph above shows to
  // mean no edges.
  EXPECT_THROW(spread(R"({"edges":null})", R"(["a"])"), py::TypeError);
}

// ---------------------------------------------------------------------------
// Frames and fingerprints

TEST(WorkspaceFrames, FramesOfRecordsAndMaps) {
  ws::WorkspaceEvent e{12, "ws:r", 3, "answer_delta", "t", "n", "s", std::nullopt,
                       py::json_loads(R"({"text":"line\ncaf\u00e9"})")};
  const std::string frame = ws::sse_frame(e);
  // In a server-sent event a line break ends a field and a blank line ends the event. The newline
  // inside the payload must therefore stay escaped within data, and the real blank line comes at
  // the end. Keys are sorted.
  EXPECT_EQ(frame,
            "id: 12\nevent: answer_delta\ndata: "
            R"({"agent_id":null,"created_at":"t","event_id":12,"event_type":"answer_delta","ns":"n",)"
            R"("payload":{"text":"line\ncaf\u00e9"},"run_id":"ws:r","scope":"s","seq":3})"
            "\n\n");
  // A record and its map form must give the same bytes, so either can be passed.
  EXPECT_EQ(ws::sse_frame(e.to_dict()), frame);
  // The id line takes the truncated integer, while data keeps the value as supplied, 7.9. Unknown
  // keys are passed on and sorted with the rest.
  EXPECT_EQ(ws::sse_frame(py::json_loads(R"({"event_id":7.9,"event_type":"x","zz":1,"a":2})")),
            "id: 7\nevent: x\ndata: {\"a\":2,\"event_id\":7.9,\"event_type\":\"x\",\"zz\":1}\n\n");
  EXPECT_EQ(ws::sse_frame(py::json_loads(R"({"event_id":"42","event_type":"x"})")).substr(0, 7), "id: 42\n");
  // The message is the bare name of the missing key, as with Python's KeyError.
  EXPECT_EQ(error_of<py::KeyError>([] { ws::sse_frame(py::json_loads(R"({"event_id":1})")); }), "event_type");
  EXPECT_THROW(ws::sse_frame(py::json_loads(R"({"event_id":"x","event_type":"x"})")), py::ValueError);
  EXPECT_THROW(ws::sse_frame(py::json_loads(R"({"event_id":null,"event_type":"x"})")), py::TypeError);
}

TEST(WorkspaceFrames, ContentFingerprint) {
  // Known SHA-256 digests in lower-case hex. Empty text is valid input and has a fingerprint like
  // other text.
  EXPECT_EQ(ws::content_fingerprint(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ws::content_fingerprint("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The hash is taken over the UTF-8 bytes, so an accented e is hashed as C3 A9 and not as the
  // single Latin-1 byte E9. Fingerprints made elsewhere must use the same encoding to match.
  EXPECT_EQ(ws::content_fingerprint("\xC3\xA9"), py::sha256_hex("\xC3\xA9"));
  EXPECT_NE(ws::content_fingerprint("\xC3\xA9"), py::sha256_hex("\xE9"));
  // These bytes would encode U+D800, which UTF-8 does not allow. The text is refused instead of
  // being hashed as raw bytes.
  EXPECT_THROW(ws::content_fingerprint("\xED\xA0\x80"), py::ValueError);  // a lone surrogate
}

}  // namespace
