// urllib.parse.urlsplit and the attributes the system reads from its result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::py {

struct SplitResult {
  std::string scheme, netloc, path, query, fragment;

  // Lower-cased host without brackets or user info; nullopt when the netloc has none.
  std::optional<std::string> hostname() const;
  // The port as an integer; nullopt when absent. Raises ValueError
  // ("Port out of range 0-65535", "Port could not be cast to integer value as 'x'") as Python does.
  std::optional<int> port() const;
  std::optional<std::string> username() const;
  std::optional<std::string> password() const;
  // urlunsplit of the five parts.
  std::string geturl() const;
};

// urlsplit(url, scheme="", allow_fragments=True) as CPython 3.12 behaves,
// including stripping leading C0 controls and spaces and removing tab/CR/LF.
// Raises ValueError("Invalid IPv6 URL") for unbalanced brackets, the
// ip_address error, "An IPv4 address cannot be in brackets" or "IPvFuture
// address is invalid" for a bad bracketed host, and the "contains invalid
// characters under NFKC normalization" error for a non-ASCII netloc that
// gains delimiters under NFKC.
SplitResult urlsplit(std::string_view url, std::string_view scheme = "", bool allow_fragments = true);

// urllib.parse.quote / unquote (UTF-8), with Python's default safe set "/".
// quote raises ValueError (the host's UnicodeEncodeError text) for a lone
// surrogate; unquote decodes escapes with errors="replace".
std::string url_quote(std::string_view text, std::string_view safe = "/");
std::string url_unquote(std::string_view text);

}  // namespace vesk::py
