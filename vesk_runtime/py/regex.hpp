// Python `re` patterns on PCRE2 (JIT on). Patterns are written as the Python
// source would write them: (?P<name>...), (?P=name), \A, \Z, Python's \s, \w,
// \d and \b as Unicode classes (ASCII-only under ASCII), case-insensitive
// matching with Python's extra folds (U+212A KELVIN SIGN matches [a-z] and k,
// U+017F matches s), and ASCII ranges kept ASCII. All positions given to and
// reported by this API are code-point offsets into the subject, as in Python.
//
// A compiled `Regex` is immutable and safe to use from several threads at
// once; copies share the compiled code. A `Match` owns copies of the text it
// reports, so it stays valid after the subject is gone.
//
// Errors: a bad pattern or template raises ValueError with Python's re.error
// message ("bad escape \q at position 0", "missing ), unterminated subpattern
// at position 0", ...); an unknown group name in a template or lookup raises
// IndexError; a repeat count beyond 2**32-2 raises OverflowError; nesting
// deeper than Python allows raises RuntimeError ("maximum recursion depth
// exceeded"). A match that backtracks without end is cut off by PCRE2's limits
// and raises RuntimeError instead of hanging.
//
// Known differences from CPython 3.12, all outside what patterns in practice
// rely on: a possessive repeat with a minimum above one ({2,}+) backtracks
// inside the repeat as the atomic group it stands for does; a case-insensitive
// backreference compares with PCRE2's Unicode case folding; a lone surrogate
// in a subject matches only as "some other character" (., \W, negated
// classes) and one in a pattern matches nothing; a scoped (?a:...) or
// (?u:...) group behaves in search() as in match() (CPython's search skips
// some of its matches); and match() with endpos before pos finds nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::py {

enum RegexFlag : unsigned {
  RE_NONE = 0,
  RE_IGNORECASE = 1u << 0,
  RE_MULTILINE = 1u << 1,
  RE_DOTALL = 1u << 2,
  RE_VERBOSE = 1u << 3,
  RE_ASCII = 1u << 4,
};

class Match {
 public:
  // Group 0 is the whole match. Unmatched groups give std::nullopt. A group
  // number above group_count() or an unknown name raises IndexError("no such group").
  std::optional<std::string> group(std::size_t index = 0) const;
  std::optional<std::string> group(std::string_view name) const;
  // Group text or "" when unmatched (for callers that treat both alike).
  std::string group_or_empty(std::size_t index = 0) const;
  std::string group_or_empty(std::string_view name) const;
  // Code-point offsets; -1 for an unmatched group.
  long long start(std::size_t index = 0) const;
  long long end(std::size_t index = 0) const;
  long long start(std::string_view name) const;
  long long end(std::string_view name) const;
  std::pair<long long, long long> span(std::size_t index = 0) const { return {start(index), end(index)}; }
  // groups(): groups 1..n.
  std::vector<std::optional<std::string>> groups() const;
  std::size_t group_count() const noexcept;  // number of capturing groups (without group 0)
  // The number of a named group, or -1.
  long long group_index(std::string_view name) const;
  // Byte offsets into the subject (for callers that slice the UTF-8 text);
  // std::string::npos for an unmatched group.
  std::size_t byte_start(std::size_t index = 0) const;
  std::size_t byte_end(std::size_t index = 0) const;
  // match.expand(template) with \1, \g<1>, \g<name>.
  std::string expand(std::string_view tmpl) const;

  struct Impl;
  explicit Match(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<const Impl> impl_;
};

class Regex {
 public:
  // Compiles a Python pattern. Raises ValueError (re.error is a ValueError in
  // the places the system surfaces it) with a message naming the fault.
  explicit Regex(std::string_view pattern, unsigned flags = RE_NONE);
  ~Regex();
  // Copies share the compiled pattern. A moved-from Regex may only be
  // destroyed or assigned to.
  Regex(const Regex&);
  Regex& operator=(const Regex&);
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  const std::string& pattern() const noexcept;
  unsigned flags() const noexcept;
  std::size_t group_count() const noexcept;

  // pattern.match / fullmatch / search over subject[pos:endpos] (code points;
  // endpos < 0: the end; both clamped to the subject). As in Python the text
  // after endpos is invisible ($ and \Z hold at endpos) while lookbehind and
  // \b still see the text before pos; ^ and \A mean the real start.
  std::optional<Match> match(std::string_view subject, long long pos = 0, long long endpos = -1) const;
  std::optional<Match> fullmatch(std::string_view subject, long long pos = 0, long long endpos = -1) const;
  std::optional<Match> search(std::string_view subject, long long pos = 0, long long endpos = -1) const;
  std::vector<Match> finditer(std::string_view subject, long long pos = 0, long long endpos = -1) const;
  // re.findall: with no groups the whole matches, with one group that group
  // ("" when it did not take part). Several groups would give tuples: that
  // raises ValueError; use finditer.
  std::vector<std::string> findall(std::string_view subject) const;
  // re.split: captured groups are included (unmatched ones as std::nullopt);
  // maxsplit 0: no limit, below 0: no split.
  std::vector<std::optional<std::string>> split(std::string_view subject, long long maxsplit = 0) const;
  // re.sub with a template (\1, \g<name>, \n escapes) or a function; count 0:
  // all, below 0: none. Empty matches follow Python 3.7+ (sub("x*", "-",
  // "abxd") == "-a-b--d-").
  std::string sub(std::string_view repl, std::string_view subject, long long count = 0) const;
  std::string sub(const std::function<std::string(const Match&)>& repl, std::string_view subject,
                  long long count = 0) const;
  // re.subn: the text and the number of replacements.
  std::pair<std::string, long long> subn(std::string_view repl, std::string_view subject, long long count = 0) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

// re.escape(text).
std::string regex_escape(std::string_view text);

}  // namespace vesk::py
