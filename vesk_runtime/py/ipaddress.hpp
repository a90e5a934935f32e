// The ipaddress module's address classes: parsing and the properties the
// system's outbound host checks and bind-safety rules read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::py {

class IPAddress {
 public:
  // ipaddress.ip_address(text). Raises ValueError("'x' does not appear to be an IPv4 or IPv6 address").
  static IPAddress parse(std::string_view text);
  // Like parse, but nullopt instead of raising.
  static std::optional<IPAddress> try_parse(std::string_view text);

  int version() const noexcept { return v6_ ? 6 : 4; }
  // Canonical text (compressed IPv6, lower case; "%zone" appended as given).
  std::string str() const;
  // The IPv6 zone ("eth0" of "fe80::1%eth0"); nullopt when none. Two addresses
  // are equal only when their zones are equal too, as in the host.
  const std::optional<std::string>& scope_id() const noexcept { return scope_id_; }
  // The properties follow the host's network tables; they read only the
  // address, never the zone. For an IPv4-mapped IPv6 address is_private (and
  // so is_global) is that of the embedded IPv4 address.
  bool is_loopback() const noexcept;
  bool is_private() const noexcept;
  bool is_global() const noexcept;
  bool is_link_local() const noexcept;
  bool is_multicast() const noexcept;
  bool is_reserved() const noexcept;
  bool is_unspecified() const noexcept;
  bool is_site_local() const noexcept;  // IPv6 only (fec0::/10); false for IPv4
  // IPv6 ::ffff:a.b.c.d gives the embedded IPv4 address.
  std::optional<IPAddress> ipv4_mapped() const;
  const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }  // IPv4 in the first 4

  bool operator==(const IPAddress&) const = default;

 private:
  bool v6_ = false;
  std::array<std::uint8_t, 16> bytes_{};
  std::optional<std::string> scope_id_;
};

}  // namespace vesk::py
