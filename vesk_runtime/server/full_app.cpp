// The full HTTP edition's application factory and its API routes. See full_app.hpp.
#include "vesk_runtime/server/full_app.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <tuple>
#include <utility>

#include "vesk_runtime/benchmarks/harness.hpp"
#include "vesk_runtime/installer/layout.hpp"
#include "vesk_runtime/jspace/disabled.hpp"
#include "vesk_runtime/jspace/selection.hpp"
#include "vesk_runtime/lossless/formats.hpp"
#include "vesk_runtime/pack.hpp"
#include "vesk_runtime/public_api.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/server/chat_slots.hpp"
#include "vesk_runtime/server/file_tree.hpp"
#include "vesk_runtime/server/launch.hpp"
#include "vesk_runtime/server/webui.hpp"
#include "vesk_runtime/tokenization.hpp"
#include "vesk_runtime/workspace.hpp"

namespace vesk::server {

using py::Value;
using mirl::IRBatch;

// ---------------------------------------------------------------------------
// Body value rules

namespace body_rules {

namespace {
const Value kNull = nullptr;
}

const Value& get(const Value& payload, const char* key) {
  if (!payload.is_object()) return kNull;
  auto it = payload.find(key);
  return it == payload.end() ? kNull : *it;
}

std::string text(const Value& v, const std::string& fallback) {
  if (v.is_null()) return fallback;
  if (v.is_string()) return v.get<std::string>();
  return py::py_str(v);
}

std::string text_or_default(const Value& v, const std::string& fallback) {
  if (!py::truthy(v)) return fallback;
  return text(v, fallback);
}

std::int64_t integer_or_default(const Value& v, std::int64_t fallback, std::string_view name) {
  return http::body_integer(v, fallback, name);
}

double number_or_default(const Value& v, double fallback, std::string_view name) {
  return http::body_number(v, fallback, name);
}

bool truth(const Value& v) { return py::truthy(v); }

}  // namespace body_rules

namespace {

namespace br = body_rules;

// The name under `key` of a /lossless-compress body: "auto" when missing or
// of no truth, else a text naming "auto" or one of `known`. Anything else is
// the client's mistake, refused with the framework's 422 naming the field:
// "string_type" for a value that is no text (a list, true, a number), and
// "value_error" with `unsupported` and the name for a name of none.
template <class Names>
std::string lossless_choice(const Value& payload, const char* key, const Names& known, const char* unsupported) {
  const Value& v = br::get(payload, key);
  if (!py::truthy(v)) return "auto";
  if (!v.is_string()) http::refuse_body_field("string_type", key, "Input should be a valid string", v);
  const std::string name = v.get<std::string>();
  if (name == "auto") return name;
  for (const auto& k : known) {
    if (name == std::string_view(k)) return name;
  }
  http::refuse_body_field("value_error", key, unsupported + name, v);
}

// The text under `key`, refused with 400 `message` when blank.
std::string required_text(const Value& payload, const char* key, const char* message) {
  std::string t = br::text(br::get(payload, key));
  if (py::strip(t).empty()) throw http::HttpError(400, message);
  return t;
}

std::optional<std::vector<std::string>> comma_list(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  return py::split_stripped(*raw, ",");
}

http::Response ok(const Value& v) { return http::json_response(200, v); }

// About the bytes of the persist report of `batch` in a reply: its ids (each
// quoted, with its comma), the store path and the keys.
std::int64_t persist_report_bytes(const IRBatch& batch, const std::string& store_path) {
  std::int64_t n = 64 + static_cast<std::int64_t>(store_path.size());
  for (const auto& r : batch.records) n += static_cast<std::int64_t>(r.id.size()) + 3;
  return n;
}

// While it lives, the pieces of the request's reply are added without being
// charged one by one, so nothing can refuse them (once a write has committed,
// the reply must go out): the budget charges what the returned reply holds
// beyond what was charged before, whatever its cap.
class UnrefusedCharges {
 public:
  explicit UnrefusedCharges(http::Request& request)
      : request_(request), charge_(std::exchange(request.charge, nullptr)) {}
  ~UnrefusedCharges() { request_.charge = std::move(charge_); }
  UnrefusedCharges(const UnrefusedCharges&) = delete;
  UnrefusedCharges& operator=(const UnrefusedCharges&) = delete;

 private:
  http::Request& request_;
  std::function<void(std::int64_t)> charge_;
};

// The query parameters `namespace`, `scope` and a bounded count (1..`most`).
std::tuple<std::optional<std::string>, std::optional<std::string>, std::int64_t> namespace_scope_limit(
    const http::Request& request, const char* count_name, std::int64_t fallback, std::int64_t most) {
  http::QueryParams q(request);
  auto ns = q.text("namespace");
  auto scope = q.text("scope");
  const std::int64_t count = q.integer(count_name, fallback, 1, most);
  q.finish();
  return {std::move(ns), std::move(scope), count};
}

// The runtime over VESK_SERVER_DB, else the default database path.
std::shared_ptr<runtime::VeskRuntime> open_runtime_from_env() {
  const char* env_db = std::getenv("VESK_SERVER_DB");
  runtime::RuntimeOptions ro;
  ro.store_path = (env_db && *env_db) ? std::string(env_db) : installer::default_runtime_db_path();
  return std::make_shared<runtime::VeskRuntime>(ro);
}

// ---------------------------------------------------------------------------
// Middlewares of this edition

// CORS for the configured origins: preflights of allowed origins are
// answered here; replies to allowed origins carry the allow-origin header.
http::Middleware cors_middleware(std::vector<std::string> origins) {
  return [origins = std::move(origins)](http::Request& request, const http::Next& next) -> http::Response {
    const auto origin = request.header("origin");
    const bool allowed = origin && std::find(origins.begin(), origins.end(), *origin) != origins.end();
    const bool preflight = request.method == "OPTIONS" && origin && request.header("access-control-request-method");
    if (preflight) {
      if (!allowed) {
        http::Response r;
        r.status = 400;
        r.content_type = "text/plain; charset=utf-8";
        r.body = "Disallowed CORS origin";
        r.headers = {{"Vary", "Origin"}};
        return r;
      }
      http::Response r;
      r.status = 200;
      r.content_type = "text/plain; charset=utf-8";
      r.body = "OK";
      r.headers = {{"Access-Control-Allow-Origin", *origin},
                   {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                   {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
                   {"Access-Control-Max-Age", "600"},
                   {"Vary", "Origin"}};
      return r;
    }
    http::Response r = next(request);
    if (allowed) {
      r.headers.emplace_back("Access-Control-Allow-Origin", *origin);
      r.headers.emplace_back("Vary", "Origin");
    }
    return r;
  };
}

// On a loopback bind without a token: only requests that name a loopback
// Host are served, so a page whose DNS name was rebound to 127.0.0.1 cannot
// drive the tokenless API from the user's browser.
http::HeadCheck loopback_host_check() {
  return [](http::Request& request) -> std::optional<http::Response> {
    const auto host = request.header("host");
    if (!host || !is_loopback_host_header(*host))
      return http::detail_response(
          421, "Host header must name localhost or a loopback address on a server bound to loopback without a token");
    return std::nullopt;
  };
}

// On a server without a token, any page the user visits can send requests
// to it that the browser does not ask about first (a form, a beacon, a
// fetch in no-cors mode). So a request that may change state (any method but
// GET, HEAD and OPTIONS) is refused when it carries an Origin that is neither
// the server's own (the Host it was sent to) nor an allowed CORS origin, and
// a body without a Content-Type is not taken for JSON (a browser can send
// one cross-site; a JSON content type it cannot send without asking).
http::HeadCheck cross_site_write_check(std::vector<std::string> origins) {
  return [origins = std::move(origins)](http::Request& request) -> std::optional<http::Response> {
    request.json_requires_content_type = true;
    const std::string& m = request.method;
    if (m == "GET" || m == "HEAD" || m == "OPTIONS") return std::nullopt;
    const auto origin = request.header("origin");
    if (!origin) return std::nullopt;
    const auto host = request.header("host");
    const bool own = host && py::lower(*origin) == "http://" + py::lower(*host);
    if (own || std::find(origins.begin(), origins.end(), *origin) != origins.end()) return std::nullopt;
    return http::detail_response(
        403, "Cross-origin requests that change state are refused on a server without a token");
  };
}

}  // namespace

bool is_loopback_host_header(std::string_view host) {
  std::string h = py::lower(py::strip(host));
  if (h.starts_with("[")) {
    const auto close = h.find(']');
    if (close == std::string::npos) return false;
    const std::string rest = h.substr(close + 1);
    h = h.substr(1, close - 1);
    if (!rest.empty() && !(rest[0] == ':' && rest.find_first_not_of("0123456789", 1) == std::string::npos))
      return false;
    return h == "::1";
  }
  if (const auto colon = h.find(':'); colon != std::string::npos) {
    const std::string port = h.substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string::npos) return false;
    h = h.substr(0, colon);
  }
  if (h == "localhost" || h == "localhost.") return true;
  // 127.0.0.0/8 in dotted-quad form.
  int parts = 0, value = -1;
  bool first_127 = false;
  for (std::size_t i = 0; i <= h.size(); ++i) {
    if (i == h.size() || h[i] == '.') {
      if (value < 0 || value > 255) return false;
      if (parts == 0) first_127 = value == 127;
      ++parts;
      value = -1;
    } else if (h[i] >= '0' && h[i] <= '9') {
      value = (value < 0 ? 0 : value * 10) + (h[i] - '0');
      if (value > 255) return false;
    } else {
      return false;
    }
  }
  return parts == 4 && first_127;
}

std::vector<std::pair<std::string, std::string>> route_table(const http::App& app) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : app.routes()) {
    if (r.path == "/" && r.dependencies.empty()) continue;  // the web UI's start page
    std::string methods;
    for (const auto& m : r.methods) methods += (methods.empty() ? "" : ",") + m;
    out.emplace_back(methods, r.path);
  }
  return out;
}

// ---------------------------------------------------------------------------
// The factory

FullApp create_app(FullAppOptions options) {
  FullApp out;
  if (!options.runtime) options.runtime = open_runtime_from_env();
  auto rt = options.runtime;
  out.runtime = rt;
  out.limiter = std::make_shared<RateLimiter>(rate_limit_from_env(), rate_limit_max_keys_from_env());
  // Health never waits for a store connection: the probe tests one that is
  // free, and a store whose connections are all lent is in use, not down.
  auto readiness = std::make_shared<ReadinessCache>(ReadinessProbe{[rt] { return rt->try_check_ready(); }});
  const char* raw_token = std::getenv("VESK_API_TOKEN");
  const std::optional<std::string> token = raw_token ? std::optional<std::string>(raw_token) : std::nullopt;
  out.state = options.shutdown_state ? options.shutdown_state : std::make_shared<ShutdownState>();
  std::shared_ptr<jspace::JLensWorker> worker = options.jlens_worker;
  if (!worker) worker = jspace::jlens_worker_from_env();

  auto app = std::make_shared<http::App>();
  out.app = app;
  // The web UI's files sit innermost, so every layer below wraps them too.
  const std::optional<std::string> ui = webui_dir();
  if (ui) app->add_middleware(webui_static_middleware(*app, *ui));
  app->add_middleware(shutdown_middleware(out.state));
  const std::int64_t max_body_bytes = max_body_bytes_from_env();
  app->add_middleware(body_budget_middleware(std::make_shared<BodyBudget>(body_budget_for(max_body_bytes))));
  app->add_middleware(body_size_limit_middleware(max_body_bytes));
  const std::vector<std::string> cors_origins = cors_origins_from_env();
  if (!cors_origins.empty()) app->add_middleware(cors_middleware(cors_origins));
  out.tokenless = !token || token->empty();
  if (out.tokenless) app->add_check(cross_site_write_check(cors_origins));

  auto guard = make_guard(out.limiter, token, &LOGGER);
  auto rate_limit_only = make_rate_limit_only(out.limiter, token);

  // Whether writes were last refused for lack of space; health reads it.
  FreeSpace free_space = options.free_space;
  if (!free_space) free_space = [path = rt->store()->path()] { return free_bytes_beside(path); };
  auto disk = std::make_shared<DiskSpaceState>(std::move(free_space));
  app->set_error_handler([disk](http::Request&, std::exception_ptr failure) {
    std::string kind = "Exception";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      // A busy store (no connection free in time) did nothing: the client
      // may send the request again; a full disk is named as such.
      if (auto answer = known_failure_response(e, *disk)) return std::move(*answer);
      kind = py::exception_class_name(e);
    } catch (...) {
    }
    LOGGER.error("Request failed: %s", kind);
    return http::detail_response(500, "Internal server error");
  });

  auto store = [rt]() -> storage::SQLiteStore& { return *rt->store(); };
  auto get = [&](const char* path, http::Handler h) { app->add_route({{"GET"}, path, {guard}, std::move(h)}); };
  auto post = [&](const char* path, http::Handler h) { app->add_route({{"POST"}, path, {guard}, std::move(h)}); };

  // 1-2 health
  auto health_route = [&](const char* path, bool with_version) {
    app->add_route({{"GET", "HEAD"}, path, {rate_limit_only}, [readiness, disk, with_version](http::Request&) {
                      const bool ready = readiness->check() && !disk->full();
                      Value body = Value::object({{"status", ready ? "ok" : "degraded"}});
                      if (with_version) body["api_version"] = public_api::PUBLIC_API_VERSION;
                      return http::json_response(ready ? 200 : 503, body);
                    }});
  };
  health_route("/health", false);
  health_route("/v1/health", true);

  // 3-5 public memory API
  using PublicFn = Value (*)(public_api::MemoryRuntime&, const Value&);
  auto memory_route = [&](const char* path, PublicFn fn) {
    post(path, [rt, fn, disk](http::Request& request) {
      const Value payload = http::json_object_body(request);
      try {
        http::Response answer = ok(fn(*rt, payload));
        if (fn == &public_api::remember) disk->note_write();
        return answer;
      } catch (const py::PublicAPIInputError& e) {
        throw http::HttpError(400, std::string(e.what()));
      }
    });
  };
  memory_route("/v1/memories", &public_api::remember);
  memory_route("/v1/memories/recall", &public_api::recall);
  memory_route("/v1/context", &public_api::context);

  // 6 stats
  get("/stats", [store](http::Request&) { return ok(store().get_stats()); });

  // 7-10 workspace
  get("/workspace/capabilities", [worker](http::Request&) {
    Value doc = jspace::workspace_capabilities(*worker);
    std::vector<std::string> sorted(workspace::WORKSPACE_EVENT_TYPES.begin(), workspace::WORKSPACE_EVENT_TYPES.end());
    std::sort(sorted.begin(), sorted.end());
    doc["event_types"] = sorted;
    return ok(doc);
  });
  get("/workspace/events", [store](http::Request& request) {
    http::QueryParams q(request);
    const auto run_id = q.text("run_id");
    const std::int64_t after = q.integer("after", 0, 0);
    const std::int64_t limit = q.integer("limit", 500, 1, 2000);
    const auto ns = q.text("namespace");
    const auto scope = q.text("scope");
    q.finish();
    Value events = store().iter_workspace_events(run_id, after, limit, ns, scope);
    const std::int64_t next_after = events.empty() ? after : events.back()["event_id"].get<std::int64_t>();
    Value body = Value::object();
    body["events"] = std::move(events);
    body["run_id"] = run_id ? Value(*run_id) : Value(nullptr);
    body["next_after"] = next_after;
    return ok(body);
  });
  get("/workspace/runs", [store](http::Request& request) {
    const auto [ns, scope, limit] = namespace_scope_limit(request, "limit", 100, 500);
    return ok(Value::object({{"runs", store().list_workspace_runs(ns, scope, limit)}}));
  });
  get("/workspace/runs/{run_id}", [store](http::Request& request) {
    http::QueryParams q(request);
    const std::int64_t after = q.integer("after", 0, 0);
    const std::int64_t limit = q.integer("limit", 2000, 1, 2000);
    q.finish();
    const std::string run_id = request.path_param("run_id");
    try {
      return ok(store().get_workspace_run(run_id, true, after, limit));
    } catch (const py::KeyError& e) {
      throw http::HttpError(404, py::py_repr(Value(std::string(e.what()))));
    }
  });

  // 11-16 knowledge graph and identity merges
  get("/knowledge-graph", [store](http::Request& request) {
    http::QueryParams q(request);
    knowledge_graph::GraphQuery g;
    g.query = q.text_at_most("query", knowledge_graph::MAX_SEARCH_TEXT_CHARS);
    g.root_id = q.text("root_id");
    g.namespace_ = q.text("namespace");
    g.scope = q.text("scope");
    g.agent_id = q.text("agent_id");
    g.kinds = comma_list(q.text("kinds"));
    g.at = q.text("at");
    g.include_history = q.boolean("include_history", false);
    g.limit = q.integer("limit", 300, 1, 1000);
    g.hops = q.integer("hops", 2, 0, 5);
    q.finish();
    return ok(store().knowledge_graph(g));
  });
  get("/knowledge-node", [store](http::Request& request) {
    http::QueryParams q(request);
    const std::string node_id = q.required_text("node_id");
    const bool include_history = q.boolean("include_history", true);
    const auto at = q.text("at");
    knowledge_graph::NodeLinksPage links;
    links.offset = q.integer("links_offset", 0, 0);
    links.limit = q.integer("links_limit", knowledge_graph::kNodeLinksDefault, 1, knowledge_graph::kNodeLinksMax);
    q.finish();
    try {
      return ok(store().knowledge_node(node_id, include_history, at, links));
    } catch (const py::KeyError&) {
      throw http::HttpError(404, "knowledge node not found: " + node_id);
    }
  });
  get("/identity-merges", [store](http::Request& request) {
    http::QueryParams q(request);
    const auto node_id = q.text("node_id");
    const auto ns = q.text("namespace");
    const auto scope = q.text("scope");
    const auto statuses = q.text("statuses");
    q.finish();
    if (node_id) {
      Value body = Value::object();
      body["node_id"] = *node_id;
      body["merges"] = store().identity_merge_audit(*node_id);
      return ok(body);
    }
    return ok(Value::object({{"merges", store().identity_merges(ns, scope, comma_list(statuses))}}));
  });
  // The merge actions take their values from the query; a body, when one
  // is sent, is still refused unless it is a JSON object, as every route
  // that reads one refuses it.
  post("/identity-merges/generate", [store](http::Request& request) {
    http::refuse_unreadable_body(request);
    const auto [ns, scope, max_candidates] = namespace_scope_limit(request, "max_candidates", 500, 5000);
    return ok(store().generate_identity_merge_candidates(ns, scope, max_candidates));
  });
  auto merge_action_error = [](const py::ValueError& e) {
    const std::string message = e.what();
    return http::HttpError(message.starts_with("unknown merge") ? 404 : 409, message);
  };
  auto merge_reply = [](const std::string& id, const std::string& status) {
    Value body = Value::object();
    body["merge_id"] = id;
    body["status"] = status;
    return ok(body);
  };
  post("/identity-merges/{merge_id}/accept", [store, merge_action_error, merge_reply](http::Request& request) {
    http::refuse_unreadable_body(request);
    const std::string id = request.path_param("merge_id");
    try {
      return merge_reply(id, store().accept_identity_merge(id));
    } catch (const py::ValueError& e) {
      throw merge_action_error(e);
    }
  });
  post("/identity-merges/{merge_id}/split", [store, merge_action_error, merge_reply](http::Request& request) {
    http::refuse_unreadable_body(request);
    http::QueryParams q(request);
    const auto reason = q.text("reason");
    q.finish();
    const std::string id = request.path_param("merge_id");
    try {
      store().split_identity_merge(id, reason);
    } catch (const py::ValueError& e) {
      throw merge_action_error(e);
    }
    return merge_reply(id, "split");
  });

  // 17 trace, 18 tree
  get("/trace", [store](http::Request& request) {
    http::QueryParams q(request);
    const std::string root_id = q.required_text("root_id");
    q.finish();
    try {
      return ok(store().trace(root_id).to_dict());
    } catch (const py::KeyError& e) {
      throw http::HttpError(404, py::py_repr(Value(std::string(e.what()))));
    } catch (const py::ValueError& e) {
      throw http::HttpError(404, std::string(e.what()));
    }
  });
  get("/tree", [](http::Request& request) {
    http::QueryParams q(request);
    const std::string path = q.text("path", std::string(".")).value();
    q.finish();
    return ok(tree_reply(path));
  });

  // 19 benchmark
  post("/benchmark", [rt](http::Request& request) {
    const Value payload = http::json_object_body(request);
    const std::string suite = br::text(br::get(payload, "suite"), "all");
    const auto& names = benchmarks::BENCHMARK_SUITES;
    if (suite != "all" && std::find(names.begin(), names.end(), suite) == names.end())
      throw http::HttpError(400, "invalid suite");
    benchmarks::SuiteOptions so;
    so.suite = suite;
    so.persist = br::truth(br::get(payload, "persist"));
    so.holdout = br::truth(br::get(payload, "holdout"));
    if (so.holdout) {
      const char* allow = std::getenv("VESK_API_ALLOW_BENCHMARK_HOLDOUT");
      if (!allow || std::string(allow) != "1")
        throw http::HttpError(403,
                              "holdout requires VESK_API_ALLOW_BENCHMARK_HOLDOUT=1; see the benchmark publication "
                              "policy in docs/benchmark-policy.md before scoring holdout fixtures");
      const char* confirm = std::getenv("VESK_API_CONFIRM_HOLDOUT");
      if (!confirm || std::string(confirm) != "1")
        throw http::HttpError(403, "holdout requires VESK_API_CONFIRM_HOLDOUT=1 (mirrors CLI --confirm-holdout)");
    }
    try {
      return ok(rt->run_benchmark_suite(so));
    } catch (const py::ValueError& e) {
      // A value error of the run (a suite without holdout fixtures, a
      // holdout folder or fixture that is missing, a family this build does
      // not have) is answered with its own message, which names what to mend.
      throw http::HttpError(400, std::string(e.what()));
    }
  });

  // 20 host metrics
  auto last_cpu = std::make_shared<CpuSample>();
  auto sources = std::make_shared<HostMetricSources>(options.metric_sources);
  get("/sys-metrics", [rt, last_cpu, sources](http::Request&) {
    return ok(sys_metrics(*sources, *last_cpu, rt->store()->path()));
  });

  // 21-26 runtime operations
  // {"records": the batch JSON, "persist": the report when stored}, written
  // record by record: a large batch is never held as one JSON value. The
  // whole reply, the report included, is charged to the memory budget before
  // anything is stored: a write that committed is never answered 503 for
  // want of room, which a client would retry and so store twice.
  auto compile_reply = [rt, disk](http::Request& request, IRBatch& batch, bool persist) {
    http::JsonReplyWriter reply(request);
    reply.raw(R"({"records":[)");
    const std::vector<const mirl::MIRLRecord*> order = mirl::sorted_by_id(batch.records);
    constexpr std::size_t kSample = 64;
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i) reply.raw(",");
      reply.value(order[i]->to_dict());
      // Room for the whole text, estimated from the first records.
      if (i + 1 == kSample && order.size() > kSample)
        reply.expect(reply.size() / kSample * order.size() * 5 / 4 + 4096);
    }
    if (!persist) {
      reply.raw("]}");
      return reply.finish(200);
    }
    reply.raw("]");
    if (request.charge) request.charge(persist_report_bytes(batch, rt->store()->path()));
    const mirl::PersistReport report = rt->persist_ir(batch);
    disk->note_write();
    const UnrefusedCharges committed(request);
    reply.raw(R"(,"persist":)");
    reply.value(report.to_dict());
    reply.raw("}");
    return reply.finish(200);
  };
  post("/compile", [rt, compile_reply](http::Request& request) {
    const Value payload = http::json_object_body(request);
    const std::string text = required_text(payload, "text", "text is required");
    const std::string source_ref = br::text_or_default(br::get(payload, "source_ref"), "api://compile");
    const std::string ns = br::text_or_default(br::get(payload, "ns"), "local.default");
    const std::string scope = br::text_or_default(br::get(payload, "scope"), "thread");
    const std::string agent = py::strip(br::text_or_default(br::get(payload, "agent_id"), ""));
    // Compiled into the ids of its namespace and scope, as every road that
    // writes a text compiles, so the same text stored elsewhere (a remembered
    // memory, a chat turn, another namespace) keeps its rows.
    IRBatch batch = rt->compile_nl_scoped(text, source_ref, ns, scope,
                                          agent.empty() ? std::nullopt : std::optional<std::string>(agent));
    return compile_reply(request, batch, br::truth(br::get(payload, "persist")));
  });
  post("/compile-dsl", [rt, compile_reply](http::Request& request) {
    const Value payload = http::json_object_body(request);
    const std::string dsl = required_text(payload, "dsl", "dsl is required");
    const std::string ns = br::text_or_default(br::get(payload, "ns"), "local.default");
    const std::string scope = br::text_or_default(br::get(payload, "scope"), "project");
    IRBatch batch;
    try {
      batch = rt->compile_dsl(dsl, ns, scope);
    } catch (const py::Exception& e) {
      // Compiling reads nothing but the text: a text that is not DSL (a line
      // outside a block, an unknown status word) is the caller's, answered
      // with the compiler's message.
      throw http::HttpError(400, std::string(e.what()));
    }
    return compile_reply(request, batch, br::truth(br::get(payload, "persist")));
  });
  get("/search", [rt](http::Request& request) {
    http::QueryParams q(request);
    const std::string query = q.required_text("query");
    runtime::VeskRuntime::SearchOptions so;
    so.scope = q.text("scope");
    so.budget = q.integer("budget", 5, 1, 200);
    so.lens = q.text("lens", std::string("general")).value();
    q.finish();
    return ok(rt->search_ir(query, so).to_dict());
  });
  post("/context", [rt](http::Request& request) {
    const Value payload = http::json_object_body(request);
    const std::string query = required_text(payload, "query", "query is required");
    runtime::VeskRuntime::SearchOptions so;
    so.budget = std::clamp<std::int64_t>(br::integer_or_default(br::get(payload, "budget"), 5, "budget"), 1, 200);
    const Value& scope = br::get(payload, "scope");
    if (scope.is_string()) so.scope = scope.get<std::string>();
    so.lens = br::text_or_default(br::get(payload, "lens"), "general");
    const mirl::SearchResult found = rt->search_ir(query, so);
    std::vector<std::string> ids;
    for (const auto& c : found.candidates) ids.push_back(c.record.id);
    const std::string lens = br::text_or_default(br::get(payload, "lens"), "rag");
    const std::int64_t pack_budget =
        std::clamp<std::int64_t>(br::integer_or_default(br::get(payload, "pack_budget"), 512, "pack_budget"), 1, 65536);
    const std::string mode = br::text_or_default(br::get(payload, "mode"), "context");
    const bool persist = br::truth(br::get(payload, "persist"));
    Value body = Value::object();
    body["query"] = query;
    body["candidates"] = found.to_dict()["candidates"];
    if (ids.empty()) {
      // No hit: an empty pack, not a pack of every stored record (the pack
      // operation reads an empty id list as "no restriction"). Asked to
      // persist, it is stored as a hit's pack is (under the namespace and
      // scope the runtime gives a pack without records), so the id the reply
      // names can be traced.
      const mirl::Pack empty = pack::pack_records({}, lens, pack_budget, mode, "default", std::nullopt);
      if (persist) {
        IRBatch one{{pack::pack_record(empty, "local.default", "project")}};
        rt->store()->persist_ir(one);
      }
      body["pack"] = empty.to_dict();
    } else {
      body["pack"] = rt->pack_ir(ids, lens, pack_budget, "default", mode, persist).to_dict();
    }
    return ok(body);
  });
  post("/lossless-compress", [](http::Request& request) {
    const Value payload = http::json_object_body(request);
    const std::string text = required_text(payload, "text", "text is required");
    const std::string codec = lossless_choice(payload, "codec", lossless::LOSSLESS_CODECS, "Unsupported lossless codec: ");
    const std::string transform =
        lossless_choice(payload, "transform", lossless::LOSSLESS_TRANSFORMS, "Unsupported lossless transform: ");
    const std::string tokenizer =
        lossless_choice(payload, "tokenizer", tokenization::TOKENIZER_CHOICES, "Unsupported tokenizer: ");
    const double savings = br::number_or_default(br::get(payload, "min_token_savings"), 0.3, "min_token_savings");
    const auto result = lossless::benchmark_text_lossless(text, codec, transform, savings, 4, tokenizer);
    return ok(result.to_dict(br::truth(br::get(payload, "include_machine_text"))));
  });
  post("/persist", [rt, disk](http::Request& request) {
    const Value payload = http::json_object_body(request);
    const Value& records = br::get(payload, "records");
    if (!records.is_array()) throw http::HttpError(400, "records list is required");
    IRBatch batch;
    try {
      batch = IRBatch::from_json(records);
    } catch (const py::Exception&) {
      // A record dictionary that cannot be read is the caller's: the reader's
      // error as the host shows it, e.g. KeyError('id').
      throw http::HttpError(400, py::exception_repr(std::current_exception()));
    }
    http::Response answer = ok(rt->persist_ir(batch).to_dict());
    disk->note_write();
    return answer;
  });

  // 27-28 chat
  register_chat_routes(*app, guard, rt, worker);

  // Reads the dashboard needs beyond the routes above: the whole of a
  // namespace's graph, and the stored benchmark runs.
  // Every node of one namespace, a page at a time, with the counts of the
  // whole namespace: `namespace` names a stored namespace as it is;
  // `memory_namespace` one as the memory routes take it (checked as they
  // check it, then stored under its internal name).
  get("/knowledge-graph/namespace", [store](http::Request& request) {
    http::QueryParams q(request);
    knowledge_graph::NamespacePageQuery page;
    page.namespace_ = q.text("namespace");
    const auto memory_namespace = q.text("memory_namespace");
    page.scope = q.text("scope");
    page.query = q.text_at_most("query", knowledge_graph::MAX_SEARCH_TEXT_CHARS);
    page.offset = q.integer("offset", 0, 0);
    page.limit = q.integer("limit", 300, 1, 1000);
    page.after = q.text("after");
    q.finish();
    if (memory_namespace) {
      try {
        const std::string typed = public_api::_validate_dimension(Value(*memory_namespace), "namespace", "");
        page.namespace_ = public_api::_internal_namespace(typed, std::nullopt);
      } catch (const py::PublicAPIInputError& e) {
        throw http::HttpError(400, std::string(e.what()));
      }
    }
    if (!knowledge_graph::has_text(page.namespace_))
      throw http::HttpError(400, "namespace or memory_namespace is required");
    // A search stops when its client has gone: nobody reads its answer.
    if (request.client_connected) page.stopped = [&request] { return !request.client_connected(); };
    try {
      return ok(store().knowledge_namespace_page(page));
    } catch (const py::ValueError& e) {
      if (std::string_view(e.what()) == knowledge_graph::NOT_A_CURSOR) throw http::HttpError(422, e.what());
      throw;
    }
  });
  // The stored benchmark runs, newest first.
  get("/benchmark/runs", [store](http::Request& request) {
    http::QueryParams q(request);
    const std::int64_t limit = q.integer("limit", 20, 1, 500);
    q.finish();
    return ok(Value::object({{"runs", store().list_benchmark_runs(limit)}}));
  });

  // 29 the web UI's start page, after every API route.
  if (ui) add_webui_index_route(*app, *ui);
  mark_short_routes(*app, rt->waits_outside());
  // Outermost, after every other layer.
  if (options.bind_host) check_host_on_loopback_bind(out, *options.bind_host);
  return out;
}

void check_host_on_loopback_bind(FullApp& built, std::string_view bind_host) {
  if (!built.tokenless || built.host_checked || is_remote_bind(bind_host)) return;
  built.app->add_check(loopback_host_check());
  built.host_checked = true;
}

FullApp create_app_from_env(std::optional<std::string> bind_host) {
  FullAppOptions options;
  options.runtime = open_runtime_from_env();
  options.bind_host = std::move(bind_host);
  return create_app(std::move(options));
}

}  // namespace vesk::server
