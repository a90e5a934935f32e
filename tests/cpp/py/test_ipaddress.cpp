// ip_address parsing, canonical text and the classification properties,
// checked against the host's CPython 3.12.1 tables.
#include <gtest/gtest.h>

#include <string>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/ipaddress.hpp"

using vesk::py::IPAddress;

namespace {

// One address with the answers expected for it. ipv4_mapped is empty when the address carries no
// mapped IPv4 address.
struct AddressCase {
  std::string text, canonical;
  int version;
  std::string properties;  // the true properties, without "is_", in a fixed order
  std::string ipv4_mapped;
};

const AddressCase kAddressCases[] = {
    {"127.0.0.1", "127.0.0.1", 4, "private loopback", ""},
    {"10.0.0.1", "10.0.0.1", 4, "private", ""},
    {"172.16.0.1", "172.16.0.1", 4, "private", ""},
    {"172.32.0.1", "172.32.0.1", 4, "global", ""},
    {"192.168.1.1", "192.168.1.1", 4, "private", ""},
    {"100.64.0.1", "100.64.0.1", 4, "", ""},
    {"100.127.255.255", "100.127.255.255", 4, "", ""},
    {"169.254.1.1", "169.254.1.1", 4, "private link_local", ""},
    {"0.0.0.0", "0.0.0.0", 4, "private unspecified", ""},
    {"255.255.255.255", "255.255.255.255", 4, "private reserved", ""},
    {"224.0.0.1", "224.0.0.1", 4, "global multicast", ""},
    {"8.8.8.8", "8.8.8.8", 4, "global", ""},
    {"192.0.2.1", "192.0.2.1", 4, "private", ""},
    {"::1", "::1", 6, "private reserved loopback", ""},
    {"::", "::", 6, "private reserved unspecified", ""},
    {"fe80::1", "fe80::1", 6, "private link_local", ""},
    {"fc00::1", "fc00::1", 6, "private", ""},
    {"::ffff:127.0.0.1", "::ffff:7f00:1", 6, "private reserved", "127.0.0.1"},
    {"2001:db8::1", "2001:db8::1", 6, "private", ""},
    {"2606:4700::1111", "2606:4700::1111", 6, "global", ""},
    {"fec0::1", "fec0::1", 6, "global site_local", ""},
    {"::ffff:8.8.8.8", "::ffff:808:808", 6, "global reserved", "8.8.8.8"},
    {"::ffff:10.0.0.1", "::ffff:a00:1", 6, "private reserved", "10.0.0.1"},
    {"::ffff:100.64.0.1", "::ffff:6440:1", 6, "global reserved", "100.64.0.1"},
    {"240.0.0.1", "240.0.0.1", 4, "private reserved", ""},
    {"198.18.0.1", "198.18.0.1", 4, "private", ""},
    {"192.0.0.9", "192.0.0.9", 4, "global", ""},
    {"192.0.0.170", "192.0.0.170", 4, "private", ""},
    {"192.0.0.172", "192.0.0.172", 4, "global", ""},
    {"2001::1", "2001::1", 6, "private", ""},
    {"2001:1ff::1", "2001:1ff::1", 6, "private", ""},
    {"2001:200::1", "2001:200::1", 6, "global", ""},
    {"2001:2::1", "2001:2::1", 6, "private", ""},
    {"2001:10::1", "2001:10::1", 6, "private", ""},
    {"2001:20::1", "2001:20::1", 6, "private", ""},
    {"100::1", "100::1", 6, "private reserved", ""},
    {"100:0:0:1::1", "100:0:0:1::1", 6, "global reserved", ""},
    {"ff02::1", "ff02::1", 6, "global multicast", ""},
    {"fe00::1", "fe00::1", 6, "global reserved", ""},
    {"4000::1", "4000::1", 6, "global reserved", ""},
    {"2002::1", "2002::1", 6, "global", ""},
    {"::1.2.3.4", "::102:304", 6, "global reserved", ""},
    {"fd12:3456::1", "fd12:3456::1", 6, "private", ""},
    {"fe80::1%eth0", "fe80::1%eth0", 6, "private link_local", ""},
    {"::ffff:0.0.0.0", "::ffff:0:0", 6, "private reserved", "0.0.0.0"},
    {"::ffff:224.0.0.1", "::ffff:e000:1", 6, "global reserved", "224.0.0.1"},
};

std::string true_properties(const IPAddress& ip) {
  const std::pair<const char*, bool> props[] = {
      {"private", ip.is_private()},       {"global", ip.is_global()},         {"reserved", ip.is_reserved()},
      {"link_local", ip.is_link_local()}, {"loopback", ip.is_loopback()},     {"multicast", ip.is_multicast()},
      {"unspecified", ip.is_unspecified()}, {"site_local", ip.is_site_local()},
  };
  std::string out;
  for (const auto& [name, on] : props) {
    if (!on) continue;
    if (!out.empty()) out += " ";
    out += name;
  }
  return out;
}

TEST(IPAddress, PropertiesMatchHostTables) {
  for (const auto& c : kAddressCases) {
    SCOPED_TRACE(c.text);
    const IPAddress ip = IPAddress::parse(c.text);
    EXPECT_EQ(ip.str(), c.canonical);
    EXPECT_EQ(ip.version(), c.version);
    EXPECT_EQ(true_properties(ip), c.properties);
    // Plain IPv4 addresses and unmapped IPv6 ones both give no value here, which the table writes
    // as an empty string.
    const auto mapped = ip.ipv4_mapped();
    EXPECT_EQ(mapped ? mapped->str() : "", c.ipv4_mapped);
  }
}

TEST(IPAddress, CanonicalTextCompressesFirstLongestZeroRun) {
  const std::pair<std::string, std::string> cases[] = {
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"0:0:1:0:0:0:0:0", "0:0:1::"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},  // a single zero hextet is not compressed
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"1:2:3:4:5:6::8", "1:2:3:4:5:6:0:8"},
      {"ABCD:EF01::", "abcd:ef01::"},
      {"0001:0002::0003", "1:2::3"},
      {"::ffff:1.2.3.4", "::ffff:102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"FE80::1%ETH0", "fe80::1%ETH0"},
      {"::%x", "::%x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(IPAddress::parse(in).str(), out) << in;
}

TEST(IPAddress, RefusesWhatHostRefuses) {
  // The refused texts include octets with a leading zero, above 255 or in non-ASCII digits, and a
  // "::" beside eight groups, where it has nothing left to stand for. A dotted tail counts as two
  // groups, so seven groups before it are one too many. A zone must not be empty, hold a second
  // percent sign or follow an IPv4 address.
  const char* bad[] = {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.256", "1.2.3.-1", " 1.2.3.4", "1.2.3.4 ",
                       "1..2.3", "1.2.3.0x1", "1.2.3.1234", "::1::", ":::", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7",
                       "12345::", "::g", ":1::", "1::2:", "1:2:3:4:5:6:7:8::", "::1%", "::1%a%b", "::1/128",
                       "1.2.3.4/32", "::1.2.3", "::01.2.3.4", "1:2:3:4:5:6:7:1.2.3.4", "1.2.3.4%eth0",
                       "::1.2.3.4:5", "\xD9\xA3.1.1.1", "1::2::3", "::ffff:1.2.3.4.5"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    // Both entry points must agree: try_parse reports the refusal as an empty result, parse as a
    // ValueError that quotes the text.
    EXPECT_FALSE(IPAddress::try_parse(text).has_value());
    try {
      (void)IPAddress::parse(text);
      ADD_FAILURE() << "no error";
    } catch (const vesk::py::ValueError& e) {
      EXPECT_EQ(e.what(), "'" + std::string(text) + "' does not appear to be an IPv4 or IPv6 address");
    }
  }
  // The message quotes the text as repr() does.
  try {
    (void)IPAddress::parse("it's");
    // The apostrophe in the text makes the quoting switch to double quotes, unlike the rows above.
    ADD_FAILURE() << "no error";
  } catch (const vesk::py::ValueError& e) {
    EXPECT_STREQ(e.what(), "\"it's\" does not appear to be an IPv4 or IPv6 address");
  }
}

TEST(IPAddress, ZoneTakesPartInEquality) {
  // The same address with and without a zone. The two compare unequal although their bytes are the
  // same, so code that compares bytes() alone ignores the zone.
  const IPAddress with = IPAddress::parse("fe80::1%eth0"), without = IPAddress::parse("fe80::1");
  EXPECT_EQ(with.scope_id(), "eth0");
  EXPECT_EQ(without.scope_id(), std::nullopt);
  EXPECT_NE(with, without);
  // Equality works on the parsed address, so letter case and a spelled-out zero group make no
  // difference.
  EXPECT_EQ(with, IPAddress::parse("FE80:0::1%eth0"));
  EXPECT_EQ(with.bytes(), without.bytes());
  // The bytes come in written order, the first octet at index 0, and for IPv4 they start at the
  // front of the array.
  EXPECT_EQ(IPAddress::parse("10.1.2.3").bytes()[0], 10);
  EXPECT_EQ(IPAddress::parse("10.1.2.3").bytes()[3], 3);
}

}  // namespace
