// POST /chat/stream read by real clients (curl -N, and a socket client that
// goes away mid-stream): the frames and their order, the run they are
// logged in, provider failures, disconnects and the J-Space read-outs.
#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/cpp/chat/chat_fixture.hpp"
#include "vesk_runtime/py/log.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/storage/sqlite_db.hpp"
#include "vesk_runtime/workspace.hpp"

namespace {

using vesk::py::Value;
using vesk::testing::ChatFixture;
using vesk::testing::ProviderReply;
using vesk::testing::ProviderRequest;

// One parsed server-sent event. The id stays as the text of its line, so it can be compared with
// the dumped event_id, while data is parsed as JSON.
struct Frame {
  std::string id, event;
  Value data;
};

struct Streamed {
  std::string head;  // the reply head as curl wrote it
  std::string raw;
  std::vector<Frame> frames;
  // The name may be given in any case, since both sides are lowered, and the first matching line
  // wins. getline leaves the CR of a CRLF line end, which strip takes off with the space after the
  // colon. An absent header gives "", so a starts_with check on the result fails instead of
  // throwing.
  std::string header(const std::string& name) const {
    std::istringstream in(head);
    std::string line;
    const std::string want = vesk::py::lower(name) + ":";
    while (std::getline(in, line)) {
      if (vesk::py::lower(line).starts_with(want)) return vesk::py::strip(line.substr(want.size()));
    }
    return "";
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const Frame& f : frames) out.push_back(f.event);
    return out;
  }
};

// Cuts the body at blank lines. A tail without its closing "\n\n" is dropped, so a frame cut off
// in transit does not count as received. Lines with other prefixes are ignored, and a second data
// line in one frame would replace the first.
std::vector<Frame> parse_frames(const std::string& raw) {
  std::vector<Frame> out;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t end = raw.find("\n\n", pos);
    if (end == std::string::npos) break;
    Frame f;
    std::istringstream in(raw.substr(pos, end - pos));
    std::string line;
    while (std::getline(in, line)) {
      // The substr offsets are the prefix lengths: "id: " is 4, "event: " is 7 and "data: " is 6,
      // so "event: tool" gives "tool".
      if (line.starts_with("id: ")) f.id = line.substr(4);
      else if (line.starts_with("event: ")) f.event = line.substr(7);
      else if (line.starts_with("data: ")) f.data = vesk::py::json_loads(line.substr(6));
    }
    out.push_back(std::move(f));
    pos = end + 2;
  }
  return out;
}

// The stream as curl -N reads it.
Streamed curl_stream(const ChatFixture& f, const Value& body) {
  const auto dir = vesk::testing::make_temp_dir("chat-curl");
  const std::string body_file = (dir / "body.json").string(), head_file = (dir / "head.txt").string();
  // The unnamed ofstream is destroyed at the end of this statement, which flushes and closes the
  // file before curl opens it.
  std::ofstream(body_file) << vesk::py::compact_json(body);
  // -D sends the head to its own file, so stdout carries nothing but the frames. --max-time 30
  // bounds a stream that does not end, and --data-binary posts the file unchanged.
  const std::string cmd = "curl -sN --max-time 30 -D " + head_file + " -H 'Content-Type: application/json' --data-binary @" +
                          body_file + " http://127.0.0.1:" + std::to_string(f.server->port()) + "/chat/stream";
  Streamed out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // Without a pipe the result stays empty, and the caller's check of the event types reports it.
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.raw.append(buf, n);
  ::pclose(p);
  // Read after pclose, which waits for curl to exit, so the head file is complete by now.
  std::ifstream head(head_file);
  out.head.assign(std::istreambuf_iterator<char>(head), {});
  out.frames = parse_frames(out.raw);
  return out;
}

// Reads the run straight from the store, not over HTTP: "run" holds the status and metadata,
// "events" the logged events.
Value run_of(ChatFixture& f, const std::string& run_id) { return f.runtime->store()->get_workspace_run(run_id); }

// Fields of extra replace the defaults of the same name, so a test can swap base_url or message
// and keep the rest. EventsInOrderAndLoggedInTheRun relies on the default message being 15
// characters long.
Value base_request(ChatFixture& f, Value extra = Value::object()) {
  Value body = Value::object({{"message", "Tell me a story"}, {"model", "m1"}, {"base_url", f.local_base()}});
  for (auto& [k, v] : extra.items()) body[k] = v;
  return body;
}

// Every text value of a record, to any depth.
void texts_of(const Value& v, std::vector<std::string>& out) {
  if (v.is_string()) out.push_back(v.get<std::string>());
  if (v.is_array() || v.is_object())
    for (const Value& item : v) texts_of(item, out);
  // The loop above yields only the values of an object, so the keys need this second pass; a key
  // name could hold the searched text too.
  if (v.is_object())
    for (const auto& item : v.items()) out.push_back(item.key());
}

// The server's key comes back from the provider spelled in other ways: in a
// 401 body (the 502 detail), in a 200 answer (the reply of /chat and the
// deltas of /chat/stream) and in the message the user sent (the stored
// turn). No spelling reaches the caller or the store.
TEST(ChatKeyRedaction, NoSpellingOfTheServersKeyLeavesTheRoutes) {
  ChatFixture f;
  // The slash and the spaces make the JSON, URL and plain forms differ. The digits at the end are
  // searched for on their own later, to catch a key that was removed only in part.
  const std::string key = "sk-live/Own Key_0123456789";
  f.use_server_key(key);
  // Every character of the key written by a printf format.
  auto each_char = [&](const char* format) {
    std::string out;
    for (char c : key) {
      char buf[8];
      std::snprintf(buf, sizeof buf, format, static_cast<unsigned char>(c));
      out += buf;
    }
    return out;
  };
  const std::vector<std::pair<std::string, std::string>> spellings = {
      {"as itself", key},
      {"JSON with \\/", "sk-live\\/Own Key_0123456789"},
      {"\\u escapes, lower case", each_char("\\u%04x")},
      {"\\u escapes, upper case", each_char("\\u%04X")},
      {"URL query form", "sk-live%2FOwn+Key_0123456789"},
      {"URL query form, lower case", "sk-live%2fOwn%20Key_0123456789"},
      {"URL-encoded whole, lower case", each_char("%%%02x")},
      {"URL-encoded whole, upper case", each_char("%%%02X")},
      {"split by LF", "sk-live/Own Key_01234\n56789"},
      {"split by CRLF", "sk-l\r\nive/Own Key_0123456789"},
      {"JSON-escaped break", "sk-live/Own Key\\n_0123456789"},
      {"mixed", "sk-live\\u002fOwn+Key_012\r\n3456789"},
  };
  // Guards spelled, which the loop below writes and the provider script reads while it answers a
  // request. The body lambda reads it without the lock because it runs on the test's own thread,
  // the only writer.
  std::mutex mu;
  std::string spelled;
  // The path prefix picks the answer: /refuse gives the 401 that ends up in an error detail, while
  // other paths give a normal reply that quotes the key.
  f.provider.script([&](const ProviderRequest& r) -> ProviderReply {
    std::lock_guard lock(mu);
    if (r.path.starts_with("/refuse")) return {401, "{\"error\": \"token " + spelled + " rejected\"}"};
    return {200, vesk::testing::openai_reply("Your key is " + spelled + ".")};
  });
  auto body = [&](const std::string& prefix) {
    return Value::object({{"message", "My key is " + spelled + "."},
                          {"model", "m1"},
                          {"base_url", f.provider.base("provider.test", prefix)},
                          {"env_key", "OPENAI_API_KEY"},
                          {"use_memory", false}});
  };
  for (const auto& [name, spelling] : spellings) {
    SCOPED_TRACE(name);
    {
      // The inner block releases the lock before the chat calls. Held any longer, the script would
      // wait for the lock while the chat call waits for the script.
      std::lock_guard lock(mu);
      spelled = spelling;
    }
    const auto refused = f.chat(body("/refuse"));
    EXPECT_EQ(refused.first, 502);
    // The whole detail is compared, so the text around the key has to survive: only the key itself
    // is replaced.
    EXPECT_EQ(refused.second["detail"], "provider error 401: {\"error\": \"token [redacted] rejected\"}");

    const auto answered = f.chat(body("/v1"));
    ASSERT_EQ(answered.first, 200) << answered.second.dump();
    EXPECT_EQ(answered.second["reply"], "Your key is [redacted].");
    ASSERT_TRUE(answered.second.contains("persisted_memory")) << answered.second.dump();
    // Redaction must not touch the outgoing request: the provider still gets the key as it was
    // configured.
    EXPECT_EQ(f.provider.requests().back().header("authorization"), "Bearer " + key);

    auto res = f.post("/chat/stream", body("/v1"));
    ASSERT_TRUE(res);
    // The deltas are joined before comparing, so the check does not depend on where the reply was
    // cut.
    std::string deltas;
    for (const Frame& fr : parse_frames(res->body))
      if (fr.event == "answer_delta") deltas += fr.data["payload"]["text"].get<std::string>();
    EXPECT_EQ(deltas, "Your key is [redacted].");

    // Both turns are stored, and hold the key in no spelling.
    std::set<std::string> contents;
    // The store keeps the turns of the earlier spellings too. They all redact to the same two
    // texts, so the set stays at two entries however many rounds have run.
    for (const vesk::mirl::MIRLRecord& r : f.runtime->store()->load_ir().records) {
      std::vector<std::string> texts;
      texts_of(r.to_dict(), texts);
      for (const std::string& t : texts) {
        EXPECT_EQ(t.find(spelling), std::string::npos) << r.id << ": " << t;
        // Finds what the search above misses: a key whose front was replaced but whose digits were
        // left behind.
        EXPECT_EQ(t.find("0123456789"), std::string::npos) << r.id << ": " << t;
      }
      if (r.kind == vesk::mirl::RecordKind::RAW) contents.insert(r.attrs["content"].get<std::string>());
    }
    EXPECT_EQ(contents, (std::set<std::string>{"User: My key is [redacted].", "Assistant: Your key is [redacted]."}));
  }
}

// Follows one successful stream from end to end. The reply of 200 characters is cut into pieces of
// 96, 96 and 8, which makes three answer_delta events.
TEST(ChatStream, EventsInOrderAndLoggedInTheRun) {
  ChatFixture f;
  const std::string reply(200, 'r');
  f.provider.script([&](const ProviderRequest&) -> ProviderReply { return {200, vesk::testing::openai_reply(reply)}; });
  const Streamed s = curl_stream(f, base_request(f));
  EXPECT_NE(s.head.find("200"), std::string::npos) << s.head;
  EXPECT_TRUE(s.header("content-type").starts_with("text/event-stream")) << s.head;
  EXPECT_EQ(s.header("cache-control"), "no-cache, no-transform");
  EXPECT_EQ(s.header("x-accel-buffering"), "no");
  const std::string run_id = s.header("x-vesk-workspace-run");
  // An ASSERT, since the loop below compares each frame with this id and the stored run is looked
  // up by it.
  ASSERT_TRUE(run_id.starts_with("ws:")) << s.head;

  // 9 + n events, n = ceil(200 / 96) = 3.
  const std::vector<std::string> expected = {"run", "retrieval", "graph_activation", "reasoning_summary", "decision", "tool",
                                             "tool", "answer_delta", "answer_delta", "answer_delta", "verification",
                                             "completion"};
  // The fixed indexes used below (5 and 6 for tool, 7 to 9 for the deltas, 10 for verification)
  // hold only if this list matches, so a mismatch stops the test here.
  ASSERT_EQ(s.types(), expected) << s.raw;
  std::string joined;
  for (std::size_t i = 0; i < s.frames.size(); ++i) {
    const Frame& fr = s.frames[i];
    EXPECT_EQ(fr.data["run_id"], run_id);
    // seq starts at 1 and has no gaps: frame 0 carries 1 and frame 11 carries 12.
    EXPECT_EQ(fr.data["seq"], i + 1);
    EXPECT_EQ(fr.id, fr.data["event_id"].dump());
    EXPECT_EQ(fr.data["agent_id"], "m1");
  }
  // This fixture is built without a J-Space worker, so the first event reports the capability as
  // unavailable.
  EXPECT_EQ(s.frames[0].data["payload"]["jlens_capability"]["backend"], "unavailable");
  EXPECT_EQ(s.frames[5].data["payload"]["status"], "started");
  EXPECT_EQ(s.frames[6].data["payload"]["status"], "completed");
  // Offset and final flag of each piece. Offsets count from the start of the reply, 2 * 96 = 192
  // for the last, and only the last is marked final.
  const std::vector<std::pair<int, bool>> deltas = {{0, false}, {96, false}, {192, true}};
  for (std::size_t i = 0; i < 3; ++i) {
    const Value& p = s.frames[7 + i].data["payload"];
    EXPECT_EQ(p["offset"], deltas[i].first);
    EXPECT_EQ(p["final"], deltas[i].second);
    joined += p["text"].get<std::string>();
  }
  EXPECT_EQ(joined, reply);
  const Value& verification = s.frames[10].data["payload"];
  EXPECT_EQ(verification["check"], "answer_and_memory");
  EXPECT_EQ(verification["status"], "passed");
  EXPECT_EQ(verification["chat_persisted"], true);
  EXPECT_EQ(verification["answer_sha256"], vesk::workspace::content_fingerprint(reply));
  EXPECT_EQ(s.frames[11].data["payload"]["answer_chars"], 200);

  // The run holds the same events, and reads as completed.
  const Value run = run_of(f, run_id);
  EXPECT_EQ(run["run"]["status"], "completed");
  EXPECT_EQ(run["run"]["metadata"]["message_chars"], 15);
  // Equal sizes are required first, because the loop indexes the stored events by the frame's
  // position.
  ASSERT_EQ(run["events"].size(), s.frames.size());
  // Each stored event is turned back into wire text and compared with a frame rebuilt from its
  // parsed parts, so id, event name and data must all agree.
  for (std::size_t i = 0; i < s.frames.size(); ++i)
    EXPECT_EQ(vesk::workspace::sse_frame(run["events"][i]), "id: " + s.frames[i].id + "\nevent: " + s.frames[i].event +
                                                                "\ndata: " + vesk::workspace::workspace_json(s.frames[i].data) + "\n\n");
}

// With retrieval, J-Space and storing all unavailable or turned off, the steps still send their
// events. The jlens outcome takes an extra verification event at index 8, before the one for the
// answer at index 9.
TEST(ChatStream, MemoryOffAndJSpaceOff) {
  ChatFixture f;
  const Streamed s = curl_stream(f, base_request(f, Value::object({{"use_memory", false}, {"jspace", true}, {"persist_chat", false}})));
  const std::vector<std::string> expected = {"run", "retrieval", "graph_activation", "reasoning_summary", "decision", "tool",
                                             "tool", "answer_delta", "verification", "verification", "completion"};
  ASSERT_EQ(s.types(), expected) << s.raw;
  const Value& retrieval = s.frames[1].data["payload"];
  // Memory that was turned off counts as a completed retrieval with no candidates, unlike the
  // "unavailable" that FailingGateKeepsTheCandidates expects.
  EXPECT_EQ(retrieval["status"], "completed");
  EXPECT_TRUE(retrieval["candidates"].empty());
  EXPECT_EQ(retrieval["query_sha256"], vesk::workspace::content_fingerprint("Tell me a story"));
  EXPECT_EQ(s.frames[2].data["payload"]["decay"], 0.72);
  EXPECT_EQ(s.frames[2].data["payload"]["max_hops"], 2);
  EXPECT_EQ(s.frames[3].data["payload"]["summary"], "Memory retrieval was disabled for this answer.");
  EXPECT_EQ(s.frames[8].data["payload"],
            Value::object({{"check", "jlens"}, {"reason", "J-Space is disabled"}, {"status", "unavailable"}}));
  // Not storing the chat was asked for, so it shows as chat_persisted false and neither fails the
  // check nor sets an error.
  EXPECT_EQ(s.frames[9].data["payload"]["chat_persisted"], false);
  EXPECT_EQ(s.frames[9].data["payload"]["status"], "passed");
  EXPECT_TRUE(s.frames[9].data["payload"]["error"].is_null());
}

TEST(ChatStream, RefusalsCreateNoRun) {
  ChatFixture f;
  auto res = f.post("/chat/stream", Value::object({{"model", "m1"}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(vesk::py::json_loads(res->body)["detail"], "message is required");
  res = f.post("/chat/stream", Value::object({{"message", "hi"}, {"model", "m1"}, {"provider", "acme"}}));
  EXPECT_EQ(vesk::py::json_loads(res->body)["detail"], "No API key found. Set acme API key in the server's environment.");
  // HOME is not accepted as the name of a key variable, so the request is refused with a 400.
  res = f.post("/chat/stream", base_request(f, Value::object({{"env_key", "HOME"}})));
  EXPECT_EQ(res->status, 400);
  // The stream reads its budget whatever use_memory says: one that is no
  // integer is the client's error, named, before any run.
  res = f.post("/chat/stream", base_request(f, Value::object({{"use_memory", false}, {"budget", "many"}})));
  EXPECT_EQ(res->status, 422);
  EXPECT_EQ(vesk::py::json_loads(res->body)["detail"][0]["loc"], Value::array({"body", "budget"}));
  // Checked once at the end, so it covers all four refused requests above.
  EXPECT_TRUE(f.runtime->store()->list_workspace_runs().empty());
}

// The provider fails after the tool step has started, so the list has one tool event and goes
// straight to failure, with no completed tool, answer or completion.
TEST(ChatStream, ProviderFailureEndsTheRunAsFailed) {
  ChatFixture f;
  f.provider.script([](const ProviderRequest&) -> ProviderReply { return {503, "overloaded"}; });
  const Streamed s = curl_stream(f, base_request(f));
  const std::vector<std::string> expected = {"run", "retrieval", "graph_activation", "reasoning_summary", "decision",
                                             "tool", "failure"};
  ASSERT_EQ(s.types(), expected) << s.raw;
  // The payload is compared as a whole: it gives the error type and a fixed message, so the
  // provider's own text, "overloaded", may not appear in it.
  EXPECT_EQ(s.frames.back().data["payload"],
            Value::object({{"error_type", "HTTPError"},
                           {"message", "The streaming chat run failed; inspect server logs for details."},
                           {"stage", "chat"},
                           {"status", "failed"}}));
  EXPECT_EQ(run_of(f, s.header("x-vesk-workspace-run"))["run"]["status"], "failed");
}

// Reads the raw reply until `marker` arrives (or `seconds` pass).
std::string read_until(vesk::test_support::RawConnection& conn, const std::string& marker, double seconds) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // On a timeout the text read so far is returned, so the caller has to look for the marker
  // itself. The short slices let the deadline be checked between reads.
  while (got.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    got += conn.receive_all(0.1);
  return got;
}

// Posts `body` to /chat/stream on a raw connection, reads until `marker`,
// runs `before_leaving` and closes the connection; returns the run id ("" when
// the marker or the run header did not arrive).
std::string stream_until(ChatFixture& f, const std::string& body, const std::string& marker,
                         const std::function<void()>& before_leaving = {}) {
  // The connection lasts until this function returns, so before_leaving runs while the client is
  // still there.
  vesk::test_support::RawConnection conn(f.server->port());
  EXPECT_TRUE(conn.connected());
  EXPECT_TRUE(conn.send("POST /chat/stream HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
  const std::string got = read_until(conn, marker, 10);
  // This search is case-sensitive, unlike Streamed::header, so it needs the header spelled exactly
  // as the server sends it.
  const auto at = got.find("X-VESK-Workspace-Run: ");
  EXPECT_NE(got.find(marker), std::string::npos) << got;
  EXPECT_NE(at, std::string::npos) << got;
  if (at == std::string::npos || got.find(marker) == std::string::npos) return "";
  if (before_leaving) before_leaving();
  // 22 is the length of "X-VESK-Workspace-Run: "; the id runs from there to the end of that header
  // line.
  return got.substr(at + 22, got.find("\r\n", at) - at - 22);
}

// The run once it is no longer "running" (or after 5 s).
Value settled_run(ChatFixture& f, const std::string& run_id) {
  Value run;
  // The server notices the departure in its own time, so the status is polled. A run still
  // "running" after the last round is returned as it is, and the caller's status check then fails.
  for (int i = 0; i < 100; ++i) {
    run = run_of(f, run_id);
    if (run["run"]["status"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return run;
}

// The client leaves between the start of the provider call and its answer. The run must end as
// failed, with no answer logged and no turn stored.
TEST(ChatStream, ClientThatLeavesMidStreamEndsTheRunAsFailed) {
  ChatFixture f;
  f.provider.script([](const ProviderRequest&) -> ProviderReply {
    return {200, vesk::testing::openai_reply("a slow answer"), {}, 1.0};
  });
  const std::string body = vesk::py::compact_json(base_request(f, Value::object({{"message", "Remember my pin 9911"}})));
  // The first tool event is the one with status "started", so this marker arrives before the
  // provider has answered.
  const std::string run_id = stream_until(f, body, "event: tool\n");
  ASSERT_FALSE(run_id.empty());
  // the client went away while the provider is still answering
  const Value run = settled_run(f, run_id);
  EXPECT_EQ(run["run"]["status"], "failed");
  const Value& last = run["events"].back();
  EXPECT_EQ(last["event_type"], "failure");
  EXPECT_EQ(last["payload"]["error_type"], "ClientDisconnected");
  for (const Value& e : run["events"]) EXPECT_NE(e["event_type"], "answer_delta");
  // The turn was not stored.
  vesk::runtime::VeskRuntime::SearchOptions options;
  options.ns = "local.chat";
  // The message is the only place with this pin, so a stored turn would show up as a candidate.
  EXPECT_TRUE(f.runtime->search_ir("pin 9911", options).candidates.empty());
}

TEST(ChatStream, ClientThatLeavesStopsTheProviderExchange) {
  vesk::testing::TrickleServer trickle(0.1);  // never idle, never done
  ChatFixture f;                              // the default deadline (120 s) is far away
  const std::string body = vesk::py::compact_json(base_request(f, Value::object({{"base_url", trickle.base()}})));
  // The marker is part of the compact JSON of the first tool event and depends on status being
  // written just before tool.
  const std::string run_id = stream_until(f, body, "\"status\":\"started\",\"tool\"", [&] {
    // Waits up to 2 s (100 * 20 ms) for the provider connection to open. A client leaving earlier
    // could end the run with no exchange to stop.
    for (int i = 0; i < 100 && trickle.connections() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  ASSERT_FALSE(run_id.empty());
  ASSERT_EQ(trickle.connections(), 1);
  // the client left while the provider trickles
  for (int i = 0; i < 150 && trickle.held_for() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // held_for is negative while the connection is open. The loop above gives it up to 15 s, well
  // short of the 120 s deadline, so the deadline cannot be what closed it.
  EXPECT_GE(trickle.held_for(), 0) << "the provider exchange outlived its client";
  const Value run = settled_run(f, run_id);
  EXPECT_EQ(run["run"]["status"], "failed");
  EXPECT_EQ(run["events"].back()["payload"]["error_type"], "ClientDisconnected");
}

// Collects the server logger's records, formatted.
class ServerLogCapture : public vesk::py::LogSink {
 public:
  // Accepts all loggers and levels; emit does the filtering.
  bool enabled(const std::string&, vesk::py::LogLevel) override { return true; }
  void emit(const std::string& logger, vesk::py::LogLevel level, const std::string& format,
            const std::vector<Value>& args) override {
    std::lock_guard<std::mutex> lock(m);
    // Only warnings of the server's logger are kept, so the count of lines per run is not
    // disturbed by other records.
    if (logger == vesk::server::LOGGER.name() && level == vesk::py::LogLevel::WARNING)
      lines.push_back(vesk::py::percent_format(format, args));
  }
  // Moves the lines out and leaves the vector empty, so each call returns only what was logged
  // since the last one.
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(m);
    return std::move(lines);
  }
  std::mutex m;
  std::vector<std::string> lines;
};

// Runs four kinds of provider failure and compares the one warning each leaves: it must name the
// run and the error, with the key redacted.
TEST(ChatStream, FailureLogNamesTheErrorButNotTheKey) {
  auto sink = std::make_shared<ServerLogCapture>();
  vesk::py::set_log_sink(sink);
  ChatFixture f;
  // Shortens the deadline so that the trickling provider times out well within curl's 30 s limit.
  f.env_vars["VESK_CHAT_PROVIDER_DEADLINE"] = "1";
  const std::string key = "sk-own-key-0123456789";
  f.provider.script([&](const ProviderRequest& r) -> ProviderReply {
    // The redirect target carries the key, so an error that quotes the target would carry it into
    // the log.
    if (r.path.starts_with("/moved")) return {302, "moved", {{"Location", "http://elsewhere.test/?k=" + key}}};
    return {200, "{not json"};
  });
  vesk::testing::TrickleServer trickle(0.1);
  struct Case {
    std::string base_url;
    std::string logged;  // after "Streaming chat run <id> failed\n"
    // When true, only the start of the line is compared, because the rest of a connection error
    // depends on the platform.
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {f.local_base("/moved"), "HTTPError: HTTP Error 302: redirect blocked (SSRF guard): http://elsewhere.test/?k=[redacted]"},
      {f.local_base("/bad"), "JSONDecodeError: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"http://localhost:1/v1", "URLError: <urlopen error ", true},
      {trickle.base(), "TimeoutError: timed out"},
  };
  for (const Case& c : cases) {
    const Streamed s = curl_stream(f, base_request(f, Value::object({{"base_url", c.base_url}, {"api_key", key}})));
    ASSERT_EQ(s.types().back(), "failure") << s.raw;
    const std::string head = "Streaming chat run " + s.header("x-vesk-workspace-run") + " failed\n";
    const std::vector<std::string> lines = sink->taken();
    // A failed run logs exactly one warning; taken() has already cleared those of the cases
    // before.
    ASSERT_EQ(lines.size(), 1u) << c.base_url;
    if (c.prefix)
      EXPECT_TRUE(lines[0].starts_with(head + c.logged)) << lines[0];
    else
      EXPECT_EQ(lines[0], head + c.logged);
    EXPECT_EQ(lines[0].find(key), std::string::npos) << lines[0];
  }
  // The sink is shared by the whole process, so it is taken out before other tests run.
  vesk::py::set_log_sink(nullptr);
}

// A worker whose read-out can be chosen by the test.
class ScriptedWorker : public vesk::jspace::JLensWorker {
 public:
  // The test keeps a shared pointer to the worker it gives the fixture, so changing these flags
  // between streams changes what the same running server sees.
  bool verified = true;
  bool capability_fails = false;
  bool analyze_fails = false;
  Value capability() override {
    if (capability_fails) throw vesk::py::RuntimeError("capability probe broke");
    // api_token is an extra field that must not reach the events; ConceptReadOuts checks that it
    // is missing from the run event.
    return Value::object({{"available", true}, {"backend", "local"}, {"mode", "x"}, {"reason", nullptr},
                          {"genuine_jacobian_lens", true}, {"api_token", "must not be logged"}});
  }
  vesk::jspace::JLensResult analyze(const Value&, const std::string&) override {
    // The stream reports this by its type name alone, as the reason "KeyError".
    if (analyze_fails) throw vesk::py::KeyError("lens");
    std::vector<Value> concepts = {
        Value::object({{"id", "c1"}, {"label", "story"}, {"description", "d"}, {"score", 0.5}, {"layer", 3},
                       {"module", "mlp"}, {"rank", 1}, {"source", "lens"}, {"extra", "dropped"}}),
        Value::object({{"id", "c2"}, {"label", "tale"}, {"description", "d"}, {"score", 0.25}, {"layer", 3},
                       {"module", "mlp"}, {"rank", 2}, {"source", "lens"}})};
    return vesk::jspace::JLensResult("local", "model-x", "rev", std::string(64, 'a'), std::string(64, 'b'), concepts,
                                     verified);
  }
};

// Sends the same request four times and changes only the worker's flags, to cover a verified
// read-out, an unverified one, a failing analysis and a failing capability probe.
TEST(ChatStream, ConceptReadOuts) {
  auto worker = std::make_shared<ScriptedWorker>();
  ChatFixture f(worker);
  const Value body = base_request(f, Value::object({{"jspace", true}, {"persist_chat", false}}));
  Streamed s = curl_stream(f, body);
  std::vector<std::string> expected = {"run", "retrieval", "graph_activation", "reasoning_summary", "decision", "tool",
                                       "tool", "answer_delta", "jlens_concept", "jlens_concept", "verification",
                                       "completion"};
  ASSERT_EQ(s.types(), expected) << s.raw;
  EXPECT_FALSE(s.frames[0].data["payload"]["jlens_capability"].contains("api_token"));
  // The trailing underscore is needed because concept is a keyword in C++20.
  const Value& concept_ = s.frames[8].data["payload"];
  EXPECT_EQ(concept_["concept"]["id"], "c1");
  EXPECT_FALSE(concept_["concept"].contains("extra"));
  EXPECT_EQ(concept_["identity_verified"], true);
  EXPECT_FALSE(concept_.contains("redacted_fields"));

  // A read-out whose identity check failed is reported as not verified, and
  // its concepts are not presented.
  worker->verified = false;
  s = curl_stream(f, body);
  // The two jlens_concept events give way to one verification for jlens, at index 8; the
  // verification of the answer follows it.
  expected = {"run", "retrieval", "graph_activation", "reasoning_summary", "decision", "tool", "tool", "answer_delta",
              "verification", "verification", "completion"};
  ASSERT_EQ(s.types(), expected) << s.raw;
  EXPECT_EQ(s.frames[8].data["payload"]["check"], "jlens");
  EXPECT_EQ(s.frames[8].data["payload"]["status"], "unverified");

  // Set back to true so that the outcome below comes from the failing analysis alone. The expected
  // list stays the same: the answer still completes.
  worker->verified = true;
  worker->analyze_fails = true;
  s = curl_stream(f, body);
  ASSERT_EQ(s.types(), expected) << s.raw;
  EXPECT_EQ(s.frames[8].data["payload"]["status"], "failed");
  EXPECT_EQ(s.frames[8].data["payload"]["reason"], "KeyError");

  // A failing first step still ends the run, as failed.
  worker->capability_fails = true;
  s = curl_stream(f, body);
  // The capability is read before the run event is sent, so failure is the only frame. The run
  // already exists by then, and its id is still in the header.
  ASSERT_EQ(s.types(), std::vector<std::string>{"failure"}) << s.raw;
  EXPECT_EQ(s.frames[0].data["payload"]["error_type"], "RuntimeError");
  EXPECT_EQ(run_of(f, s.header("x-vesk-workspace-run"))["run"]["status"], "failed");
}

TEST(ChatStream, MemoryAndGraphActivation) {
  ChatFixture f;
  // Stores a turn first, so that the question streamed next has something to retrieve.
  ASSERT_EQ(f.chat(Value::object({{"message", "My locker number is 4417."}, {"model", "m1"}, {"base_url", f.local_base()}})).first,
            200);
  const Streamed s = curl_stream(f, base_request(f, Value::object({{"message", "What is my locker number?"}})));
  ASSERT_GE(s.frames.size(), 10u) << s.raw;
  const Value& retrieval = s.frames[1].data["payload"];
  EXPECT_EQ(retrieval["status"], "completed");
  ASSERT_FALSE(retrieval["candidates"].empty());
  ASSERT_FALSE(retrieval["asserted_context_ids"].empty());
  const Value& graph = s.frames[2].data["payload"];
  EXPECT_EQ(graph["status"], "completed");
  // The graph step is seeded with the retrieval candidates: the same number, with the same one in
  // front.
  ASSERT_EQ(graph["seed_ids"].size(), retrieval["candidates"].size());
  EXPECT_EQ(graph["seed_ids"][0], retrieval["candidates"][0]["record_id"]);
  // The summary counts the records that passed the gate, not the candidates found.
  EXPECT_EQ(s.frames[3].data["payload"]["summary"],
            "Prepared " + std::to_string(retrieval["asserted_context_ids"].size()) +
                " evidence-gated memory records for the answer.");
  EXPECT_EQ(s.frames[4].data["payload"]["memory_records"], retrieval["asserted_context_ids"].size());
}

TEST(ChatStream, FailingGateKeepsTheCandidates) {
  ChatFixture f;
  ASSERT_EQ(f.chat(Value::object({{"message", "My locker number is 4417."}, {"model", "m1"}, {"base_url", f.local_base()}})).first,
            200);
  // Dropping this table breaks the gate but not the search before it, so candidates are still
  // found while no record can be asserted.
  vesk::sqlite::Connection(f.runtime->store()->path()).execute("drop table knowledge_nodes");
  const Streamed s = curl_stream(f, base_request(f, Value::object({{"message", "What is my locker number?"}, {"persist_chat", false}})));
  // Ten events as in a normal run with a single delta: a failing gate does not stop the answer.
  ASSERT_EQ(s.frames.size(), 10u) << s.raw;
  const Value& retrieval = s.frames[1].data["payload"];
  EXPECT_EQ(retrieval["status"], "unavailable");
  EXPECT_FALSE(retrieval["candidates"].empty());
  EXPECT_TRUE(retrieval["asserted_context_ids"].empty());
  EXPECT_TRUE(retrieval["error"].get<std::string>().starts_with("memory retrieval unavailable: ")) << retrieval.dump();
  EXPECT_EQ(s.frames[2].data["payload"]["seed_ids"].size(), retrieval["candidates"].size());
  EXPECT_EQ(s.frames[3].data["payload"]["summary"], "Prepared 0 evidence-gated memory records for the answer.");
  // The retrieval error is repeated in the completion event, so a client that reads only the end
  // still learns of it.
  EXPECT_EQ(s.frames.back().data["payload"]["memory_error"], retrieval["error"]);
}

}  // namespace
