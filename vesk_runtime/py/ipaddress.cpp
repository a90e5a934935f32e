// ipaddress.ip_address and the address properties, with the network tables
// of the host's CPython 3.12.1 (for example 100.64.0.0/10 is neither private
// nor global there, and IPv6 is_global is simply "not is_private").
#include "vesk_runtime/py/ipaddress.hpp"

#include <cstdio>
#include <vector>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::py {
namespace {

using u128 = unsigned __int128;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
int hex_digit(char c) noexcept {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty pieces are kept, so n separators give n + 1 parts: "::1" split on ':' gives "", "" and
// "1". parse_v6 relies on this to find the "::". The parts are views into `s` and must not outlive
// it.
std::vector<std::string_view> split_on(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto i = s.find(sep, start);
    if (i == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

// Dotted quad: exactly four decimal octets of at most three digits, no
// leading zeros, each at most 255.
std::optional<std::uint32_t> parse_v4(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto octets = split_on(s, '.');
  if (octets.size() != 4) return std::nullopt;
  std::uint32_t value = 0;
  for (auto o : octets) {
    // The limit of three digits also keeps the sum below at 999 or less, so it cannot overflow.
    if (o.empty() || o.size() > 3) return std::nullopt;
    for (char c : o)
      if (!is_digit(c)) return std::nullopt;
    // A lone "0" passes, while "01" and "00" do not.
    if (o.size() > 1 && o[0] == '0') return std::nullopt;
    unsigned n = 0;
    for (char c : o) n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > 255) return std::nullopt;
    value = (value << 8) | n;
  }
  return value;
}

std::optional<unsigned> parse_hextet(std::string_view h) {
  // Four digits at most keep the result within 16 bits, so callers can OR it into a shifted value
  // without touching its neighbours.
  if (h.empty() || h.size() > 4) return std::nullopt;
  unsigned n = 0;
  for (char c : h) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    n = n * 16 + static_cast<unsigned>(d);
  }
  return n;
}

// The eight hextets of an IPv6 address without its zone: at most one "::",
// an optional dotted-quad tail standing for the last two hextets.
std::optional<u128> parse_v6(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto parts = split_on(s, ':');
  // Even the shortest form, "::", splits into three parts.
  if (parts.size() < 3) return std::nullopt;
  std::vector<std::string> owned;  // storage for the tail's hextets
  std::vector<std::string_view> p(parts.begin(), parts.end());
  // Only the last part may be dotted. A dot anywhere else fails later in parse_hextet.
  if (p.back().find('.') != std::string_view::npos) {
    const auto v4 = parse_v4(p.back());
    if (!v4) return std::nullopt;
    p.pop_back();
    char hi[8], lo[8];
    std::snprintf(hi, sizeof hi, "%x", static_cast<unsigned>(*v4 >> 16));
    std::snprintf(lo, sizeof lo, "%x", static_cast<unsigned>(*v4 & 0xFFFF));
    owned = {hi, lo};
    // These views point into `owned`, which must not change from here on.
    p.push_back(owned[0]);
    p.push_back(owned[1]);
  }
  constexpr std::size_t kHextets = 8;
  // Nine parts are possible when "::" stands at one end for a single hextet: "::2:3:4:5:6:7:8"
  // splits into two empty parts and seven hextets.
  if (p.size() > kHextets + 1) return std::nullopt;

  std::optional<std::size_t> skip;
  // Only inner parts are searched. An empty first or last part comes from a leading or trailing
  // ':' and is dealt with below.
  for (std::size_t i = 1; i + 1 < p.size(); ++i) {
    if (p[i].empty()) {
      if (skip) return std::nullopt;  // more than one "::"
      skip = i;
    }
  }
  std::size_t hi_count, lo_count, skipped;
  if (skip) {
    hi_count = *skip;
    lo_count = p.size() - *skip - 1;
    if (p.front().empty()) {
      // The empty first part was counted as a hextet, so it is taken off. In "::1" that leaves 0.
      // In ":1::2" it leaves 1, so the leading ':' stood alone and the address is refused.
      if (--hi_count) return std::nullopt;  // a leading ':' needs "::"
    }
    if (p.back().empty()) {
      if (--lo_count) return std::nullopt;  // a trailing ':' needs "::"
    }
    // The "::" has to stand for at least one hextet, so eight written ones leave no room for it.
    if (hi_count + lo_count >= kHextets) return std::nullopt;
    skipped = kHextets - (hi_count + lo_count);
  } else {
    if (p.size() != kHextets || p.front().empty() || p.back().empty()) return std::nullopt;
    hi_count = p.size();
    lo_count = 0;
    skipped = 0;
  }
  u128 value = 0;
  // The hextets before the gap go in first, the shift then opens the gap, and those after it
  // follow. For "1::2" the counts are 1 and 1 with 6 skipped: 1 is shifted by 96 bits, then by 16
  // more as 2 is added, giving 1 << 112 | 2.
  for (std::size_t i = 0; i < hi_count; ++i) {
    const auto h = parse_hextet(p[i]);
    if (!h) return std::nullopt;
    value = (value << 16) | *h;
  }
  value <<= 16 * skipped;
  for (std::size_t i = p.size() - lo_count; i < p.size(); ++i) {
    const auto h = parse_hextet(p[i]);
    if (!h) return std::nullopt;
    value = (value << 16) | *h;
  }
  return value;
}

u128 v6_value(const std::array<std::uint8_t, 16>& b) noexcept {
  u128 v = 0;
  for (auto byte : b) v = (v << 8) | byte;
  return v;
}
// Reads only the first four bytes, where an IPv4 address is kept, so callers check v6_ first.
std::uint32_t v4_value(const std::array<std::uint8_t, 16>& b) noexcept {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// An address block. `base` must have no bits set beyond `prefix`, or contains() can never be true.
struct Net4 {
  std::uint32_t base;
  int prefix;
  bool contains(std::uint32_t a) const noexcept {
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (a & mask) == base;
  }
};
constexpr std::uint32_t q(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// The IPv6 counterpart of Net4, under the same rule for its base. Hextets left out of an
// initializer are zero, so {{0xfe80}, 10} is fe80::/10.
struct Net6 {
  std::uint16_t h[8];
  int prefix;
  bool contains(u128 a) const noexcept {
    u128 base = 0;
    for (auto x : h) base = (base << 16) | x;
    const u128 mask = prefix == 0 ? 0 : ~u128{0} << (128 - prefix);
    return (a & mask) == base;
  }
};

constexpr Net4 kV4Private[] = {
    {q(0, 0, 0, 0), 8},       {q(10, 0, 0, 0), 8},      {q(127, 0, 0, 0), 8},    {q(169, 254, 0, 0), 16},
    {q(172, 16, 0, 0), 12},   {q(192, 0, 0, 0), 29},    {q(192, 0, 0, 170), 31}, {q(192, 0, 2, 0), 24},
    {q(192, 168, 0, 0), 16},  {q(198, 18, 0, 0), 15},   {q(198, 51, 100, 0), 24}, {q(203, 0, 113, 0), 24},
    {q(240, 0, 0, 0), 4},     {q(255, 255, 255, 255), 32},
};
// Kept out of kV4Private on purpose of the rule in is_global: an address in here is neither
// private nor global.
constexpr Net4 kV4Shared{q(100, 64, 0, 0), 10};
constexpr Net4 kV4Reserved{q(240, 0, 0, 0), 4};
constexpr Net4 kV4Loopback{q(127, 0, 0, 0), 8};
constexpr Net4 kV4LinkLocal{q(169, 254, 0, 0), 16};
constexpr Net4 kV4Multicast{q(224, 0, 0, 0), 4};

// is_private never gets as far as the ::ffff:0:0/96 entry for a mapped address, because it judges
// the embedded IPv4 address first.
constexpr Net6 kV6Private[] = {
    {{0, 0, 0, 0, 0, 0, 0, 1}, 128},           {{0, 0, 0, 0, 0, 0, 0, 0}, 128},
    {{0, 0, 0, 0, 0, 0xffff, 0, 0}, 96},       {{0x100, 0, 0, 0, 0, 0, 0, 0}, 64},
    {{0x2001, 0, 0, 0, 0, 0, 0, 0}, 23},       {{0x2001, 2, 0, 0, 0, 0, 0, 0}, 48},
    {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 0}, 32},   {{0x2001, 0x10, 0, 0, 0, 0, 0, 0}, 28},
    {{0xfc00, 0, 0, 0, 0, 0, 0, 0}, 7},        {{0xfe80, 0, 0, 0, 0, 0, 0, 0}, 10},
};
// The last entry, 0xFE00 with prefix 9, ends at fe7f, just below the link-local block. The first
// one covers ::1, so the loopback address also counts as reserved.
constexpr Net6 kV6Reserved[] = {
    {{0x0000}, 8}, {{0x0100}, 8}, {{0x0200}, 7}, {{0x0400}, 6}, {{0x0800}, 5},
    {{0x1000}, 4}, {{0x4000}, 3}, {{0x6000}, 3}, {{0x8000}, 3}, {{0xA000}, 3},
    {{0xC000}, 3}, {{0xE000}, 4}, {{0xF000}, 5}, {{0xF800}, 6}, {{0xFE00}, 9},
};
constexpr Net6 kV6LinkLocal{{0xfe80}, 10};
constexpr Net6 kV6SiteLocal{{0xfec0}, 10};
constexpr Net6 kV6Multicast{{0xff00}, 8};

template <class Net, class Addr, std::size_t N>
bool in_any(const Net (&nets)[N], Addr a) noexcept {
  for (const auto& n : nets)
    if (n.contains(a)) return true;
  return false;
}

}  // namespace

std::optional<IPAddress> IPAddress::try_parse(std::string_view text) {
  IPAddress ip;
  // IPv4 is tried first. A text that fails there, even a malformed dotted quad, goes on to the
  // IPv6 checks and is refused by them.
  if (const auto v4 = parse_v4(text)) {
    for (int i = 0; i < 4; ++i) ip.bytes_[i] = static_cast<std::uint8_t>(*v4 >> (24 - 8 * i));
    return ip;
  }
  // Needed because the zone is not checked for '/': without this, "fe80::1%a/b" would be accepted.
  if (text.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view addr = text;
  const auto pct = text.find('%');
  if (pct != std::string_view::npos) {
    const std::string_view zone = text.substr(pct + 1);
    if (zone.empty() || zone.find('%') != std::string_view::npos) return std::nullopt;
    addr = text.substr(0, pct);
    // The zone is copied, so the result does not depend on the caller's text.
    ip.scope_id_ = std::string(zone);
  }
  const auto v6 = parse_v6(addr);
  if (!v6) return std::nullopt;
  ip.v6_ = true;
  // The most significant byte goes first: the shift runs from 120 for byte 0 down to 0 for byte
  // 15, the order v6_value reads back.
  for (int i = 0; i < 16; ++i) ip.bytes_[i] = static_cast<std::uint8_t>(*v6 >> (120 - 8 * i));
  return ip;
}

IPAddress IPAddress::parse(std::string_view text) {
  if (auto ip = try_parse(text)) return *std::move(ip);
  throw ValueError(repr_str(text) + " does not appear to be an IPv4 or IPv6 address");
}

std::string IPAddress::str() const {
  char buf[8];
  if (!v6_) {
    std::string out;
    for (int i = 0; i < 4; ++i) {
      if (i) out.push_back('.');
      out += std::to_string(bytes_[i]);
    }
    return out;
  }
  unsigned h[8];
  for (int i = 0; i < 8; ++i) h[i] = (unsigned{bytes_[2 * i]} << 8) | bytes_[2 * i + 1];
  // The first longest run of two or more zero hextets becomes "::".
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (h[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && h[j] == 0) ++j;
    // Strictly greater, so the earlier of two equally long runs is kept. 2001:db8:0:0:1:0:0:1 is
    // written as 2001:db8::1:0:0:1.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero hextet is written as "0", not shortened.
  if (best_len < 2) best_start = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // One less than the run, because the loop's own ++i adds the last step.
      i += best_len - 1;
      continue;
    }
    // No colon is added at the start or right after "::", which already ends in one.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    std::snprintf(buf, sizeof buf, "%x", h[i]);
    out += buf;
  }
  if (scope_id_) out += "%" + *scope_id_;
  return out;
}

bool IPAddress::is_loopback() const noexcept {
  return v6_ ? v6_value(bytes_) == 1 : kV4Loopback.contains(v4_value(bytes_));
}

bool IPAddress::is_private() const noexcept {
  if (!v6_) return in_any(kV4Private, v4_value(bytes_));
  if (const auto v4 = ipv4_mapped()) return v4->is_private();
  return in_any(kV6Private, v6_value(bytes_));
}

bool IPAddress::is_global() const noexcept {
  if (!v6_) return !kV4Shared.contains(v4_value(bytes_)) && !is_private();
  return !is_private();
}

bool IPAddress::is_link_local() const noexcept {
  return v6_ ? kV6LinkLocal.contains(v6_value(bytes_)) : kV4LinkLocal.contains(v4_value(bytes_));
}

bool IPAddress::is_multicast() const noexcept {
  return v6_ ? kV6Multicast.contains(v6_value(bytes_)) : kV4Multicast.contains(v4_value(bytes_));
}

bool IPAddress::is_reserved() const noexcept {
  return v6_ ? in_any(kV6Reserved, v6_value(bytes_)) : kV4Reserved.contains(v4_value(bytes_));
}

bool IPAddress::is_unspecified() const noexcept {
  return v6_ ? v6_value(bytes_) == 0 : v4_value(bytes_) == 0;
}

bool IPAddress::is_site_local() const noexcept { return v6_ && kV6SiteLocal.contains(v6_value(bytes_)); }

std::optional<IPAddress> IPAddress::ipv4_mapped() const {
  if (!v6_) return std::nullopt;
  for (int i = 0; i < 10; ++i)
    if (bytes_[i] != 0) return std::nullopt;
  if (bytes_[10] != 0xff || bytes_[11] != 0xff) return std::nullopt;
  IPAddress v4;
  for (int i = 0; i < 4; ++i) v4.bytes_[i] = bytes_[12 + i];
  return v4;
}

}  // namespace vesk::py
