// The full HTTP edition through real sockets: the route table, the runtime,
// memory, graph and workspace routes, the loopback Host check, CORS, the web
// UI mount, the file-tree browser over a link farm, host metrics over
// fixture files, and the launch checks.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "tests/cpp/server/http_test_server.hpp"
#include "tests/cpp/server/process_helpers.hpp"
#include "tests/cpp/temp_dir.hpp"
#include "vesk_runtime/benchmarks/families.hpp"
#include "vesk_runtime/benchmarks/harness.hpp"
#include "vesk_runtime/identity_resolution.hpp"
#include "vesk_runtime/knowledge_graph/subgraph.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/log.hpp"
#include "vesk_runtime/server/file_tree.hpp"
#include "vesk_runtime/server/full_app.hpp"
#include "vesk_runtime/server/host_metrics.hpp"
#include "vesk_runtime/server/launch.hpp"
#include "vesk_runtime/server/webui.hpp"

namespace fs = std::filesystem;
using vesk::py::Value;
using vesk::test_support::ScopedEnv;
using vesk::test_support::TestServer;

namespace {

Value parse(const std::string& body) { return Value::parse(body); }

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A fresh runtime over its own database, with no web UI and no token.
struct Fixture {
  fs::path dir = vesk::testing::make_temp_dir("full-app");
  ScopedEnv env;
  Fixture() {
    env.set("VESK_API_TOKEN", std::nullopt);
    env.set("VESK_WEBUI_DIR", (dir / "no-ui").string());
    env.set("VESK_API_CORS_ORIGINS", std::nullopt);
    env.set("VESK_API_RATE_LIMIT", std::nullopt);
    env.set("VESK_API_RATE_LIMIT_PER_MINUTE", std::nullopt);
    env.set("VESK_JSPACE_BACKEND", std::nullopt);
  }
  vesk::server::FullApp build(vesk::server::FullAppOptions options = {}) {
    vesk::runtime::RuntimeOptions ro;
    ro.store_path = (dir / "vesk.db").string();
    if (!options.runtime) options.runtime = std::make_shared<vesk::runtime::VeskRuntime>(ro);
    return vesk::server::create_app(std::move(options));
  }
};

// A reply of CheckedClient. No reply at all (a client time-out) fails the
// test that met it and reads as status -1 with an empty body, so that one
// test fails rather than the whole binary on a null reply.
class Reply {
 public:
  Reply(httplib::Result r) : ok_(static_cast<bool>(r)) {  // NOLINT: converts like the result it wraps
    if (ok_)
      res_ = *r;
    else
      ADD_FAILURE() << "no reply: " << httplib::to_string(r.error());
  }
  const httplib::Response* operator->() const { return &res_; }
  const httplib::Response& operator*() const { return res_; }
  explicit operator bool() const { return ok_; }

 private:
  bool ok_;
  httplib::Response res_{};
};

// The test server's client, whose replies are Reply.
class CheckedClient {
 public:
  explicit CheckedClient(httplib::Client c) : c_(std::move(c)) {}
  template <class... A>
  Reply Get(A&&... a) { return c_.Get(std::forward<A>(a)...); }
  Reply Get(const std::string& path, const httplib::Headers& headers) { return c_.Get(path, headers); }
  Reply Options(const std::string& path, const httplib::Headers& headers) { return c_.Options(path, headers); }
  Reply Head(const std::string& path, const httplib::Headers& headers) { return c_.Head(path, headers); }
  template <class... A>
  Reply Head(A&&... a) { return c_.Head(std::forward<A>(a)...); }
  template <class... A>
  Reply Options(A&&... a) { return c_.Options(std::forward<A>(a)...); }
  template <class... A>
  Reply Post(A&&... a) { return c_.Post(std::forward<A>(a)...); }
  template <class... A>
  void set_read_timeout(A&&... a) { c_.set_read_timeout(std::forward<A>(a)...); }
  // The client itself, for callers that look at a missing reply themselves.
  httplib::Client& raw() { return c_; }

 private:
  httplib::Client c_;
};

Reply post_json(CheckedClient& c, const std::string& path, const std::string& body) {
  return c.Post(path, body, "application/json");
}
httplib::Result post_json(httplib::Client& c, const std::string& path, const std::string& body) {
  return c.Post(path, body, "application/json");
}

// A text as one value of a query string: every byte but letters and digits
// escaped.
std::string http_escape(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char ch : text) {
    if (std::isalnum(ch)) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

}  // namespace

TEST(FullAppRoutes, TableInRegistrationOrder) {
  Fixture f;
  auto built = f.build();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"GET,HEAD", "/health"}, {"GET,HEAD", "/v1/health"}, {"POST", "/v1/memories"},
      {"POST", "/v1/memories/recall"}, {"POST", "/v1/context"}, {"GET", "/stats"},
      {"GET", "/workspace/capabilities"}, {"GET", "/workspace/events"}, {"GET", "/workspace/runs"},
      {"GET", "/workspace/runs/{run_id}"}, {"GET", "/knowledge-graph"}, {"GET", "/knowledge-node"},
      {"GET", "/identity-merges"}, {"POST", "/identity-merges/generate"},
      {"POST", "/identity-merges/{merge_id}/accept"}, {"POST", "/identity-merges/{merge_id}/split"},
      {"GET", "/trace"}, {"GET", "/tree"}, {"POST", "/benchmark"}, {"GET", "/sys-metrics"},
      {"POST", "/compile"}, {"POST", "/compile-dsl"}, {"GET", "/search"}, {"POST", "/context"},
      {"POST", "/lossless-compress"}, {"POST", "/persist"}, {"POST", "/chat"}, {"POST", "/chat/stream"},
      {"GET", "/knowledge-graph/namespace"}, {"GET", "/benchmark/runs"}};
  EXPECT_EQ(vesk::server::route_table(*built.app), expected);
}

// One request per row: method, path, body, the expected status and, where it
// matters, the detail.
TEST(FullAppRoutes, StatusTable) {
  Fixture f;
  auto built = f.build();
  TestServer server(*built.app);
  CheckedClient c(server.client());
  struct Row {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* detail;
  };
  const Row rows[] = {
      {"GET", "/health", nullptr, 200, nullptr},
      {"GET", "/stats", nullptr, 200, nullptr},
      {"GET", "/workspace/events?limit=0", nullptr, 422, nullptr},
      {"GET", "/workspace/events?limit=2001", nullptr, 422, nullptr},
      {"GET", "/workspace/events?after=-1", nullptr, 422, nullptr},
      {"GET", "/workspace/runs?limit=501", nullptr, 422, nullptr},
      {"GET", "/workspace/runs/ws:1", nullptr, 404, "'workspace run not found: ws:1'"},
      {"GET", "/knowledge-graph?hops=6", nullptr, 422, nullptr},
      {"GET", "/knowledge-graph?limit=1000&hops=0", nullptr, 200, nullptr},
      {"GET", "/knowledge-node", nullptr, 422, nullptr},
      {"GET", "/knowledge-node?node_id=nope", nullptr, 404, "knowledge node not found: nope"},
      {"GET", "/knowledge-node?node_id=nope&links_limit=0", nullptr, 422, nullptr},
      {"GET", "/knowledge-node?node_id=nope&links_limit=201", nullptr, 422, nullptr},
      {"GET", "/knowledge-node?node_id=nope&links_limit=x", nullptr, 422, nullptr},
      {"GET", "/knowledge-node?node_id=nope&links_offset=-1", nullptr, 422, nullptr},
      {"GET", "/knowledge-node?node_id=nope&links_offset=3&links_limit=200", nullptr, 404, "knowledge node not found: nope"},
      {"POST", "/identity-merges/generate?max_candidates=5001", "", 422, nullptr},
      {"POST", "/identity-merges/merge:00/accept", "", 404, nullptr},
      {"POST", "/identity-merges/merge:00/split", "", 404, nullptr},
      {"GET", "/trace", nullptr, 422, nullptr},
      {"GET", "/trace?root_id=missing", nullptr, 404, "'missing'"},
      {"GET", "/search", nullptr, 422, nullptr},
      {"GET", "/search?query=x&budget=0", nullptr, 422, nullptr},
      {"GET", "/search?query=x&budget=201", nullptr, 422, nullptr},
      {"GET", "/search?query=x&budget=200", nullptr, 200, nullptr},
      {"POST", "/v1/memories", "{}", 400, "text is required"},
      {"POST", "/v1/memories", "{\"text\": 5}", 400, "text must be a string"},
      {"POST", "/v1/memories", "[1]", 422, nullptr},
      {"POST", "/v1/memories/recall", "{\"query\": \"x\", \"limit\": 0}", 400, "limit must be between 1 and 50"},
      {"POST", "/v1/context", "{\"query\": \"x\", \"max_chars\": true}", 400, "max_chars must be an integer"},
      {"POST", "/compile", "{\"text\": \"   \"}", 400, "text is required"},
      {"POST", "/compile-dsl", "{}", 400, "dsl is required"},
      {"POST", "/persist", "{\"records\": {}}", 400, "records list is required"},
      {"POST", "/persist", "{\"records\": null}", 400, "records list is required"},
      {"POST", "/context", "{\"query\": \" \"}", 400, "query is required"},
      {"POST", "/context", "{\"query\": \"x\", \"budget\": \"abc\"}", 422, nullptr},
      {"POST", "/lossless-compress", "{}", 400, "text is required"},
      {"POST", "/lossless-compress", "{\"text\": \"hello\", \"codec\": \"nope\"}", 422, nullptr},
      {"POST", "/benchmark", "{\"suite\": \"nope\", \"holdout\": true}", 400, "invalid suite"},
      {"POST", "/benchmark", "{\"suite\": \"lossless\", \"holdout\": true}", 403, nullptr},
      {"POST", "/chat", "{}", 400, "message is required"},
      {"POST", "/chat/stream", "{\"message\": \"hi\"}", 400, "model is required"},
      {"HEAD", "/stats", nullptr, 405, nullptr},
      {"GET", "/", nullptr, 404, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    const std::string method = row.method;
    Reply r = method == "GET"    ? c.Get(row.path)
                        : method == "HEAD" ? c.Head(row.path)
                                           : post_json(c, row.path, row.body ? row.body : "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, row.status) << r->body;
    if (row.detail) EXPECT_EQ(parse(r->body)["detail"], row.detail);
  }
}

// Records that the host's write would refuse with a reason are refused over
// HTTP with that reason and a 400, never a bare 500, and nothing is stored.
TEST(FullAppRoutes, BadRecordsAreRefusedWithTheHostsReason) {
  Fixture f;
  auto built = f.build();
  TestServer server(*built.app);
  auto c = server.client();
  struct Row {
    const char* what;
    const char* records;
    const char* code;     // of the check's first issue; null for a record that cannot be read
    const char* message;  // the issue's message, or the whole detail
  };
  const Row rows[] = {
      {"entity without a type", R"([{"id": "ent:1", "kind": "ENT", "attrs": {"label": "Ada"}}])",
       "missing_entity_field", "ENT record requires entity_type"},
      {"claim without an object", R"([{"id": "clm:1", "kind": "CLM", "attrs": {"subject": "a", "predicate": "p"}}])",
       "missing_claim_field", "CLM record requires object"},
      {"a namespace with a blank", R"([{"id": "raw:1", "kind": "RAW", "ns": "a b", "attrs": {"content": "x"}}])",
       "invalid_namespace", "Invalid namespace: a b"},
      {"one id twice", R"([{"id": "raw:1", "kind": "RAW", "attrs": {"content": "x"}},
                           {"id": "raw:1", "kind": "RAW", "attrs": {"content": "y"}}])",
       "duplicate_id", "Record id must be unique"},
      {"symbols that collide", R"([{"id": "sym:1", "kind": "SYM", "attrs": {"symbol": "s", "expansion": "one"}},
                                   {"id": "sym:2", "kind": "SYM", "attrs": {"symbol": "s", "expansion": "two"}}])",
       "symbol_collision", "Symbol s collides with a different expansion in namespace local.default"},
      {"a record without an id", R"([{"kind": "RAW", "attrs": {"content": "x"}}])", nullptr, "KeyError('id')"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = post_json(c, "/persist", std::string(R"({"records": )") + row.records + "}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << r->body;
    const Value detail = parse(r->body)["detail"];
    if (row.code) {
      EXPECT_EQ(detail["valid"], false);
      ASSERT_FALSE(detail["issues"].empty()) << r->body;
      EXPECT_EQ(detail["issues"][0]["code"], row.code);
      EXPECT_EQ(detail["issues"][0]["message"], row.message);
    } else {
      EXPECT_EQ(detail, row.message);
    }
  }
  EXPECT_TRUE(built.runtime->store()->load_ir().records.empty());
  // A sound batch still stores.
  auto ok = post_json(c, "/persist", R"({"records": [{"id": "raw:1", "kind": "RAW", "attrs": {"content": "x"}}]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
}

TEST(FullAppRoutes, MemoryRoundTripAndContextPacks) {
  Fixture f;
  auto built = f.build();
  TestServer server(*built.app);
  CheckedClient c(server.client());
  auto r = post_json(c, "/v1/memories", R"({"text": "Ada Lovelace wrote the first program for the Analytical Engine."})");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(parse(r->body)["accepted"], true);
  r = post_json(c, "/v1/memories/recall", R"({"query": "Analytical Engine"})");
  ASSERT_EQ(r->status, 200);
  const Value recalled = parse(r->body);
  ASSERT_FALSE(recalled["memories"].empty());
  EXPECT_NE(recalled["memories"][0]["text"].get<std::string>().find("Analytical Engine"), std::string::npos);

  r = post_json(c, "/context", R"({"query": "Analytical Engine", "budget": 500})");
  ASSERT_EQ(r->status, 200) << r->body;
  Value ctx = parse(r->body);
  EXPECT_EQ(std::vector<std::string>({"query", "candidates", "pack"}),
            std::vector<std::string>({ctx.begin().key(), std::next(ctx.begin()).key(), std::next(ctx.begin(), 2).key()}));
  EXPECT_FALSE(ctx["candidates"].empty());
  EXPECT_FALSE(ctx["pack"]["refs"].empty());
  EXPECT_EQ(ctx["pack"]["lens"], "rag");

  // A scope that holds no record: the search finds nothing.
  r = post_json(c, "/context", R"({"query": "Analytical Engine", "scope": "no-such-scope"})");
  ASSERT_EQ(r->status, 200) << r->body;
  ctx = parse(r->body);
  // No hit: the pack is empty, not a pack of every stored record.
  EXPECT_TRUE(ctx["candidates"].empty());
  EXPECT_TRUE(ctx["pack"]["refs"].empty()) << ctx["pack"].dump();
  // Asked to persist, the empty pack is stored as a hit's pack is: its id traces.
  for (const char* body : {R"({"query": "Analytical Engine", "persist": true})",
                           R"({"query": "Analytical Engine", "scope": "no-such-scope", "persist": true})"}) {
    r = post_json(c, "/context", body);
    ASSERT_EQ(r->status, 200) << r->body;
    const std::string pack_id = parse(r->body)["pack"]["pack_id"];
    r = c.Get(("/trace?root_id=" + pack_id).c_str());
    EXPECT_EQ(r->status, 200) << body << " " << r->body;
    EXPECT_EQ(parse(r->body)["root_id"], pack_id);
  }

  // Compile without persist stores nothing; with persist the batch is stored and traceable.
  r = post_json(c, "/compile", R"({"text": "Grace Hopper built the first compiler.", "persist": "false"})");
  ASSERT_EQ(r->status, 200) << r->body;
  const Value compiled = parse(r->body);
  ASSERT_TRUE(compiled.contains("persist"));
  const std::string first_id = compiled["records"][0]["id"];
  r = c.Get(("/trace?root_id=" + first_id).c_str());
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(parse(r->body)["root_id"], first_id);
  // A text that is not DSL is the caller's: 400 with the compiler's message.
  const std::vector<std::pair<std::string, std::string>> not_dsl = {
      {R"({"dsl": "not a block"})", "Unexpected DSL line outside block: not a block"},
      {R"({"dsl": "claim c:\nunindented field", "persist": true})", "Block field must be indented: unindented field"},
      {R"({"dsl": "claim c:\n  lonely"})", "Invalid field line: lonely"},
  };
  for (const auto& [body, message] : not_dsl) {
    r = post_json(c, "/compile-dsl", body);
    EXPECT_EQ(r->status, 400) << body << " " << r->body;
    EXPECT_EQ(parse(r->body)["detail"], message) << body;
  }
}

TEST(FullAppRoutes, WorkspaceCursorAndCapabilities) {
  Fixture f;
  f.env.set("VESK_JSPACE_BACKEND", "no-such-backend");
  // An unknown backend builds the application with the disabled worker.
  auto built = f.build();
  auto& store = *built.runtime->store();
  vesk::workspace::RunRequest run;
  run.run_id = "ws:test";
  store.create_workspace_run(run);
  for (const char* type : {"run", "retrieval", "completion"}) {
    vesk::workspace::EventRequest e;
    e.run_id = "ws:test";
    e.event_type = type;
    e.payload = Value::object({{"t", type}});
    store.append_workspace_event(e);
  }
  TestServer server(*built.app);
  CheckedClient c(server.client());
  auto r = c.Get("/workspace/capabilities");
  ASSERT_EQ(r->status, 200);
  Value caps = parse(r->body);
  EXPECT_EQ(caps["jlens"]["available"], false) << caps["jlens"].dump();
  EXPECT_EQ(caps["event_types"].size(), 12u);
  EXPECT_EQ(caps["event_types"][0], "answer_delta");
  EXPECT_EQ(std::prev(caps.end()).key(), "event_types");

  r = c.Get("/workspace/events?run_id=ws:test&limit=2");
  Value page = parse(r->body);
  ASSERT_EQ(page["events"].size(), 2u);
  const std::int64_t next = page["next_after"];
  EXPECT_EQ(next, page["events"][1]["event_id"].get<std::int64_t>());
  r = c.Get(("/workspace/events?run_id=ws:test&after=" + std::to_string(next)).c_str());
  page = parse(r->body);
  ASSERT_EQ(page["events"].size(), 1u);
  EXPECT_EQ(page["events"][0]["event_type"], "completion");
  const std::int64_t last = page["next_after"];
  r = c.Get(("/workspace/events?after=" + std::to_string(last)).c_str());
  page = parse(r->body);
  EXPECT_TRUE(page["events"].empty());
  EXPECT_EQ(page["next_after"], last);
  EXPECT_TRUE(page["run_id"].is_null());

  r = c.Get("/workspace/runs");
  EXPECT_EQ(parse(r->body)["runs"][0]["status"], "completed");
  r = c.Get("/workspace/runs/ws:test?after=999999");
  EXPECT_TRUE(parse(r->body)["events"].empty());
}

TEST(FullAppRoutes, BenchmarkGatesAndCallerFaults) {
  Fixture f;
  auto built = f.build();
  TestServer server(*built.app);
  CheckedClient c(server.client());
  f.env.set("VESK_API_ALLOW_BENCHMARK_HOLDOUT", "true");
  auto r = post_json(c, "/benchmark", R"({"suite": "lossless", "holdout": true})");
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(parse(r->body)["detail"].get<std::string>().rfind("holdout requires VESK_API_ALLOW_BENCHMARK_HOLDOUT=1", 0), 0u);
  f.env.set("VESK_API_ALLOW_BENCHMARK_HOLDOUT", "1");
  f.env.set("VESK_API_CONFIRM_HOLDOUT", "1 ");
  r = post_json(c, "/benchmark", R"({"suite": "lossless", "holdout": true})");
  EXPECT_EQ(parse(r->body)["detail"], "holdout requires VESK_API_CONFIRM_HOLDOUT=1 (mirrors CLI --confirm-holdout)");
  f.env.set("VESK_API_CONFIRM_HOLDOUT", "1");
  r = post_json(c, "/benchmark", R"({"suite": "persistence", "holdout": true})");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(parse(r->body)["detail"], "Benchmark suite does not have holdout fixtures: persistence");

  // A holdout run whose fixtures are missing is a value error of the run:
  // 400 with the run's own message, which names the folder or file.
  const auto saved = vesk::benchmarks::benchmark_paths();
  const auto bare = vesk::benchmarks::paths_for_root((f.dir / "no-data").string());
  vesk::benchmarks::set_benchmark_paths(bare);
  r = post_json(c, "/benchmark", R"({"suite": "lossless", "holdout": true})");
  auto all = post_json(c, "/benchmark", R"({"holdout": true})");
  vesk::benchmarks::set_benchmark_paths(saved);
  EXPECT_EQ(r->status, 400) << r->body;
  EXPECT_EQ(parse(r->body)["detail"],
            "Holdout fixture not found for lossless: " + bare.holdout_fixture_root + "/lossless_cases.json");
  EXPECT_EQ(all->status, 400) << all->body;
  EXPECT_EQ(parse(all->body)["detail"], "No holdout fixtures found under " + bare.holdout_fixture_root);

  // The first refusal points at a page that exists in the checkout.
  f.env.set("VESK_API_ALLOW_BENCHMARK_HOLDOUT", std::nullopt);
  r = post_json(c, "/benchmark", R"({"suite": "lossless", "holdout": true})");
  const std::string detail = parse(r->body)["detail"];
  const std::string page = "docs/benchmark-policy.md";
  ASSERT_NE(detail.find(page), std::string::npos) << detail;
  EXPECT_TRUE(fs::is_regular_file(fs::path(VESK_SOURCE_DIR) / page));
}

// Records every log record of the server's logger.
struct CapturingSink : vesk::py::LogSink {
  std::mutex lock;
  std::vector<std::pair<std::string, std::vector<Value>>> records;
  bool enabled(const std::string& logger, vesk::py::LogLevel) override { return logger == "vesk_runtime.server"; }
  void emit(const std::string& logger, vesk::py::LogLevel level, const std::string& format,
            const std::vector<Value>& args) override {
    std::lock_guard<std::mutex> g(lock);
    if (logger == "vesk_runtime.server" && level == vesk::py::LogLevel::ERROR) records.emplace_back(format, args);
  }
};

TEST(FullAppRoutes, AStoreWithNoConnectionFreeInTimeIsAnOverloadNotAFailure) {
  // A pool of one connection, held here: the write waits the pool's checkout
  // time and is answered 503 with Retry-After (the store did nothing, the
  // client may send it again), never 500.
  Fixture f;
  f.env.set("VESK_DB_POOL_SIZE", std::string("1"));
  auto built = f.build();
  TestServer server(*built.app);
  CheckedClient c(server.client());
  auto lease = std::make_unique<vesk::pool::Checkout>(built.runtime->store()->pool()->checkout());
  auto r = post_json(c, "/v1/memories", R"({"text": "a write while the store is busy"})");
  EXPECT_EQ(r->status, 503) << r->body;
  EXPECT_EQ(parse(r->body), parse(R"({"detail": "Service overloaded, retry later"})"));
  EXPECT_EQ(r->get_header_value("Retry-After"), "1");
  lease.reset();
  EXPECT_EQ(post_json(c, "/v1/memories", R"({"text": "a write once it is free"})")->status, 200);
}

TEST(FullAppRoutes, UnexpectedFailureLogsOnlyTheErrorClass) {
  Fixture f;
  auto built = f.build();
  built.app->add_route({{"POST"}, "/boom-value", {}, [](vesk::http::Request&) -> vesk::http::Response {
                          throw vesk::py::ValueError("secret value from the request");
                        }});
  built.app->add_route({{"POST"}, "/boom-type", {}, [](vesk::http::Request&) -> vesk::http::Response {
                          throw vesk::py::TypeError("secret type from the request");
                        }});
  TestServer server(*built.app);
  CheckedClient c(server.client());
  auto sink = std::make_shared<CapturingSink>();
  const auto previous = vesk::py::log_sink();
  vesk::py::set_log_sink(sink);
  // Two failures no route answers, each an error whose message names what
  // was sent: both answer the bare 500, and the log line names the class
  // alone.
  auto a = post_json(c, "/boom-value", "{}");
  auto b = post_json(c, "/boom-type", "{}");
  vesk::py::set_log_sink(previous);
  for (const auto* r : {&a, &b}) {
    EXPECT_EQ((*r)->status, 500) << (*r)->body;
    EXPECT_EQ(parse((*r)->body), parse(R"({"detail": "Internal server error"})"));
  }
  ASSERT_EQ(sink->records.size(), 2u);
  for (const auto& [format, args] : sink->records) {
    EXPECT_EQ(format, "Request failed: %s");
    ASSERT_EQ(args.size(), 1u);
    const std::string line = vesk::py::percent_format(format, args);
    EXPECT_TRUE(line == "Request failed: ValueError" || line == "Request failed: KeyError" ||
                line == "Request failed: TypeError")
        << line;
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
}

TEST(FullAppRoutes, ABodyFieldOfTheWrongTypeIsTheClientsErrorNamingTheField) {
  // A value that cannot be read as its field's type is answered 422 in the
  // framework's shape, naming the field, on every route that reads one; an
  // integer past 64 bits takes the nearer end of the field's range.
  Fixture f;
  auto built = f.build();
  TestServer server(*built.app);
  CheckedClient c(server.client());
  struct Case {
    const char* path;
    std::string body;
    const char* field;
    const char* type;
  };
  const std::vector<Case> refused = {
      {"/context", R"({"query": "x", "budget": "abc"})", "budget", "int_parsing"},
      {"/context", R"({"query": "x", "budget": "12.5"})", "budget", "int_parsing"},
      {"/context", R"({"query": "x", "budget": [1]})", "budget", "int_type"},
      {"/context", R"({"query": "x", "budget": {"a": 1}})", "budget", "int_type"},
      {"/context", R"({"query": "x", "budget": Infinity})", "budget", "finite_number"},
      {"/context", R"({"query": "x", "budget": NaN})", "budget", "finite_number"},
      {"/context", R"({"query": "x", "pack_budget": "lots"})", "pack_budget", "int_parsing"},
      {"/lossless-compress", R"({"text": "abc", "min_token_savings": "abc"})", "min_token_savings", "float_parsing"},
      {"/lossless-compress", R"({"text": "abc", "min_token_savings": [0.5]})", "min_token_savings", "float_type"},
      // A number the benchmark cannot compare against: past a double's
      // range, NaN or an infinity, as a number or as a text.
      {"/lossless-compress", R"({"text": "abc", "min_token_savings": 1e400})", "min_token_savings", "finite_number"},
      {"/lossless-compress", R"({"text": "abc", "min_token_savings": -1e400})", "min_token_savings", "finite_number"},
      {"/lossless-compress", R"({"text": "abc", "min_token_savings": NaN})", "min_token_savings", "finite_number"},
      {"/lossless-compress", R"({"text": "abc", "min_token_savings": Infinity})", "min_token_savings",
       "finite_number"},
      {"/lossless-compress", R"({"text": "abc", "min_token_savings": -Infinity})", "min_token_savings",
       "finite_number"},
      {"/lossless-compress", R"({"text": "abc", "min_token_savings": "nan"})", "min_token_savings", "finite_number"},
      {"/lossless-compress", R"({"text": "abc", "min_token_savings": "-inf"})", "min_token_savings", "finite_number"},
      // A codec, transform or tokenizer that names none, or is no name.
      {"/lossless-compress", R"({"text": "abc", "codec": "zlibb"})", "codec", "value_error"},
      {"/lossless-compress", R"({"text": "abc", "codec": ["zlib"]})", "codec", "string_type"},
      {"/lossless-compress", R"({"text": "abc", "codec": true})", "codec", "string_type"},
      {"/lossless-compress", R"({"text": "abc", "codec": 1e400})", "codec", "string_type"},
      {"/lossless-compress", R"({"text": "abc", "transform": "line-table"})", "transform", "value_error"},
      {"/lossless-compress", R"({"text": "abc", "transform": {"name": "identity"}})", "transform", "string_type"},
      {"/lossless-compress", R"({"text": "abc", "tokenizer": "cl100k"})", "tokenizer", "value_error"},
      {"/lossless-compress", R"({"text": "abc", "tokenizer": 7})", "tokenizer", "string_type"},
  };
  for (const Case& k : refused) {
    SCOPED_TRACE(k.body);
    auto r = post_json(c, k.path, k.body);
    ASSERT_EQ(r->status, 422) << r->body;
    const Value detail = parse(r->body)["detail"];
    ASSERT_EQ(detail.size(), 1u) << r->body;
    EXPECT_EQ(detail[0]["loc"], Value::array({"body", k.field}));
    EXPECT_EQ(detail[0]["type"], k.type);
    EXPECT_TRUE(detail[0].contains("msg") && detail[0].contains("input")) << r->body;
  }
  for (const std::string& body :
       {std::string(R"({"query": "x", "budget": "99999999999999999999999"})"),
        std::string(R"({"query": "x", "budget": 123456789012345678901234567890})"),
        std::string(R"({"query": "x", "budget": -123456789012345678901234567890, "pack_budget": 1e30})"),
        std::string(R"({"query": "x", "budget": " 7 ", "pack_budget": 64.9})")}) {
    auto r = post_json(c, "/context", body);
    EXPECT_EQ(r->status, 200) << body << "\n" << r->body.substr(0, 200);
  }
  // A finite number, as a number or a text, is the target as sent.
  for (const auto& [body, target] : std::vector<std::pair<std::string, double>>{
           {R"({"text": "abc", "min_token_savings": 1e300})", 1e300},
           {R"({"text": "abc", "min_token_savings": " -0.25 "})", -0.25},
           {R"({"text": "abc", "min_token_savings": 0})", 0.3}}) {
    auto r = post_json(c, "/lossless-compress", body);
    ASSERT_EQ(r->status, 200) << body << "\n" << r->body.substr(0, 200);
    EXPECT_EQ(parse(r->body)["target_token_savings"].get<double>(), target) << body;
  }
}

TEST(FullAppRoutes, MergeActionsRefuseABodyThatIsNoJsonObjectAsEveryRouteDoes) {
  // The merge actions read their query alone; a body that is sent must
  // still be a JSON object (a missing one, or {}, is fine).
  Fixture f;
  auto built = f.build();
  TestServer server(*built.app);
  CheckedClient c(server.client());
  for (const char* path : {"/identity-merges/generate", "/identity-merges/merge:00/accept",
                           "/identity-merges/merge:00/split"}) {
    SCOPED_TRACE(path);
    for (const auto& [body, type] : std::vector<std::pair<std::string, std::string>>{
             {"not json", "json_invalid"}, {"[1, 2]", "dict_type"}, {"\"text\"", "dict_type"}}) {
      auto r = post_json(c, path, body);
      ASSERT_EQ(r->status, 422) << body << "\n" << r->body;
      EXPECT_EQ(parse(r->body)["detail"][0]["type"], type) << r->body;
    }
    const int served = std::string(path).ends_with("generate") ? 200 : 404;
    EXPECT_EQ(post_json(c, path, "")->status, served);
    EXPECT_EQ(post_json(c, path, "{}")->status, served);
  }
}

TEST(FullAppGuards, LoopbackHostCheckOnTokenlessLoopbackBinds) {
  const std::pair<const char*, bool> hosts[] = {
      {"localhost", true},       {"LOCALHOST:8765", true}, {"127.0.0.1:80", true}, {"127.3.4.5", true},
      {"[::1]:8765", true},      {"[::1]", true},          {"evil.example", false}, {"localhost.evil.example", false},
      {"127.0.0.1.nip.io", false}, {"[::2]", false},       {"", false},            {"localhost:80x", false}};
  for (const auto& [h, ok] : hosts) EXPECT_EQ(vesk::server::is_loopback_host_header(h), ok) << h;

  Fixture f;
  vesk::server::FullAppOptions o;
  o.bind_host = "127.0.0.1";
  auto built = f.build(o);
  TestServer server(*built.app);
  CheckedClient c(server.client());
  auto r = c.Get("/stats", {{"Host", "attacker.example"}});
  EXPECT_EQ(r->status, 421);
  EXPECT_NE(parse(r->body)["detail"].get<std::string>().find("localhost"), std::string::npos);
  r = c.Get("/stats", {{"Host", "localhost:8765"}});
  EXPECT_EQ(r->status, 200);

  // With a token the guard protects the routes and the Host is not checked.
  f.env.set("VESK_API_TOKEN", "secret-token");
  auto with_token = f.build(o);
  TestServer server2(*with_token.app);
  CheckedClient c2(server2.client());
  r = c2.Get("/stats", {{"Host", "attacker.example"}});
  EXPECT_EQ(r->status, 401);
  r = c2.Get("/stats", {{"Host", "api.example"}, {"Authorization", "Bearer secret-token"}});
  EXPECT_EQ(r->status, 200);
}

TEST(FullAppGuards, CorsDefaultsAndOff) {
  Fixture f;
  auto built = f.build();
  TestServer server(*built.app);
  CheckedClient c(server.client());
  auto r = c.Options("/stats", {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Headers"), "Authorization, Content-Type");
  r = c.Get("/stats", {{"Origin", "http://127.0.0.1:5173"}});
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "http://127.0.0.1:5173");
  r = c.Get("/stats", {{"Origin", "http://other.example"}});
  EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));

  // With a token and during shutdown, a preflight is still answered by the
  // CORS layer; a refusal of the guard carries the CORS headers; a declared
  // body over the limit is refused before the shutdown gate.
  f.env.set("VESK_API_TOKEN", "tok");
  f.env.set("VESK_API_MAX_BODY_BYTES", "10");
  auto guarded = f.build();
  TestServer server3(*guarded.app);
  CheckedClient c3(server3.client());
  r = c3.Get("/stats", {{"Origin", "http://localhost:5173"}});
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "http://localhost:5173");
  guarded.state->trigger_shutdown();
  r = c3.Options("/stats", {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(c3.Get("/stats")->status, 503);
  EXPECT_EQ(post_json(c3, "/v1/memories", R"({"text": "more than ten bytes"})")->status, 413);
  f.env.set("VESK_API_TOKEN", std::nullopt);
  f.env.set("VESK_API_MAX_BODY_BYTES", std::nullopt);

  f.env.set("VESK_API_CORS_ORIGINS", " Off ");
  auto off = f.build();
  TestServer server2(*off.app);
  CheckedClient c2(server2.client());
  r = c2.Get("/stats", {{"Origin", "http://localhost:5173"}});
  EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));

  f.env.set("VESK_API_CORS_ORIGINS", " https://a.example/ ,, https://b.example// , ///");
  EXPECT_EQ(vesk::server::cors_origins_from_env(),
            (std::vector<std::string>{"https://a.example", "https://b.example", ""}));
}

TEST(FullAppWebUi, ServesTheDirectoryBehindTheApi) {
  Fixture f;
  const fs::path ui = f.dir / "ui";
  write_file(ui / "dashboard.html", "<html>dash</html>");
  write_file(ui / "health", "not the api");
  write_file(ui / "js/app.js", "console.log(1)");
  write_file(f.dir / "secret.txt", "secret");
  fs::create_symlink(f.dir / "secret.txt", ui / "leak.txt");
  f.env.set("VESK_WEBUI_DIR", ui.string());
  f.env.set("VESK_API_TOKEN", "tok");
  auto built = f.build();
  TestServer server(*built.app);
  CheckedClient c(server.client());
  auto r = c.Get("/");
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "<html>dash</html>");
  EXPECT_EQ(r->get_header_value("Content-Type").rfind("text/html", 0), 0u);
  EXPECT_EQ(c.Get("/dashboard.html")->body, "<html>dash</html>");
  r = c.Get("/js/app.js");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type").rfind("text/javascript", 0), 0u);
  EXPECT_EQ(c.Get("/health")->status, 200);
  EXPECT_NE(c.Get("/health")->body, "not the api");
  EXPECT_EQ(c.Get("/leak.txt")->status, 404);
  EXPECT_EQ(c.Get("/js")->status, 404);
  EXPECT_EQ(c.Get("/missing.css")->status, 404);
  EXPECT_EQ(c.Get("/stats")->status, 401);

  // An override without a start page gives no web UI; "dashboard.html" as a directory neither.
  fs::create_directories(f.dir / "empty");
  f.env.set("VESK_WEBUI_DIR", (f.dir / "empty").string());
  EXPECT_FALSE(vesk::server::webui_dir());
  fs::create_directories(f.dir / "odd/dashboard.html");
  f.env.set("VESK_WEBUI_DIR", (f.dir / "odd").string());
  EXPECT_FALSE(vesk::server::webui_dir());
}

// A link farm: the root, a sibling whose name extends the root's, links out
// of the root (to the sibling, to /etc, through ".."), a link inside it.
TEST(FullAppTree, NeverNamesAPathOutsideItsRoot) {
  Fixture f;
  const fs::path root = f.dir / "app";
  const fs::path sibling = f.dir / "app2";
  write_file(sibling / "secret.txt", "s");
  write_file(root / "src/server.cc", "x");
  write_file(root / "src/Build", "x");
  write_file(root / "b/keep.txt", "x");
  write_file(root / "a.md", "x");
  write_file(root / "B.md", "x");
  write_file(root / ".env", "x");
  write_file(root / ".vesk/db", "x");
  write_file(root / "node_modules/m.js", "x");
  write_file(root / "build/out.o", "x");
  fs::create_symlink(sibling, root / "to_sibling");
  fs::create_symlink("/etc", root / "to_etc");
  fs::create_symlink("src/../../app2", root / "dotdot");
  fs::create_symlink(root / "src", root / "src_link");
  f.env.set("VESK_API_TREE_ROOT", root.string());
  f.env.set("VESK_API_TREE_MAX_DEPTH", std::nullopt);
  f.env.set("VESK_API_TREE_MAX_ENTRIES", std::nullopt);
  auto built = f.build();
  TestServer server(*built.app);
  CheckedClient c(server.client());
  auto get = [&](const std::string& path) {
    httplib::Params p{{"path", path}};
    return c.Get("/tree", p, httplib::Headers{});
  };
  for (const std::string& bad : std::vector<std::string>{"..", "../app2", "to_sibling", "to_etc", "dotdot", "/etc",
                                                        sibling.string(), "src/../../app2", "to_sibling/secret.txt"}) {
    auto r = get(bad);
    EXPECT_EQ(r->status, 400) << bad << " " << r->body;
    EXPECT_EQ(parse(r->body)["detail"], "outside root") << bad;
  }
  EXPECT_EQ(get("missing")->status, 404);
  EXPECT_EQ(get("a.md")->status, 400);
  EXPECT_EQ(parse(get("a.md")->body)["detail"], "path is not a directory");

  auto r = c.Get("/tree");
  ASSERT_EQ(r->status, 200) << r->body;
  const Value tree = parse(r->body);
  EXPECT_EQ(tree["root"], fs::canonical(root).string());
  std::vector<std::string> names;
  for (const auto& n : tree["tree"]) names.push_back(n["name"]);
  // Folders first (b, .vesk, src), then files and links by lower-cased name.
  EXPECT_EQ(names, (std::vector<std::string>{".vesk", "b", "src", "a.md", "B.md", "dotdot", "src_link",
                                             "to_etc", "to_sibling"}));
  for (const auto& n : tree["tree"])
    if (n["name"] == "to_etc") EXPECT_EQ(n["type"], "file");
  // Everything listed lies under the root: ids are relative.
  std::function<void(const Value&)> check = [&](const Value& nodes) {
    for (const auto& n : nodes) {
      EXPECT_NE(n["id"].get<std::string>().front(), '/') << n.dump();
      if (n.contains("children")) check(n["children"]);
    }
  };
  check(tree["tree"]);

  // A link to a folder inside the root lists its target, with the target's ids.
  r = get("src_link");
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(parse(r->body)["tree"][0]["id"], "src/Build");

  f.env.set("VESK_API_TREE_MAX_ENTRIES", "1");
  r = get("b/..");
  Value cut = parse(r->body);
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_EQ(cut["entries_seen"], 2);
  EXPECT_EQ(cut["tree"].size(), 1u);
  f.env.set("VESK_API_TREE_MAX_DEPTH", "abc");
  EXPECT_EQ(vesk::server::tree_max_depth(), 4);
  f.env.set("VESK_API_TREE_MAX_DEPTH", "40");
  EXPECT_EQ(vesk::server::tree_max_depth(), 16);
  f.env.set("VESK_API_TREE_MAX_ENTRIES", "0");
  EXPECT_EQ(vesk::server::tree_max_entries(), 1);

  // A sub-folder that cannot be read is marked, its siblings still listed.
  if (::geteuid() != 0) {
    f.env.set("VESK_API_TREE_MAX_ENTRIES", std::nullopt);
    ::chmod((root / "b").c_str(), 0);
    r = c.Get("/tree");
    ::chmod((root / "b").c_str(), 0755);
    for (const auto& n : parse(r->body)["tree"])
      if (n["name"] == "b") EXPECT_EQ(n["error"], "PermissionError");
  }
}

TEST(FullAppMetrics, ReadsFixtureFilesAndRounds) {
  Fixture f;
  const fs::path stat = f.dir / "stat";
  const fs::path meminfo = f.dir / "meminfo";
  vesk::server::HostMetricSources sources;
  sources.proc_stat = stat.string();
  sources.proc_meminfo = meminfo.string();
  sources.disk_space = [](const std::string&) { return std::pair<double, double>(1000.0 * 4096, 250.0 * 4096); };
  vesk::server::CpuSample last;
  const std::string db = (f.dir / "vesk.db").string();

  // idle = idle + iowait; total = every field after the label.
  write_file(stat, "cpu  500 0 500 900 100 0 0 0 0 0\ncpu0 1 2 3 4 5\n");
  write_file(meminfo, "MemTotal: 400 kB\nMemFree: 1 kB\nMemAvailable: 100 kB\n");
  Value m = vesk::server::sys_metrics(sources, last, db);
  EXPECT_EQ(m["cpu"], Value::parse(R"({"value": null, "source": "live", "error": null})"));
  EXPECT_EQ(m["mem"]["value"], 75.0);
  EXPECT_EQ(m["disk"]["value"], 75.0);
  EXPECT_EQ(m["gpu"], Value::parse(R"({"value": null, "source": "unsupported", "error": null})"));
  EXPECT_EQ(std::vector<std::string>({"cpu", "mem", "disk", "gpu", "net"}),
            [&] { std::vector<std::string> k; for (auto it = m.begin(); it != m.end(); ++it) k.push_back(it.key()); return k; }());

  write_file(stat, "cpu  550 0 600 950 100 0 0 0 0 0\n");  // idle 1050, total 2200 after 1000, 2000
  EXPECT_EQ(vesk::server::sys_metrics(sources, last, db)["cpu"]["value"], 75.0);
  write_file(stat, "cpu  550 0 600 950 100 0 0 0 0 0\n");  // no tick elapsed
  EXPECT_TRUE(vesk::server::sys_metrics(sources, last, db)["cpu"]["value"].is_null());
  write_file(stat, "cpu  600 0 760 940 100 0 0 0 0 0\n");  // idle -10, total +200
  EXPECT_EQ(vesk::server::sys_metrics(sources, last, db)["cpu"]["value"], 105.0);
  EXPECT_EQ(vesk::server::metric_value(12.25)["value"], 12.2);
  EXPECT_EQ(vesk::server::metric_value(12.35)["value"], 12.3);

  write_file(meminfo, "MemTotal: 400 kB\n");
  EXPECT_EQ(vesk::server::sys_metrics(sources, last, db)["mem"]["value"], 100.0);
  write_file(meminfo, "MemAvailable: 100 kB\n");
  EXPECT_EQ(vesk::server::sys_metrics(sources, last, db)["mem"]["error"], "ValueError");
  write_file(stat, "cpu 1 2\n");
  EXPECT_THROW(vesk::server::sys_metrics(sources, last, db), vesk::py::IndexError);

  vesk::server::HostMetricSources missing;
  missing.proc_stat = (f.dir / "none/stat").string();
  missing.proc_meminfo = (f.dir / "none/meminfo").string();
  missing.disk_space = [](const std::string&) { return std::pair<double, double>(0.0, 0.0); };
  vesk::server::CpuSample fresh;
  m = vesk::server::sys_metrics(missing, fresh, db);
  EXPECT_EQ(m["cpu"]["error"], "FileNotFoundError");
  EXPECT_EQ(m["mem"]["error"], "FileNotFoundError");
  EXPECT_EQ(m["disk"]["error"], "ValueError");
  EXPECT_FALSE(fresh.load());

  // A source that opens but cannot be read is unavailable too, with the
  // read's own error, not a misread of no text.
  vesk::server::HostMetricSources unreadable = missing;
  unreadable.proc_stat = f.dir.string();
  unreadable.proc_meminfo = f.dir.string();
  m = vesk::server::sys_metrics(unreadable, fresh, db);
  EXPECT_EQ(m["cpu"]["error"], "IsADirectoryError");
  EXPECT_EQ(m["mem"]["error"], "IsADirectoryError");

  // The real host files, through the route.
  auto built = f.build();
  TestServer server(*built.app);
  CheckedClient c(server.client());
  auto r = c.Get("/sys-metrics");
  ASSERT_EQ(r->status, 200);
  const Value live = parse(r->body);
  EXPECT_EQ(live["mem"]["source"], "live");
  EXPECT_EQ(live["disk"]["source"], "live");
  EXPECT_TRUE(live["cpu"]["value"].is_null());
}

TEST(FullAppLaunch, BindSafetyAndSettings) {
  ScopedEnv env;
  for (const char* n : {"VESK_API_TOKEN", "VESK_API_RATE_LIMIT", "VESK_API_RATE_LIMIT_PER_MINUTE",
                        "VESK_API_ALLOW_PROCESS_LOCAL_RATE_LIMIT", "VESK_API_ALLOW_REMOTE_NO_TOKEN",
                        "VESK_API_ALLOW_INSECURE_REMOTE"})
    env.set(n, std::nullopt);
  using vesk::server::is_remote_bind;
  for (const char* h : {" LocalHost ", "[::1]", "127.0.0.1", "::1"}) EXPECT_FALSE(is_remote_bind(h)) << h;
  for (const char* h : {"127.0.0.2", "0.0.0.0", "::", ""}) EXPECT_TRUE(is_remote_bind(h)) << h;
  auto refusal = [](const char* host, long long workers) -> std::string {
    try {
      vesk::server::validate_server_safety(host, workers);
      return "";
    } catch (const vesk::py::RuntimeError& e) {
      return e.what();
    }
  };
  const std::string no_token = refusal("0.0.0.0", 1);
  EXPECT_EQ(no_token.rfind("Refusing to bind API to a non-loopback host without an authentication token.", 0), 0u);
  EXPECT_EQ(refusal("127.0.0.1", 4), "");
  env.set("VESK_API_RATE_LIMIT", "60");
  EXPECT_EQ(refusal("0.0.0.0", 2).rfind("VESK API rate limiting is process-local;", 0), 0u);
  EXPECT_EQ(refusal("127.0.0.1", 1), "");
  env.set("VESK_API_ALLOW_REMOTE_NO_TOKEN", " On ");
  EXPECT_EQ(refusal("0.0.0.0", 1), "");
  env.set("VESK_API_TOKEN", "   ");
  EXPECT_EQ(refusal("0.0.0.0", 1).rfind("Refusing to bind authenticated API to a non-loopback host without TLS.", 0), 0u);
  env.set("VESK_API_ALLOW_INSECURE_REMOTE", "yes");
  EXPECT_EQ(refusal("0.0.0.0", 1), "");
  for (const char* v : {"2", "y", "enabled"}) {
    env.set("VESK_API_ALLOW_INSECURE_REMOTE", v);
    EXPECT_FALSE(vesk::server::env_truthy("VESK_API_ALLOW_INSECURE_REMOTE")) << v;
  }
}

TEST(FullAppRoutes, IdentityMergeDecisions) {
  Fixture f;
  auto built = f.build();
  std::string id;
  {
    vesk::sqlite::Connection db = built.runtime->store()->_connect();
    id = vesk::identity_resolution::propose_merge(db, "A", "B", "n", "s", {}, 0.0);
    db.commit();
    db.close();
  }
  TestServer server(*built.app);
  CheckedClient c(server.client());
  auto r = c.Get("/identity-merges?statuses=%20proposed,%20,conflict,");
  ASSERT_EQ(r->status, 200);
  ASSERT_EQ(parse(r->body)["merges"].size(), 1u);
  EXPECT_EQ(parse(c.Get("/identity-merges?statuses=accepted")->body)["merges"].size(), 0u);
  EXPECT_EQ(parse(c.Get("/identity-merges?statuses=,%20,")->body)["merges"].size(), 1u);

  r = post_json(c, "/identity-merges/" + id + "/accept", "");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(parse(r->body), Value::parse("{\"merge_id\": \"" + id + "\", \"status\": \"accepted\"}"));
  r = post_json(c, "/identity-merges/" + id + "/split?reason=undo", "");
  EXPECT_EQ(parse(r->body)["status"], "split");
  r = post_json(c, "/identity-merges/" + id + "/accept", "");
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(parse(r->body)["detail"], "cannot accept a split (undone) merge");
  r = post_json(c, "/identity-merges/merge:x/split", "");
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(parse(r->body)["detail"], "unknown merge 'merge:x'");

  // The audit of a node lists merges of every status; statuses have no effect there.
  r = c.Get("/identity-merges?node_id=A&statuses=accepted");
  const Value audit = parse(r->body);
  EXPECT_EQ(audit.begin().key(), "node_id");
  EXPECT_EQ(audit["merges"][0]["status"], "split");
}

TEST(FullAppRoutes, GraphQueryParametersReachTheStore) {
  Fixture f;
  auto built = f.build();
  TestServer server(*built.app);
  CheckedClient c(server.client());
  auto r = c.Get("/knowledge-graph?kinds=%20ENT,%20%20,CLM,");
  ASSERT_EQ(r->status, 200) << r->body;
  Value echo = parse(r->body)["query"];
  // Blank pieces dropped, order kept (the graph query echoes kinds lower-cased).
  EXPECT_EQ(echo["kinds"], Value::array({"ent", "clm"})) << echo.dump();
  EXPECT_EQ(echo["include_history"], false);
  EXPECT_EQ(echo["limit"], 300);
  EXPECT_EQ(echo["hops"], 2);
  echo = parse(c.Get("/knowledge-graph?kinds=,%20,")->body)["query"];
  EXPECT_EQ(echo["kinds"], Value::array()) << echo.dump();
  // Every failure of one request is reported together.
  r = c.Get("/search?budget=0");
  ASSERT_EQ(r->status, 422);
  const Value errors = parse(r->body)["detail"];
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0]["type"], "missing");
  EXPECT_EQ(errors[1]["loc"], Value::array({"query", "budget"}));
}

// The whole of a namespace, a page at a time: every node and episode of the
// namespace exactly once over the pages, none of another namespace, the
// telling kinds first, the counts of the whole namespace on every page and
// the union of the pages' edges (an agent's links, sent as lists of node ids,
// among them) equal to the edges counted; a namespace the
// memory routes refuse gets their message.
TEST(FullAppRoutes, NamespaceListingPagesThroughTheWholeNamespace) {
  Fixture f;
  auto built = f.build();
  TestServer server(*built.app);
  CheckedClient c(server.client());
  const char* texts[] = {"Tomas booked a hotel in Kyoto.", "Ines found a flight to Oslo.", "Tomas read about Porto.",
                         "Ines saved photos of Kyoto.", "Tomas asked Ines about Lisbon."};
  for (const char* text : texts) {
    auto r = post_json(c, "/v1/memories", Value::object({{"text", text}, {"namespace", "pages"}}).dump());
    ASSERT_EQ(r->status, 200) << r->body;
  }
  ASSERT_EQ(post_json(c, "/v1/memories", R"({"text": "Ada lives in Paris.", "namespace": "elsewhere"})")->status, 200);

  std::vector<std::string> ids, kinds;
  std::map<std::string, Value> edges;
  std::int64_t total_nodes = -1, total_edges = -1, agent_links = 0;
  for (std::int64_t offset = 0;;) {
    auto r = c.Get("/knowledge-graph/namespace?memory_namespace=pages&limit=7&offset=" + std::to_string(offset));
    ASSERT_EQ(r->status, 200) << r->body;
    const Value page = parse(r->body);
    ASSERT_LE(page["nodes"].size(), 7u);
    for (const Value& node : page["nodes"]) {
      ids.push_back(node["id"].get<std::string>());
      kinds.push_back(node["kind"].get<std::string>());
      EXPECT_EQ(node["namespace"], "sdk.pages") << node.dump();
    }
    for (const Value& edge : page["edges"]) edges[edge["id"].get<std::string>()] = edge;
    // An agent's links come as lists of the nodes at their other end.
    for (const Value& group : page["agent_links"]) {
      const bool from_agent = group.contains("source");
      const std::string agent = group[from_agent ? "source" : "target"].get<std::string>();
      for (const Value& other : group[from_agent ? "targets" : "sources"]) {
        const std::string end = other.get<std::string>();
        Value edge = Value::object({{"source", from_agent ? agent : end}, {"target", from_agent ? end : agent},
                                    {"predicate", group["predicate"]}});
        edges["link " + std::to_string(edges.size())] = edge;
        ++agent_links;
      }
    }
    total_nodes = page["total"]["nodes"].get<std::int64_t>();
    total_edges = page["total"]["edges"].get<std::int64_t>();
    if (page["next_offset"].is_null()) break;
    offset = page["next_offset"].get<std::int64_t>();
  }
  const std::set<std::string> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), ids.size());
  EXPECT_EQ(static_cast<std::int64_t>(ids.size()), total_nodes);
  EXPECT_GT(total_nodes, 7 * 3);
  EXPECT_EQ(static_cast<std::int64_t>(edges.size()), total_edges);
  // The agent that wrote the five memories is linked to each of them, and
  // none of its links is sent as an edge.
  EXPECT_GE(agent_links, 5);
  for (const auto& [id, edge] : edges) {
    if (id.starts_with("link ")) continue;
    EXPECT_FALSE(edge["source"].get<std::string>().starts_with("agent:") ||
                 edge["target"].get<std::string>().starts_with("agent:"))
        << edge.dump();
  }
  for (const auto& [id, edge] : edges) {
    EXPECT_TRUE(unique.contains(edge["source"].get<std::string>()) && unique.contains(edge["target"].get<std::string>()))
        << edge.dump();
  }
  // People first, then claims, then episodes; five memories, five claims
  // and five episodes.
  const auto first = [&](const char* kind) { return std::find(kinds.begin(), kinds.end(), kind) - kinds.begin(); };
  const auto last = [&](const char* kind) { return kinds.rend() - std::find(kinds.rbegin(), kinds.rend(), kind) - 1; };
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "claim"), 5);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "episode"), 5);
  EXPECT_LT(last("entity"), first("claim"));
  EXPECT_LT(last("claim"), first("episode"));
  // The same namespace by its stored name; a search keeps what matches.
  Value whole = parse(c.Get("/knowledge-graph/namespace?namespace=sdk.pages&limit=1000")->body);
  EXPECT_EQ(whole["total"]["nodes"], total_nodes);
  EXPECT_TRUE(whole["next_offset"].is_null());
  // (Each memory is listed once, by its claim: its episode, source, value
  // and evidence, which carry the same words, are counted in its matches.)
  Value kyoto = parse(c.Get("/knowledge-graph/namespace?namespace=sdk.pages&query=Kyoto")->body);
  std::int64_t claims = 0, episodes = 0;
  for (const Value& node : kyoto["nodes"]) {
    if (node["kind"] == "claim") {
      ++claims;
      EXPECT_GE(node["matches"].get<std::int64_t>(), 4) << node.dump();
    }
    if (node["kind"] == "episode") ++episodes;
  }
  EXPECT_EQ(claims, 2);
  EXPECT_EQ(episodes, 0);
  // The agent node was stored with the first memory, under "sdk.pages":
  // "sdk.elsewhere" draws it beside the edges of its own memory, and counts
  // them.
  Value other = parse(c.Get("/knowledge-graph/namespace?namespace=sdk.elsewhere&limit=1000")->body);
  std::set<std::string> drawn;
  for (const Value& node : other["nodes"]) drawn.insert(node["id"].get<std::string>());
  std::int64_t agent_edges = 0;
  for (const Value& edge : other["edges"]) {
    EXPECT_TRUE(drawn.contains(edge["source"].get<std::string>()) && drawn.contains(edge["target"].get<std::string>()));
  }
  // (The edges of the agent come grouped as its links.)
  for (const Value& group : other["agent_links"]) {
    const bool from_agent = group.find("source") != group.end();
    for (const Value& end : group[from_agent ? "targets" : "sources"]) {
      EXPECT_TRUE(drawn.contains(end.get<std::string>()));
      ++agent_edges;
    }
  }
  EXPECT_GT(agent_edges, 0) << other.dump();
  EXPECT_EQ(other["total"]["edges"], static_cast<std::int64_t>(other["edges"].size()) + agent_edges);
  EXPECT_EQ(static_cast<std::int64_t>(other["nodes"].size()), other["total"]["nodes"].get<std::int64_t>() + 1);
  // Refusals.
  auto r = c.Get("/knowledge-graph/namespace?memory_namespace=bad%20ns!");
  ASSERT_EQ(r->status, 400);
  EXPECT_EQ(parse(r->body)["detail"], "namespace must use letters, numbers, dots, underscores, or hyphens");
  EXPECT_EQ(c.Get("/knowledge-graph/namespace")->status, 400);
  EXPECT_EQ(c.Get("/knowledge-graph/namespace?namespace=sdk.pages&limit=1001")->status, 422);
  // A search's next page by its cursor is the page of its offset; a cursor
  // of another search is refused.
  Value searched = parse(c.Get("/knowledge-graph/namespace?namespace=sdk.pages&query=e&limit=3")->body);
  ASSERT_TRUE(searched["next_after"].is_string()) << searched.dump();
  const std::string after = http_escape(searched["next_after"].get<std::string>());
  Value by_cursor = parse(c.Get("/knowledge-graph/namespace?namespace=sdk.pages&query=e&limit=3&after=" + after)->body);
  Value by_offset = parse(c.Get("/knowledge-graph/namespace?namespace=sdk.pages&query=e&limit=3&offset=3")->body);
  for (const char* key : {"nodes", "edges", "agent_links", "next_offset", "offset"})
    EXPECT_EQ(by_cursor[key].dump(), by_offset[key].dump()) << key;
  auto refused = c.Get("/knowledge-graph/namespace?namespace=sdk.pages&query=f&limit=3&after=" + after);
  ASSERT_EQ(refused->status, 422);
  EXPECT_EQ(parse(refused->body)["detail"], "after is not a cursor of this search");
}

// The graph searches take the search text as it is written: "%", "_" and
// the escape character are no wildcards, and the dashboard's listing finds
// only what a user sees (not ids or JSON keys), each memory once. A text
// longer than the routes take is refused with 422, on both routes.
TEST(FullAppRoutes, GraphSearchesReadTheTextAsWritten) {
  Fixture f;
  auto built = f.build();
  TestServer server(*built.app);
  auto c = server.client();
  const char* texts[] = {"Tomas booked a hotel in Kyoto.", "Ines found a flight to Oslo.",
                         "Tomas paid 100% of the hotel_fee in Kyoto.", "Ines keeps a back\\slash in Oslo."};
  for (const char* text : texts) {
    auto r = post_json(c, "/v1/memories", Value::object({{"text", text}, {"namespace", "signs"}}).dump());
    ASSERT_EQ(r->status, 200) << r->body;
  }
  const auto listed = [&](const std::string& query) {
    auto r = c.Get("/knowledge-graph/namespace?namespace=sdk.signs&limit=1000&query=" + http_escape(query));
    EXPECT_EQ(r->status, 200) << r->body;
    return parse(r->body);
  };
  const auto graph = [&](const std::string& query) {
    auto r = c.Get("/knowledge-graph?namespace=sdk.signs&query=" + http_escape(query));
    EXPECT_EQ(r->status, 200) << r->body;
    return parse(r->body);
  };
  const std::int64_t everything = listed("")["total"]["nodes"].get<std::int64_t>();
  // The signs as themselves: only the memories that hold them.
  struct Case {
    const char* query;
    std::int64_t memories;  // claims listed
  };
  for (const Case& k : {Case{"%", 1}, Case{"_", 1}, Case{"__", 0}, Case{"%%", 0}, Case{"\\", 1}, Case{"0%", 1},
                        Case{"l_fee", 1}, Case{"content", 0}, Case{"sdk", 0}, Case{"rcpt", 0}, Case{"attrs", 0},
                        Case{"kyoto", 2}, Case{"Oslo", 2}, Case{"hotel", 2}}) {
    const Value page = listed(k.query);
    std::int64_t claims = 0;
    std::set<std::string> ids;
    for (const Value& node : page["nodes"]) {
      ids.insert(node["id"].get<std::string>());
      if (node["kind"] == "claim") ++claims;
      EXPECT_NE(node["kind"], "episode") << k.query << " lists an episode beside its memory's claim";
    }
    EXPECT_EQ(claims, k.memories) << k.query << ": " << page["nodes"].dump();
    EXPECT_EQ(ids.size(), page["nodes"].size()) << k.query;
    EXPECT_LT(page["total"]["nodes"].get<std::int64_t>(), everything) << k.query;
  }
  // The graph route keeps its reading of ids and keys, with the wildcards
  // and the escape character as themselves.
  for (const char* query : {"h_tel", "__%%__", "\\%", "o%o"}) EXPECT_TRUE(graph(query)["nodes"].empty()) << query;
  for (const char* query : {"100%", "hotel_fee", "back\\slash", "content"})
    EXPECT_FALSE(graph(query)["nodes"].empty()) << query;
  // Too long a text: 422 with the limit in words, on both routes.
  const std::string longest(vesk::knowledge_graph::MAX_SEARCH_TEXT_CHARS, 'k');
  EXPECT_EQ(c.Get("/knowledge-graph/namespace?namespace=sdk.signs&query=" + longest)->status, 200);
  EXPECT_EQ(c.Get("/knowledge-graph?query=" + longest)->status, 200);
  for (const std::string route : {"/knowledge-graph/namespace?namespace=sdk.signs&query=", "/knowledge-graph?query="}) {
    for (const std::size_t size : {vesk::knowledge_graph::MAX_SEARCH_TEXT_CHARS + 1, std::size_t{50000}}) {
      auto r = c.Get(route + std::string(size, 'k'));
      ASSERT_EQ(r->status, 422) << route << size;
      const Value detail = parse(r->body)["detail"];
      EXPECT_EQ(detail[0]["type"], "string_too_long");
      EXPECT_EQ(detail[0]["msg"], "String should have at most 1000 characters");
    }
  }
}

// The dashboard's listing folds the case of both the search text and what it
// searches with one function in every alphabet: a name beyond ASCII finds
// itself in any case, and an accent stays a different letter.
TEST(FullAppRoutes, GraphListingSearchFoldsCaseInEveryAlphabet) {
  Fixture f;
  auto built = f.build();
  TestServer server(*built.app);
  auto c = server.client();
  for (const char* text : {"Émile visited Zürich with Åsa last spring.", "The film school of Łódź opened early.",
                           "İstanbul was warm in May.", "Emil repaired a bike."}) {
    auto r = post_json(c, "/v1/memories", Value::object({{"text", text}, {"namespace", "folds"}}).dump());
    ASSERT_EQ(r->status, 200) << r->body;
  }
  const auto http_escape = [](const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char ch : text) {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
    return out;
  };
  struct Case {
    const char* query;
    std::int64_t memories;  // claims listed
  };
  for (const Case& k : {Case{"Émile", 1}, Case{"émile", 1}, Case{"ÉMILE", 1}, Case{"éMiLe", 1}, Case{"Łódź", 1},
                        Case{"łódź", 1}, Case{"ŁÓDŹ", 1}, Case{"Åsa", 1}, Case{"åsa", 1}, Case{"ÅSA", 1},
                        Case{"İstanbul", 1}, Case{"ZÜRICH", 1}, Case{"mile", 1}, Case{"Emile", 0}, Case{"Lodz", 0},
                        Case{"emil", 1}, Case{"Asa", 0}, Case{"%", 0}, Case{"_", 0}}) {
    auto r = c.Get("/knowledge-graph/namespace?namespace=sdk.folds&limit=1000&query=" + http_escape(k.query));
    ASSERT_EQ(r->status, 200) << r->body;
    const Value page = parse(r->body);
    std::int64_t claims = 0;
    for (const Value& node : page["nodes"]) claims += node["kind"] == "claim" ? 1 : 0;
    EXPECT_EQ(claims, k.memories) << k.query << ": " << page["nodes"].dump();
  }
}

// A benchmark run stored through the API is listed, newest first.
TEST(FullAppRoutes, StoredBenchmarkRunsAreListed) {
  vesk::benchmarks::register_builtin_families();
  Fixture f;
  auto built = f.build();
  TestServer server(*built.app);
  CheckedClient c(server.client());
  EXPECT_EQ(parse(c.Get("/benchmark/runs")->body)["runs"], Value::array());
  auto r = post_json(c, "/benchmark", R"({"suite": "lossless", "persist": true})");
  ASSERT_EQ(r->status, 200) << r->body;
  const Value runs = parse(c.Get("/benchmark/runs?limit=5")->body)["runs"];
  ASSERT_EQ(runs.size(), 1u) << runs.dump();
  EXPECT_EQ(runs[0]["requested_suite"], "lossless");
  EXPECT_EQ(parse(c.Get("/stats")->body)["benchmark_runs"], 1);
}

namespace {

// A text of `sentences` sentences, some of them beyond ASCII. Texts of
// different tags name different people, so they compile into records of
// their own.
std::string compile_text(int sentences, const std::string& tag = "") {
  std::string text;
  for (int i = 0; i < sentences; ++i)
    text += "Person" + tag + std::to_string(i) + " met Zo\xC3\xAB in T\xC5\x8Dky\xC5\x8D" + std::to_string(i % 7) +
            " on Monday. ";
  return text;
}

// The plain reply of a compile route: `batch` (compiled in the test from
// the same input) with its record times taken from `reply` (they come from
// the clock), rendered as one value by the API's JSON response.
std::string plain_compile_reply(vesk::mirl::IRBatch batch, const std::string& reply) {
  const Value got = parse(reply);
  std::map<std::string, Value> seen;
  for (const Value& r : got["records"]) seen[r["id"].get<std::string>()] = r;
  for (auto& r : batch.records) {
    r.created_at = seen.at(r.id)["created_at"].get<std::string>();
    r.updated_at = seen.at(r.id)["updated_at"].get<std::string>();
  }
  Value body = Value::object();
  body["records"] = batch.to_json();
  if (got.contains("persist")) body["persist"] = got["persist"];
  return vesk::http::json_response(200, body).body;
}

}  // namespace

TEST(FullAppCompile, ReplyIsTheSameBytesAsThePlainJsonResponse) {
  Fixture f;
  f.env.set("VESK_AGENT", std::nullopt);
  auto built = f.build();
  TestServer server(*built.app);
  CheckedClient c(server.client());
  const std::string text = compile_text(200);
  for (const bool persist : {false, true}) {
    SCOPED_TRACE(persist);
    Value req = Value::object({{"text", text}});
    if (persist) req["persist"] = true;
    auto r = post_json(c, "/compile", vesk::py::compact_json(req));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_GT(r->body.size(), 50000u);
    EXPECT_EQ(r->body, plain_compile_reply(built.runtime->compile_nl(text, "api://compile"), r->body));
    EXPECT_EQ(parse(r->body).contains("persist"), persist);
  }
  // The DSL route writes its reply the same way.
  std::string dsl;
  for (int i = 0; i < 200; ++i)
    dsl += "entity service \"Zo\xC3\xAB " + std::to_string(i) + "\" as ent:g" + std::to_string(i) + "\n";
  auto r = post_json(c, "/compile-dsl", vesk::py::compact_json(Value::object({{"dsl", dsl}})));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, plain_compile_reply(built.runtime->compile_dsl(dsl), r->body));
}

namespace {

// A body that has not arrived whole: its declared length is charged while
// the rest is awaited. `keep` sends one more byte of it, so the connection
// is not cut for a stalled body.
struct HeldBody {
  int port, length;
  std::unique_ptr<vesk::test_support::RawConnection> conn;
  HeldBody(int p, int n) : port(p), length(n) {
    conn = std::make_unique<vesk::test_support::RawConnection>(port);
    conn->send("POST /v1/memories HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Content-Length: " + std::to_string(length) + "\r\n\r\n{\"text\": \"aaaa");
  }
  void keep() { conn->send("a"); }
};

std::string compile_request(int sentences, const std::string& tag, bool persist) {
  Value body = Value::object({{"text", compile_text(sentences, tag)}});
  if (persist) body["persist"] = true;
  return vesk::py::compact_json(body);
}

// Serving options whose send deadline (for a reader that takes nothing) is
// `seconds`.
vesk::http::ServeOptions send_deadline_of(double seconds) {
  vesk::http::ServeOptions options;
  options.send_timeout = seconds;
  return options;
}

std::int64_t records_stored(const vesk::server::FullApp& built) {
  return built.runtime->store()->get_stats()["total_records"].get<std::int64_t>();
}

// A client that posts a large compile and does not read its reply, which
// then waits in the server for its reader (6000 sentences make a reply of
// about 6.7 MB, more than the kernel's socket buffers on loopback take; a
// small `receive_buffer` keeps them from taking much of a smaller one).
struct SlowReader {
  vesk::test_support::RawConnection conn;
  SlowReader(int port, int sentences, int receive_buffer = 0) : conn(port, nullptr, receive_buffer) {
    const std::string body = compile_request(sentences, "slow", false);
    conn.send("POST /compile HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // Reads the reply to its end; its status.
  int read_all() {
    std::string got = conn.receive_until("\r\n\r\n", 60.0);
    const std::size_t head = got.find("\r\n\r\n");
    if (head == std::string::npos) return 0;
    const std::size_t at = got.find("Content-Length: ");
    const std::size_t length = at < head ? std::stoul(got.substr(at + 16)) : 0;
    std::size_t have = got.size() - head - 4;
    while (have < length) {
      const std::string more = conn.receive_all(1.0);
      if (more.empty()) break;
      have += more.size();
    }
    return have == length ? vesk::test_support::raw_status(got) : 0;
  }
};

// Waits (up to about 20 s) until a slow reader's reply waits for it: a
// small compile is answered, a larger one (its reply past a small
// request's) is refused, and a small one is answered again. Neither
// persists, so nothing is stored. The first refusal alone could come from
// the slow reader's reply still being built, which holds the whole budget;
// the answer after it shows that the reply was handed over.
bool wait_until_a_reply_waits(httplib::Client& c) {
  const auto status = [&](int sentences) {
    auto r = post_json(c, "/compile", compile_request(sentences, "wait", false));
    return r ? r->status : 0;
  };
  for (int i = 0; i < 400; ++i) {
    if (status(1) == 200 && status(80) == 503 && status(1) == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

TEST(FullAppCompile, ReplyIsChargedToTheBodyBudget) {
  // Bodies of up to 200,000 bytes: a budget of 800,000 bytes for bodies
  // and replies held at once, and as much for replies waiting for slow
  // readers; a small request holds at most 12,500 bytes. A compile's reply
  // takes about 25 times its text. (A small budget keeps the persisted
  // compiles that pass it short, whatever the machine's load; the client
  // waits for them with a margin.)
  Fixture f;
  f.env.set("VESK_API_MAX_BODY_BYTES", "200000");
  auto built = f.build();
  // The slow reader below takes nothing until the end: its send deadline
  // must outlast the test.
  TestServer server(*built.app, send_deadline_of(120));
  CheckedClient c(server.client());
  c.set_read_timeout(60, 0);
  // A reply larger than the whole budget is built, alone or beside another
  // request's body (past the cap, one such reply at a time).
  {
    HeldBody holder(server.port(), 195000);
    for (const char* tag : {"alone", "beside"}) {
      SCOPED_TRACE(tag);
      const std::int64_t before = records_stored(built);
      auto r = post_json(c, "/compile", compile_request(1000, tag, true));
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200) << r->body.substr(0, 200);
      EXPECT_GT(r->body.size(), 800000u);
      EXPECT_GT(records_stored(built), before);
      holder.keep();
    }
  }
  // A client reads the reply of a large compile slowly: while it waits, a
  // request is admitted only as a small one, and one whose reply grows past
  // small is refused while its reply is built, before anything is stored
  // (every text is new, so a refused write stored all the same shows in
  // the count); a small reply still fits.
  SlowReader reader(server.port(), 3400, 4096);  // a body within the limit, a reply of about 3.8 MB
  ASSERT_TRUE(wait_until_a_reply_waits(c.raw()));
  // Small requests are served while the reply is still being built, so the
  // answers above can come before it is handed over: wait until its bytes
  // wait to be sent, past the cap, and the kernel's buffers have taken all
  // they will take of them.
  std::int64_t waiting = -1;
  for (int i = 0; i < 200; ++i) {
    const std::int64_t now = server.send_backlog().unsent();
    if (now > 800000 && now == waiting) break;
    waiting = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GT(server.send_backlog().unsent(), 800000);
  const std::int64_t stored = records_stored(built);
  struct Case {
    const char* path;
    std::string body;
  };
  const std::vector<Case> refused_cases = {
      {"/compile", compile_request(80, "refused", true)},
      {"/compile", compile_request(160, "refused-twice", true)},
      {"/compile", compile_request(1000, "refused-large-body", true)},
      {"/compile-dsl", [] {
         std::string dsl;
         for (int i = 0; i < 400; ++i)
           dsl += "entity service \"Refused " + std::to_string(i) + "\" as ent:r" + std::to_string(i) + "\n";
         return vesk::py::compact_json(Value::object({{"dsl", dsl}, {"persist", true}}));
       }()},
  };
  for (const Case& k : refused_cases) {
    SCOPED_TRACE(k.path + std::string(" ") + std::to_string(k.body.size()));
    auto refused = post_json(c, k.path, k.body);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503) << refused->body.substr(0, 200);
    EXPECT_EQ(refused->body, R"({"detail":"Service overloaded, retry later"})");
    EXPECT_EQ(refused->get_header_value("Retry-After"), "1");
    EXPECT_EQ(records_stored(built), stored);
  }
  auto fits = post_json(c, "/compile", R"({"text": "Ada wrote the first program.", "persist": true})");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
  EXPECT_GT(records_stored(built), stored);
  // Once the slow reader has its reply (and the count of bytes waiting
  // went down as they were written), the large reply is built again.
  EXPECT_EQ(reader.read_all(), 200);
  bool built_again = false;
  for (int i = 0; i < 100 && !built_again; ++i) {
    SCOPED_TRACE(i);
    const std::int64_t before = records_stored(built);
    auto again = post_json(c, "/compile", compile_request(80, "again" + std::to_string(i), true));
    ASSERT_TRUE(again);
    built_again = again->status == 200;
    if (built_again) {
      EXPECT_GT(records_stored(built), before);
    } else {
      EXPECT_EQ(again->status, 503);
      EXPECT_EQ(records_stored(built), before);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_TRUE(built_again);
}

TEST(FullAppCompile, APersistedCompileIsNeverRefusedAfterItsWrite) {
  // While a slow reader's reply waits, compiles with persist of sizes
  // around what a small request may build: the records' text may fit where
  // the persist report no longer does. Each answer is either 503 with
  // nothing stored or 200 with the stored ids, never 503 after the write.
  Fixture f;
  f.env.set("VESK_API_MAX_BODY_BYTES", "400000");
  auto built = f.build();
  TestServer server(*built.app);
  CheckedClient c(server.client());
  SlowReader reader(server.port(), 6000);
  ASSERT_TRUE(wait_until_a_reply_waits(c.raw()));
  int answered = 0, refused = 0;
  for (int sentences = 12; sentences <= 32; ++sentences) {
    SCOPED_TRACE(sentences);
    const std::int64_t before = records_stored(built);
    auto r = post_json(c, "/compile", compile_request(sentences, "n" + std::to_string(sentences), true));
    ASSERT_TRUE(r);
    if (r->status == 503) {
      ++refused;
      EXPECT_EQ(records_stored(built), before);
      continue;
    }
    ASSERT_EQ(r->status, 200) << r->body.substr(0, 200);
    ++answered;
    const Value doc = parse(r->body);
    const std::size_t ids = doc["persist"]["stored_ids"].size();
    EXPECT_GT(ids, 0u);
    EXPECT_LE(ids, doc["records"].size());
    EXPECT_GT(records_stored(built), before);
  }
  // The sizes run from replies that fit to replies that do not.
  EXPECT_GT(answered, 0);
  EXPECT_GT(refused, 0);
}

TEST(FullAppCompile, ConcurrentLargeCompilesAreRefusedBeforeTheyStoreOrAnsweredWhole) {
  // Bodies of up to 100,000 bytes, a budget of 400,000: a few compiles of
  // about 92,000 bytes fit at once, each with a reply of about 1.8 MB, far
  // past the budget. Ten are sent together: each is refused, with nothing
  // stored, or answered whole with what it stored. Such replies are built
  // one at a time: one that finds another being built is refused rather
  // than waited for, so no worker waits.
  Fixture f;
  f.env.set("VESK_API_MAX_BODY_BYTES", "100000");
  auto built = f.build();
  TestServer server(*built.app);
  const std::int64_t before = records_stored(built);
  constexpr int kClients = 10;
  std::vector<std::future<std::pair<int, std::string>>> replies;
  for (int i = 0; i < kClients; ++i)
    replies.push_back(std::async(std::launch::async, [&, i] {
      httplib::Client c("127.0.0.1", server.port());
      c.set_read_timeout(120, 0);
      auto r = post_json(c, "/compile", compile_request(1600, "c" + std::to_string(i), true));
      return r ? std::make_pair(r->status, r->body) : std::make_pair(0, std::string());
    }));
  int answered = 0;
  std::int64_t stored_ids = 0;
  for (auto& r : replies) {
    const auto [status, body] = r.get();
    if (status == 503) {
      EXPECT_EQ(body, R"({"detail":"Service overloaded, retry later"})");
      continue;
    }
    ASSERT_EQ(status, 200) << body.substr(0, 200);
    ++answered;
    const Value doc = parse(body);
    EXPECT_GT(body.size(), 400000u);
    stored_ids += static_cast<std::int64_t>(doc["persist"]["stored_ids"].size());
  }
  EXPECT_GE(answered, 1);
  EXPECT_EQ(records_stored(built) - before, stored_ids);
}

TEST(FullAppCompile, MemoryAfterLargeCompilesIsHandedBack) {
  // Twelve compiles of a 1 MB text, one after another (their replies take
  // about 27 MB each): the server's memory after them all stays within
  // twice what the first needed, rather than growing with each worker
  // (and its allocator arena) that ran one. The allocator is set up as the
  // server programs set it.
  vesk::http::fix_mmap_threshold();
  Fixture f;
  f.env.set("VESK_API_MAX_BODY_BYTES", "2000000");
  auto built = f.build();
  TestServer server(*built.app);
  const std::string body = compile_request(18500, "m", false);
  ASSERT_GT(body.size(), 1000000u);
  std::int64_t reply_bytes = 0;
  const auto compile = [&] {
    CheckedClient c(server.client());
    c.set_read_timeout(120, 0);
    auto r = post_json(c, "/compile", body);
    if (r) reply_bytes = static_cast<std::int64_t>(r->body.size());
    return r ? r->status : 0;
  };
  // A first small compile warms the runtime up (its caches, the store).
  {
    CheckedClient c(server.client());
    ASSERT_EQ(post_json(c, "/compile", compile_request(10, "warm", false))->status, 200);
  }
  const std::int64_t idle = vesk::test_support::resident_bytes();
  ASSERT_EQ(compile(), 200);
  // The memory is handed back on the trimmer's thread after the reply is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::int64_t first = vesk::test_support::resident_bytes() - idle;
  std::vector<std::int64_t> after;
  for (int i = 1; i < 12; ++i) {
    ASSERT_EQ(compile(), 200) << i;
    after.push_back((vesk::test_support::resident_bytes() - idle) >> 20);
  }
  // The last trim runs on the trimmer's thread, after the pause that
  // follows the one before it.
  std::int64_t all = 0;
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    all = vesk::test_support::resident_bytes() - idle;
    if (all <= 2 * std::max(first, reply_bytes)) break;
  }
  std::string trace;
  for (auto mb : after) trace += " " + std::to_string(mb);
  std::printf("RSS growth after the first compile: %lld MB, after each:%s, after all: %lld MB\n",
              static_cast<long long>(first >> 20), trace.c_str(), static_cast<long long>(all >> 20));
  // What the first took is at least its reply, though it may be handed
  // back before it is measured.
  EXPECT_LE(all, 2 * std::max(first, reply_bytes));
}

TEST(FullAppCompile, MemoryAfterAbandonedLargeRepliesIsHandedBack) {
  // Compiles of a 1 MB text (replies of about 27 MB) whose clients go away
  // after the head of the reply (a reset mid-reply), and one whose client
  // reads nothing until its send deadline cuts it: the memory comes back
  // once the connections are gone, not only after a completed reply.
  vesk::http::fix_mmap_threshold();  // as the server programs do
  Fixture f;
  f.env.set("VESK_API_MAX_BODY_BYTES", "2000000");
  auto built = f.build();
  TestServer server(*built.app, send_deadline_of(1.0));
  const std::string body = compile_request(18500, "gone", false);
  const std::string request = "POST /compile HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  {
    CheckedClient c(server.client());
    ASSERT_EQ(post_json(c, "/compile", compile_request(10, "warm", false))->status, 200);
  }
  const std::int64_t idle = vesk::test_support::resident_bytes();
  std::int64_t held = 0;  // the most the abandoned replies took at once
  for (int i = 0; i < 4; ++i) {
    {
      vesk::test_support::RawConnection conn(server.port());
      ASSERT_TRUE(conn.send(request));
      ASSERT_EQ(vesk::test_support::raw_status(conn.receive_until("\r\n\r\n", 60.0)), 200);
      held = std::max(held, vesk::test_support::resident_bytes() - idle);
      if (i == 3) std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // cut at its deadline
    }
    // The connection goes (reset, or cut), and its reply's bytes with it.
    for (int wait = 0; wait < 500 && server.send_backlog().unsent() != 0; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::int64_t after = vesk::test_support::resident_bytes() - idle;
  std::printf("RSS growth with an abandoned 1 MB compile's reply: %lld MB, after four: %lld MB\n",
              static_cast<long long>(held >> 20), static_cast<long long>(after >> 20));
  EXPECT_EQ(server.send_backlog().unsent(), 0);
  EXPECT_LT(after, held / 2);
}
