#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace duna::kitchen {

// Where the printer of a raw queue listens, from the queue's device URI
// "socket://host[:port][/...][?options]" (port 9100 when none is given; an IPv6
// address in brackets). Nothing for any other kind of device.
struct SocketAddress {
  std::string host;
  int port = 9100;
};
std::optional<SocketAddress> socketDevice(std::string_view deviceUri);

// The answers of an ESC/POS printer to the real-time status requests DLE EOT 1 to 4
// (printer, offline cause, error cause, roll paper sensor). Every answer byte has
// bit 1 and bit 4 set and bits 0 and 7 clear.
struct EscPosStatus {
  std::array<uint8_t, 4> bytes{0x12, 0x12, 0x12, 0x12};

  static bool wellFormed(uint8_t b) { return (b & 0x93) == 0x12; }

  bool offline() const { return bytes[0] & 0x08; }                   // DLE EOT 1, bit 3
  bool coverOpen() const { return bytes[1] & 0x04; }                 // DLE EOT 2, bit 2
  bool paperEnd() const { return (bytes[1] & 0x20) || (bytes[3] & 0x20); }  // stop by paper end; end sensor
  bool errorOccurred() const { return bytes[1] & 0x40; }             // DLE EOT 2, bit 6
  bool mechanicalError() const { return bytes[2] & 0x04; }           // DLE EOT 3, bit 2
  bool autocutterError() const { return bytes[2] & 0x08; }           // DLE EOT 3, bit 3
  bool unrecoverableError() const { return bytes[2] & 0x20; }        // DLE EOT 3, bit 5
  bool autoRecoverableError() const { return bytes[2] & 0x40; }      // DLE EOT 3, bit 6 (head too hot)
  bool paperNearEnd() const { return bytes[3] & 0x0C; }              // DLE EOT 4, bits 2 and 3

  // Why the printer cannot print now, in the operator's words ("tampa aberta, sem
  // papel"); empty when it can (paper near its end still prints).
  std::string problem() const;
};

// What asking a printer gave: its status, or why there is none.
struct StatusReply {
  std::optional<EscPosStatus> status;
  std::string failure;  // "desligada ou fora da rede (...)" and the like
  // Why the printer cannot print: the failure, or the status's problem; empty when it can.
  std::string problem() const { return status ? status->problem() : failure; }
};

// Asks the printer on its own short TCP connection: DLE EOT 1, 2, 3 and 4 one after
// the other, one answer byte each. Everything (name lookup, connect, the four
// answers) ends within `limit`; a printer that refuses, does not answer in time,
// closes the connection or answers something that is not a status byte gives a
// failure, never a status.
StatusReply askEscPosStatus(const SocketAddress& where, std::chrono::milliseconds limit);

// The cause given for a printer that does not answer.
inline constexpr std::string_view kNoAnswer = "desligada ou fora da rede";

}  // namespace duna::kitchen
