#include "base/cidr.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

// The address as a /32 or /128 network, which shows family and bytes.
std::string show(const base::IPAddr& ip) {
  base::IPNet n;
  n.addr = ip;
  n.prefix = ip.v4 ? 32 : 128;
  return n.String();
}

TEST(ParseIP, Valid) {
  struct Case {
    const char* in;
    bool v4;
    const char* want;
  };
  const Case cases[] = {
      {"1.2.3.4", true, "1.2.3.4/32"},
      {"0.0.0.0", true, "0.0.0.0/32"},
      {"255.255.255.255", true, "255.255.255.255/32"},
      {"::ffff:1.2.3.4", true, "1.2.3.4/32"},
      {"::FFFF:10.0.0.1", true, "10.0.0.1/32"},
      {"0:0:0:0:0:ffff:a01:203", true, "10.1.2.3/32"},
      {"::", false, "::/128"},
      {"::1", false, "::1/128"},
      {"fe80::1", false, "fe80::1/128"},
      {"2001:DB8::", false, "2001:db8::/128"},
      {"1:2:3:4:5:6:7:8", false, "1:2:3:4:5:6:7:8/128"},
      {"1:0:0:2:0:0:0:3", false, "1:0:0:2::3/128"},
      {"2001:db8:0:0:1:0:0:1", false, "2001:db8::1:0:0:1/128"},
      {"1::", false, "1::/128"},
      {"::1.2.3.4", false, "::102:304/128"},
      {"64:ff9b::1.2.3.4", false, "64:ff9b::102:304/128"},
      {"1:2:3:4:5:6:1.2.3.4", false, "1:2:3:4:5:6:102:304/128"},
      {"0001:02:3::", false, "1:2:3::/128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = base::ParseIP(c.in);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->v4, c.v4);
    EXPECT_EQ(show(*ip), c.want);
  }
  // Both spellings of an IPv4 address are the same address.
  EXPECT_EQ(base::ParseIP("::ffff:1.2.3.4")->bytes, base::ParseIP("1.2.3.4")->bytes);
}

TEST(ParseIP, Invalid) {
  const char* cases[] = {
      "",          "1.2.3",       "1.2.3.4.5",     "256.1.1.1",         "01.2.3.4",          "1.2.3.04",
      " 1.2.3.4",  "1.2.3.4 ",    "1.2.3.-4",      "1..2.3",            "1.2.3.4:80",        "[::1]",
      "::1%eth0",  "fe80::1%1",   ":1",            "1:",                ":::",               "1::2::3",
      "12345::",   "1:2:3:4:5:6:7:8:9",            "1:2:3:4:5:6:7::8",  "1:2:3:4:5:6:7:8::", "::g",
      "1.2.3.4::", "::1.2.3",     "1:2:3:4:5:6:7:1.2.3.4",              "localhost",         "0x1.2.3.4",
  };
  for (const char* in : cases) EXPECT_FALSE(base::ParseIP(in)) << in;
}

TEST(ParseCIDR, Networks) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.0.0.0/8"},  // host bits cleared
      {"192.168.1.77/26", "192.168.1.64/26"},
      {"1.2.3.4/32", "1.2.3.4/32"},
      {"1.2.3.4/0", "0.0.0.0/0"},
      {"10.0.0.0/08", "10.0.0.0/8"},
      {"fd00::1/8", "fd00::/8"},
      {"2001:db8:abcd:12::1/64", "2001:db8:abcd:12::/64"},
      {"::/0", "::/0"},
      {"::1/128", "::1/128"},
      {"::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104"},  // stays an IPv6 network
      {"::ffff:1.2.3.4/33", "::/33"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto n = base::ParseCIDR(c.in);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(n->String(), c.want);
  }
}

TEST(ParseCIDR, Errors) {
  const char* cases[] = {"10.0.0.0",  "10.0.0.0/",   "10.0.0.0/33", "::/129",     "10.0.0.0/-1", "10.0.0.0/+8",
                         "10.0.0.0/8 ", " 10.0.0.0/8", "10.0.0/8",   "/8",         "10.0.0.0/8/9", "::ffff:1.2.3.4/129",
                         "10.0.0.0/99999999999999999999", "",          "host/8",     "[::1]/128"};
  for (const char* in : cases) {
    SCOPED_TRACE(in);
    auto n = base::ParseCIDR(in);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), std::string("invalid CIDR address: ") + in);
  }
}

TEST(IPNet, Contains) {
  struct Case {
    const char* net;
    const char* ip;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // mapped form counts as IPv4
      {"10.0.0.0/8", "::ffff:11.0.0.1", false},
      {"10.0.0.0/8", "::a01:203", false},       // same low bits, but IPv6
      {"10.0.0.0/8", "::1", false},
      {"10.0.0.0/7", "11.255.255.255", true},
      {"10.0.0.0/7", "12.0.0.0", false},
      {"192.168.1.64/26", "192.168.1.64", true},
      {"192.168.1.64/26", "192.168.1.127", true},
      {"192.168.1.64/26", "192.168.1.128", false},
      {"192.168.1.64/26", "192.168.1.63", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},
      {"::/0", "::1", true},
      {"::/0", "2001:db8::1", true},
      {"::/0", "1.2.3.4", false},                // IPv4 never lies in a plain IPv6 network
      {"::/0", "::ffff:1.2.3.4", false},
      {"::/80", "1.2.3.4", false},
      {"2001:db8::/32", "2001:db8:1::5", true},
      {"2001:db8::/32", "2001:db9::", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"::ffff:10.0.0.0/104", "10.1.2.3", true},  // mapped network holds the IPv4 range
      {"::ffff:10.0.0.0/104", "::ffff:10.1.2.3", true},
      {"::ffff:10.0.0.0/104", "11.0.0.1", false},
      {"::ffff:10.0.0.0/104", "::1", false},
      {"::ffff:0.0.0.0/96", "1.2.3.4", true},
      {"::ffff:1.2.3.4/128", "1.2.3.4", true},
      {"::ffff:1.2.3.4/128", "1.2.3.5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.net) + " " + c.ip);
    auto n = base::ParseCIDR(c.net);
    ASSERT_TRUE(n);
    auto ip = base::ParseIP(c.ip);
    ASSERT_TRUE(ip);
    EXPECT_EQ(n->Contains(*ip), c.want);
  }
}

TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"1.2.3.4:80", true, "1.2.3.4", "80"},
      {"[::1]:443", true, "::1", "443"},
      {"[fe80::1%eth0]:80", true, "fe80::1%eth0", "80"},
      {"example.com:5000", true, "example.com", "5000"},
      {"host:", true, "host", ""},
      {":5000", true, "", "5000"},
      {"[::1]:", true, "::1", ""},
      {"1.2.3.4", false, "", ""},
      {"[::1]", false, "", ""},
      {"::1:80", false, "", ""},
      {"[::1]x80", false, "", ""},
      {"[::1:80", false, "", ""},
      {"[a]b]:80", false, "", ""},
      {"a[b:80", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string host = "unchanged", port = "unchanged";
    bool ok = base::SplitHostPort(c.in, host, port);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

}  // namespace
