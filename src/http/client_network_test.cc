/*
 * Runs clientNetwork over a table of raw addresses: plain and mapped IPv4, IPv6, and lengths that
 * belong to neither.
 */
#include "http/client_network.h"

#include <gtest/gtest.h>

#include <string>

namespace dravel {
namespace {

TEST(ClientNetworkTest, AddressesFallIntoTheirSlash24OrSlash64) {
  const struct {
    // A std::string built with an explicit length where the bytes hold zeros, since a bare literal
    // would end at its first \0.
    std::string address;
    const char* network;
  } cases[] = {
      {std::string("\x7f\x00\x00\x01", 4), "127.0.0.0/24"},
      {std::string("\xc0\xa8\x07\xfe", 4), "192.168.7.0/24"},
      // IPv4 seen through a dual-stack listener.
      {std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\x0a\x01\x02\x03", 16), "10.1.2.0/24"},
      {std::string("\x20\x01\x0d\xb8\x00\x01\x00\x02\xaa\xbb\0\0\0\0\0\x01", 16),
       "2001:db8:1:2::/64"},
      {std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01", 16), "0:0:0:0::/64"},
      {std::string("\x01\x02", 2), ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clientNetwork(c.address), c.network) << c.network;
  }
}

}  // namespace
}  // namespace dravel
