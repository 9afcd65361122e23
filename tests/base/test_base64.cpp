/*
 * Checks Base64 encoding and decoding against fixed pairs in both directions, among them empty
 * text, accents and a NUL byte, and then what the decoder tolerates.
 */
#include <gtest/gtest.h>

#include "base/base64.h"

using duna::base64Decode;
using duna::base64Encode;

TEST(Base64, RoundTripsAndKnownVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
      {"P\xC3\xA3o de queijo", "UMOjbyBkZSBxdWVpam8="}, {std::string("\0\xFF", 2), "AP8="}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64Encode(plain), encoded);
    EXPECT_EQ(base64Decode(encoded), plain);
  }
}

TEST(Base64, DecodeSkipsLineBreaksAndRejectsForeignCharacters) {
  EXPECT_EQ(base64Decode("Zm9v\r\nYmFy"), "foobar");
  // The padding may be missing, but data after padding is refused below.
  EXPECT_EQ(base64Decode("Zm8"), "fo");
  EXPECT_THROW(base64Decode("Zm9v!"), std::invalid_argument);
  EXPECT_THROW(base64Decode("Zg==Zg=="), std::invalid_argument);
}
