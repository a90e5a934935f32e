// urllib.parse as the host's CPython 3.12.1 behaves: urlsplit, the netloc
// attributes of its result, urlunsplit, quote and unquote.
//
// Every delimiter urlsplit looks for is ASCII, so the byte-wise searches below
// find the same places as Python's code-point searches on the UTF-8 text.
#include "vesk_runtime/py/url.hpp"

#include <cstdint>
#include <cstdio>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/ipaddress.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::py {
namespace {

// The WHATWG "C0 control or space" set that urlsplit strips from the front.
bool is_c0_or_space(unsigned char c) noexcept { return c <= 0x20; }

// Tab, CR and LF are removed everywhere (a WHATWG rule the host follows).
std::string remove_unsafe_bytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\t' && c != '\r' && c != '\n') out.push_back(c);
  return out;
}

bool is_ascii_alpha(unsigned char c) noexcept { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_ascii_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }
bool is_hex_digit(unsigned char c) noexcept {
  return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
bool is_scheme_char(unsigned char c) noexcept {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

// str.partition / rpartition on a single-byte separator.
struct Parted {
  std::string_view head;
  bool found;
  std::string_view tail;
};
Parted partition(std::string_view s, char sep) {
  const auto i = s.find(sep);
  if (i == std::string_view::npos) return {s, false, {}};
  return {s.substr(0, i), true, s.substr(i + 1)};
}
Parted rpartition(std::string_view s, char sep) {
  const auto i = s.rfind(sep);
  if (i == std::string_view::npos) return {{}, false, s};
  return {s.substr(0, i), true, s.substr(i + 1)};
}

// A bracketed host must be an IPv6 address or an "IPvFuture" literal
// (v<hex>.<anything>); an IPv4 address in brackets is refused.
void check_bracketed_host(std::string_view host) {
  if (!host.empty() && host[0] == 'v') {
    std::size_t i = 1;
    while (i < host.size() && is_hex_digit(static_cast<unsigned char>(host[i]))) ++i;
    const bool ok = i > 1 && i < host.size() && host[i] == '.' && i + 1 < host.size();
    if (!ok) throw ValueError("IPvFuture address is invalid");
    return;
  }
  if (IPAddress::parse(host).version() == 4) throw ValueError("An IPv4 address cannot be in brackets");
}

// A non-ASCII netloc must not gain URL delimiters under NFKC normalisation
// (characters such as U+2100 expand to "a/c"), since IDNA would apply it later.
void check_netloc(std::string_view netloc) {
  if (netloc.empty() || isascii(netloc)) return;
  std::string n;
  for (char c : netloc)
    if (c != '@' && c != ':' && c != '#' && c != '?') n.push_back(c);
  const std::string normalized = normalize("NFKC", n);
  if (normalized == n) return;
  if (normalized.find_first_of("/?#@:") != std::string::npos)
    throw ValueError("netloc '" + std::string(netloc) + "' contains invalid characters under NFKC normalization");
}

// The (hostname, port) halves of the netloc as SplitResult._hostinfo splits them.
struct HostInfo {
  std::string_view hostname;
  std::string_view port;  // empty means "no port"
};
HostInfo host_info(std::string_view netloc) {
  const std::string_view hostinfo = rpartition(netloc, '@').tail;
  const Parted br = partition(hostinfo, '[');
  if (br.found) {
    const Parted closed = partition(br.tail, ']');
    return {closed.head, partition(closed.tail, ':').tail};
  }
  const Parted colon = partition(hostinfo, ':');
  return {colon.head, colon.tail};
}

// The schemes for which urlunsplit writes "//" even without a netloc.
bool uses_netloc(std::string_view scheme) {
  static constexpr std::string_view kSchemes[] = {
      "",       "ftp",   "http",  "gopher", "nntp",     "telnet", "imap",  "wais",    "file",
      "mms",    "https", "shttp", "snews",  "prospero", "rtsp",   "rtsps", "rtspu",   "rsync",
      "svn",    "svn+ssh", "sftp", "nfs",   "git",      "git+ssh", "ws",   "wss",     "itms-services"};
  for (auto s : kSchemes)
    if (s == scheme) return true;
  return false;
}

// bytes.decode("utf-8", "replace") as CPython does it: each maximal invalid
// subsequence (a truncated but otherwise valid prefix, or one bad byte)
// becomes a single U+FFFD.
std::string decode_utf8_replace(std::string_view b) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  const auto cont = [&](std::size_t k, unsigned lo, unsigned hi) {
    if (k >= b.size()) return false;
    const unsigned c = static_cast<unsigned char>(b[k]);
    return c >= lo && c <= hi;
  };
  while (i < b.size()) {
    const unsigned c = static_cast<unsigned char>(b[i]);
    std::size_t need = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t got = 0;
    if (cont(i + 1, lo, hi)) {
      got = 1;
      while (got < need && cont(i + 1 + got, 0x80, 0xBF)) ++got;
    }
    if (got == need) {
      out.append(b.substr(i, need + 1));
    } else {
      out += kReplacement;
    }
    i += got + 1;
  }
  return out;
}

int hex_value(unsigned char c) noexcept {
  if (is_ascii_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// unquote_to_bytes of one ASCII run, then the lenient UTF-8 decode.
std::string unquote_ascii_run(std::string_view run) {
  std::string bytes;
  bytes.reserve(run.size());
  for (std::size_t i = 0; i < run.size(); ++i) {
    const unsigned char a = i + 1 < run.size() ? static_cast<unsigned char>(run[i + 1]) : 0;
    const unsigned char b = i + 2 < run.size() ? static_cast<unsigned char>(run[i + 2]) : 0;
    if (run[i] == '%' && is_hex_digit(a) && is_hex_digit(b)) {
      bytes.push_back(static_cast<char>(hex_value(a) * 16 + hex_value(b)));
      i += 2;
    } else {
      bytes.push_back(run[i]);
    }
  }
  return decode_utf8_replace(bytes);
}

// The message int() gives for a digit string past the host's default
// conversion limit (sys.get_int_max_str_digits() == 4300).
constexpr std::size_t kIntMaxStrDigits = 4300;

}  // namespace

SplitResult urlsplit(std::string_view url_in, std::string_view scheme_in, bool allow_fragments) {
  std::size_t start = 0;
  while (start < url_in.size() && is_c0_or_space(static_cast<unsigned char>(url_in[start]))) ++start;
  std::size_t s_begin = 0, s_end = scheme_in.size();
  while (s_begin < s_end && is_c0_or_space(static_cast<unsigned char>(scheme_in[s_begin]))) ++s_begin;
  while (s_end > s_begin && is_c0_or_space(static_cast<unsigned char>(scheme_in[s_end - 1]))) --s_end;

  std::string url = remove_unsafe_bytes(url_in.substr(start));
  SplitResult r;
  r.scheme = remove_unsafe_bytes(scheme_in.substr(s_begin, s_end - s_begin));

  std::string_view rest = url;
  const auto colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(static_cast<unsigned char>(rest[0]))) {
    bool valid = true;
    for (std::size_t k = 0; k < colon && valid; ++k) valid = is_scheme_char(static_cast<unsigned char>(rest[k]));
    if (valid) {
      r.scheme = ascii_lower(rest.substr(0, colon));
      rest = rest.substr(colon + 1);
    }
  }

  if (rest.substr(0, 2) == "//") {
    const auto delim = rest.find_first_of("/?#", 2);
    const std::size_t end = delim == std::string_view::npos ? rest.size() : delim;
    r.netloc = std::string(rest.substr(2, end - 2));
    rest = rest.substr(end);
    const bool open = r.netloc.find('[') != std::string::npos;
    const bool close = r.netloc.find(']') != std::string::npos;
    if (open != close) throw ValueError("Invalid IPv6 URL");
    if (open && close) {
      const std::string_view inner = partition(partition(r.netloc, '[').tail, ']').head;
      check_bracketed_host(inner);
    }
  }
  if (allow_fragments) {
    const Parted p = partition(rest, '#');
    if (p.found) {
      r.fragment = std::string(p.tail);
      rest = p.head;
    }
  }
  const Parted q = partition(rest, '?');
  if (q.found) {
    r.query = std::string(q.tail);
    rest = q.head;
  }
  r.path = std::string(rest);
  check_netloc(r.netloc);
  return r;
}

std::optional<std::string> SplitResult::hostname() const {
  const std::string_view host = host_info(netloc).hostname;
  if (host.empty()) return std::nullopt;
  // A zone id (fe80::1%eth0) names an interface and keeps its case.
  const Parted zone = partition(host, '%');
  std::string out = lower(zone.head);
  if (zone.found) {
    out.push_back('%');
    out.append(zone.tail);
  }
  return out;
}

std::optional<int> SplitResult::port() const {
  const std::string_view port = host_info(netloc).port;
  if (port.empty()) return std::nullopt;
  for (char c : port)
    if (!is_ascii_digit(static_cast<unsigned char>(c)))
      throw ValueError("Port could not be cast to integer value as " + repr_str(port));
  if (port.size() > kIntMaxStrDigits)
    throw ValueError("Exceeds the limit (4300 digits) for integer string conversion: value has " +
                     std::to_string(port.size()) + " digits; use sys.set_int_max_str_digits() to increase the limit");
  std::size_t i = 0;
  while (i + 1 < port.size() && port[i] == '0') ++i;
  const std::string_view digits = port.substr(i);
  if (digits.size() > 5) throw ValueError("Port out of range 0-65535");
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  if (value > 65535) throw ValueError("Port out of range 0-65535");
  return value;
}

std::optional<std::string> SplitResult::username() const {
  const Parted at = rpartition(netloc, '@');
  if (!at.found) return std::nullopt;
  return std::string(partition(at.head, ':').head);
}

std::optional<std::string> SplitResult::password() const {
  const Parted at = rpartition(netloc, '@');
  if (!at.found) return std::nullopt;
  const Parted colon = partition(at.head, ':');
  if (!colon.found) return std::nullopt;
  return std::string(colon.tail);
}

std::string SplitResult::geturl() const {
  std::string url = path;
  if (!netloc.empty() || (!scheme.empty() && uses_netloc(scheme) && url.substr(0, 2) != "//")) {
    if (!url.empty() && url[0] != '/') url.insert(0, "/");
    url = "//" + netloc + url;
  }
  if (!scheme.empty()) url = scheme + ":" + url;
  if (!query.empty()) url += "?" + query;
  if (!fragment.empty()) url += "#" + fragment;
  return url;
}

std::string url_quote(std::string_view text, std::string_view safe) {
  // The text is encoded strictly: a lone surrogate cannot become UTF-8.
  std::size_t cp_pos = 0;
  for (std::size_t i = 0; i < text.size(); ++cp_pos) {
    const char32_t cp = utf8::next(text, i);
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(cp));
      throw ValueError(std::string("'utf-8' codec can't encode character '\\u") + buf + "' in position " +
                       std::to_string(cp_pos) + ": surrogates not allowed");
    }
  }
  bool safe_set[128] = {};
  for (char c : safe)
    if (static_cast<unsigned char>(c) < 128) safe_set[static_cast<unsigned char>(c)] = true;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool always = is_ascii_alpha(c) || is_ascii_digit(c) || c == '_' || c == '.' || c == '-' || c == '~';
    if (always || (c < 128 && safe_set[c])) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string url_unquote(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  // Escapes are decoded per run of ASCII text; characters outside ASCII stay
  // as they are and split the runs, exactly as the host's unquote does.
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      while (j < text.size() && static_cast<unsigned char>(text[j]) < 0x80) ++j;
      out += unquote_ascii_run(text.substr(i, j - i));
    } else {
      while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x80) ++j;
      out.append(text.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

}  // namespace vesk::py
