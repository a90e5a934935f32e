// Fuzzes the search's parsers of stored and asked text: parse_iso on stored
// timestamps, temporal detection and resolution of questions, the retrieval
// tokeniser, and search_batch over a small batch whose texts come from the
// input. Input layout: the first line is a timestamp, the rest the question
// and record text. Invariants:
//   - parse_iso never fails, and a value it gives prints back (isoformat) to
//     a text that parse_iso reads as the same instant;
//   - every detected token occurs in the question, in order;
//   - every retrieval token is non-empty and made of a-z 0-9 _ : -;
//   - resolution fails only with OverflowError (a shift past year 9999);
//   - search_batch returns at most the limit, best first, every score above 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/utf8.hpp"
#include "vesk_runtime/retrieval/search.hpp"

namespace {

namespace t = vesk::temporal;
namespace r = vesk::retrieval;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (!vesk::py::utf8::valid(input, false)) return 0;  // host strings from UTF-8 text only
  const std::size_t nl = input.find('\n');
  const std::string stamp = input.substr(0, nl);
  const std::string question = nl == std::string::npos ? std::string() : input.substr(nl + 1);

  if (auto parsed = t::parse_iso(stamp)) {
    auto again = t::parse_iso(parsed->isoformat());
    check(again.has_value() && *again == *parsed);
  }

  std::size_t from = 0;
  for (const std::string& token : t::detect_temporal_tokens(question)) {
    const std::size_t at = question.find(token, from);
    check(at != std::string::npos);
    from = at + token.size();
  }

  for (const std::string& token : r::_tokens(question)) {
    check(!token.empty());
    for (unsigned char c : token) check(vesk::bm25::detail::is_token_byte(c));
  }

  std::optional<t::DateTime> anchor = t::parse_iso(stamp);
  try {
    auto ref = t::parse_temporal_reference(question, anchor ? anchor : t::DateTime::from_fields(2024, 6, 15));
    (void)ref;
  } catch (const vesk::py::OverflowError&) {
  }

  vesk::mirl::MIRLRecord a, b;
  a.id = "clm:a";
  a.kind = vesk::mirl::RecordKind::CLM;
  a.attrs = {{"text", question}, {"subject", "ent:a"}, {"object", "ent:b"}};
  a.t0 = stamp;
  b.id = "raw:b";
  b.kind = vesk::mirl::RecordKind::RAW;
  b.attrs = {{"content", stamp}};
  vesk::bm25::BM25Index index;
  index.add(b.id, stamp);
  r::SearchRequest req;
  req.include_raw = true;
  req.limit = 1;
  req.bm25_index = &index;
  req.temporal_reference = anchor;
  auto result = r::search_batch(vesk::mirl::IRBatch{{a, b}}, question, req);
  check(result.candidates.size() <= 1);
  for (const auto& c : result.candidates) check(c.score > 0.0);
  return 0;
}
