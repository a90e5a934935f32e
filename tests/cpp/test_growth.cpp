// Growth checks of paths that take outside input: the same work at size N
// and 4N in one run, compared as a ratio (never as an absolute time). Linear
// work gives about 4, quadratic about 16 (12 to 22 measured before these
// paths were made linear); the bound of 9 leaves a wide margin for a loaded
// machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <malloc.h>
#include <sqlite3.h>
#include <string>

#include "tests/cpp/temp_dir.hpp"

#include "vesk_runtime/dsl.hpp"
#include "vesk_runtime/lossless/formats.hpp"
#include "vesk_runtime/nl.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace {

namespace fs = std::filesystem;

constexpr double kBound = 9.0;

// The allocator keeps what it has taken: by default glibc hands the top of
// the heap back after the small side's run, and the large side then pays a
// page fault for every page it touches again, which alone took linear work
// (4.0 times the instructions) to a ratio of 8 to 11. The growth of the work
// itself is what these checks measure.
const int kKeepHeap = [] {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return 0;
}();

double seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// cost(4N) / cost(N) for work made by `make(n)`, each run giving the
// seconds of the part it measures, printed. The two sizes run in turn, five
// times each, and the fastest of each counts; a ratio past `bound` is
// measured again (up to three times) before it stands, as a loaded machine
// can slow one side for a while, while quadratic work stays past it.
double timed_growth(const char* what, std::size_t n, const std::function<std::function<double()>(std::size_t)>& make,
                    double bound = kBound) {
  const std::function<double()> small = make(n);
  const std::function<double()> large = make(4 * n);
  small();  // warm caches and lazily built patterns
  double ratio = 1e30;
  for (int attempt = 0; attempt < 3 && ratio >= bound; ++attempt) {
    double best_small = 1e30, best_large = 1e30;
    for (int i = 0; i < 5; ++i) {
      best_small = std::min(best_small, small());
      best_large = std::min(best_large, large());
    }
    ratio = std::min(ratio, best_large / best_small);
  }
  std::printf("growth 4N/N %-44s %.2f\n", what, ratio);
  return ratio;
}

// The same, timing the whole of each run.
double growth(const char* what, std::size_t n, const std::function<std::function<void()>(std::size_t)>& make) {
  return timed_growth(what, n, [&](std::size_t size) {
    return std::function<double()>([run = make(size)] { return seconds(run); });
  });
}

TEST(Growth, ReadableQuotesOnOneLongLine) {
  // A minified JSON object: one chunk holding thousands of quoted strings.
  auto make = [](std::size_t n) {
    std::string text = "{";
    for (std::size_t i = 0; i < n; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"v\"";
    text += "}\n";
    return std::function<void()>([text] { vesk::lossless::compress_text_readable(text, "x", "auto", "char4_approx"); });
  };
  EXPECT_LT(growth("readable quotes on one line", 5000, make), kBound);
}

TEST(Growth, EntityLabelsSharingOneSlug) {
  // "A-b", "A'b", "A--b", ...: distinct labels whose ids share one base.
  auto make = [](std::size_t n) {
    std::string text;
    for (std::size_t width = 1, made = 0; made < n; ++width) {
      for (std::size_t k = 0; k < (std::size_t{1} << width) && made < n; ++k, ++made) {
        std::string sep;
        for (std::size_t b = 0; b < width; ++b) sep += (k >> b) & 1 ? '\'' : '-';
        text += "A" + sep + "b went home. ";
      }
    }
    return std::function<void()>([text] { vesk::nl::compile_nl(text); });
  };
  EXPECT_LT(growth("compile_nl labels sharing one slug", 1500, make), kBound);
}

TEST(Growth, RememberOneLongRunOfCapitalisedWords) {
  // One proper-noun run of N words: one entity whose term has N tokens.
  auto make = [](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
      std::string word = i ? " W" : "W";  // W, then i in base 26 as lower-case letters
      for (std::size_t k = i + 1; k > 0; k /= 26) word += static_cast<char>('a' + k % 26);
      text += word;
    }
    text += ".";
    return std::function<void()>([text] {
      vesk::storage::SQLiteStore store(":memory:");
      vesk::mirl::IRBatch batch = vesk::nl::compile_nl(text);
      store.persist_ir(batch);
      store.close();
    });
  };
  EXPECT_LT(growth("persist_ir of one long proper-noun run", 400, make), kBound);
}

TEST(Growth, DslFieldLinesInOneBlock) {
  auto make = [](std::size_t n) {
    std::string text = "state s:\n  target t\n";
    for (std::size_t i = 0; i < n; ++i) text += "  field k" + std::to_string(i) + " " + std::to_string(i) + "\n";
    for (std::size_t i = 0; i < n; ++i) text += "  key" + std::to_string(i) + " v\n";
    return std::function<void()>([text] { vesk::dsl::parse_blocks(text); });
  };
  EXPECT_LT(growth("DSL field and key lines in one block", 8000, make), kBound);
}

// Runs SQL through SQLite itself (no store code), failing the test on an error.
void plain_exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    ADD_FAILURE() << sql.substr(0, 80) << ": " << (error ? error : "?");
  }
  sqlite3_free(error);
}

TEST(Growth, AnotherProgramsBulkDeleteOfLinkedRecords) {
  // N claims with one link each in a file the store made (with the
  // triggers it stores there), then one delete of every record through
  // plain SQLite, as another program would run it: each deleted record that
  // carries a link becomes a link suspect, once.
  const fs::path dir = vesk::testing::make_temp_dir("growth");
  auto make = [&](std::size_t n) {
    const std::string filled = (dir / ("filled" + std::to_string(n) + ".db")).string();
    vesk::storage::SQLiteStore(filled).close();
    sqlite3* db = nullptr;
    sqlite3_open(filled.c_str(), &db);
    plain_exec(db, "begin");
    for (std::size_t i = 0; i < n; ++i) {
      const std::string id = "clm:" + std::to_string(i);
      plain_exec(db, "insert into ir_records (id, kind, ns, scope, status, conf, created_at, updated_at, payload_json) "
                     "values ('" + id + "', 'CLM', 'n', 's', 'asserted', 1.0, 't', 't', '{}')");
      plain_exec(db, "insert into ir_edges (src_id, edge_type, dst_id) values ('" + id + "', 'about', 'ent:x')");
    }
    plain_exec(db, "commit");
    plain_exec(db, "pragma wal_checkpoint(truncate)");
    sqlite3_close(db);
    const std::string work = (dir / ("work" + std::to_string(n) + ".db")).string();
    return std::function<double()>([filled, work] {
      for (const char* side : {"-wal", "-shm"}) fs::remove(work + side);
      fs::copy_file(filled, work, fs::copy_options::overwrite_existing);
      sqlite3* other = nullptr;
      sqlite3_open(work.c_str(), &other);
      plain_exec(other, "pragma synchronous = off");
      const double took = seconds([&] { plain_exec(other, "delete from ir_records"); });
      sqlite3_close(other);
      return took;
    });
  };
  EXPECT_LT(timed_growth("another program's delete of linked records", 1500, make, 6.0), 6.0);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(Growth, EntityIdsKeepTheirSuffixes) {
  // The suffix search per base gives the ids the linear search gave.
  vesk::nl::Compilation c("text", "ns", "scope");
  EXPECT_EQ(c.entity_id("a-b"), "ent:a_b:" + c.source_hash());
  EXPECT_EQ(c.entity_id("a'b"), "ent:a_b:" + c.source_hash() + ":2");
  EXPECT_EQ(c.entity_id("c"), "ent:c:" + c.source_hash());
  EXPECT_EQ(c.entity_id("a.b"), "ent:a_b:" + c.source_hash() + ":3");
  EXPECT_EQ(c.entity_id("A-B"), "ent:a_b:" + c.source_hash());  // the same label, case aside
  // An id taken by a record appended outside entity_id is skipped.
  vesk::mirl::MIRLRecord taken = vesk::mirl::make_record("ent:a_b:" + c.source_hash() + ":4", vesk::mirl::RecordKind::ENT);
  c.append(taken);
  EXPECT_EQ(c.entity_id("a b"), "ent:a_b:" + c.source_hash() + ":5");
  // A later mention with promotion changes the type of the first record.
  c.entity_id("a'b", "person", true);
  EXPECT_EQ(c.records()[1].attrs["entity_type"], "person");
  EXPECT_EQ(c.records()[0].attrs["entity_type"], "entity");
}

}  // namespace
