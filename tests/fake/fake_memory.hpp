// An in-memory stand-in for the runtime's memory operations, used by the
// front-end tests and the fake-backed test programs. It keeps memories in a
// list, checks the few inputs the tests need with the real refusal texts, and
// answers in the shapes of the public memory API. Test hooks: a remembered
// text "FAIL" raises a RuntimeError, "BUSY" a locked database, "NO
// CONNECTION" a pool time-out, "DISK FULL" a full disk and "VECTOR DISK
// FULL" a write undone after its vector step found the disk full; a query "SLEEP <ms>" sleeps first, at most 5 s
// (saying "sleeping <ms> ms" on standard error as it begins);
// `ready` drives check_ready.
#pragma once

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/server/memory_api.hpp"

namespace vesk::test_support {

class FakeMemory : public MemoryOperations {
 public:
  std::atomic<bool> ready{true};
  std::atomic<int> closed{0};
  std::atomic<int> ready_checks{0};

  py::Value remember(const py::Value& payload) override {
    const std::string text = str_field(payload, "text");
    if (text.empty()) throw py::PublicAPIInputError("text is required");
    if (text == "FAIL") throw py::RuntimeError("store is broken");
    if (text == "BUSY") throw py::SqliteOperationalError("database is locked");
    if (text == "NO CONNECTION")
      throw py::TimeoutError("Could not acquire connection within 30.0s (pool_size=5, active=5)");
    if (text == "DISK FULL") throw py::SqliteOperationalError("database or disk is full");
    if (text == "VECTOR DISK FULL") {
      throw py::WriteStepError("Vector indexing failed; rolled back SQLite record write",
                               std::make_exception_ptr(py::SqliteOperationalError("database or disk is full")), true);
    }
    std::lock_guard<std::mutex> lock(mu_);
    memories_.push_back({text, namespace_of(payload)});
    py::Value r = py::Value::object();
    r["api_version"] = "v1";
    r["accepted"] = true;
    r["receipt_id"] = "rcpt_" + py::uuid4_hex();
    r["memory_count"] = 1;
    r["namespace"] = namespace_of(payload);
    r["scope"] = "thread";
    r["session_id"] = nullptr;
    return r;
  }

  py::Value recall(const py::Value& payload) override { return search(payload, false); }
  py::Value context(const py::Value& payload) override { return search(payload, true); }

  void check_ready() override {
    ++ready_checks;
    if (!ready) throw py::OSError("database unreachable");
  }
  void close() override { ++closed; }

 private:
  struct Memory {
    std::string text, ns;
  };

  static std::string str_field(const py::Value& payload, const char* key) {
    auto it = payload.find(key);
    if (it == payload.end() || it->is_null()) return "";
    if (!it->is_string()) throw py::PublicAPIInputError(std::string(key) + " must be a string");
    return py::strip(it->get<std::string>());
  }
  static std::string namespace_of(const py::Value& payload) {
    const std::string ns = str_field(payload, "namespace");
    return ns.empty() ? "default" : ns;
  }

  py::Value search(const py::Value& payload, bool as_context) {
    const std::string query = str_field(payload, "query");
    if (query.empty()) throw py::PublicAPIInputError("query is required");
    if (query.rfind("SLEEP ", 0) == 0) {
      // (At most 5 s, and only for a plain number: the MCP fuzzer reaches
      // this fake too, and must never meet its own time-out here.)
      int ms = 0;
      std::from_chars(query.data() + 6, query.data() + query.size(), ms);
      ms = std::clamp(ms, 0, 5000);
      std::fprintf(stderr, "sleeping %d ms\n", ms);
      std::fflush(stderr);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    std::int64_t limit = 5;
    if (auto it = payload.find("limit"); it != payload.end()) {
      if (it->is_string()) limit = std::stoll(py::strip(it->get<std::string>()));
      else if (it->is_number_integer()) limit = it->get<std::int64_t>();
      else throw py::PublicAPIInputError("limit must be an integer");
      if (limit < 1 || limit > 50) throw py::PublicAPIInputError("limit must be between 1 and 50");
    }
    const std::string ns = namespace_of(payload);
    py::Value memories = py::Value::array();
    std::string block;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = memories_.rbegin(); it != memories_.rend(); ++it) {
        if (static_cast<std::int64_t>(memories.size()) >= limit) break;
        if (it->ns != ns) continue;
        bool hit = false;
        for (const auto& word : py::split_whitespace(py::lower(query)))
          if (py::lower(it->text).find(word) != std::string::npos) hit = true;
        if (!hit) continue;
        py::Value m = py::Value::object();
        m["id"] = "mem_" + py::sha256_hex(it->text).substr(0, 24);
        m["text"] = it->text;
        m["score"] = 1.0;
        m["created_at"] = "2026-01-01T00:00:00Z";
        memories.push_back(std::move(m));
        block += (block.empty() ? "- " : "\n- ") + it->text;
      }
    }
    py::Value r = py::Value::object();
    r["api_version"] = "v1";
    r["query"] = query;
    r["namespace"] = ns;
    r["scope"] = "thread";
    r["session_id"] = nullptr;
    if (as_context) r["context"] = block;
    r["memories"] = std::move(memories);
    return r;
  }

  std::mutex mu_;
  std::vector<Memory> memories_;
};

}  // namespace vesk::test_support
