// The index the dashboard's graph search reads: for every node and episode
// the text a user sees of it, folded as names are read (py::name_fold), and
// a trigram index of the folded texts, so that a search reads the entries
// that hold its words instead of every node of the namespace. Each entry's
// place in the dashboard's listing (a node's kind and created_at, an
// episode's recorded_at) is kept beside its text, in an index of listing
// order, so that a search that walks a namespace in page order steps that
// index alone and passes over the entries the trigram index rules out.
//
// The stored text is kept by triggers, so it follows every writer of the
// graph tables (the projection, its rebuild, a deletion, another program
// writing them with plain SQL): a node's or episode's row is written again
// when it changes, and so are the rows whose text reads it (a claim names its
// subject, an evidence span cuts its source's words, an episode shows its
// source's words). The triggers use SQLite's own functions only, since another
// program has none of ours: they store the text as SQL computes it and leave
// its folded form empty. Such a row is "unfolded": the projection folds the
// unfolded rows at the end of its writes (refresh_search_text), and a search
// folds the ones it meets itself, so a search is exact whatever wrote last.
//
// Internal to the module; every function works on the connection its caller
// hands in, which one thread uses at a time.
#pragma once

#include <bit>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vesk_runtime/knowledge_graph/read.hpp"
#include "vesk_runtime/storage/step_pause.hpp"

namespace vesk::knowledge_graph {

// What the dashboard shows of a node on alias n, as one SQL text expression:
// a claim's words (its object, its subject's name and a predicate other than
// "content"), a source's words, a value's reference, the words an evidence
// span points at, a provenance's activity and agent, and every other node's
// label. Ids, keys and bookkeeping fields are not part of it.
extern const char* const SHOWN_NODE_TEXT;
// The words of the memory behind an episode on alias ep: its source's words.
extern const char* const SHOWN_EPISODE_TEXT;

// The SQL function of py::name_fold (one text argument; null gives null;
// bytes that are not UTF-8 come back as they are), registered on a
// connection by ensure_name_fold.
inline constexpr const char* NAME_FOLD_SQL = "vesk_name_fold";
void ensure_name_fold(Connection& db);

// Makes the search index when the store lacks any of its tables, indexes or
// triggers: made empty with its triggers in one short write transaction,
// then filled from what is stored in steps that each hold the write lock for
// a fraction of a second (the triggers keep what other writers write
// between them). Of several openers at once only one makes it, and all of
// them help fill it; an opening that finds a fill left half-way finishes it.
// Returns with the index whole. A store that has it is left as it is:
// nothing is written. Must not be called inside a transaction.
void keep_search_index(Connection& db);

// How the fill of a store made before the index steps: each write
// transaction writes at least one statement of `rows` entries and goes on
// while it has held the lock for less than `step`; the lock is left free
// for `pause` between two. The defaults keep another program's writer from
// waiting past about a second on a slow machine. (Settable for tests.)
struct SearchFill {
  std::chrono::milliseconds step{250};
  int rows = 128;
  std::chrono::milliseconds pause = std::chrono::duration_cast<std::chrono::milliseconds>(sqlite::kStepPause);
};
SearchFill& search_fill();

// Folds the texts that the triggers wrote since the last refresh (none on a
// store without the index). The projection calls it at the end of its writes,
// inside the caller's transaction.
void refresh_search_text(Connection& db);

// A select of (id, episode) for the entries whose shown text holds
// `folded_query` (a name_fold result, not empty) as a substring: nodes
// (episode 0) and episodes (episode 1) of every namespace, or, for a text of
// one or two characters (shorter than the index's trigrams), of namespace
// `ns` only: those the index finds (short_text_candidate_ids), or, for a
// text held too often for that, read from the namespace's folded texts.
// Needs ensure_name_fold on the connection. Its parameters are appended to
// `params`.
std::string search_hits_sql(Connection& db, const std::string& folded_query, const std::string& ns, Params& params);

// The search ids (knowledge_search_text's row ids) of the entries, of
// every namespace, whose text may hold `folded_query` (a name_fold result
// of three characters or more): those whose folded text holds its trigrams
// in a row (read from the trigram index alone), and the rows not yet
// folded. Every entry that holds the text is among them; a caller checks
// the text of those it lists.
//
// Held as bits by id: search ids are row ids, dense from 1, and a text
// that most entries hold has hundreds of thousands of them, read and asked
// for once per row a walk steps. (An id past the dense range, which another
// program's row may have, is held beside the bits.)
class SearchIds {
 public:
  void insert(std::int64_t id);
  bool contains(std::int64_t id) const noexcept;
  std::size_t size() const noexcept { return size_; }
  // Hands `fn` every id held: the dense ones in order, then the others.
  template <class Fn>
  void each(Fn&& fn) const {
    for (std::size_t word = 0; word < bits_.size(); ++word) {
      for (std::uint64_t bits = bits_[word]; bits != 0; bits &= bits - 1)
        fn(static_cast<std::int64_t>(word * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
    }
    for (const std::int64_t id : sparse_) fn(id);
  }

  static constexpr std::int64_t kDenseIds = std::int64_t{1} << 27;  // 16 MiB of bits at most

 private:
  std::vector<std::uint64_t> bits_;
  std::unordered_set<std::int64_t> sparse_;
  std::size_t size_ = 0;
};
SearchIds search_candidate_ids(Connection& db, const std::string& folded_query);
// The same for a text of one or two characters (shorter than the index's
// trigrams): the entries with a trigram that starts with it (from the
// trigram index's own list of its trigrams, read from the text's first
// byte on), those whose folded text ends with it (its last one or two
// characters, each in an index of its own: no trigram starts there), and
// the rows not yet folded; none when more than
// search_walk().short_text_instances trigrams start with it (a text held
// that often is read from the texts instead, where its matches lie close).
std::optional<SearchIds> short_text_candidate_ids(Connection& db, const std::string& folded_query);

// How far a search walks the namespace in listing order before it answers
// from its matches alone. A search whose text many entries hold walks the
// namespace's entries in page order from the index's listing, checking the
// folded text of each row that may hold it, and stops once it has the
// page, one entry more and `look_ahead_rows` rows read (its counts then
// cover what it read); it gives the walk up after `walk_rows` rows, and
// `rows_per_entry` more for each entry it wants, without a page, and reads
// every match instead, unless at least `census_hits` entries match
// (reading and ordering that many matches costs more than walking to the
// page however far it lies). A walk that passes over the rows the index
// rules out by their search ids alone goes on `rows_per_hit` rows more for
// each entry that may match, counted up to `census_hits`: stepping a row of
// the listing costs a small part of reading and ordering a match, so that
// matches that lie past thousands of other rows (an agent's label, which
// every memory's provenance holds) are walked to. A text is walked only when search_hits_up_to
// finds at least `frequent` entries. A page asked after a cursor is walked
// from the cursor where that costs less than walking from the start: where
// more than `resumed_entry_cost` entries come before the cursor for each
// entry of the page (what a walk resumed at a cursor spends on one entry,
// in entries walked from the start: the memories of the entries it passes
// are checked against the cursor, the matches of each are counted, and the
// entries before the cursor they link to are found), and its entries have
// at most `links_per_entry_before` stored edges for each entry before the
// cursor (that page's cost follows the links of its entries). A page
// walked from the start instead starts after the cursor's entry wherever
// the listing now holds it. (Settable for tests.)
struct SearchWalk {
  std::int64_t look_ahead_rows = 0;
  std::int64_t walk_rows = 60000;
  std::int64_t frequent = 2000;
  std::int64_t rows_per_entry = 20;
  std::int64_t census_hits = 20000;
  std::int64_t links_per_entry_before = 3;
  std::int64_t resumed_entry_cost = 9;
  std::int64_t rows_per_hit = 64;
  // The most trigrams starting with a text of one or two characters that
  // short_text_candidate_ids reads.
  std::int64_t short_text_instances = 400000;
};
SearchWalk& search_walk();

// How many entries hold `folded_query`, counted up to `n`: for a text of
// three characters or more, the entries of every namespace whose folded text
// holds its trigrams in a row (read from the index; the rows not yet folded
// are not counted); for a shorter one, the entries of every namespace that
// hold it in a trigram or at their end (counted once for each, from the
// counts the index keeps) and the rows not yet folded, or, for a text held
// too often for the index (short_text_candidate_ids), the
// nodes and episodes of namespace `ns` whose folded text holds it (read from
// the namespace's texts until `n` are found).
std::int64_t search_hits_up_to(Connection& db, const std::string& folded_query, const std::string& ns,
                               std::int64_t n);

}  // namespace vesk::knowledge_graph
