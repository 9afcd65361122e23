#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace duna {

// SHA-256 (FIPS 180-4), for fingerprints of data: fed in pieces, read once.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view data);
  // The digest of everything fed so far; the object is spent afterwards.
  std::array<uint8_t, 32> finish();

 private:
  void block(const uint8_t* p);
  std::array<uint32_t, 8> h_;
  std::array<uint8_t, 64> buf_{};
  size_t used_ = 0;
  uint64_t total_ = 0;
};

// The digest of `data` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

}  // namespace duna
