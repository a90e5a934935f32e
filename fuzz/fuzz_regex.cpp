// Fuzzes pattern translation and matching. Input layout: one byte of flags,
// one byte giving the pattern length, the pattern, then the subject. A
// pattern either compiles or raises one of the core's exceptions; a compiled
// pattern is run with search, match, fullmatch, finditer, sub and split, and
// the results must agree with each other:
//   - matches are ordered, inside the subject, and their text is the slice
//     their byte offsets name;
//   - search finds the first match finditer finds;
//   - sub with the template \g<0> gives the subject back, and so does
//     joining split's pieces with the matches of a pattern without groups.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/regex.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vp = vesk::py;

namespace {

// Keeps each input's work bounded: a pattern that backtracks hard may use its
// whole budget at every position of the subject.
constexpr std::size_t kMaxSubject = 256;

void check(bool ok) {
  if (!ok) std::abort();
}

void exercise(const vp::Regex& re, std::string_view subject, std::string_view tmpl) {
  const auto length = static_cast<long long>(vp::utf8::length(subject));
  std::vector<vp::Match> all;
  try {
    all = re.finditer(subject);
  } catch (const vp::Exception&) {
    return;  // gave up on backtracking; nothing to compare against
  }
  long long last_end = 0;
  for (const auto& m : all) {
    check(m.start() >= last_end && m.start() <= m.end() && m.end() <= length);
    check(*m.group() == subject.substr(m.byte_start(), m.byte_end() - m.byte_start()));
    for (std::size_t g = 1; g <= m.group_count(); ++g) {
      if (m.start(g) < 0) {
        check(!m.group(g) && m.end(g) < 0);
      } else {
        check(m.start(g) <= m.end(g) && m.end(g) <= length);
        check(*m.group(g) == subject.substr(m.byte_start(g), m.byte_end(g) - m.byte_start(g)));
      }
    }
    last_end = m.end();
  }
  try {
    auto first = re.search(subject);
    check(first.has_value() == !all.empty());
    if (first) check(first->span() == all.front().span());
    re.match(subject, 1);
    re.fullmatch(subject, 0, length / 2);
    check(re.sub(R"(\g<0>)", subject) == subject);
    if (re.group_count() == 0) {
      auto parts = re.split(subject);
      check(parts.size() == all.size() + 1);
      std::string joined;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        joined += *parts[i];
        if (i < all.size()) joined += *all[i].group();
      }
      check(joined == subject);
    }
  } catch (const vp::Exception&) {
  }
  try {
    re.subn(tmpl, subject, 3);
    if (!all.empty()) all.front().expand(tmpl);
  } catch (const vp::Exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned flags = data[0] & (vp::RE_IGNORECASE | vp::RE_MULTILINE | vp::RE_DOTALL | vp::RE_VERBOSE | vp::RE_ASCII);
  const std::size_t plen = std::min<std::size_t>(data[1], size - 2);
  const std::string_view pattern(reinterpret_cast<const char*>(data + 2), plen);
  std::string_view subject(reinterpret_cast<const char*>(data + 2 + plen), size - 2 - plen);
  if (subject.size() > kMaxSubject) subject = subject.substr(0, kMaxSubject);
  try {
    const vp::Regex re(pattern, flags);
    // The pattern doubles as a replacement template: both grammars share escapes.
    exercise(re, subject, pattern);
  } catch (const vp::Exception&) {
  }
  return 0;
}
