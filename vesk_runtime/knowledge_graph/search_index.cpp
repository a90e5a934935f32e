// The graph search's index of shown texts. See search_index.hpp.
#include "vesk_runtime/knowledge_graph/search_index.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vesk_runtime/knowledge_graph/rebuild_notice.hpp"
#include "vesk_runtime/knowledge_graph/schema_names.hpp"
#include "vesk_runtime/py/name_letters.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/storage/step_pause.hpp"

namespace vesk::knowledge_graph {

const char* const SHOWN_NODE_TEXT =
    "(case when not json_valid(n.properties_json) then n.label "
    "when lower(n.kind) = 'claim' then coalesce(json_extract(n.properties_json, '$.attrs.object'), "
    "json_extract(n.properties_json, '$.facets.what'), n.label) || ' ' || coalesce((select s.label from "
    "knowledge_nodes s where s.id = json_extract(n.properties_json, '$.attrs.subject')), '') || ' ' || "
    "coalesce(nullif(json_extract(n.properties_json, '$.attrs.predicate'), 'content'), '') "
    "when lower(n.kind) = 'source' then coalesce(nullif(json_extract(n.properties_json, '$.content_preview'), ''), "
    "n.label) "
    "when lower(n.kind) = 'value' then coalesce(nullif(json_extract(n.properties_json, '$.reference'), ''), n.label) "
    "when lower(n.kind) = 'evidence' then coalesce((select substr(json_extract(r.properties_json, "
    "'$.content_preview'), json_extract(n.properties_json, '$.attrs.start') + 1, json_extract(n.properties_json, "
    "'$.attrs.end') - json_extract(n.properties_json, '$.attrs.start')) from knowledge_nodes r where r.id = "
    "json_extract(n.properties_json, '$.attrs.raw_id') and json_valid(r.properties_json)), n.label) "
    "when lower(n.kind) = 'provenance' then coalesce(replace(json_extract(n.properties_json, '$.attrs.activity'), "
    "'_', ' ') || coalesce(' by ' || json_extract(n.properties_json, '$.attrs.agent'), ''), n.label) "
    "else n.label end)";

const char* const SHOWN_EPISODE_TEXT =
    "coalesce((select json_extract(s.properties_json, '$.content_preview') from knowledge_nodes s where s.id = "
    "ep.source_record_id and json_valid(s.properties_json)), '')";

namespace {

using sqlite::Row;

// The node whose text a node's shown text reads (on alias n): a claim's
// subject, an evidence span's source; none for the rest. An episode reads
// its source record's node. (Stored as text: the id it is compared with is
// text, and SQLite compares a number with a text column as text.)
constexpr const char* kReadNode =
    "(case when not json_valid(n.properties_json) then null when lower(n.kind) = 'claim' then "
    "json_extract(n.properties_json, '$.attrs.subject') when lower(n.kind) = 'evidence' then "
    "json_extract(n.properties_json, '$.attrs.raw_id') end)";

// One row per node (episode 0) and per episode (episode 1): where it is
// stored, its place in the listing (a node's kind as stored and its
// created_at; an episode's recorded_at, its kind null), the node its text
// reads, its shown text and that text folded (null until folded;
// "unfolded"). `search_id` is the trigram index's row id, kept by the table
// itself so that no VACUUM renumbers it.
constexpr const char* kTables[][2] = {
    {"knowledge_search_text",
     "create table if not exists knowledge_search_text (search_id integer primary key, id text not null, episode "
     "integer not null, ns text, scope text, kind text, at text, reads text, shown text, folded text, unique (id, "
     "episode))"},
    // The entries of a namespace in listing order (a node's kind as stored,
    // then the newest first, ties by the later id; the episodes' kind is
    // null), with the scope, so that a search steps a run and passes over
    // the rows the trigram index rules out from this index alone.
    {"idx_knowledge_search_text_listing",
     "create index if not exists idx_knowledge_search_text_listing on knowledge_search_text (ns, episode, kind, at, "
     "id, scope)"},
    {"idx_knowledge_search_text_reads",
     "create index if not exists idx_knowledge_search_text_reads on knowledge_search_text (reads) where reads is not "
     "null"},
    {"idx_knowledge_search_text_unfolded",
     "create index if not exists idx_knowledge_search_text_unfolded on knowledge_search_text (episode) where folded "
     "is null"},
    {"idx_knowledge_search_text_ns",
     "create index if not exists idx_knowledge_search_text_ns on knowledge_search_text (ns, scope)"},
    // The folded texts in trigrams, as they are (no case folding of its own).
    {"knowledge_search_fts",
     "create virtual table if not exists knowledge_search_fts using fts5(folded, content='knowledge_search_text', "
     "content_rowid='search_id', columnsize=0, tokenize='trigram case_sensitive 1')"},
};

// Each folded text's last character and last two, for the texts shorter
// than a trigram: one that lies at a text's end starts no trigram. (SQLite
// keeps an index of an expression itself, whatever writes the table.)
constexpr const char* kEndIndexes[][2] = {
    {"idx_knowledge_search_text_end1",
     "create index if not exists idx_knowledge_search_text_end1 on knowledge_search_text (substr(folded, -1))"},
    {"idx_knowledge_search_text_end2",
     "create index if not exists idx_knowledge_search_text_end2 on knowledge_search_text (substr(folded, -2))"},
};

// The end of a write of rows: a row already stored is written again where
// one of its values differs, and left unfolded where its text changed.
constexpr const char* kRewritten =
    " on conflict (id, episode) do update set ns = excluded.ns, scope = excluded.scope, kind = excluded.kind, at = "
    "excluded.at, reads = excluded.reads, folded = case when knowledge_search_text.shown is excluded.shown then "
    "knowledge_search_text.folded end, shown = excluded.shown where knowledge_search_text.ns is not excluded.ns or "
    "knowledge_search_text.scope is not excluded.scope or knowledge_search_text.kind is not excluded.kind or "
    "knowledge_search_text.at is not excluded.at or knowledge_search_text.reads is not excluded.reads or "
    "knowledge_search_text.shown is not excluded.shown;";

// Writes the rows of the nodes `from` selects (on alias n) as they read now;
// a row whose text changed is left unfolded, one that holds these values is
// not rewritten.
std::string write_nodes(const std::string& from) {
  return std::string("insert into knowledge_search_text (id, episode, ns, scope, kind, at, reads, shown) select n.id, "
                     "0, n.ns, n.scope, n.kind, n.created_at, ") +
         kReadNode + ", " + SHOWN_NODE_TEXT + " from " + from + kRewritten;
}

// The same for the episodes `from` selects (on alias ep).
std::string write_episodes(const std::string& from) {
  return std::string("insert into knowledge_search_text (id, episode, ns, scope, kind, at, reads, shown) select "
                     "ep.id, 1, ep.ns, ep.scope, null, ep.recorded_at, ep.source_record_id, ") +
         SHOWN_EPISODE_TEXT + " from " + from + kRewritten;
}

// Writes again the rows whose text reads node `id` (an SQL expression), when
// `when` holds.
std::string write_readers(const std::string& id, const std::string& when = "1") {
  return write_nodes("knowledge_search_text r cross join knowledge_nodes n on n.id = r.id where r.reads = " + id +
                     " and r.episode = 0 and (" + when + ")") +
         " " +
         write_episodes("knowledge_search_text r cross join knowledge_episodes ep on ep.id = r.id where r.reads = " +
                        id + " and r.episode = 1 and (" + when + ")");
}

std::vector<std::pair<std::string, std::string>> triggers() {
  const std::string node_changed =
      "old.id is not new.id or old.kind is not new.kind or old.label is not new.label or old.ns is not new.ns or "
      "old.scope is not new.scope or old.created_at is not new.created_at or old.properties_json is not "
      "new.properties_json";
  // What the readers of a node read: its label and properties.
  const std::string read_changed =
      "old.id is not new.id or old.label is not new.label or old.properties_json is not new.properties_json";
  const std::string episode_changed =
      "old.id is not new.id or old.source_record_id is not new.source_record_id or old.ns is not new.ns or old.scope "
      "is not new.scope or old.recorded_at is not new.recorded_at";
  return {
      {"knowledge_nodes_search_insert",
       "create trigger if not exists knowledge_nodes_search_insert after insert on knowledge_nodes begin " +
           write_nodes("knowledge_nodes n where n.id = new.id") + " " + write_readers("new.id") + " end"},
      {"knowledge_nodes_search_update",
       "create trigger if not exists knowledge_nodes_search_update after update of id, kind, label, ns, scope, "
       "created_at, properties_json on knowledge_nodes when " +
           node_changed +
           " begin delete from knowledge_search_text where id = old.id and episode = 0 and old.id is not new.id; " +
           write_nodes("knowledge_nodes n where n.id = new.id") + " " + write_readers("old.id", read_changed) + " " +
           write_readers("new.id", "old.id is not new.id") + " end"},
      {"knowledge_nodes_search_delete",
       "create trigger if not exists knowledge_nodes_search_delete after delete on knowledge_nodes begin delete from "
       "knowledge_search_text where id = old.id and episode = 0; " +
           write_readers("old.id") + " end"},
      {"knowledge_episodes_search_insert",
       "create trigger if not exists knowledge_episodes_search_insert after insert on knowledge_episodes begin " +
           write_episodes("knowledge_episodes ep where ep.id = new.id") + " end"},
      {"knowledge_episodes_search_update",
       "create trigger if not exists knowledge_episodes_search_update after update of id, source_record_id, ns, "
       "scope, recorded_at on knowledge_episodes when " +
           episode_changed +
           " begin delete from knowledge_search_text where id = old.id and episode = 1 and old.id is not new.id; " +
           write_episodes("knowledge_episodes ep where ep.id = new.id") + " end"},
      {"knowledge_episodes_search_delete",
       "create trigger if not exists knowledge_episodes_search_delete after delete on knowledge_episodes begin delete "
       "from knowledge_search_text where id = old.id and episode = 1; end"},
      // The trigram index holds the folded text of each folded row.
      {"knowledge_search_text_fts_insert",
       "create trigger if not exists knowledge_search_text_fts_insert after insert on knowledge_search_text when "
       "new.folded is not null begin insert into knowledge_search_fts (rowid, folded) values (new.search_id, "
       "new.folded); end"},
      {"knowledge_search_text_fts_update",
       "create trigger if not exists knowledge_search_text_fts_update after update of search_id, folded on "
       "knowledge_search_text when old.folded is not new.folded or old.search_id is not new.search_id begin insert "
       "into knowledge_search_fts (knowledge_search_fts, rowid, folded) select 'delete', old.search_id, old.folded "
       "where old.folded is not null; insert into knowledge_search_fts (rowid, folded) select new.search_id, "
       "new.folded where new.folded is not null; end"},
      {"knowledge_search_text_fts_delete",
       "create trigger if not exists knowledge_search_text_fts_delete after delete on knowledge_search_text when "
       "old.folded is not null begin insert into knowledge_search_fts (knowledge_search_fts, rowid, folded) values "
       "('delete', old.search_id, old.folded); end"},
  };
}

std::string folded(std::string_view text) {
  try {
    return py::name_fold(text);
  } catch (...) {
    return std::string(text);  // bytes that are not UTF-8 are compared as they are
  }
}

void name_fold_sql(sqlite3_context* context, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(context);
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string out =
      folded(std::string_view(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))));
  sqlite3_result_text(context, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

}  // namespace

void ensure_name_fold(Connection& db) {
  sqlite3* handle = db.handle();
  sqlite3_stmt* probe = nullptr;
  const std::string sql = "select " + std::string(NAME_FOLD_SQL) + "('')";
  const int rc = sqlite3_prepare_v2(handle, sql.c_str(), -1, &probe, nullptr);
  sqlite3_finalize(probe);
  if (rc == SQLITE_OK) return;
  sqlite3_create_function_v2(handle, NAME_FOLD_SQL, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                             name_fold_sql, nullptr, nullptr, nullptr);
}

namespace {

// The fill of a store made before the index: one row per kind of entry
// (0 nodes, 1 episodes) with the last id filled. While it exists the index
// is being filled; the triggers already keep what is written meanwhile.
constexpr const char* kFillTable = "knowledge_search_fill";


bool index_whole(Connection& db, const std::vector<std::pair<std::string, std::string>>& wanted, bool& filling) {
  const std::unordered_set<std::string> present = graph_schema_names(db);
  bool whole = true;
  for (const auto& table : kTables) whole = whole && present.contains(table[0]);
  for (const auto& trigger : wanted) whole = whole && present.contains(trigger.first);
  filling = present.contains(kFillTable);
  return whole;
}

// Fills the entries of one kind with ids after `after`, up to search_fill().rows, as
// they read now. An entry that already has a row was written by a trigger
// since the index was made, from what is stored: it is left as it is.
// Returns the last id filled, or nullopt when none was left.
std::optional<std::string> fill_rows(Connection& db, int episode, const std::string& after) {
  const std::string fold = NAME_FOLD_SQL;
  const std::string limit = std::to_string(std::max(1, search_fill().rows));
  const std::string sql =
      episode == 0
          ? "insert into knowledge_search_text (id, episode, ns, scope, kind, at, reads, shown, folded) select id, 0, "
            "ns, scope, kind, at, reads, shown, " +
                fold + "(shown) from (select n.id, n.ns, n.scope, n.kind, n.created_at as at, " + kReadNode +
                " as reads, " + SHOWN_NODE_TEXT +
                " as shown from knowledge_nodes n where n.id > ? order by n.id limit " + limit +
                ") where true on conflict (id, episode) do nothing"
          : "insert into knowledge_search_text (id, episode, ns, scope, kind, at, reads, shown, folded) select id, 1, "
            "ns, scope, null, at, reads, shown, " +
                fold + "(shown) from (select ep.id, ep.ns, ep.scope, ep.recorded_at as at, ep.source_record_id as "
                "reads, " +
                SHOWN_EPISODE_TEXT + " as shown from knowledge_episodes ep where ep.id > ? order by ep.id limit " + limit +
                ") where true on conflict (id, episode) do nothing";
  const std::string last_sql =
      episode == 0 ? "select max(id) from (select id from knowledge_nodes where id > ? order by id limit " + limit + ")"
                   : "select max(id) from (select id from knowledge_episodes where id > ? order by id limit " + limit +
                         ")";
  std::optional<std::string> last;
  db.each(last_sql, {after}, [&](Row& row) {
    if (row[0].is_text()) last = row[0].as_text();
  });
  if (!last) return std::nullopt;
  db.execute(sql, {after});
  return last;
}

// One step of the fill, in a write transaction of its own that holds the
// lock for about search_fill().step (one statement at least). Returns false
// once the fill is done (by this connection or another one).
bool fill_step(Connection& db) {
  db.begin_immediate();
  try {
    if (!db.execute(std::string("select 1 from sqlite_master where type = 'table' and name = '") + kFillTable + "'")
             .first()) {
      db.commit();
      return false;
    }
    const auto started = std::chrono::steady_clock::now();
    const auto step = search_fill().step;
    bool done = false;
    do {
      std::optional<std::pair<std::int64_t, std::string>> next;
      db.each(std::string("select what, after from ") + kFillTable + " order by what limit 1", {},
              [&](Row& row) { next.emplace(row[0].as_int(), row[1].is_text() ? row[1].as_text() : std::string()); });
      if (!next) {
        db.execute(std::string("drop table ") + kFillTable);
        done = true;
        break;
      }
      const std::optional<std::string> last = fill_rows(db, static_cast<int>(next->first), next->second);
      if (last) {
        db.execute(std::string("update ") + kFillTable + " set after = ? where what = ?", {*last, next->first});
      } else {
        db.execute(std::string("delete from ") + kFillTable + " where what = ?", {next->first});
      }
    } while (std::chrono::steady_clock::now() - started < step);
    db.commit();
    return !done;
  } catch (...) {
    db.rollback();
    throw;
  }
}

}  // namespace

// Texts that an earlier fold kept with an "i" and a combining dot above
// (from "İ"), which the fold now reads as "i": the index of them is made
// once, on a store that lacks it; the rows it holds are left unfolded, for
// the refresh and the searches to fold again, so it holds none after that
// and its presence tells that the store's folded texts are current.
constexpr const char* kDottedIName = "idx_knowledge_search_text_dotted_i";
const std::string kDottedIRows = "instr(folded, 'i" "\u0307" "') > 0";

// Makes the index of kDottedIName when the store lacks it, and leaves its
// rows unfolded. Returns whether it wrote.
bool refold_dotted_i(Connection& db) {
  const auto present = [&] {
    return db.execute(std::string("select 1 from sqlite_master where type = 'index' and name = '") + kDottedIName +
                      "'")
        .first();
  };
  if (present()) return false;
  db.begin_immediate();
  try {
    if (!present()) {
      db.execute(std::string("create index ") + kDottedIName + " on knowledge_search_text (search_id) where " +
                 kDottedIRows);
      db.execute("update knowledge_search_text set folded = null where " + kDottedIRows);
    }
    db.commit();
  } catch (...) {
    db.rollback();
    throw;
  }
  return true;
}

// Makes the indexes of kEndIndexes that the store lacks (a store made
// before them), in one write transaction. Returns whether it wrote.
bool keep_end_indexes(Connection& db, bool announce) {
  const auto lacking = [&] {
    std::int64_t present = 0;
    for (const auto& index : kEndIndexes) {
      present += db.execute("select 1 from sqlite_master where type = 'index' and name = ?", {std::string(index[0])})
                         .first()
                     ? 1
                     : 0;
    }
    return present < static_cast<std::int64_t>(std::size(kEndIndexes));
  };
  if (!lacking()) return false;
  // Only a store whose index is otherwise whole says so: within a rebuild the
  // rebuild's own messages cover this step.
  std::optional<SearchRebuildNotice> notice;
  if (announce) notice.emplace(db, SearchRebuildNotice::Step::text_ends);
  db.begin_immediate();
  try {
    for (const auto& index : kEndIndexes) db.execute(index[1]);
    db.commit();
  } catch (...) {
    db.rollback();
    throw;
  }
  if (notice) notice->done();
  return true;
}

void keep_search_index(Connection& db) {
  const auto wanted = triggers();
  bool filling = false;
  if (index_whole(db, wanted, filling) && !filling) {
    keep_end_indexes(db, true);
    refold_dotted_i(db);
    return;
  }
  ensure_name_fold(db);
  SearchRebuildNotice notice(db);
  // Made empty with its triggers in one short transaction (checked again
  // under the lock, so that of several openers at once only the first makes
  // it), then filled from what is stored in steps that each hold the write
  // lock briefly: other writers and openers go on between them, and the
  // triggers keep what they write. An opening that finds a fill under way
  // (another opener's, or one that stopped half-way) takes part in it, so
  // every opening returns with the index whole.
  db.begin_immediate();
  try {
    if (!index_whole(db, wanted, filling)) {
      for (const auto& [name, sql] : wanted) db.execute("drop trigger if exists " + name);
      db.execute("drop table if exists knowledge_search_fts");
      db.execute("drop table if exists knowledge_search_text");
      db.execute(std::string("drop table if exists ") + kFillTable);
      for (const auto& table : kTables) db.execute(table[1]);
      for (const auto& index : kEndIndexes) db.execute(index[1]);
      for (const auto& [name, sql] : wanted) db.execute(sql);
      db.execute(std::string("create table ") + kFillTable + " (what integer primary key, after text not null)");
      db.execute(std::string("insert into ") + kFillTable + " (what, after) values (0, ''), (1, '')");
    }
    db.commit();
  } catch (...) {
    db.rollback();
    throw;
  }
  keep_end_indexes(db, false);  // (a fill of a store made before them, left half-way)
  while (fill_step(db)) std::this_thread::sleep_for(search_fill().pause);
  refold_dotted_i(db);
  notice.done();
}

SearchFill& search_fill() {
  static SearchFill fill;
  return fill;
}

void refresh_search_text(Connection& db) {
  if (!graph_table_present(db, "knowledge_search_text")) return;
  std::vector<std::pair<std::int64_t, std::string>> rows;
  db.each("select search_id, shown from knowledge_search_text indexed by idx_knowledge_search_text_unfolded where "
          "folded is null",
          {}, [&](Row& row) {
            rows.emplace_back(row[0].as_int(), row[1].is_text() ? folded(row[1].as_text()) : std::string());
          });
  for (const auto& [id, text] : rows) {
    db.execute("update knowledge_search_text set folded = ? where search_id = ? and folded is null", {text, id});
  }
}

namespace {

// The search text as one phrase of the trigram index (its quotes doubled).
std::string fts_phrase(const std::string& folded_query) {
  std::string phrase = "\"";
  for (char c : folded_query) {
    phrase += c;
    if (c == '"') phrase += '"';
  }
  phrase += '"';
  return phrase;
}

}  // namespace

SearchWalk& search_walk() {
  static SearchWalk walk;
  return walk;
}

namespace {

// The least text that comes after every text starting with `prefix`
// (bytewise); empty when there is none.
std::string prefix_end(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
  if (!prefix.empty()) prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

// The search ids of the rows not yet folded.
void add_unfolded(Connection& db, SearchIds& out) {
  db.each_int("select search_id from knowledge_search_text indexed by idx_knowledge_search_text_unfolded where folded "
              "is null",
              {}, [&](std::int64_t id) { out.insert(id); });
}

// Where a text of one or two characters lies in the index: the trigrams
// that start with it (in the trigram index's own lists of its terms, tables
// of this connection's own), and the folded texts that end with it (their
// last two characters are the text, or, for one character, start with it
// or their last one is it).
class ShortText {
 public:
  ShortText(Connection& db, const std::string& folded_query)
      : db_(db), text_(folded_query), end_(prefix_end(folded_query)) {
    for (const char* kind : {"row", "instance"}) {
      db.execute(std::string("create virtual table if not exists temp.knowledge_search_vocab_") + kind +
                 " using fts5vocab(main, knowledge_search_fts, " + kind + ")");
    }
  }

  // How many entries hold a trigram that starts with the text (counted once
  // for each such trigram) and how many such trigrams they hold, read from
  // the counts the index keeps of each trigram, trigram by trigram; the
  // reading stops once they hold more than search_walk().short_text_instances
  // (a text held that often is not read from the index).
  std::pair<std::int64_t, std::int64_t> trigram_counts() const {
    const std::int64_t most = search_walk().short_text_instances;
    std::pair<std::int64_t, std::int64_t> out{0, 0};
    Params params;
    struct Past {};
    try {
      db_.each("select doc, cnt from temp.knowledge_search_vocab_row where " + in_range("term", params), params,
               [&](Row& row) {
                 out.first += row[0].as_int();
                 out.second += row[1].as_int();
                 if (out.second > most) throw Past{};
               });
    } catch (const Past&) {
    }
    return out;
  }

  // Hands `each` the search id of each entry that holds a trigram that
  // starts with the text (once for each such trigram it holds).
  void each_trigram_entry(const std::function<void(std::int64_t)>& each) const {
    Params params;
    db_.each_int("select doc from temp.knowledge_search_vocab_instance where " + in_range("term", params), params,
                 each);
  }

  // Hands `each` the search id of each entry whose folded text ends with
  // the text, up to `most` (of each index read).
  void each_ending(std::int64_t most, const std::function<void(std::int64_t)>& each) const {
    if (py::cp_len(text_) == 2) {
      db_.each_int("select search_id from knowledge_search_text indexed by idx_knowledge_search_text_end2 where "
                   "substr(folded, -2) = ? limit ?",
                   {text_, most}, each);
      return;
    }
    Params params;
    const std::string starts = in_range("substr(folded, -2)", params);
    params.emplace_back(most);
    db_.each_int("select search_id from knowledge_search_text indexed by idx_knowledge_search_text_end2 where " +
                     starts + " limit ?",
                 params, each);
    db_.each_int("select search_id from knowledge_search_text indexed by idx_knowledge_search_text_end1 where "
                 "substr(folded, -1) = ? limit ?",
                 {text_, most}, each);
  }

  // Whether the index is read for the text: at most
  // search_walk().short_text_instances trigrams start with it.
  bool indexed() const { return trigram_counts().second <= search_walk().short_text_instances; }

 private:
  // `column` from the text on, up to the first text after every text
  // starting with it.
  std::string in_range(const std::string& column, Params& params) const {
    params.emplace_back(text_);
    if (end_.empty()) return column + " >= ?";
    params.emplace_back(end_);
    return column + " >= ? and " + column + " < ?";
  }

  Connection& db_;
  const std::string text_;
  const std::string end_;
};

}  // namespace

std::optional<SearchIds> short_text_candidate_ids(Connection& db, const std::string& folded_query) {
  const ShortText text(db, folded_query);
  if (!text.indexed()) return std::nullopt;
  SearchIds out;
  const auto add = [&](std::int64_t id) { out.insert(id); };
  text.each_trigram_entry(add);
  text.each_ending(INT64_MAX, add);
  add_unfolded(db, out);
  return out;
}

std::int64_t search_hits_up_to(Connection& db, const std::string& folded_query, const std::string& ns,
                               std::int64_t n) {
  if (n <= 0) return 0;
  if (py::cp_len(folded_query) < 3) {
    // (From the counts the index keeps: an entry that holds the text in
    // several trigrams, or also at its end, is counted for each; and the
    // rows not yet folded, which may hold it.)
    const ShortText text(db, folded_query);
    const auto [entries, instances] = text.trigram_counts();
    if (instances <= search_walk().short_text_instances) {
      std::int64_t found = entries;
      if (found < n) text.each_ending(n - found, [&](std::int64_t) { ++found; });
      if (found < n) {
        db.each_int("select search_id from knowledge_search_text indexed by idx_knowledge_search_text_unfolded where "
                    "folded is null limit ?",
                    {n - found}, [&](std::int64_t) { ++found; });
      }
      return std::min(n, found);
    }
  }
  const sqlite::Result r =
      py::cp_len(folded_query) < 3
          ? db.execute("select count(*) from (select 1 from knowledge_search_text s indexed by "
                       "idx_knowledge_search_text_ns where s.ns = ? and instr(coalesce(s.folded, " +
                           std::string(NAME_FOLD_SQL) + "(s.shown)), ?) > 0 limit ?)",
                       {ns, folded_query, n})
          : db.execute("select count(*) from (select rowid from knowledge_search_fts where knowledge_search_fts match "
                       "? limit ?)",
                       {fts_phrase(folded_query), n});
  return r.first() ? (*r.first())[0].as_int() : 0;
}

std::string search_hits_sql(Connection& db, const std::string& folded_query, const std::string& ns, Params& params) {
  const std::string fold = NAME_FOLD_SQL;
  if (py::cp_len(folded_query) < 3) {
    // Shorter than a trigram: the rows the index finds, or, for a text held
    // too often for that, the namespace's folded texts, read as they are.
    if (const std::optional<SearchIds> ids = short_text_candidate_ids(db, folded_query)) {
      std::string listed = "[";
      ids->each([&](std::int64_t id) {
        if (listed.size() > 1) listed += ',';
        listed += std::to_string(id);
      });
      params.emplace_back(listed + "]");
      params.emplace_back(ns);
      params.emplace_back(folded_query);
      return "select s.id, s.episode from knowledge_search_text s where s.search_id in (select value from "
             "json_each(?)) and s.ns = ? and instr(coalesce(s.folded, " +
             fold + "(s.shown)), ?) > 0";
    }
    params.emplace_back(ns);
    params.emplace_back(folded_query);
    return "select s.id, s.episode from knowledge_search_text s indexed by idx_knowledge_search_text_ns where s.ns = "
           "? and instr(coalesce(s.folded, " +
           fold + "(s.shown)), ?) > 0";
  }
  // The text as one phrase of the index (its quotes doubled): the entries
  // that hold its trigrams in a row, then checked as a substring; and the
  // unfolded rows, folded here.
  params.emplace_back(fts_phrase(folded_query));
  params.emplace_back(folded_query);
  params.emplace_back(folded_query);
  return "select s.id, s.episode from knowledge_search_text s where s.search_id in (select rowid from "
         "knowledge_search_fts where knowledge_search_fts match ?) and instr(s.folded, ?) > 0 union all select s.id, "
         "s.episode from knowledge_search_text s indexed by idx_knowledge_search_text_unfolded where s.folded is null "
         "and instr(" +
         fold + "(s.shown), ?) > 0";
}

void SearchIds::insert(std::int64_t id) {
  if (id < 0 || id >= kDenseIds) {
    size_ += sparse_.insert(id).second ? 1 : 0;
    return;
  }
  const auto word = static_cast<std::size_t>(id >> 6);
  if (word >= bits_.size())
    bits_.resize(std::min(std::max(word + 1, bits_.size() * 2), static_cast<std::size_t>(kDenseIds >> 6)), 0);
  const std::uint64_t bit = std::uint64_t{1} << (id & 63);
  size_ += (bits_[word] & bit) ? 0 : 1;
  bits_[word] |= bit;
}

bool SearchIds::contains(std::int64_t id) const noexcept {
  if (id < 0 || id >= kDenseIds) return sparse_.contains(id);
  const auto word = static_cast<std::size_t>(id >> 6);
  return word < bits_.size() && (bits_[word] >> (id & 63) & 1) != 0;
}

SearchIds search_candidate_ids(Connection& db, const std::string& folded_query) {
  SearchIds out;
  const auto add = [&](std::int64_t id) { out.insert(id); };
  db.each_int("select rowid from knowledge_search_fts where knowledge_search_fts match ?", {fts_phrase(folded_query)},
              add);
  add_unfolded(db, out);
  return out;
}

}  // namespace vesk::knowledge_graph
