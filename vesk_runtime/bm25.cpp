// BM25 index with posting lists. Scores are summed per document in query
// order, exactly as a scan of every document would sum them, so the inverted
// lists change the cost (only documents holding a query token are visited)
// and never the numbers.
#include "vesk_runtime/bm25.hpp"

#include <algorithm>
#include <cmath>

#include "vesk_runtime/py/name_letters.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::bm25 {

// Splits texts into lower-case tokens, stores them as posting lists and scores documents against a
// query. add() and score() use the same tokeniser, so a query word meets the form that was stored.
// Inside the index a document is known by its position, which doc_ids_, doc_lens_ and doc_terms_
// share and each Posting carries, so the three must grow together. score() gathers sums by
// position and turns positions back into ids at the end.
void append_lower_for_tokens(std::string_view text, std::string& out) {
  for (unsigned char c : text) {
    // One byte outside ASCII sends the whole text through the Unicode path. Nothing has been
    // written to out before this point, so no part appears twice.
    if (c >= 0x80) {
      // In NFC first, so a decomposed "José" gives the composed one's tokens.
      out += vesk::py::lower(vesk::py::name_form(text));
      return;
    }
  }
  const std::size_t base = out.size();
  out.resize(base + text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    out[base + i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
}

void lower_for_tokens(std::string_view text, std::string& out) {
  out.clear();
  append_lower_for_tokens(text, out);
}

std::vector<std::string> _tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string scratch;
  for_each_token(text, scratch, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

void ScoreMap::set(std::string_view id, double score) {
  auto it = index_.find(id);
  if (it != index_.end()) {
    entries_[it->second].second = score;
    return;
  }
  // The index holds a position, not an address, since entries_ may move its elements as it grows.
  index_.emplace(std::string(id), entries_.size());
  entries_.emplace_back(std::string(id), score);
}

const double* ScoreMap::find(std::string_view id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

void BM25Index::add(std::string doc_id, std::string_view text) {
  std::string scratch;
  std::vector<std::string_view> toks;
  for_each_token(text, scratch, [&](std::string_view t) { toks.push_back(t); });
  // Leaving before anything is stored keeps token-less texts out of N and keeps the average length
  // in score() above zero.
  if (toks.empty()) return;
  const auto doc = static_cast<std::uint32_t>(doc_ids_.size());
  std::vector<std::pair<const std::string*, std::uint32_t>> terms;
  std::vector<std::vector<Posting>*> lists;
  for (std::string_view t : toks) {
    auto it = postings_.find(t);
    if (it == postings_.end()) it = postings_.emplace(std::string(t), std::vector<Posting>{}).first;
    std::vector<Posting>& list = it->second;
    // Documents arrive in rising order, so only the last posting can belong to this one: "x y x"
    // gives x a count of 2 and y a count of 1.
    if (!list.empty() && list.back().doc == doc) {
      ++list.back().count;
    } else {
      list.push_back({doc, 1});
      terms.emplace_back(&it->first, 0);
      // The list's address stays good while later tokens add keys, because std::unordered_map does
      // not move its elements when it rehashes.
      lists.push_back(&list);
    }
  }
  // Each list of this document ends with its posting; copy the final counts.
  for (std::size_t i = 0; i < terms.size(); ++i) terms[i].second = lists[i]->back().count;
  doc_ids_.push_back(std::move(doc_id));
  doc_lens_.push_back(static_cast<std::int64_t>(toks.size()));
  total_len_ += static_cast<std::int64_t>(toks.size());
  doc_terms_.push_back(std::move(terms));
}

std::int64_t BM25Index::df(std::string_view token) const {
  auto it = postings_.find(token);
  return it == postings_.end() ? 0 : static_cast<std::int64_t>(it->second.size());
}

std::vector<std::pair<std::string, std::int64_t>> BM25Index::doc_terms(std::size_t i) const {
  std::vector<std::pair<std::string, std::int64_t>> out;
  if (i >= doc_terms_.size()) return out;
  out.reserve(doc_terms_[i].size());
  for (const auto& [token, count] : doc_terms_[i]) out.emplace_back(*token, count);
  return out;
}

ScoreMap BM25Index::score(std::string_view query) const {
  ScoreMap result;
  if (doc_ids_.empty()) return result;
  const double n = static_cast<double>(doc_ids_.size());
  const double avgdl = static_cast<double>(total_len_) / n;
  std::vector<std::string> q = _tokens(query);
  if (q.empty()) return result;

  std::vector<double> acc(doc_ids_.size(), 0.0);
  std::vector<char> seen(doc_ids_.size(), 0);
  std::vector<std::uint32_t> touched;
  std::unordered_map<std::string_view, double> idf;
  for (const std::string& t : q) {
    auto it = postings_.find(t);
    const std::vector<Posting>* list = it == postings_.end() ? nullptr : &it->second;
    auto [slot, fresh] = idf.emplace(t, 0.0);
    if (fresh) {
      const double df = list ? static_cast<double>(list->size()) : 0.0;
      // The 1 inside the logarithm keeps the weight positive even for a token that every document
      // holds: 3 of 3 gives ln(1 + 0.5 / 3.5) = 0.134, while 1 of 3 gives ln(1 + 2.5 / 1.5) =
      // 0.981.
      slot->second = std::log(1.0 + (n - df + 0.5) / (df + 0.5));
    }
    if (!list) continue;
    const double w = slot->second;
    for (const Posting& p : *list) {
      const double f = static_cast<double>(p.count);
      const double dl = static_cast<double>(doc_lens_[p.doc]);
      const double num = f * (k1 + 1.0);
      // With k1 = 1.5 and a document of average length, a count of 1 gives 2.5 / 2.5 = 1 and a
      // count of 2 gives 5 / 3.5 = 1.43, so repeats add less and less.
      const double den = f + k1 * ((1.0 - b) + (b * dl) / avgdl);
      acc[p.doc] = acc[p.doc] + w * (num / den);
      if (!seen[p.doc]) {
        seen[p.doc] = 1;
        touched.push_back(p.doc);
      }
    }
  }
  // The lists were walked token by token, so documents may have been met out of order; sorting
  // restores document order, which also decides which score a repeated id keeps.
  std::sort(touched.begin(), touched.end());
  for (std::uint32_t doc : touched) {
    if (acc[doc] > 0.0) result.set(doc_ids_[doc], acc[doc]);
  }
  return result;
}

}  // namespace vesk::bm25
