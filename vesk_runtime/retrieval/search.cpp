// The batch search: query preparation, the per-record channel scores, the two
// fusions and the ranking. Work that grows with the batch is done once per
// call (graph, entity labels, BM25 scores) or once per record; reasons and
// evidence are built only for the candidates that are returned.
#include "vesk_runtime/retrieval/search.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <atomic>
#include <future>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <thread>

#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/pages.hpp"
#include "vesk_runtime/py/parallel.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/symbols.hpp"

namespace vesk::retrieval {

namespace {

using vesk::mirl::RecordKind;
using vesk::temporal::parse_iso;

// ---------------------------------------------------------------------------
// Query side

// The distinct tokens of the query with their counts, in order of first
// occurrence, and a quick filter for record tokens that cannot be one.
struct QueryTerms {
  std::vector<std::string> tokens;    // all tokens, repeats kept
  std::vector<std::string> distinct;  // order of first occurrence
  std::vector<std::int64_t> counts;   // per distinct token
  std::unordered_map<std::string_view, std::uint32_t> index;
  std::int64_t norm_sq = 0;
  bool first_byte[256] = {};
  std::size_t min_len = SIZE_MAX, max_len = 0;

  explicit QueryTerms(std::vector<std::string> toks) : tokens(std::move(toks)) {
    distinct.reserve(tokens.size());
    std::unordered_map<std::string, std::uint32_t> seen;
    for (const std::string& t : tokens) {
      auto [it, fresh] = seen.emplace(t, static_cast<std::uint32_t>(distinct.size()));
      if (fresh) {
        distinct.push_back(t);
        counts.push_back(0);
      }
      ++counts[it->second];
    }
    for (std::uint32_t i = 0; i < distinct.size(); ++i) {
      index.emplace(distinct[i], i);
      first_byte[static_cast<unsigned char>(distinct[i][0])] = true;
      min_len = std::min(min_len, distinct[i].size());
      max_len = std::max(max_len, distinct[i].size());
      norm_sq += counts[i] * counts[i];
    }
  }

  // The position of a record token among the distinct query tokens, or -1.
  int find(std::string_view t) const {
    if (t.size() < min_len || t.size() > max_len || !first_byte[static_cast<unsigned char>(t[0])]) return -1;
    auto it = index.find(t);
    return it == index.end() ? -1 : static_cast<int>(it->second);
  }
  // True when some query token shares a token with `other_tokens`.
  bool shares_token(const std::vector<std::string>& other_tokens) const {
    for (const auto& t : other_tokens) {
      if (find(t) >= 0) return true;
    }
    return false;
  }
};

// str() of an attribute value as the host prints it; "None" when absent.
std::string attr_text(const Value& attrs, const char* key) {
  if (!attrs.is_object()) return "None";
  auto it = attrs.find(key);
  if (it == attrs.end()) return "None";
  if (it->is_string()) return it->get<std::string>();
  return vesk::py::py_str(*it);
}

const Value* attr(const Value& attrs, const char* key) {
  if (!attrs.is_object()) return nullptr;
  auto it = attrs.find(key);
  return it == attrs.end() ? nullptr : &*it;
}

// ---------------------------------------------------------------------------
// Record side

// Distinct tokens numbered 0, 1, ... in the order they were first added: the
// texts one after another in one buffer, each with its hash, found through
// an open-addressed table of numbers (no allocation per token).
class TokenVocabulary {
 public:
  static std::size_t hash(std::string_view text) noexcept { return std::hash<std::string_view>{}(text); }

  std::size_t size() const noexcept { return hashes_.size(); }
  std::string_view text(std::uint32_t id) const noexcept {
    const std::uint32_t from = id == 0 ? 0 : ends_[id - 1];
    return std::string_view(texts_).substr(from, ends_[id] - from);
  }
  std::size_t hash_of(std::uint32_t id) const noexcept { return hashes_[id]; }

  // The number of `text`, if it was added.
  std::optional<std::uint32_t> find(std::string_view text) const noexcept {
    if (slots_.empty()) return std::nullopt;
    const std::size_t h = hash(text);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = h & mask;; at = (at + 1) & mask) {
      const std::uint32_t slot = slots_[at];
      if (slot == 0) return std::nullopt;
      if (hashes_[slot - 1] == h && this->text(slot - 1) == text) return slot - 1;
    }
  }

  // The number of `text`, added after the others when new.
  std::uint32_t add(std::string_view text, std::size_t h) {
    if (2 * (size() + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = h & mask;; at = (at + 1) & mask) {
      std::uint32_t& slot = slots_[at];
      if (slot == 0) {
        if (text.size() > UINT32_MAX - texts_.size() || size() == UINT32_MAX - 1) {
          throw std::length_error("TokenVocabulary: too many tokens");
        }
        const auto id = static_cast<std::uint32_t>(size());
        texts_.append(text);
        ends_.push_back(static_cast<std::uint32_t>(texts_.size()));
        hashes_.push_back(h);
        slot = id + 1;
        return id;
      }
      if (hashes_[slot - 1] == h && this->text(slot - 1) == text) return slot - 1;
    }
  }
  std::uint32_t add(std::string_view text) { return add(text, hash(text)); }

 private:
  void grow() {
    std::vector<std::uint32_t> slots(std::max<std::size_t>(64, slots_.size() * 2), 0);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t id = 0; id < size(); ++id) {
      std::size_t at = hashes_[id] & mask;
      while (slots[at] != 0) at = (at + 1) & mask;
      slots[at] = static_cast<std::uint32_t>(id + 1);
    }
    slots_ = std::move(slots);
  }

  std::string texts_;
  std::vector<std::uint32_t> ends_;      // per token: the end of its text
  std::vector<std::size_t> hashes_;      // per token
  std::vector<std::uint32_t> slots_;     // 0 empty, else a token's number + 1
};

// The tokens of a record's attribute texts (joined by blanks, lower-cased
// field by field; the blank separates tokens, so this gives the tokens of
// the joined text), counted per distinct token and numbered in `vocabulary`.
struct RecordTokens {
  bool empty = true;
  std::int64_t norm_sq = 0;  // sum of the squared counts
};

template <class Vocabulary>
RecordTokens count_record_tokens(const std::vector<std::string_view>& fields, Vocabulary& vocabulary,
                                 std::string& scratch, std::vector<std::pair<std::uint32_t, std::uint32_t>>& counts) {
  RecordTokens out;
  counts.clear();
  scratch.clear();
  for (std::string_view field : fields) {
    bm25::append_lower_for_tokens(field, scratch);
    scratch += ' ';
  }
  bm25::for_each_lowered_token(scratch, [&](std::string_view t) {
    out.empty = false;
    counts.emplace_back(vocabulary.add(t), 1);
  });
  std::sort(counts.begin(), counts.end());
  std::size_t w = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (w > 0 && counts[w - 1].first == counts[i].first) {
      ++counts[w - 1].second;
    } else {
      counts[w++] = counts[i];
    }
  }
  counts.resize(w);
  for (const auto& [term, n] : counts) out.norm_sq += static_cast<std::int64_t>(n) * n;
  return out;
}

// What one record's attribute text gives the lexical and semantic channels
// for one query.
struct RecordTerms {
  bool empty = true;            // the record has no token at all
  std::size_t matched = 0;      // distinct query tokens found
  std::int64_t numerator = 0;   // sum over query tokens of q[t] * r[t]
  std::int64_t norm_sq = 0;     // sum of the squared record counts
};

double lexical_of(const RecordTerms& r, const QueryTerms& q) {
  if (r.empty) return 0.0;
  const double denominator = static_cast<double>(std::max<std::size_t>(q.distinct.size(), 1));
  return static_cast<double>(r.matched) / denominator;
}

double semantic_of(const RecordTerms& r, const QueryTerms& q) {
  if (r.empty || q.distinct.empty()) return 0.0;
  const double left = std::sqrt(static_cast<double>(q.norm_sq));
  const double right = std::sqrt(static_cast<double>(r.norm_sq));
  if (left == 0.0 || right == 0.0) return 0.0;
  return static_cast<double>(r.numerator) / (left * right);
}

// One query's verdict per item (a graph node, an entity label): -1 until
// decided, then 0 or 1. The marks live in memory the thread keeps between
// searches, and a search puts back only the marks it made, so nothing is
// allocated or cleared at the size of the batch per search.
class Verdicts {
 public:
  // Room for items 0 .. n-1 (every mark undecided).
  void open(std::size_t n) {
    if (marks_.size() < n) marks_.resize(n, -1);
  }
  signed char get(std::size_t i) const noexcept { return marks_[i]; }
  void set(std::size_t i, bool verdict) {
    marks_[i] = verdict ? 1 : 0;
    made_.push_back(static_cast<std::uint32_t>(i));
  }
  // Every mark made since open() back to undecided.
  void close() noexcept {
    for (std::uint32_t i : made_) marks_[i] = -1;
    made_.clear();
  }

 private:
  std::vector<signed char> marks_;
  std::vector<std::uint32_t> made_;
};

// The batch graph: node texts with their neighbour sets.
class BatchGraph {
 public:
  void link(const std::string& a, const std::string& b) {
    const std::uint32_t x = node(a), y = node(b);
    adj_[x].push_back(y);
    adj_[y].push_back(x);
  }
  void finish() {
    for (auto& list : adj_) {
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    // Every search compares the query tokens with the lower-cased node
    // texts: they are lower-cased once here.
    lowered_.clear();
    lowered_.reserve(text_.size());
    for (const std::string& text : text_) lowered_.push_back(vesk::py::lower(text));
  }
  std::size_t nodes() const noexcept { return text_.size(); }
  // The number of neighbours of a node found by node_of() (0 for -1).
  std::size_t degree(std::int64_t node) const noexcept {
    return node < 0 ? 0 : adj_[static_cast<std::size_t>(node)].size();
  }
  // The node of the text `id`, or -1 when it is no node.
  std::int64_t node_of(std::string_view id) const {
    auto it = index_.find(id);
    return it == index_.end() ? -1 : static_cast<std::int64_t>(it->second);
  }
  // matched neighbours / neighbours of a node found by node_of() (0.0 for -1).
  // `match` holds one query's verdict per node.
  double score_node(std::int64_t node, const QueryTerms& q, Verdicts& match) const {
    if (node < 0) return 0.0;
    const auto& list = adj_[static_cast<std::size_t>(node)];
    if (list.empty()) return 0.0;
    std::size_t matched = 0;
    for (std::uint32_t n : list) matched += matches(n, q, match) ? 1 : 0;
    return static_cast<double>(matched) / static_cast<double>(std::max<std::size_t>(list.size(), 1));
  }

 private:
  std::uint32_t node(const std::string& s) {
    auto it = index_.find(s);
    if (it != index_.end()) return it->second;
    const auto n = static_cast<std::uint32_t>(text_.size());
    text_.push_back(s);
    adj_.emplace_back();
    index_.emplace(s, n);
    return n;
  }
  // Some query token occurs inside the lower-cased node text.
  bool matches(std::uint32_t n, const QueryTerms& q, Verdicts& match) const {
    if (match.get(n) < 0) {
      const std::string& lowered = lowered_[n];
      bool found = false;
      for (const auto& t : q.distinct) {
        if (lowered.find(t) != std::string::npos) {
          found = true;
          break;
        }
      }
      match.set(n, found);
    }
    return match.get(n) == 1;
  }

  std::unordered_map<std::string, std::uint32_t, bm25::TextHash, bm25::TextEq> index_;
  std::vector<std::string> text_;
  std::vector<std::string> lowered_;  // per node, filled by finish()
  std::vector<std::vector<std::uint32_t>> adj_;
};

bool has_graph_prefix(std::string_view s) {
  for (std::string_view p : {"ent:", "clm:", "evt:", "sta:", "sym:"}) {
    if (s.substr(0, p.size()) == p) return true;
  }
  return false;
}

// Calls `link` on the two node texts of the edge a record gives, if any.
template <class Link>
void edge_of(const MIRLRecord& r, Link&& link) {
  if (r.kind == RecordKind::REL) {
    link(attr_text(r.attrs, "src"), attr_text(r.attrs, "dst"));
  } else if (r.kind == RecordKind::CLM) {
    const Value* object = attr(r.attrs, "object");
    if (object && object->is_string() && has_graph_prefix(object->get_ref<const std::string&>())) {
      link(attr_text(r.attrs, "subject"), object->get<std::string>());
    }
  }
}

// The same for the view of a stored payload that compact_view_serves.
template <class Link>
void edge_of(const vesk::mirl::PayloadView& v, Link&& link) {
  auto text = [&v](std::string_view key) {
    const auto* a = v.attr(key);
    return a ? std::string(a->text) : std::string("None");
  };
  if (v.kind == RecordKind::REL) {
    link(text("src"), text("dst"));
  } else if (v.kind == RecordKind::CLM) {
    const auto* object = v.attr("object");
    if (object && object->is_string && has_graph_prefix(object->text)) link(text("subject"), std::string(object->text));
  }
}

// The entity ids behind a record: a CLM's subject, a REL's src and dst.
std::vector<std::string> grounding_entity_ids(const MIRLRecord& r) {
  std::vector<std::string> out;
  auto add = [&](const char* key) {
    const Value* v = attr(r.attrs, key);
    if (v && !v->is_null()) out.push_back(v->is_string() ? v->get<std::string>() : vesk::py::py_str(*v));
  };
  if (r.kind == RecordKind::CLM) add("subject");
  if (r.kind == RecordKind::REL) {
    add("src");
    add("dst");
  }
  return out;
}

// Entity labels of the scope's ENT records, and whether each label shares a
// token with the query (decided on first use).
class EntityLabels {
 public:
  // The label text of an ENT record.
  static std::string label_of(const MIRLRecord& r) {
    const Value* label = attr(r.attrs, "label");
    return !label ? std::string() : label->is_string() ? label->get<std::string>() : vesk::py::py_str(*label);
  }
  void add(const std::string& id, std::string text) {
    auto [it, fresh] = index_.emplace(id, static_cast<std::uint32_t>(labels_.size()));
    if (fresh) {
      labels_.push_back(std::move(text));
    } else {
      labels_[it->second] = std::move(text);  // a later ENT of the same id wins
    }
  }
  std::size_t size() const noexcept { return labels_.size(); }
  // `shares` holds one query's verdict per label.
  double score(const MIRLRecord& r, const QueryTerms& q, Verdicts& shares) const {
    if (q.distinct.empty()) return 0.0;
    for (const std::string& id : grounding_entity_ids(r)) {
      auto it = index_.find(id);
      if (it == index_.end() || labels_[it->second].empty()) continue;
      if (shares.get(it->second) < 0) shares.set(it->second, q.shares_token(bm25::_tokens(labels_[it->second])));
      if (shares.get(it->second) == 1) return 1.0;
    }
    return 0.0;
  }

 private:
  std::vector<std::string> labels_;
  std::unordered_map<std::string, std::uint32_t, bm25::TextHash, bm25::TextEq> index_;
};

bool is_candidate_kind(RecordKind k, bool include_raw) {
  return k == RecordKind::CLM || k == RecordKind::STA || k == RecordKind::EVT || k == RecordKind::REL ||
         (include_raw && k == RecordKind::RAW);
}

// A naive value beside an aware one is read as UTC, so stored times and
// caller bounds compare as the instants they name.
DateTime comparable_to(const DateTime& value, const DateTime& other) {
  if (value.aware() || !other.aware()) return value;
  DateTime out = value;
  out.offset_micros = 0;
  return out;
}

// The temporal channel of a search without a reference or window: a record
// with a validity start scores 1.0, one without 0.2.
constexpr double undated_temporal(bool has_t0) noexcept { return has_t0 ? 1.0 : 0.2; }

bool has_validity_start(const MIRLRecord& r) noexcept { return r.t0 && !r.t0->empty(); }

// `t0` is the record's parsed validity start; `has_t0` whether it has one
// (a text that may not parse).
double temporal_channel(bool has_t0, const std::optional<DateTime>& t0, const SearchRequest& request) {
  if (request.temporal_reference) {
    if (!t0) return vesk::temporal::temporal_distance_score(request.temporal_reference, std::nullopt);
    const DateTime ref = comparable_to(*request.temporal_reference, *t0);
    return vesk::temporal::temporal_distance_score(ref, comparable_to(*t0, ref));
  }
  if (request.temporal_window) {
    if (!t0) return 0.0;
    const DateTime& start = request.temporal_window->start;
    const DateTime& end = request.temporal_window->end;
    if (vesk::temporal::compare(comparable_to(start, *t0), comparable_to(*t0, start)) > 0) return 0.0;
    return vesk::temporal::compare(comparable_to(*t0, end), comparable_to(end, *t0)) <= 0 ? 1.0 : 0.0;
  }
  return undated_temporal(has_t0);
}

// ---------------------------------------------------------------------------
// Fusion by position

struct Fused {
  std::size_t pos;  // position in the scored list
  double score;
};

double weighted_score(const Channels& c, const std::vector<std::pair<std::string, double>>& weights) {
  double score = 0.0;
  for (const auto& [name, w] : weights) score = score + w * c.get(name);
  return score;
}

std::vector<Fused> fuse_weighted_scores(const std::vector<Channels>& channels,
                                        const std::vector<std::pair<std::string, double>>& weights) {
  std::vector<Fused> out;
  // The channel of each weight, found once (the sum keeps the weights' order).
  std::vector<std::pair<double Channels::*, double>> members;
  for (const auto& [name, w] : weights) {
    double Channels::* member = name == "lexical"    ? &Channels::lexical
                                : name == "semantic" ? &Channels::semantic
                                : name == "graph"    ? &Channels::graph
                                : name == "temporal" ? &Channels::temporal
                                                     : nullptr;
    if (!member) {  // a name that is no channel: the lookup by name raises as it always did
      for (std::size_t i = 0; i < channels.size(); ++i) {
        const double s = weighted_score(channels[i], weights);
        if (s > 0.0 || std::isnan(s)) out.push_back({i, s});
      }
      return out;
    }
    members.emplace_back(member, w);
  }
  for (std::size_t i = 0; i < channels.size(); ++i) {
    double s = 0.0;
    for (const auto& [member, w] : members) s = s + w * (channels[i].*member);
    if (s > 0.0 || std::isnan(s)) out.push_back({i, s});
  }
  return out;
}

std::vector<Fused> fuse_rrf_scores(const std::vector<Channels>& channels, const std::vector<std::string_view>& ids,
                                   std::int64_t k) {
  if (k < 1) throw vesk::py::ValueError("rrf_k must be at least 1: " + std::to_string(k));
  // Contributions are summed per record id.
  std::unordered_map<std::string_view, std::uint32_t> group_of;
  std::vector<std::uint32_t> group(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    group[i] = group_of.emplace(ids[i], static_cast<std::uint32_t>(group_of.size())).first->second;
  }
  std::vector<double> rrf(group_of.size(), 0.0);
  std::vector<std::pair<double, std::uint32_t>> ranked;
  for (const auto& [name, weight] : _WEIGHTS) {
    ranked.clear();
    for (std::size_t i = 0; i < channels.size(); ++i) {
      const double v = channels[i].get(name);
      if (v > 0.0) ranked.emplace_back(v, static_cast<std::uint32_t>(i));
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t rank = 0; rank < ranked.size(); ++rank) {
      double& slot = rrf[group[ranked[rank].second]];
      slot = slot + 1.0 / static_cast<double>(k + static_cast<std::int64_t>(rank));
    }
  }
  std::vector<Fused> out;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const double s = rrf[group[i]];
    if (s > 0.0) out.push_back({i, s});
  }
  return out;
}

// Best first; equal scores keep their order; a NaN score sorts last.
bool better(const Fused& a, const Fused& b) {
  const bool an = std::isnan(a.score), bn = std::isnan(b.score);
  if (an || bn) return an == bn ? a.pos < b.pos : bn;
  if (a.score != b.score) return a.score > b.score;
  return a.pos < b.pos;
}

// How many of n items a slice [:limit] keeps.
std::size_t slice_count(std::size_t n, std::int64_t limit) {
  if (limit >= 0) return std::min<std::size_t>(n, static_cast<std::size_t>(limit));
  const std::int64_t kept = static_cast<std::int64_t>(n) + limit;
  return kept > 0 ? static_cast<std::size_t>(kept) : 0;
}

void rank(std::vector<Fused>& fused, std::int64_t limit) {
  const std::size_t keep = slice_count(fused.size(), limit);
  if (keep < fused.size() / 4) {
    std::partial_sort(fused.begin(), fused.begin() + static_cast<std::ptrdiff_t>(keep), fused.end(), better);
  } else {
    std::sort(fused.begin(), fused.end(), better);
  }
  fused.resize(keep);
}

std::vector<SearchCandidate> candidates_of(const std::vector<ScoredRecord>& scored, const std::vector<Fused>& fused,
                                           const RecordIndex& by_id) {
  std::vector<SearchCandidate> out;
  out.reserve(fused.size());
  for (const Fused& f : fused) {
    const MIRLRecord& r = *scored[f.pos].first;
    SearchCandidate c{r, f.score, _reasons(scored[f.pos].second), {}};
    for (const std::string& id : r.evidence) {
      if (const MIRLRecord* e = by_id.find(id)) c.evidence.push_back(*e);
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

double Channels::get(std::string_view name) const {
  if (name == "lexical") return lexical;
  if (name == "semantic") return semantic;
  if (name == "graph") return graph;
  if (name == "temporal") return temporal;
  throw vesk::py::KeyError(std::string(name));
}

std::vector<std::string> _tokens(std::string_view text) { return bm25::_tokens(text); }

std::string _expand_query(std::string_view query, const vesk::py::OrderedTextMap& symbol_to_expansion) {
  return vesk::symbols::expand_query_symbols(query, symbol_to_expansion);
}

std::vector<std::string> _reasons(const Channels& c) {
  std::vector<std::string> out;
  out.reserve(4);
  for (const auto& [name, weight] : _WEIGHTS) {
    out.push_back(std::string(name) + "=" + vesk::py::format_fixed(c.get(name), 2));
  }
  return out;
}

std::vector<SearchCandidate> _fuse_weighted(const std::vector<ScoredRecord>& scored, const RecordIndex& batch_by_id,
                                            const std::vector<std::pair<std::string, double>>& weights) {
  std::vector<Channels> channels;
  for (const auto& s : scored) channels.push_back(s.second);
  return candidates_of(scored, fuse_weighted_scores(channels, weights), batch_by_id);
}

std::vector<SearchCandidate> _fuse_rrf(const std::vector<ScoredRecord>& scored, const RecordIndex& batch_by_id,
                                       std::int64_t k) {
  std::vector<Channels> channels;
  std::vector<std::string_view> ids;
  for (const auto& s : scored) {
    channels.push_back(s.second);
    ids.push_back(s.first->id);
  }
  return candidates_of(scored, fuse_rrf_scores(channels, ids, k), batch_by_id);
}

// The records of one scope (all records for no scope), with their graph and
// entity labels.
struct ScopeView {
  std::vector<std::size_t> members;
  BatchGraph graph;
  EntityLabels labels;
  std::vector<std::int64_t> member_nodes;  // per member: its graph node (node_of of its id)
  // The members whose node has neighbours, the only ones the graph channel
  // (without entity grounding) can score above 0.
  std::vector<std::size_t> graph_members;
  // Per record position: what a search asks of a record about to be scored
  // (is it a member of a candidate kind, does it have a validity start), kept
  // beside the records so that scoring a long posting list does not read
  // each record.
  static constexpr unsigned char kCandidate = 1, kRawCandidate = 2, kHasT0 = 4;
  std::vector<unsigned char> traits;

  bool in_view(std::size_t i, bool include_raw) const {
    return (traits[i] & (include_raw ? kCandidate | kRawCandidate : kCandidate)) != 0;
  }
  // The temporal channel without a reference or window.
  double plain_temporal(std::size_t i) const { return undated_temporal((traits[i] & kHasT0) != 0); }

  static unsigned char traits_of(RecordKind kind, bool has_t0) {
    unsigned char traits = 0;
    if (is_candidate_kind(kind, false)) traits |= kCandidate;
    if (kind == RecordKind::RAW) traits |= kRawCandidate;
    if (has_t0) traits |= kHasT0;
    return traits;
  }
  static unsigned char traits_of(const MIRLRecord& r) { return traits_of(r.kind, has_validity_start(r)); }
  // Once the members, their traits, edges and labels are in: the graph
  // finished and each member's node found by its id (`id_of` a position).
  template <class IdOf>
  void finish(IdOf&& id_of) {
    graph.finish();
    member_nodes.reserve(members.size());
    for (std::size_t i : members) member_nodes.push_back(graph.node_of(id_of(i)));
    for (std::size_t m = 0; m < members.size(); ++m) {
      if (graph.degree(member_nodes[m]) > 0) graph_members.push_back(m);
    }
  }
};

struct PreparedBatch::Impl {
  TokenVocabulary vocabulary;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> postings;  // per token: (record, count)
  // Per record; only candidate kinds (RAW included) are filled, as only
  // they are scored.
  std::vector<RecordTokens> tokens;
  // The parsed validity starts of the records that have one: their
  // positions ascending, and the starts at the same places.
  std::vector<std::uint32_t> t0_positions;
  std::vector<DateTime> t0_values;
  RecordIndex by_id;
  bool unique_ids = false;  // no id occurs twice: a position stands for its id
  bool any_t0 = false;      // some record has a validity start (a temporal channel of 1.0)

  // What a search reads of the records once the batch let go of them
  // (PreparedBatch::detach): the ids in one text, the kinds, and the
  // positions in id order for the look-up by id; the records themselves
  // are parsed from their stored payloads when they are returned.
  struct Detached {
    StoredRows rows;
    std::string ids;                      // one after another
    std::vector<std::uint32_t> id_ends;   // per record: the end of its id in `ids`
    std::vector<RecordKind> kinds;        // per record
    // Open addressing over the ids: position + 1 of the last record
    // carrying each id, 0 for an empty slot; a power of two long.
    std::vector<std::uint32_t> by_id;

    std::string_view id(std::size_t i) const noexcept {
      const std::uint32_t from = i == 0 ? 0 : id_ends[i - 1];
      return std::string_view(ids).substr(from, id_ends[i] - from);
    }
    // The slot of `id`: the one holding it, or the empty one it would take.
    std::size_t slot(std::string_view id) const noexcept {
      const std::size_t mask = by_id.size() - 1;
      for (std::size_t at = std::hash<std::string_view>{}(id) & mask;; at = (at + 1) & mask) {
        if (by_id[at] == 0 || this->id(by_id[at] - 1) == id) return at;
      }
    }
    // Returns the number of distinct ids.
    std::size_t index_ids() {
      std::size_t size = 16;
      while (size < 2 * id_ends.size()) size *= 2;
      by_id.assign(size, 0);
      std::size_t distinct = 0;
      for (std::size_t i = 0; i < id_ends.size(); ++i) {
        std::uint32_t& at = by_id[slot(id(i))];
        distinct += at == 0 ? 1 : 0;
        at = static_cast<std::uint32_t>(i + 1);
      }
      return distinct;
    }
  };
  std::unique_ptr<const Detached> detached;
  // The whole list parsed back from the payloads, for work that needs every
  // record after the batch was detached; made once, then kept.
  mutable std::mutex parsed_mutex;
  mutable std::unique_ptr<const std::vector<MIRLRecord>> parsed;

  std::size_t size() const noexcept { return tokens.size(); }
  // The parsed validity start of record i, if it has one.
  std::optional<DateTime> t0(std::size_t i) const {
    const auto at = std::lower_bound(t0_positions.begin(), t0_positions.end(), i);
    if (at == t0_positions.end() || *at != i) return std::nullopt;
    return t0_values[static_cast<std::size_t>(at - t0_positions.begin())];
  }
  // The position of the last record carrying `id` (as RecordIndex maps an
  // id), or -1; `records` is the attached list (unused once detached).
  std::int64_t position_of(std::string_view id, const std::vector<MIRLRecord>* records) const {
    if (!detached) {
      const MIRLRecord* r = by_id.find(id);
      return r ? static_cast<std::int64_t>(r - records->data()) : -1;
    }
    const Detached& d = *detached;
    return static_cast<std::int64_t>(d.by_id[d.slot(id)]) - 1;
  }
  // The symbol maps or scope view built for that key so far, or null.
  std::shared_ptr<const vesk::symbols::SymbolMaps> built_symbol_maps(const std::optional<std::string>& ns) const {
    std::lock_guard lock(mutex);
    for (const auto& [key, maps] : symbols) {
      if (key == ns) return maps;
    }
    return nullptr;
  }
  std::shared_ptr<const ScopeView> built_scope_view(const std::optional<std::string>& scope) const {
    std::lock_guard lock(mutex);
    for (const auto& [key, view] : scopes) {
      if (key == scope) return view;
    }
    return nullptr;
  }

  mutable std::mutex mutex;
  mutable std::vector<std::pair<std::optional<std::string>, std::shared_ptr<const vesk::symbols::SymbolMaps>>> symbols;
  mutable std::mutex bounds_mutex;
  mutable std::vector<double> share_bounds;  // per token; below 0: not computed yet
  mutable std::vector<std::pair<std::optional<std::string>, std::shared_ptr<const ScopeView>>> scopes;

  std::shared_ptr<const vesk::symbols::SymbolMaps> symbol_maps(const std::vector<MIRLRecord>& records,
                                                               const std::optional<std::string>& ns) const {
    std::lock_guard lock(mutex);
    for (const auto& [key, maps] : symbols) {
      if (key == ns) return maps;
    }
    auto maps = std::make_shared<const vesk::symbols::SymbolMaps>(vesk::symbols::build_symbol_maps(records, ns));
    symbols.emplace_back(ns, maps);
    return maps;
  }

  // The largest count / |record counts| that token `t` has in any record:
  // its share of a record's bag-of-words cosine is at most its query count
  // times this over the query's norm. Computed on first use and kept.
  double share_bound(std::uint32_t t) const {
    {
      std::lock_guard lock(bounds_mutex);
      if (share_bounds.empty()) share_bounds.assign(postings.size(), -1.0);
      if (share_bounds[t] >= 0.0) return share_bounds[t];
    }
    double best = 0.0;
    for (const auto& [rec, n] : postings[t]) {
      const double share = static_cast<double>(n) * static_cast<double>(n) / static_cast<double>(tokens[rec].norm_sq);
      if (share > best) best = share;
    }
    best = std::sqrt(best);
    std::lock_guard lock(bounds_mutex);
    share_bounds[t] = best;
    return best;
  }

  std::shared_ptr<const ScopeView> scope_view(const std::vector<MIRLRecord>& records,
                                              const std::optional<std::string>& scope) const {
    std::lock_guard lock(mutex);
    for (const auto& [key, view] : scopes) {
      if (key == scope) return view;
    }
    auto view = std::make_shared<ScopeView>();
    view->members.reserve(records.size());
    view->traits.assign(records.size(), 0);
    for (std::size_t i = 0; i < records.size(); ++i) {
      const MIRLRecord& r = records[i];
      if (scope && r.scope != scope) continue;
      view->members.push_back(i);
      view->traits[i] = ScopeView::traits_of(r);
      edge_of(r, [&](const std::string& a, const std::string& b) { view->graph.link(a, b); });
      if (r.kind == RecordKind::ENT) view->labels.add(r.id, EntityLabels::label_of(r));
    }
    view->finish([&](std::size_t i) -> std::string_view { return records[i].id; });
    scopes.emplace_back(scope, view);
    return view;
  }
};

// The token counts of a run of consecutive records, numbered in a
// vocabulary of the run's own: tokens in order of first occurrence within the
// run, positions counted from the run's first record.
struct TokenizedRun {
  std::size_t size = 0;
  TokenVocabulary vocabulary;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> counts;  // (local token, count), record after record
  std::vector<std::size_t> ends;                                 // per record: end of its counts
  std::vector<RecordTokens> tokens;                              // per record
  std::vector<std::optional<DateTime>> t0;                       // per record
};

namespace {

std::atomic<bool> g_parallel_indexing{true};

// `at(i)` gives the view of the i-th record of the run.
template <class At>
void tokenize_views(TokenizedRun& run, std::size_t n, At&& at) {
  run.size = n;
  run.ends.reserve(n);
  run.tokens.resize(n);
  run.t0.resize(n);
  std::string scratch;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> counts;
  for (std::size_t i = 0; i < n; ++i) {
    const vesk::mirl::PayloadView& r = at(i);
    // Only candidates are scored: the other kinds (spans, entities,
    // symbols, ...) keep no tokens and no parsed time.
    if (is_candidate_kind(r.kind, true)) {
      run.tokens[i] = count_record_tokens(r.textual, run.vocabulary, scratch, counts);
      run.counts.insert(run.counts.end(), counts.begin(), counts.end());
      run.t0[i] = parse_iso(r.t0);
    }
    run.ends.push_back(run.counts.size());
  }
}

// `at(i)` gives the i-th record of the run.
template <class At>
void tokenize(TokenizedRun& run, std::size_t n, At&& at) {
  vesk::mirl::PayloadView view;
  tokenize_views(run, n, [&](std::size_t i) -> const vesk::mirl::PayloadView& {
    vesk::mirl::fill_payload_view(at(i), view);
    return view;
  });
}

// Merges runs that cover the records in order. A run's tokens are numbered
// in order of first occurrence, so merging them run by run numbers the whole
// vocabulary exactly as one pass over the records would, and the postings
// stay in record order.
// Merges one run whose first record is record `from` (the runs before it
// merged); `global` is scratch.
void merge_run(PreparedBatch::Impl& p, std::size_t from, const TokenizedRun* run, std::vector<std::uint32_t>& global) {
  const TokenVocabulary& local_tokens = run->vocabulary;
  global.resize(local_tokens.size());
  for (std::uint32_t local = 0; local < local_tokens.size(); ++local) {
    global[local] = p.vocabulary.add(local_tokens.text(local), local_tokens.hash_of(local));
  }
  p.postings.resize(p.vocabulary.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < run->size; ++i) {
    const std::size_t end = run->ends[i];
    for (; at < end; ++at) {
      const auto& [local, count] = run->counts[at];
      p.postings[global[local]].emplace_back(static_cast<std::uint32_t>(from + i), count);
    }
  }
  vesk::py::grow_for(p.tokens, run->tokens.size());
  p.tokens.insert(p.tokens.end(), run->tokens.begin(), run->tokens.end());
  for (std::size_t i = 0; i < run->size; ++i) {
    if (!run->t0[i]) continue;
    p.t0_positions.push_back(static_cast<std::uint32_t>(from + i));
    p.t0_values.push_back(*run->t0[i]);
  }
}

void merge_runs(PreparedBatch::Impl& p, std::size_t n, const std::vector<const TokenizedRun*>& runs) {
  p.tokens.reserve(n);
  std::vector<std::uint32_t> global;
  std::size_t from = 0;
  for (const TokenizedRun* run : runs) {
    merge_run(p, from, run, global);
    from += run->size;
  }
}

// The id index of the evidence look-up.
void index_ids(PreparedBatch::Impl& p, const std::vector<MIRLRecord>& records) {
  p.by_id = RecordIndex(records);
  p.unique_ids = p.by_id.size() == records.size();
  p.any_t0 = std::any_of(records.begin(), records.end(), has_validity_start);
}

// Each range of records is tokenized on its own thread into a run, and the
// runs are merged in order.
void index_records(PreparedBatch::Impl& p, const std::vector<MIRLRecord>& records) {
  const std::size_t n = records.size();
  std::mutex runs_mutex;
  std::vector<std::pair<std::size_t, std::unique_ptr<TokenizedRun>>> runs;
  const std::size_t serial_below = g_parallel_indexing.load() ? 4096 : SIZE_MAX;
  vesk::py::parallel_ranges(n, serial_below, [&](std::size_t from, std::size_t to) {
    auto run = std::make_unique<TokenizedRun>();
    tokenize(*run, to - from, [&](std::size_t i) -> const MIRLRecord& { return records[from + i]; });
    std::lock_guard lock(runs_mutex);
    runs.emplace_back(from, std::move(run));
  });
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const TokenizedRun*> ordered;
  for (const auto& [from, run] : runs) ordered.push_back(run.get());
  merge_runs(p, records.size(), ordered);
}

}  // namespace

void _set_parallel_indexing(bool on) noexcept { g_parallel_indexing.store(on); }

namespace {
std::atomic<bool> g_compact_records{true};

}  // namespace

std::uint64_t payload_digest(std::string_view payload) noexcept {
  return static_cast<std::uint64_t>(std::hash<std::string_view>{}(payload)) ^ payload.size();
}

std::vector<std::string> StoredRows::payloads(const std::vector<std::size_t>& positions) const {
  std::vector<std::int64_t> wanted;
  wanted.reserve(positions.size());
  for (std::size_t i : positions) wanted.push_back(rowids[i]);
  std::vector<std::optional<std::string>> read = (*reader)(wanted);
  if (read.size() != positions.size()) throw StaleRecords();
  std::vector<std::string> out;
  out.reserve(read.size());
  for (std::size_t k = 0; k < read.size(); ++k) {
    if (!read[k] || payload_digest(*read[k]) != digests[positions[k]]) throw StaleRecords();
    out.push_back(std::move(*read[k]));
  }
  return out;
}

void _set_compact_records(bool on) noexcept { g_compact_records.store(on); }
bool _compact_records() noexcept { return g_compact_records.load(); }

PreparedBatch::PreparedBatch(const std::vector<MIRLRecord>& records)
    : records_(&records), impl_(std::make_unique<Impl>()) {
  index_records(*impl_, records);
  index_ids(*impl_, records);
}

std::shared_ptr<const TokenizedRun> tokenize_run(const MIRLRecord* records, std::size_t n) {
  if (!g_parallel_indexing.load()) return nullptr;
  auto run = std::make_shared<TokenizedRun>();
  tokenize(*run, n, [&](std::size_t i) -> const MIRLRecord& { return records[i]; });
  return run;
}

namespace {

// The symbol maps, the scope's graph and the id index read only the
// records: they are built beside the token index (made by `index`) rather
// than after it or by the first search.
template <class Index>
void prepare_beside(PreparedBatch::Impl& p, const std::vector<MIRLRecord>& records,
                    const std::optional<std::string>& ns, const std::optional<std::string>& scope, Index&& index) {
  auto side = std::async(std::launch::async, [&] {
    p.symbol_maps(records, ns);
    p.scope_view(records, scope);
  });
  auto ids = std::async(std::launch::async, [&] { index_ids(p, records); });
  try {
    index();
  } catch (...) {
    side.wait();
    ids.wait();
    throw;
  }
  side.get();
  ids.get();
}

}  // namespace

PreparedBatch::PreparedBatch(const std::vector<MIRLRecord>& records, const std::optional<std::string>& ns,
                             const std::optional<std::string>& scope,
                             const std::vector<std::shared_ptr<const TokenizedRun>>& runs)
    : records_(&records), impl_(std::make_unique<Impl>()) {
  std::size_t covered = 0;
  std::vector<const TokenizedRun*> ordered;
  ordered.reserve(runs.size());
  for (const auto& run : runs) {
    if (!run) break;
    covered += run->size;
    ordered.push_back(run.get());
  }
  if (ordered.size() != runs.size() || covered != records.size()) {
    prepare_beside(*impl_, records, ns, scope, [&] { index_records(*impl_, records); });
  } else {
    prepare_beside(*impl_, records, ns, scope, [&] { merge_runs(*impl_, records.size(), ordered); });
  }
}

PreparedBatch::PreparedBatch(const std::vector<MIRLRecord>& records, const std::optional<std::string>& ns,
                             const std::optional<std::string>& scope)
    : records_(&records), impl_(std::make_unique<Impl>()) {
  prepare_beside(*impl_, records, ns, scope, [&] { index_records(*impl_, records); });
}
const std::vector<MIRLRecord>& PreparedBatch::records() const {
  if (records_) return *records_;
  const Impl& p = *impl_;
  std::lock_guard lock(p.parsed_mutex);
  if (!p.parsed) {
    const StoredRows& rows = p.detached->rows;
    std::vector<std::size_t> all(rows.rowids.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    std::vector<std::string> payloads = rows.payloads(all);
    auto records = std::make_unique<std::vector<MIRLRecord>>(payloads.size());
    vesk::py::parallel_ranges(records->size(), 4096, [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) (*records)[i] = MIRLRecord::from_json_text(payloads[i]);
    });
    p.parsed = std::move(records);
  }
  return *p.parsed;
}

MIRLRecord PreparedBatch::record_at(std::size_t position) const {
  if (records_) return (*records_)[position];
  return std::move(records_at({position}).front());
}

std::vector<MIRLRecord> PreparedBatch::records_at(const std::vector<std::size_t>& positions) const {
  std::vector<MIRLRecord> out;
  out.reserve(positions.size());
  if (records_) {
    for (std::size_t i : positions) out.push_back((*records_)[i]);
    return out;
  }
  for (const std::string& payload : impl_->detached->rows.payloads(positions)) {
    out.push_back(MIRLRecord::from_json_text(payload));
  }
  return out;
}

void PreparedBatch::detach(StoredRows rows) {
  if (!records_) return;
  const std::vector<MIRLRecord>& records = *records_;
  if (rows.rowids.size() != records.size() || rows.digests.size() != records.size() || !rows.reader) {
    throw std::logic_error("PreparedBatch::detach: one stored row per record is needed");
  }
  auto d = std::make_unique<Impl::Detached>();
  std::size_t id_bytes = 0;
  for (const MIRLRecord& r : records) id_bytes += r.id.size();
  d->ids.reserve(id_bytes);
  d->id_ends.reserve(records.size());
  d->kinds.reserve(records.size());
  for (const MIRLRecord& r : records) {
    d->ids += r.id;
    d->id_ends.push_back(static_cast<std::uint32_t>(d->ids.size()));
    d->kinds.push_back(r.kind);
  }
  d->index_ids();
  d->rows = std::move(rows);
  impl_->detached = std::move(d);
  impl_->by_id = RecordIndex();
  records_ = nullptr;
}

namespace {
// Beside ScopeView's traits (set for the members only) in CompactRun::traits:
// the record is a member of the scope; it has a validity start (member or
// not: the bound of the pruned ranking reads every record's).
constexpr unsigned char kScopeMember = 8, kRecordT0 = 16;
}  // namespace

bool compact_view_serves(const vesk::mirl::PayloadView& view) noexcept {
  auto text_or_absent = [&view](std::string_view key) {
    const auto* a = view.attr(key);
    return !a || a->is_string;
  };
  switch (view.kind) {
    case RecordKind::REL:
      return text_or_absent("src") && text_or_absent("dst");
    case RecordKind::CLM:
      return text_or_absent("subject");
    case RecordKind::ENT:
      return text_or_absent("label");
    case RecordKind::SYM:
      return false;
    default:
      return true;
  }
}

void read_record_fields(const std::string_view* payloads, std::size_t n, std::vector<RecordFields>& fields,
                        std::vector<std::string>& decoded, std::deque<MIRLRecord>& parsed) {
  fields.resize(n);
  if (decoded.size() < n) decoded.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    RecordFields& f = fields[i];
    f.record = nullptr;
    if (vesk::mirl::read_payload_view(payloads[i], f.view, decoded[i]) && compact_view_serves(f.view)) continue;
    f.record = &parsed.emplace_back(MIRLRecord::from_json_text(payloads[i]));
    vesk::mirl::fill_payload_view(*f.record, f.view);
  }
}

CompactRun compact_run(const RecordFields* fields, const std::string_view* payloads, const std::int64_t* rowids,
                       std::size_t n, const std::optional<std::string>& scope) {
  CompactRun run;
  run.size = n;
  auto tokens = std::make_shared<TokenizedRun>();
  tokenize_views(*tokens, n, [&](std::size_t i) -> const vesk::mirl::PayloadView& { return fields[i].view; });
  run.tokens = std::move(tokens);
  // Of the payloads, their rows and digests are kept: a record is read
  // back by its row when a search returns it.
  run.rowids.assign(rowids, rowids + n);
  run.digests.reserve(n);
  std::size_t id_bytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    run.digests.push_back(payload_digest(payloads[i]));
    id_bytes += fields[i].view.id.size();
  }
  run.ids.reserve(id_bytes);
  run.id_ends.reserve(n);
  run.kinds.reserve(n);
  run.traits.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const vesk::mirl::PayloadView& v = fields[i].view;
    const MIRLRecord* r = fields[i].record;
    run.ids += v.id;
    run.id_ends.push_back(static_cast<std::uint32_t>(run.ids.size()));
    run.kinds.push_back(v.kind);
    const bool t0 = v.t0 && !v.t0->empty();
    unsigned char traits = t0 ? kRecordT0 : 0;
    if (!scope || v.scope == std::optional<std::string_view>(*scope)) {
      traits |= ScopeView::traits_of(v.kind, t0) | kScopeMember;
      auto link = [&](const std::string& a, const std::string& b) { run.edges.emplace_back(a, b); };
      if (r) {
        edge_of(*r, link);
      } else {
        edge_of(v, link);
      }
      if (v.kind == RecordKind::ENT) {
        if (r) {
          run.labels.emplace_back(r->id, EntityLabels::label_of(*r));
        } else {
          const auto* label = v.attr("label");
          run.labels.emplace_back(std::string(v.id), label ? std::string(label->text) : std::string());
        }
      }
    }
    run.traits.push_back(traits);
    if (v.kind == RecordKind::SYM) run.symbols.push_back(r ? *r : MIRLRecord::from_json_text(payloads[i]));
  }
  if (n > 0 && fields[0].view.ns) run.first_ns = std::string(*fields[0].view.ns);
  return run;
}

CompactRun compact_run(const MIRLRecord* const* records, const std::string_view* payloads,
                       const std::int64_t* rowids, std::size_t n, const std::optional<std::string>& scope) {
  std::vector<RecordFields> fields(n);
  for (std::size_t i = 0; i < n; ++i) {
    vesk::mirl::fill_payload_view(*records[i], fields[i].view);
    fields[i].record = records[i];
  }
  return compact_run(fields.data(), payloads, rowids, n, scope);
}

struct CompactRunMerger::State {
  State(const std::optional<std::string>& s, std::shared_ptr<const StoredRows::Reader> reader)
      : scope(s), impl(std::make_unique<PreparedBatch::Impl>()), detached(std::make_unique<PreparedBatch::Impl::Detached>()),
        view(std::make_shared<ScopeView>()) {
    detached->rows.reader = std::move(reader);
  }

  // Merges `run` after the records merged so far; called by the merging
  // thread alone, without the lock.
  void merge(CompactRun& run) {
    PreparedBatch::Impl& p = *impl;
    PreparedBatch::Impl::Detached& d = *detached;
    if (run.size > UINT32_MAX - 1 - at || run.ids.size() > UINT32_MAX - d.ids.size()) {
      throw std::length_error("PreparedBatch: too many records");
    }
    merge_run(p, at, run.tokens.get(), global);
    // The lists grow run after run to the size of the whole batch.
    using vesk::py::grow_for;
    grow_for(d.ids, run.ids.size());
    grow_for(d.id_ends, run.size);
    grow_for(view->traits, run.size);
    grow_for(view->members, run.size);
    grow_for(d.kinds, run.kinds.size());
    grow_for(d.rows.rowids, run.rowids.size());
    grow_for(d.rows.digests, run.digests.size());
    const auto id_from = static_cast<std::uint32_t>(d.ids.size());
    d.ids += run.ids;
    for (std::size_t i = 0; i < run.size; ++i) {
      d.id_ends.push_back(id_from + run.id_ends[i]);
      const unsigned char traits = run.traits[i];
      view->traits.push_back(traits & ~(kScopeMember | kRecordT0));
      if (traits & kScopeMember) view->members.push_back(at + i);
      p.any_t0 = p.any_t0 || (traits & kRecordT0) != 0;
    }
    d.kinds.insert(d.kinds.end(), run.kinds.begin(), run.kinds.end());
    d.rows.rowids.insert(d.rows.rowids.end(), run.rowids.begin(), run.rowids.end());
    d.rows.digests.insert(d.rows.digests.end(), run.digests.begin(), run.digests.end());
    for (const auto& [a, b] : run.edges) view->graph.link(a, b);
    for (auto& [id, label] : run.labels) view->labels.add(id, std::move(label));
    for (MIRLRecord& r : run.symbols) symbols.push_back(std::move(r));
    if (at == 0 && run.size > 0) first_ns = run.first_ns;
    at += run.size;
  }

  const std::optional<std::string> scope;
  std::unique_ptr<PreparedBatch::Impl> impl;
  std::unique_ptr<PreparedBatch::Impl::Detached> detached;
  std::shared_ptr<ScopeView> view;
  std::deque<MIRLRecord> symbols;  // the SYM records, in order
  std::size_t at = 0;               // the records merged
  std::vector<std::uint32_t> global;

  std::optional<std::string> first_ns;  // set by the merging thread

  std::mutex mutex;  // guards what follows
  std::condition_variable ready;
  std::map<std::size_t, CompactRun> waiting;  // runs handed over, not merged yet
  std::size_t next = 0;                       // the number of the run to merge next
  bool closed = false;                        // no more runs come
  std::exception_ptr error;                   // what a merge raised
  std::thread thread;                         // the merging thread
};

CompactRunMerger::CompactRunMerger(const std::optional<std::string>& scope,
                                   std::shared_ptr<const StoredRows::Reader> reader)
    : state_(std::make_unique<State>(scope, std::move(reader))) {
  State& st = *state_;
  st.thread = std::thread([&st] {
    std::unique_lock lock(st.mutex);
    for (;;) {
      st.ready.wait(lock, [&] { return st.closed || st.waiting.count(st.next) != 0; });
      auto it = st.waiting.find(st.next);
      if (it == st.waiting.end()) return;  // closed, and the next run will not come
      CompactRun run = std::move(it->second);
      st.waiting.erase(it);
      lock.unlock();
      try {
        st.merge(run);
      } catch (...) {
        lock.lock();
        st.error = std::current_exception();
        return;
      }
      lock.lock();
      ++st.next;
    }
  });
}

CompactRunMerger::~CompactRunMerger() { close(); }

void CompactRunMerger::close() noexcept {
  State& st = *state_;
  {
    std::lock_guard lock(st.mutex);
    st.closed = true;
  }
  st.ready.notify_one();
  if (st.thread.joinable()) st.thread.join();
}

void CompactRunMerger::add(std::size_t number, CompactRun run) {
  State& st = *state_;
  {
    std::lock_guard lock(st.mutex);
    if (st.closed) throw std::logic_error("CompactRunMerger::add: finished");
    if (number < st.next || !st.waiting.emplace(number, std::move(run)).second) {
      throw std::logic_error("CompactRunMerger::add: run " + std::to_string(number) + " handed over twice");
    }
  }
  st.ready.notify_one();
}

std::optional<std::string> CompactRunMerger::first_ns() {
  close();
  return state_->first_ns;
}

PreparedBatch CompactRunMerger::finish(const std::optional<std::string>& ns) {
  close();
  State& st = *state_;
  if (st.error) std::rethrow_exception(st.error);
  if (!st.waiting.empty() || !st.impl) throw std::logic_error("CompactRunMerger::finish: a run is missing");
  PreparedBatch::Impl& p = *st.impl;
  PreparedBatch::Impl::Detached& d = *st.detached;
  // The lists grown run by run are kept for as long as the batch.
  using vesk::py::give_back_spare_room;
  give_back_spare_room(d.ids);
  give_back_spare_room(d.id_ends);
  give_back_spare_room(d.kinds);
  give_back_spare_room(d.rows.rowids);
  give_back_spare_room(d.rows.digests);
  give_back_spare_room(st.view->traits);
  give_back_spare_room(st.view->members);
  give_back_spare_room(p.tokens);
  p.unique_ids = d.index_ids() == st.at;
  st.view->finish([&](std::size_t i) { return d.id(i); });
  std::vector<const MIRLRecord*> symbols;
  symbols.reserve(st.symbols.size());
  for (const MIRLRecord& r : st.symbols) symbols.push_back(&r);
  p.symbols.emplace_back(
      ns, std::make_shared<const vesk::symbols::SymbolMaps>(vesk::symbols::build_symbol_maps(symbols, ns)));
  p.scopes.emplace_back(st.scope, std::move(st.view));
  p.detached = std::move(st.detached);
  return PreparedBatch(std::move(st.impl));
}

PreparedBatch::PreparedBatch(std::unique_ptr<Impl> impl) : records_(nullptr), impl_(std::move(impl)) {}

PreparedBatch::PreparedBatch(std::vector<CompactRun> runs, const std::optional<std::string>& ns,
                             const std::optional<std::string>& scope,
                             std::shared_ptr<const StoredRows::Reader> reader)
    : records_(nullptr) {
  CompactRunMerger merger(scope, std::move(reader));
  for (std::size_t k = 0; k < runs.size(); ++k) merger.add(k, std::move(runs[k]));
  impl_ = std::move(merger.finish(ns).impl_);
}

PreparedBatch::~PreparedBatch() = default;
PreparedBatch::PreparedBatch(PreparedBatch&&) noexcept = default;
PreparedBatch& PreparedBatch::operator=(PreparedBatch&&) noexcept = default;

PreparedBatch prepare_search_batch(const std::vector<MIRLRecord>& records) { return PreparedBatch(records); }

RankedSearch search_batch_ranked(const std::vector<MIRLRecord>& records, std::string_view query,
                                 const SearchRequest& request) {
  return search_batch_ranked(PreparedBatch(records), query, request);
}

namespace {
std::atomic<bool> g_temporal_only_pruning{true};
std::atomic<bool> g_postings_pruning{true};

using Postings = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The count of record `rec` in `list` (sorted by record), searched from `at`
// on by doubling steps; `at` moves to the first entry not before `rec`, so
// records asked for in ascending order cost about the log of their gaps.
std::uint32_t count_from(const Postings& list, std::size_t& at, std::uint32_t rec) {
  std::size_t lo = at, hi = at, step = 1;
  while (hi < list.size() && list[hi].first < rec) {
    lo = hi + 1;
    hi += step;
    step *= 2;
  }
  hi = std::min(hi, list.size());
  at = static_cast<std::size_t>(
      std::lower_bound(list.begin() + static_cast<std::ptrdiff_t>(lo), list.begin() + static_cast<std::ptrdiff_t>(hi),
                       rec, [](const auto& entry, std::uint32_t r) { return entry.first < r; }) -
      list.begin());
  return at < list.size() && list[at].first == rec ? list[at].second : 0;
}

// A record that some query token reaches: the distinct query tokens it
// holds and the dot product of the counts.
struct TermHit {
  std::uint32_t record;
  std::uint32_t matched;
  std::int64_t numerator;
};

// The records the postings `lists` reach (each list sorted by record, each
// entry weighed by its list's query count), ascending, into `out`: the lists
// merged, so the work and the room grow with what the query's tokens reach
// rather than with the batch. Sums of integers: the order adds nothing.
void merge_postings(const std::vector<std::pair<const Postings*, std::int64_t>>& lists, std::vector<TermHit>& out) {
  out.clear();
  using Head = std::pair<std::uint32_t, std::size_t>;  // (record, list)
  std::priority_queue<Head, std::vector<Head>, std::greater<>> heads;
  std::vector<std::size_t> at(lists.size(), 0);
  for (std::size_t k = 0; k < lists.size(); ++k) {
    if (!lists[k].first->empty()) heads.emplace((*lists[k].first)[0].first, k);
  }
  while (!heads.empty()) {
    const auto [rec, k] = heads.top();
    heads.pop();
    const Postings& list = *lists[k].first;
    const std::int64_t product = lists[k].second * static_cast<std::int64_t>(list[at[k]].second);
    if (!out.empty() && out.back().record == rec) {
      ++out.back().matched;
      out.back().numerator += product;
    } else {
      out.push_back({rec, 1, product});
    }
    if (++at[k] < list.size()) heads.emplace(list[at[k]].first, k);
  }
}

// What one search works in, kept by the thread between its searches (a
// fresh buffer per search would be mapped and faulted in anew for a large
// batch, and cleared at its size). Everything is put back as it was found
// when the search ends, by return or by error: the dense marks hold only
// their resting values then.
struct SearchScratch {
  Verdicts graph_match;   // per graph node of the view
  Verdicts label_shares;  // per entity label of the view
  std::vector<char> seen;               // per record: scored by the pruned ranking (0 at rest)
  std::vector<std::uint32_t> seen_at;   // the records marked in `seen`
  std::vector<std::uint32_t> slot_of;   // per record: its slot in `positions` (read only where seen)
  std::vector<TermHit> hits;
  std::vector<std::size_t> positions, sorted_positions, order;
  std::vector<Channels> channels, sorted_channels;
  bool busy = false;

  void release() noexcept {
    graph_match.close();
    label_shares.close();
    for (std::uint32_t i : seen_at) seen[i] = 0;
    seen_at.clear();
    hits.clear();
    positions.clear();
    sorted_positions.clear();
    order.clear();
    channels.clear();
    sorted_channels.clear();
    busy = false;
  }
};

namespace {
const RetrievalFlags& default_retrieval_flags() {
  static const RetrievalFlags kDefaultFlags;
  return kDefaultFlags;
}
[[maybe_unused]] const bool kDefaultRetrievalFlagsMade = vesk::fork::make_at_import<&default_retrieval_flags>();

const VectorScores& no_vector_scores() {
  static const VectorScores kNoVectors;
  return kNoVectors;
}
[[maybe_unused]] const bool kNoVectorScoresMade = vesk::fork::make_at_import<&no_vector_scores>();
}  // namespace

// The thread's scratch for one search, or one of its own for a search made
// while the thread's is in use.
class ScratchLease {
 public:
  ScratchLease() {
    thread_local SearchScratch kept;
    if (kept.busy) {
      own_ = std::make_unique<SearchScratch>();
      scratch_ = own_.get();
    } else {
      scratch_ = &kept;
    }
    scratch_->busy = true;
  }
  ~ScratchLease() { scratch_->release(); }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  SearchScratch& operator*() const noexcept { return *scratch_; }

 private:
  std::unique_ptr<SearchScratch> own_;
  SearchScratch* scratch_;
};

}  // namespace

void _set_temporal_only_pruning(bool on) noexcept { g_temporal_only_pruning.store(on); }
void _set_postings_pruning(bool on) noexcept { g_postings_pruning.store(on); }

RankedSearch search_batch_ranked(const PreparedBatch& prepared, std::string_view query,
                                 const SearchRequest& request) {
  const RetrievalFlags& kDefaultFlags = default_retrieval_flags();
  const RetrievalFlags& flags = request.flags ? *request.flags : kDefaultFlags;
  const PreparedBatch::Impl& p = prepared.impl();
  const std::size_t n_records = p.size();
  // The records themselves, when attached; a detached batch reads its ids
  // and kinds, and parses its records back only for what needs them whole
  // (maps or a view not built yet, entity-grounded scoring).
  const PreparedBatch::Impl::Detached* const compact = p.detached.get();
  const std::vector<MIRLRecord>* full = compact ? nullptr : &prepared.records();
  const auto whole = [&]() -> const std::vector<MIRLRecord>& {
    if (!full) full = &prepared.records();
    return *full;
  };
  const auto id_of = [&](std::size_t i) -> std::string_view { return compact ? compact->id(i) : (*full)[i].id; };
  const auto kind_of = [&](std::size_t i) { return compact ? compact->kinds[i] : (*full)[i].kind; };
  const auto position_of = [&](std::string_view id) { return p.position_of(id, full); };

  // Query expansion through the symbol records of every scope and kind.
  auto symbols = p.built_symbol_maps(request.ns);
  if (!symbols) symbols = p.symbol_maps(whole(), request.ns);
  RankedSearch out;
  out.query = _expand_query(query, symbols->symbols_to_expansions);
  const QueryTerms q(bm25::_tokens(out.query));

  // The records that take part, the graph and the entity labels.
  auto view = p.built_scope_view(request.scope);
  if (!view) view = p.scope_view(whole(), request.scope);
  if (flags.entity_grounded_scoring) whole();
  const ScratchLease lease;
  SearchScratch& scratch = *lease;
  scratch.graph_match.open(view->graph.nodes());
  scratch.label_shares.open(view->labels.size());

  const VectorScores& kNoVectors = no_vector_scores();
  const VectorScores& vectors = request.vector_scores ? *request.vector_scores : kNoVectors;
  bm25::ScoreMap bm25_scores;
  if (request.bm25_index) {
    bm25_scores = request.bm25_index->score(query);
  } else if (request.bm25_scores) {
    bm25_scores = *request.bm25_scores;
  }
  double max_bm25 = 1.0;
  if (!bm25_scores.empty()) {
    max_bm25 = bm25_scores.entries().front().second;
    for (const auto& [id, s] : bm25_scores.entries()) {
      if (s > max_bm25) max_bm25 = s;
    }
  }
  const double bm25_divisor = max_bm25 > 1.0 ? max_bm25 : 1.0;

  // The vector hits' positions, ascending, with their scores, when every id
  // is unique: a record's score is found by its position (once per hit
  // rather than hashing every record's id); otherwise each record looks its
  // id up.
  std::vector<std::pair<std::size_t, const double*>> hit_at;
  bool hits_by_position = false;
  const auto place_hits = [&] {
    hit_at.clear();
    for (const auto& [id, score] : vectors) {
      if (const std::int64_t at = position_of(id); at >= 0) hit_at.emplace_back(static_cast<std::size_t>(at), &score);
    }
    std::sort(hit_at.begin(), hit_at.end());
    hits_by_position = true;
  };
  // The channels of the record at position i, whose graph node is `node`,
  // that holds `matched` distinct query tokens with `numerator` as the dot
  // product of the counts.
  const auto channels_of = [&](std::size_t i, std::int64_t node, std::uint32_t matched, std::int64_t numerator) {
    const double* vector_score = nullptr;
    if (vectors.empty()) {
    } else if (hits_by_position) {
      auto it = std::lower_bound(hit_at.begin(), hit_at.end(), i, [](const auto& h, std::size_t at) { return h.first < at; });
      if (it != hit_at.end() && it->first == i) vector_score = it->second;
    } else {
      auto it = vectors.find(id_of(i));
      if (it != vectors.end()) vector_score = &it->second;
    }
    const bool bag_of_words = !vector_score && !(flags.semantic_zero_no_vector && !vectors.empty());
    const RecordTerms terms{p.tokens[i].empty, matched, numerator, p.tokens[i].norm_sq};
    Channels c;
    c.lexical = lexical_of(terms, q);
    if (!bm25_scores.empty() && (flags.bm25_all_kinds || kind_of(i) == RecordKind::RAW)) {
      if (const double* b = bm25_scores.find(id_of(i))) {
        const double raised = *b / bm25_divisor;
        if (raised > c.lexical) c.lexical = raised;
      }
    }
    c.semantic = vector_score ? *vector_score : bag_of_words ? semantic_of(terms, q) : 0.0;
    c.graph = flags.entity_grounded_scoring ? view->labels.score((*full)[i], q, scratch.label_shares)
                                            : view->graph.score_node(node, q, scratch.graph_match);
    c.temporal = request.temporal_reference || request.temporal_window
                     ? temporal_channel((view->traits[i] & ScopeView::kHasT0) != 0, p.t0(i), request)
                     : view->plain_temporal(i);
    return c;
  };

  const auto weights = flags.weight_pairs();
  const auto quota = static_cast<std::size_t>(std::max<std::int64_t>(request.limit, 0));
  std::vector<std::size_t>& positions = scratch.positions;
  std::vector<Channels>& channels = scratch.channels;

  // The first `limit` places without scoring every record: the records that
  // the vector or graph channel reaches are scored first, then those of
  // each query token's postings, rarest token first, until no record left
  // unscored can beat the `limit`-th score so far: every such record holds
  // only the tokens not taken yet, so its lexical channel is at most their
  // number over the query's, its bag-of-words cosine at most their bound
  // (Cauchy-Schwarz, and each token's largest share of a record), its graph
  // channel 0 and its temporal channel 1. Floating-point rounding is
  // monotone, so with weights of at least 0 a score is at most the same sum
  // over the bounds (the cosine's is widened by a margin for its rounding;
  // the temporal one is 0.2 when no record has a validity start).
  // The records scored are then ranked as the full ranking ranks them. Where
  // a bound does not hold (other fusion, temporal reference or window,
  // entity grounding, BM25 scores, repeated ids, weights below 0 or not
  // finite, a vector score not finite), or the bar is never reached before
  // a token of very many records, the full ranking is made below.
  const auto pruned = [&]() -> bool {
    if (!g_postings_pruning.load(std::memory_order_relaxed) || flags.fusion == "rrf" || quota == 0 ||
        request.temporal_reference || request.temporal_window || flags.entity_grounded_scoring ||
        !bm25_scores.empty() || (!vectors.empty() && !p.unique_ids)) {
      return false;
    }
    for (const auto& [name, w] : weights) {
      if (!(std::isfinite(w) && w >= 0.0)) return false;
    }
    for (const auto& [id, score] : vectors) {
      if (!std::isfinite(score)) return false;
    }
    place_hits();
    if (view->graph_members.size() > view->members.size() / 8 + 64) return false;

    struct Term {
      const Postings* postings;
      std::int64_t count;  // in the query
      std::uint32_t token;
    };
    std::vector<Term> terms;
    for (std::size_t k = 0; k < q.distinct.size(); ++k) {
      const std::optional<std::uint32_t> token = p.vocabulary.find(q.distinct[k]);
      if (token) terms.push_back({&p.postings[*token], q.counts[k], *token});
    }
    std::stable_sort(terms.begin(), terms.end(),
                     [](const Term& a, const Term& b) { return a.postings->size() < b.postings->size(); });

    // Which records are scored, and where each scored record's channels
    // are in `positions` and `channels` (written when it is scored; read
    // only where `seen` is set).
    std::vector<char>& seen = scratch.seen;
    if (seen.size() < n_records) seen.resize(n_records, 0);
    std::vector<std::uint32_t>& slot_of = scratch.slot_of;
    if (slot_of.size() < n_records) slot_of.resize(n_records);
    std::priority_queue<double, std::vector<double>, std::greater<>> best;  // the `limit` best scores so far
    const auto score = [&](std::size_t i, std::int64_t node, std::uint32_t matched, std::int64_t numerator) {
      seen[i] = 1;
      scratch.seen_at.push_back(static_cast<std::uint32_t>(i));
      slot_of[i] = static_cast<std::uint32_t>(positions.size());
      const Channels c = channels_of(i, node, matched, numerator);
      const double s = weighted_score(c, weights);
      if (best.size() < quota) {
        best.push(s);
      } else if (s > best.top()) {
        best.pop();
        best.push(s);
      }
      positions.push_back(i);
      channels.push_back(c);
    };
    const auto in_view = [&](std::size_t i) { return view->in_view(i, request.include_raw); };
    // A record found apart from the postings: its counts looked up in each.
    const auto score_looked_up = [&](std::size_t i, std::int64_t node) {
      std::uint32_t matched = 0;
      std::int64_t numerator = 0;
      for (const Term& t : terms) {
        std::size_t at = 0;
        if (const std::uint32_t n = count_from(*t.postings, at, static_cast<std::uint32_t>(i))) {
          ++matched;
          numerator += t.count * static_cast<std::int64_t>(n);
        }
      }
      score(i, node, matched, numerator);
    };
    for (std::size_t m : view->graph_members) {
      const std::size_t i = view->members[m];
      if (in_view(i)) score_looked_up(i, view->member_nodes[m]);
    }
    // A member that is no graph member has a node without neighbours (or
    // none): its graph channel is 0, as for no node.
    for (const auto& [id, s] : vectors) {
      const std::int64_t at = position_of(id);
      if (at < 0) continue;
      const auto i = static_cast<std::size_t>(at);
      if (!seen[i] && in_view(i)) score_looked_up(i, -1);
    }

    const double denominator = static_cast<double>(std::max<std::size_t>(q.distinct.size(), 1));
    const double left = std::sqrt(static_cast<double>(q.norm_sq));
    const bool cosine = !(flags.semantic_zero_no_vector && !vectors.empty()) && left > 0.0;
    // The score bound of a record that holds none of the first j tokens.
    const auto bound = [&](std::size_t j) {
      double squares = 0.0, shares = 0.0;
      for (std::size_t k = j; k < terms.size() && cosine; ++k) {
        const auto c = static_cast<double>(terms[k].count);
        squares += c * c;
        shares += c * p.share_bound(terms[k].token);
      }
      const double lexical = static_cast<double>(terms.size() - j) / denominator;
      const double semantic = cosine ? std::min(std::sqrt(squares), shares) / left * (1.0 + 1e-9) : 0.0;
      double s = 0.0;
      for (const auto& [name, w] : weights) {
        s = s + w * (name == "lexical"    ? lexical
                     : name == "semantic" ? semantic
                     : name == "temporal" ? undated_temporal(p.any_t0)
                                          : 0.0);
      }
      return s;
    };
    std::vector<std::size_t> cursor(terms.size());
    for (std::size_t j = 0;; ++j) {
      if (best.size() == quota && bound(j) < best.top()) break;
      // Records holding no query token can still place: the full ranking.
      if (j == terms.size()) return false;
      const Postings& list = *terms[j].postings;
      if (list.size() > n_records / 8 + 1024) return false;
      std::fill(cursor.begin() + static_cast<std::ptrdiff_t>(j) + 1, cursor.end(), 0);
      for (std::size_t e = 0; e < list.size(); ++e) {
        // A long list visits records far apart: what scoring reads of the
        // records some entries ahead is fetched meanwhile.
        constexpr std::size_t kAhead = 12;
        if (e + kAhead < list.size()) {
          const std::uint32_t ahead = list[e + kAhead].first;
          __builtin_prefetch(&p.tokens[ahead]);
          __builtin_prefetch(&view->traits[ahead]);
          __builtin_prefetch(&seen[ahead]);
        }
        const auto [rec, n] = list[e];
        if (seen[rec] || !in_view(rec)) continue;
        std::uint32_t matched = 1;
        std::int64_t numerator = terms[j].count * static_cast<std::int64_t>(n);
        for (std::size_t k = j + 1; k < terms.size(); ++k) {
          if (const std::uint32_t c = count_from(*terms[k].postings, cursor[k], rec)) {
            ++matched;
            numerator += terms[k].count * static_cast<std::int64_t>(c);
          }
        }
        score(rec, -1, matched, numerator);
      }
    }
    // Ranked in record order, as the full ranking sees them: many scored
    // records are found in that order by their marks, a few are sorted.
    std::vector<std::size_t>& order = scratch.order;
    if (positions.size() > n_records / 64) {
      for (std::size_t i = 0; i < n_records; ++i) {
        if (seen[i]) order.push_back(slot_of[i]);
      }
    } else {
      for (std::size_t k = 0; k < positions.size(); ++k) order.push_back(k);
      std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return positions[a] < positions[b]; });
    }
    std::vector<std::size_t>& sorted_positions = scratch.sorted_positions;
    std::vector<Channels>& sorted_channels = scratch.sorted_channels;
    for (std::size_t k : order) {
      sorted_positions.push_back(positions[k]);
      sorted_channels.push_back(channels[k]);
    }
    positions.swap(sorted_positions);
    channels.swap(sorted_channels);
    return true;
  };

  if (!pruned()) {
    positions.clear();
    channels.clear();
    hits_by_position = false;
    if (!vectors.empty() && p.unique_ids) place_hits();
    // The records some query token reaches, ascending, with the distinct
    // query tokens found and the dot product of counts; read along the
    // members, which are ascending too.
    std::vector<std::pair<const Postings*, std::int64_t>> lists;
    for (std::size_t k = 0; k < q.distinct.size(); ++k) {
      const std::optional<std::uint32_t> token = p.vocabulary.find(q.distinct[k]);
      if (token) lists.emplace_back(&p.postings[*token], q.counts[k]);
    }
    std::vector<TermHit>& hits = scratch.hits;
    merge_postings(lists, hits);
    std::size_t next_hit = 0;
    // Without a temporal reference or window the temporal channel is 1.0 or
    // 0.2, so under weighted fusion with finite weights every record that no
    // other channel scores has one of two fused scores, and equal scores rank
    // by position: past the first `limit` records of each value, none of them
    // can reach the first `limit` places, and they are left out.
    bool prune = g_temporal_only_pruning.load(std::memory_order_relaxed) && flags.fusion != "rrf" &&
                 request.limit >= 1 && !request.temporal_reference && !request.temporal_window;
    for (const auto& [name, w] : weights) prune = prune && std::isfinite(w);
    std::size_t temporal_only_kept[2] = {0, 0};  // temporal 1.0, temporal 0.2
    for (std::size_t m = 0; m < view->members.size(); ++m) {
      const std::size_t i = view->members[m];
      while (next_hit < hits.size() && hits[next_hit].record < i) ++next_hit;
      if (!view->in_view(i, request.include_raw)) continue;
      const bool hit = next_hit < hits.size() && hits[next_hit].record == i;
      const Channels c = channels_of(i, view->member_nodes[m], hit ? hits[next_hit].matched : 0,
                                     hit ? hits[next_hit].numerator : 0);
      if (prune && c.lexical == 0.0 && c.semantic == 0.0 && c.graph == 0.0) {
        std::size_t& kept = temporal_only_kept[c.temporal == 1.0 ? 0 : 1];
        if (kept == quota) continue;
        ++kept;
      }
      positions.push_back(i);
      channels.push_back(c);
    }
  }

  std::vector<Fused> fused;
  if (flags.fusion == "rrf") {
    std::vector<std::string_view> ids;
    ids.reserve(positions.size());
    for (std::size_t i : positions) ids.push_back(id_of(i));
    fused = fuse_rrf_scores(channels, ids, flags.rrf_k);
  } else {
    fused = fuse_weighted_scores(channels, weights);
  }
  rank(fused, request.limit);

  // The evidence ids of a detached batch's hits are read from their
  // records, read back in one go.
  std::vector<MIRLRecord> hits;
  if (!full) {
    std::vector<std::size_t> at;
    at.reserve(fused.size());
    for (const Fused& f : fused) at.push_back(positions[f.pos]);
    hits = prepared.records_at(at);
  }
  for (std::size_t k = 0; k < fused.size(); ++k) {
    const Fused& f = fused[k];
    const std::size_t i = positions[f.pos];
    RankedCandidate c;
    c.record = i;
    c.score = f.score;
    c.channels = channels[f.pos];
    c.reasons = _reasons(c.channels);
    const MIRLRecord& r = full ? (*full)[i] : hits[k];
    for (const std::string& id : r.evidence) {
      if (const std::int64_t at = position_of(id); at >= 0) c.evidence.push_back(static_cast<std::size_t>(at));
    }
    out.candidates.push_back(std::move(c));
  }
  return out;
}

SearchCandidate to_search_candidate(const std::vector<MIRLRecord>& records, const RankedCandidate& c) {
  SearchCandidate out{records[c.record], c.score, c.reasons, {}};
  out.evidence.reserve(c.evidence.size());
  for (std::size_t e : c.evidence) out.evidence.push_back(records[e]);
  return out;
}

SearchResult search_batch(const IRBatch& batch, std::string_view query, const SearchRequest& request) {
  RankedSearch ranked = search_batch_ranked(batch.records, query, request);
  SearchResult out{std::move(ranked.query), {}};
  for (const auto& c : ranked.candidates) out.candidates.push_back(to_search_candidate(batch.records, c));
  return out;
}

SearchResult search_batch(const PreparedBatch& prepared, std::string_view query, const SearchRequest& request) {
  RankedSearch ranked = search_batch_ranked(prepared, query, request);
  SearchResult out{std::move(ranked.query), {}};
  if (!prepared.detached()) {
    for (const auto& c : ranked.candidates) out.candidates.push_back(to_search_candidate(prepared.records(), c));
    return out;
  }
  // Every record returned is read back in one go.
  std::vector<std::size_t> at;
  for (const auto& c : ranked.candidates) {
    at.push_back(c.record);
    at.insert(at.end(), c.evidence.begin(), c.evidence.end());
  }
  std::vector<MIRLRecord> read = prepared.records_at(at);
  std::size_t next = 0;
  for (const auto& c : ranked.candidates) {
    SearchCandidate candidate{std::move(read[next++]), c.score, c.reasons, {}};
    candidate.evidence.reserve(c.evidence.size());
    for (std::size_t e = 0; e < c.evidence.size(); ++e) candidate.evidence.push_back(std::move(read[next++]));
    out.candidates.push_back(std::move(candidate));
  }
  return out;
}

RankedSearch raw_search_ranked(const std::vector<MIRLRecord>& records, std::string_view query, std::int64_t limit) {
  const QueryTerms q(bm25::_tokens(query));
  RankedSearch out;
  out.query = std::string(query);
  std::vector<Fused> fused;
  std::vector<std::size_t> positions;
  std::vector<char> seen(q.distinct.size());
  std::string scratch;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const MIRLRecord& r = records[i];
    if (r.kind != RecordKind::RAW) continue;
    const Value* content = attr(r.attrs, "content");
    const std::string text =
        !content ? std::string() : content->is_string() ? content->get<std::string>() : vesk::py::py_str(*content);
    std::fill(seen.begin(), seen.end(), 0);
    std::int64_t overlap = 0;
    bm25::for_each_token(text, scratch, [&](std::string_view t) {
      int k = q.find(t);
      if (k >= 0 && !seen[k]) {
        seen[k] = 1;
        ++overlap;
      }
    });
    if (overlap == 0) continue;
    fused.push_back({positions.size(), static_cast<double>(overlap)});
    positions.push_back(i);
  }
  rank(fused, limit);
  for (const Fused& f : fused) {
    RankedCandidate c;
    c.record = positions[f.pos];
    c.score = f.score;
    c.reasons = {"raw_overlap=" + std::to_string(static_cast<std::int64_t>(f.score))};
    out.candidates.push_back(std::move(c));
  }
  return out;
}

SearchResult raw_search(const std::vector<MIRLRecord>& records, std::string_view query, std::int64_t limit) {
  RankedSearch ranked = raw_search_ranked(records, query, limit);
  SearchResult out{std::move(ranked.query), {}};
  for (const auto& c : ranked.candidates) out.candidates.push_back(to_search_candidate(records, c));
  return out;
}

}  // namespace vesk::retrieval
