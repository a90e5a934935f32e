// Python `re` patterns on PCRE2 (JIT on). Patterns are written as the Python
// source would write them: (?P<name>...), (?P=name), \A, \Z, Python's \s, \w,
// \d and \b as Unicode classes (ASCII-only under ASCII), case-insensitive
// matching with Python's extra folds (U+212A KELVIN SIGN matches [a-z] and k,
// U+017F matches s), and ASCII ranges kept ASCII. All positions given to and
// reported by this API are code-point offsets into the subject, as in Python.
//
// A compiled `Regex` is immutable and safe to use from several threads at once.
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
  // Group 0 is the whole match. Unmatched groups give std::nullopt.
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
  // Byte offsets into the subject (for callers that slice the UTF-8 text).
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
  Regex(const Regex&);
  Regex& operator=(const Regex&);
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  const std::string& pattern() const noexcept;
  unsigned flags() const noexcept;
  std::size_t group_count() const noexcept;

  // pattern.match / fullmatch / search over subject[pos:endpos] (code points; endpos < 0: the end).
  std::optional<Match> match(std::string_view subject, long long pos = 0, long long endpos = -1) const;
  std::optional<Match> fullmatch(std::string_view subject, long long pos = 0, long long endpos = -1) const;
  std::optional<Match> search(std::string_view subject, long long pos = 0, long long endpos = -1) const;
  std::vector<Match> finditer(std::string_view subject, long long pos = 0, long long endpos = -1) const;
  // re.findall: with no groups the whole matches, with one group that group,
  // with several groups each tuple joined is not possible here, so use finditer.
  std::vector<std::string> findall(std::string_view subject) const;
  // re.split: captured groups are included (unmatched ones as std::nullopt).
  std::vector<std::optional<std::string>> split(std::string_view subject, long long maxsplit = 0) const;
  // re.sub with a template (\1, \g<name>, \n escapes) or a function; count 0: all.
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
