// Okapi BM25 over short texts keyed by string ids, and the retrieval
// tokeniser that the index and the hybrid search share.
//
// Tokens are the maximal runs of a-z, 0-9, "_", ":" and "-" in the text after
// NFC (a decomposed "José" is the composed one) and full Unicode lower-casing, in text order with repeats ("Ent:Alice, 2024-05-01"
// gives "ent:alice", "2024-05-01"). Letters outside a-z after lower-casing
// separate tokens, so "Café" gives "caf".
//
// An index only grows: add() appends a document, score() reads. Several
// score() calls may run on one index at once; add() must not run beside any
// other call on the same index. The runtime builds one index per search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vesk::bm25 {

// Calls fn(token) for every retrieval token of `text`, in text order with
// repeats. The views point into `scratch`, which the function fills with the
// lower-cased text; they stay valid until `scratch` changes. ASCII text is
// lower-cased byte by byte; other text through the full Unicode mapping
// (so U+212A KELVIN SIGN gives "k" and U+0130 gives "i" and a combining dot).
template <class Fn>
void for_each_token(std::string_view text, std::string& scratch, Fn&& fn);

// The retrieval tokens of `text` as new strings.
std::vector<std::string> _tokens(std::string_view text);

// Lower-cases `text` into `out` (replacing its content) as the tokeniser does.
void lower_for_tokens(std::string_view text, std::string& out);
// The same, appended to `out`.
void append_lower_for_tokens(std::string_view text, std::string& out);
// Calls fn(token) for every token of a text that is already lower-cased.
template <class Fn>
void for_each_lowered_token(std::string_view lowered, Fn&& fn);

// Hash and equality that let maps keyed by std::string be searched with a
// std::string_view without building a string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct TextEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

// The scores of one query: document id -> score, in the order in which the
// ids were first scored (document order). Look-ups by id are constant time.
class ScoreMap {
 public:
  // Sets the score of `id`; an id already present keeps its place.
  void set(std::string_view id, double score);
  // Null when `id` has no score.
  const double* find(std::string_view id) const;
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const std::vector<std::pair<std::string, double>>& entries() const noexcept { return entries_; }

 private:
  std::vector<std::pair<std::string, double>> entries_;
  std::unordered_map<std::string, std::size_t, TextHash, TextEq> index_;
};

class BM25Index {
 public:
  // An empty index. k1 and b are read at every score() call.
  explicit BM25Index(double k1 = 1.5, double b = 0.75) : k1(k1), b(b) {}

  double k1;
  double b;

  // Adds one document. A text without tokens stores nothing. The same id may
  // be added more than once: each addition is a document of its own.
  void add(std::string doc_id, std::string_view text);

  // The BM25 score of every stored document that holds at least one query
  // token (idf = ln(1 + (N - df + 0.5) / (df + 0.5)); a token repeated in the
  // query adds its term once per repeat). An empty index or a query without
  // tokens gives an empty map. When one id names several documents, the
  // last of them with a positive score wins. Never fails.
  ScoreMap score(std::string_view query) const;

  // Number of stored documents.
  std::size_t size() const noexcept { return doc_ids_.size(); }
  const std::vector<std::string>& doc_ids() const noexcept { return doc_ids_; }
  const std::vector<std::int64_t>& doc_lens() const noexcept { return doc_lens_; }
  // Document frequency of a token (0 when no document holds it).
  std::int64_t df(std::string_view token) const;
  // The term counts of document i, in order of first occurrence.
  std::vector<std::pair<std::string, std::int64_t>> doc_terms(std::size_t i) const;

 private:
  struct Posting {
    std::uint32_t doc;
    std::uint32_t count;
  };
  std::vector<std::string> doc_ids_;
  std::vector<std::int64_t> doc_lens_;
  std::int64_t total_len_ = 0;
  // token -> (document, count) in document order; the list's length is the
  // token's document frequency.
  std::unordered_map<std::string, std::vector<Posting>, TextHash, TextEq> postings_;
  // Per document, its distinct tokens with their counts in order of first
  // occurrence (the keys of postings_, whose addresses never change).
  std::vector<std::vector<std::pair<const std::string*, std::uint32_t>>> doc_terms_;
};

// ---------------------------------------------------------------------------

namespace detail {
inline bool is_token_byte(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '-';
}
}  // namespace detail

template <class Fn>
void for_each_token(std::string_view text, std::string& scratch, Fn&& fn) {
  lower_for_tokens(text, scratch);
  for_each_lowered_token(scratch, fn);
}

template <class Fn>
void for_each_lowered_token(std::string_view lowered, Fn&& fn) {
  const char* data = lowered.data();
  const std::size_t n = lowered.size();
  std::size_t i = 0;
  while (i < n) {
    while (i < n && !detail::is_token_byte(static_cast<unsigned char>(data[i]))) ++i;
    std::size_t start = i;
    while (i < n && detail::is_token_byte(static_cast<unsigned char>(data[i]))) ++i;
    if (i > start) fn(std::string_view(data + start, i - start));
  }
}

}  // namespace vesk::bm25
