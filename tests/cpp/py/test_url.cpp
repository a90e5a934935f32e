// urlsplit, its netloc attributes, urlunsplit, quote and unquote, checked
// against the host's CPython 3.12.1 results.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/url.hpp"

using vesk::py::SplitResult;
using vesk::py::urlsplit;

namespace {

// Runs tables of literal inputs through the URL functions and compares the results part by part. A
// row of kSplitCases goes through urlsplit once, and the plain fields, the accessors derived from
// netloc and geturl() are then read from that one result. Inputs that must be refused are kept
// apart, and there the exact exception text is compared. The EXPECT macros do not stop a test, so
// one wrong row does not hide the rows after it. The tests share constant data only and can run in
// any order.
struct SplitCase {
  // An absent part and an empty one look the same in these fields: "http:" expects an empty
  // netloc, path, query and fragment.
  std::string url, scheme, netloc, path, query, fragment;
  std::optional<std::string> hostname, username, password;
  std::string port;  // "" for None, digits, or "!" + the ValueError message
  std::string geturl;
};

// Each row lists its values in the field order of SplitCase, so a new field has to be added to
// every row. In the row for a.com the leading blank and control byte are stripped, and the tab,
// newline and return inside the path are dropped, which leaves "/xy". In "a@b@c:1" the last @ ends
// the user part, giving user "a@b" and host "c". In "[FE80::1%ETH0]" the host is lowered only up
// to the percent sign.
const SplitCase kSplitCases[] = {
    {"localhost:8080", "localhost", "", "8080", "", "", std::nullopt, std::nullopt, std::nullopt, "", "localhost:8080"},
    {"path:123", "path", "", "123", "", "", std::nullopt, std::nullopt, std::nullopt, "", "path:123"},
    {"http://user:pw@[::1]:80/p?q#f", "http", "user:pw@[::1]:80", "/p", "q", "f", "::1", "user", "pw", "80", "http://user:pw@[::1]:80/p?q#f"},
    {" \x01""http://a.com/\x09""x\x0a""y\x0d""", "http", "a.com", "/xy", "", "", "a.com", std::nullopt, std::nullopt, "", "http://a.com/xy"},
    {"HTTP://Ex.COM", "http", "Ex.COM", "", "", "", "ex.com", std::nullopt, std::nullopt, "", "http://Ex.COM"},
    {"//host/p", "", "host", "/p", "", "", "host", std::nullopt, std::nullopt, "", "//host/p"},
    {"1http://x", "", "", "1http://x", "", "", std::nullopt, std::nullopt, std::nullopt, "", "1http://x"},
    {"a+b-c.d:rest", "a+b-c.d", "", "rest", "", "", std::nullopt, std::nullopt, std::nullopt, "", "a+b-c.d:rest"},
    {"http://h?q#f?g", "http", "h", "", "q", "f?g", "h", std::nullopt, std::nullopt, "", "http://h?q#f?g"},
    {"http://h#f?q", "http", "h", "", "", "f?q", "h", std::nullopt, std::nullopt, "", "http://h#f?q"},
    {"mailto:x@y", "mailto", "", "x@y", "", "", std::nullopt, std::nullopt, std::nullopt, "", "mailto:x@y"},
    {"http:", "http", "", "", "", "", std::nullopt, std::nullopt, std::nullopt, "", "http://"},
    {"http://h:", "http", "h:", "", "", "", "h", std::nullopt, std::nullopt, "", "http://h:"},
    {"http://h:abc", "http", "h:abc", "", "", "", "h", std::nullopt, std::nullopt, "!Port could not be cast to integer value as 'abc'", "http://h:abc"},
    {"http://h:99999", "http", "h:99999", "", "", "", "h", std::nullopt, std::nullopt, "!Port out of range 0-65535", "http://h:99999"},
    {"http://h:65535", "http", "h:65535", "", "", "", "h", std::nullopt, std::nullopt, "65535", "http://h:65535"},
    {"http://h:0", "http", "h:0", "", "", "", "h", std::nullopt, std::nullopt, "0", "http://h:0"},
    {"http://h: 80", "http", "h: 80", "", "", "", "h", std::nullopt, std::nullopt, "!Port could not be cast to integer value as ' 80'", "http://h: 80"},
    {"http://h:+80", "http", "h:+80", "", "", "", "h", std::nullopt, std::nullopt, "!Port could not be cast to integer value as '+80'", "http://h:+80"},
    {"http://h:-1", "http", "h:-1", "", "", "", "h", std::nullopt, std::nullopt, "!Port could not be cast to integer value as '-1'", "http://h:-1"},
    {"http://h:1_0", "http", "h:1_0", "", "", "", "h", std::nullopt, std::nullopt, "!Port could not be cast to integer value as '1_0'", "http://h:1_0"},
    {"http://[FE80::1%ETH0]:8/x", "http", "[FE80::1%ETH0]:8", "/x", "", "", "fe80::1%ETH0", std::nullopt, std::nullopt, "8", "http://[FE80::1%ETH0]:8/x"},
    {"http://u:@h", "http", "u:@h", "", "", "", "h", "u", "", "", "http://u:@h"},
    {"http://:p@h", "http", ":p@h", "", "", "", "h", "", "p", "", "http://:p@h"},
    {"http://a@b@c:1", "http", "a@b@c:1", "", "", "", "c", "a@b", std::nullopt, "1", "http://a@b@c:1"},
    {"http://[::1]x:5", "http", "[::1]x:5", "", "", "", "::1", std::nullopt, std::nullopt, "5", "http://[::1]x:5"},
    {"http://h:0080", "http", "h:0080", "", "", "", "h", std::nullopt, std::nullopt, "80", "http://h:0080"},
    {"http://h:00000000000000000000080", "http", "h:00000000000000000000080", "", "", "", "h", std::nullopt, std::nullopt, "80", "http://h:00000000000000000000080"},
    {"http://h:٣", "http", "h:٣", "", "", "", "h", std::nullopt, std::nullopt, "!Port could not be cast to integer value as '٣'", "http://h:٣"},
    {"path", "", "", "path", "", "", std::nullopt, std::nullopt, std::nullopt, "", "path"},
    {"", "", "", "", "", "", std::nullopt, std::nullopt, std::nullopt, "", ""},
    {"http://ex.com:80:90", "http", "ex.com:80:90", "", "", "", "ex.com", std::nullopt, std::nullopt, "!Port could not be cast to integer value as '80:90'", "http://ex.com:80:90"},
    {"a:b:c", "a", "", "b:c", "", "", std::nullopt, std::nullopt, std::nullopt, "", "a:b:c"},
    {"http://h:'x", "http", "h:'x", "", "", "", "h", std::nullopt, std::nullopt, "!Port could not be cast to integer value as \"'x\"", "http://h:'x"},
    {"C:\\path", "c", "", "\\path", "", "", std::nullopt, std::nullopt, std::nullopt, "", "c:\\path"},
    {"http://ÉX.com/", "http", "ÉX.com", "/", "", "", "éx.com", std::nullopt, std::nullopt, "", "http://ÉX.com/"},
    {"https://[v1.x]/", "https", "[v1.x]", "/", "", "", "v1.x", std::nullopt, std::nullopt, "", "https://[v1.x]/"},
    {"http://[::ffff:1.2.3.4]:0/", "http", "[::ffff:1.2.3.4]:0", "/", "", "", "::ffff:1.2.3.4", std::nullopt, std::nullopt, "0", "http://[::ffff:1.2.3.4]:0/"},
    {"ftp://h/p;params", "ftp", "h", "/p;params", "", "", "h", std::nullopt, std::nullopt, "", "ftp://h/p;params"},
    {"http://:80", "http", ":80", "", "", "", std::nullopt, std::nullopt, std::nullopt, "80", "http://:80"},
};

TEST(Urlsplit, MatchesHostTable) {
  for (const auto& c : kSplitCases) {
    // Adds the input to any failure message below, since the table rows have no names of their
    // own.
    SCOPED_TRACE(c.url);
    const SplitResult r = urlsplit(c.url);
    EXPECT_EQ(r.scheme, c.scheme);
    EXPECT_EQ(r.netloc, c.netloc);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.query, c.query);
    EXPECT_EQ(r.fragment, c.fragment);
    EXPECT_EQ(r.hostname(), c.hostname);
    EXPECT_EQ(r.username(), c.username);
    EXPECT_EQ(r.password(), c.password);
    // The marker has to be tested before the digits branch, because std::stoi would throw on a
    // text that starts with "!".
    if (!c.port.empty() && c.port[0] == '!') {
      try {
        (void)r.port();
        // Reached only when port() returned. A bad port does not make urlsplit fail; the error
        // comes when the port is read.
        ADD_FAILURE() << "port() did not raise";
      } catch (const vesk::py::ValueError& e) {
        // substr(1) drops the "!" marker and leaves the bare message.
        EXPECT_EQ(e.what(), c.port.substr(1));
      }
    } else if (c.port.empty()) {
      EXPECT_EQ(r.port(), std::nullopt);
    } else {
      // Comparing the optional with an int also fails cleanly when no port came back. Leading
      // zeros do not count: "h:0080" expects 80.
      EXPECT_EQ(r.port(), std::stoi(c.port));
    }
    EXPECT_EQ(r.geturl(), c.geturl);
  }
}

TEST(Urlsplit, RefusesBadNetlocs) {
  // Unlike a bad port, these are refused by urlsplit itself. "a]b[c" holds one bracket of each
  // kind, so it passes as balanced, and the text after "[" is then judged as an address, hence 'c'
  // in the message. An upper-case "V1.x" is treated as an ordinary address, while a lower-case "v"
  // selects the IPvFuture rule.
  const std::pair<std::string, std::string> cases[] = {
      {"http://[::1", "Invalid IPv6 URL"},
      {"http://::1]/", "Invalid IPv6 URL"},
      {"http://a]b[c", "'c' does not appear to be an IPv4 or IPv6 address"},
      {"https://[1:2]junk", "'1:2' does not appear to be an IPv4 or IPv6 address"},
      {"http://[V1.x]/", "'V1.x' does not appear to be an IPv4 or IPv6 address"},
      {"http://[1.2.3.4]/", "An IPv4 address cannot be in brackets"},
      {"http://[vz]/", "IPvFuture address is invalid"},
      {"http://[v1.]/", "IPvFuture address is invalid"},
      {"http://\xEF\xBC\x83x", "netloc '\xEF\xBC\x83x' contains invalid characters under NFKC normalization"},
      {"http://\xE2\x84\x80/", "netloc '\xE2\x84\x80' contains invalid characters under NFKC normalization"},
  };
  for (const auto& [url, message] : cases) {
    SCOPED_TRACE(url);
    try {
      (void)urlsplit(url);
      ADD_FAILURE() << "no error";
    } catch (const vesk::py::ValueError& e) {
      // The right side is a std::string, so this compares text and not pointers.
      EXPECT_EQ(e.what(), message);
    }
  }
  // A non-ASCII host whose NFKC form adds no delimiter is accepted.
  EXPECT_EQ(urlsplit("http://\xEF\xBD\x85x.com/").netloc, "\xEF\xBD\x85x.com");
}

TEST(Urlsplit, DefaultSchemeAndFragments) {
  EXPECT_EQ(urlsplit("x", " Ab\t").scheme, "Ab");  // stripped, case kept
  // The default scheme keeps its case, whereas a scheme read from the URL is lowered.
  EXPECT_EQ(urlsplit("//h", "HTTP").scheme, "HTTP");
  // A scheme in the URL wins over the default.
  EXPECT_EQ(urlsplit("ftp://h", "http").scheme, "ftp");
  // With fragments turned off "#" still ends the netloc, so "#f" has nowhere to go but the path.
  const SplitResult r = urlsplit("http://h#f", "", false);
  EXPECT_EQ(r.netloc, "h");
  EXPECT_EQ(r.path, "#f");
  EXPECT_EQ(r.fragment, "");
  // Trailing blanks are kept; only the front is stripped.
  EXPECT_EQ(urlsplit("http://h/p ").path, "/p ");
}

TEST(Urlsplit, HugePortFollowsIntConversionLimit) {
  // Splitting succeeds here; the digits are converted only when port() is called.
  const SplitResult r = urlsplit("http://h:" + std::string(5000, '1'));
  try {
    (void)r.port();
    ADD_FAILURE() << "no error";
  } catch (const vesk::py::ValueError& e) {
    // The digit limit has to be checked before the range, or this port would report "out of range"
    // instead.
    EXPECT_STREQ(e.what(),
                 "Exceeds the limit (4300 digits) for integer string conversion: value has 5000 digits; "
                 "use sys.set_int_max_str_digits() to increase the limit");
  }
  // 4300 digits is at the limit and not over it, so the range is what should refuse this one. Only
  // the exception type is asserted.
  EXPECT_THROW((void)urlsplit("http://h:" + std::string(4300, '9')).port(), vesk::py::ValueError);
}

TEST(Urlunsplit, NetlocSchemesGetSlashes) {
  const std::pair<SplitResult, std::string> cases[] = {
      {{"http", "", "p", "", ""}, "http:///p"},
      {{"http", "", "", "", ""}, "http://"},
      {{"http", "", "//p", "", ""}, "http://p"},
      {{"", "", "//p", "", ""}, "//p"},
      {{"mailto", "", "x", "", ""}, "mailto:x"},
      {{"", "h", "p", "", ""}, "//h/p"},
      {{"ftp", "", "/p", "q", "f"}, "ftp:///p?q#f"},
  };
  for (const auto& [parts, url] : cases) EXPECT_EQ(parts.geturl(), url);
}

TEST(UrlQuote, EncodesAsHost) {
  using vesk::py::url_quote;
  EXPECT_EQ(url_quote("a b/c"), "a%20b/c");
  // An empty safe set replaces the default one, so the slash is escaped as well.
  EXPECT_EQ(url_quote("a b/c", ""), "a%20b%2Fc");
  EXPECT_EQ(url_quote("\xC3\xA9~_.-"), "%C3%A9~_.-");
  EXPECT_EQ(url_quote("a/b?c=d&e", "\xC3\xA9?"), "a%2Fb?c%3Dd%26e");  // non-ASCII safe characters are ignored
  EXPECT_EQ(url_quote("\xF0\x9F\x98\x80"), "%F0%9F%98%80");
  // The percent sign is escaped like other characters, so quoting a text twice does not give the
  // same result as quoting it once.
  EXPECT_EQ(url_quote("%"), "%25");
  EXPECT_EQ(url_quote(""), "");
  // The explicit length keeps the NUL and the "b" after it; a plain literal would end at the NUL.
  EXPECT_EQ(url_quote(std::string("a\0b", 3)), "a%00b");
  try {  // a lone surrogate cannot be encoded
    (void)url_quote("x\xED\xA0\x80");
    ADD_FAILURE() << "no error";
  } catch (const vesk::py::ValueError& e) {
    // The position counts characters from zero, so "x" is 0 and the surrogate is 1.
    EXPECT_STREQ(e.what(), "'utf-8' codec can't encode character '\\ud800' in position 1: surrogates not allowed");
  }
}

TEST(UrlUnquote, DecodesLeniently) {
  using vesk::py::url_unquote;
  // Malformed escapes stay as text: "%41%4" decodes the first escape and keeps "%4". Well-formed
  // escapes with bad UTF-8 turn into replacement characters: the cut-off "%F0%9F%98" gives one,
  // while "%C0%AF" gives one for each byte. A plus sign is not turned into a blank.
  const std::pair<std::string, std::string> cases[] = {
      {"%41%42", "AB"},
      {"%e2%82", "\xEF\xBF\xBD"},
      {"%E2%82%AC", "\xE2\x82\xAC"},
      {"%zz%2", "%zz%2"},
      {"%C3\xC3\xA9%A9", "\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD"},  // literal non-ASCII splits the escapes
      {"%ff%fe", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"no", "no"},
      {"%F0%9F%98%80x", "\xF0\x9F\x98\x80x"},
      {"%F0%9F%98", "\xEF\xBF\xBD"},
      {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"%f4%90%80%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a%", "a%"},
      {"%41%4", "A%4"},
      {"a+b", "a+b"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(url_unquote(in), out);
  }
}

}  // namespace
