// Names, targets, user ids and the plain request header.
#include <gtest/gtest.h>

#include "lib/base/format.h"
#include "lib/vmess/crypto.h"
#include "lib/vmess/header.h"

namespace {

// Lookup ignores case but does not trim, so " none" is unknown while "Zero" is accepted. Several
// names share one code: "none" and "zero" both give 5.
TEST(SecurityByte, NamesAndCodes) {
  struct Case {
    const char* name;
    int code;  // -1: unknown
  } cases[] = {{"", 4},          {"auto", 4},  {"AUTO", 4},  {"chacha20", 4}, {"chacha20-poly1305", 4},
               {"aes-128-gcm", 3}, {"AES-128-GCM", 3}, {"none", 5}, {"zero", 5},  {"Zero", 5},
               {"aes-256-gcm", -1}, {"chacha", -1}, {" none", -1}};
  for (const auto& c : cases) {
    auto r = vmess::securityByte(c.name);
    if (c.code < 0) {
      ASSERT_FALSE(r.ok()) << c.name;
      // The error quotes the name exactly as it was passed in.
      EXPECT_EQ(r.error().message(), base::strformat("vmess: unknown security %q", c.name));
    } else {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(*r, c.code) << c.name;
    }
  }
}

TEST(ParseAddr, AddressTypesAndFailures) {
  auto v6 = vmess::parseAddr("[2001:db8::1]:443");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->atyp, 3);
  EXPECT_EQ(base::hexEncode(v6->addr), "20010db8000000000000000000000001");
  EXPECT_EQ(v6->port, 443);

  // An IPv4-mapped IPv6 address is reduced to its 4 IPv4 bytes and gets type 1, not 3.
  auto mapped = vmess::parseAddr("[::ffff:1.2.3.4]:80");
  ASSERT_TRUE(mapped.ok());
  EXPECT_EQ(mapped->atyp, 1);
  EXPECT_EQ(base::hexEncode(mapped->addr), "01020304");

  // Port 0 is within range for the parser.
  auto v4 = vmess::parseAddr("10.0.0.1:0");
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(v4->atyp, 1);
  EXPECT_EQ(v4->port, 0);

  auto name = vmess::parseAddr("example.com:65535");
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name->atyp, 2);
  // A name is stored with its length in front: 1 byte holding 11, then the 11 characters of
  // example.com, 12 in all.
  EXPECT_EQ(name->addr.size(), 12u);
  EXPECT_EQ(name->addr[0], 11);
  EXPECT_EQ(std::string(name->addr.begin() + 1, name->addr.end()), "example.com");
  EXPECT_EQ(name->port, 65535);

  // The length has to fit in one byte, so 255 characters is the longest host and 256 fails.
  EXPECT_TRUE(vmess::parseAddr(std::string(255, 'a') + ":1").ok());
  auto tooLong = vmess::parseAddr(std::string(256, 'a') + ":1");
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error().message(), "vmess: host too long");

  // In turn: a port above 65535, no port, nothing after the colon, a service name instead of a
  // number, too many colons without brackets, and a bracket that is not closed.
  for (const char* bad : {"example.com:65536", "example.com", "example.com:", "example.com:http", "a:b:c", "[::1:80"})
    EXPECT_FALSE(vmess::parseAddr(bad).ok()) << bad;
}

TEST(ParseUUID, FormsAndFailures) {
  const std::string want = "b831381d63244d53ad4f8cda48b30811";
  for (const char* form : {"b831381d-6324-4d53-ad4f-8cda48b30811", "b831381d63244d53ad4f8cda48b30811",
                           "B831381D-6324-4D53-AD4F-8CDA48B30811"}) {
    auto r = vmess::parseUUID(form);
    ASSERT_TRUE(r.ok()) << form;
    EXPECT_EQ(base::hexEncode(*r), want);
  }
  auto short30 = vmess::parseUUID("b831381d63244d53ad4f8cda48b308");
  ASSERT_FALSE(short30.ok());
  // The length in the message counts decoded bytes, so 30 hex digits are reported as 15.
  EXPECT_EQ(short30.error().message(), "vmess: invalid uuid length 15");
  auto notHex = vmess::parseUUID("g831381d-6324-4d53-ad4f-8cda48b30811");
  ASSERT_FALSE(notHex.ok());
  // Finding the prefix at position 0 is a starts-with test; the text after the last colon is left
  // open.
  EXPECT_EQ(notHex.error().message().rfind("vmess: invalid uuid \"g831381d-6324-4d53-ad4f-8cda48b30811\": ", 0), 0u)
      << notHex.error().message();
  EXPECT_FALSE(vmess::parseUUID("").ok());
}

TEST(RequestHeader, LayoutSizesAndChecksum) {
  vmess::requestHeader h;
  // The IV counts from 0 and the key from 0x40, so the bytes at offsets 1 and 17 show which field
  // was written there.
  for (int i = 0; i < 16; ++i) {
    h.reqIV[i] = static_cast<uint8_t>(i);
    h.reqKey[i] = static_cast<uint8_t>(0x40 + i);
  }
  h.respV = 0xab;
  h.sec = vmess::kSecAES128GCM;
  h.target = *vmess::parseAddr("1.2.3.4:8080");

  auto b = vmess::marshalRequestHeader(h, {});
  ASSERT_EQ(b.size(), 49u) << "41 fixed bytes, 4 address bytes, 4 checksum bytes";
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[1], 0x00);
  EXPECT_EQ(b[17], 0x40);
  EXPECT_EQ(b[33], 0xab);
  EXPECT_EQ(b[34], 0x05);
  EXPECT_EQ(b[35], 0x03) << "no padding, security 3";
  EXPECT_EQ(b[36], 0);
  EXPECT_EQ(b[37], 1) << "TCP";
  // Port 8080 is 0x1f90, written high byte first.
  EXPECT_EQ(b[38], 0x1f);
  EXPECT_EQ(b[39], 0x90);
  EXPECT_EQ(b[40], 1);
  EXPECT_EQ(base::hexEncode(vmess::Bytes(b.data() + 41, 4)), "01020304");
  // The checksum covers everything before itself: 41 fixed bytes plus 4 address bytes.
  uint32_t sum = vmess::fnv1a({b.data(), 45});
  EXPECT_EQ(b[45], sum >> 24);
  EXPECT_EQ(b[48], sum & 0xff);

  // Padding length shares a byte with the security code and has only the upper 4 bits, so 15 is
  // its maximum.
  std::vector<uint8_t> pad(15, 0xee);
  h.sec = vmess::kSecNone;
  h.target = *vmess::parseAddr("example.com:443");
  auto padded = vmess::marshalRequestHeader(h, pad);
  // The 12 bytes are the length-prefixed name, giving 72 in total.
  EXPECT_EQ(padded.size(), 41u + 12 + 15 + 4);
  EXPECT_EQ(padded[35], 0xf5) << "padding 15, security 5";
  h.target = *vmess::parseAddr("[2001:db8::1]:443");
  // An IPv6 address is 16 bytes without a length byte, and this header carries no padding: 61
  // bytes.
  EXPECT_EQ(vmess::marshalRequestHeader(h, {}).size(), 41u + 16 + 4);
}

}  // namespace
