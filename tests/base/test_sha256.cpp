// SHA-256 against the published test vectors, whole and fed in uneven pieces.
#include <gtest/gtest.h>

#include <string>

#include "base/sha256.h"

using namespace duna;

namespace {

// The high nibble goes first, so byte 0xe3 gives "e3"; the digits are lowercase because the
// digests are compared as plain text.
std::string hexOf(const std::array<uint8_t, 32>& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) out += std::string{digits[b >> 4], digits[b & 15]};
  return out;
}

}  // namespace

TEST(Sha256, PublishedVectorsWholeAndInPieces) {
  struct Case {
    std::string input, digest;
  };
  // Padding adds at least 9 bytes to the message, so the 56-byte input spills into a second
  // 64-byte block, while 3 bytes fit in one.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256Hex(c.input), c.digest) << c.input.size() << " bytes";
    // Sizes around the 64-byte block: 63 leaves a block one byte short, 65 runs one byte over.
    for (size_t piece : {1u, 7u, 63u, 64u, 65u}) {
      Sha256 s;
      // substr cuts the last piece to what remains; for the empty input update is never called and
      // finish alone must give the digest.
      for (size_t at = 0; at < c.input.size(); at += piece) s.update(std::string_view(c.input).substr(at, piece));
      EXPECT_EQ(hexOf(s.finish()), c.digest) << c.input.size() << " bytes in pieces of " << piece;
    }
  }
}
