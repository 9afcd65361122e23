#include "service/reply_body.h"

#include <zlib.h>

#include <stdexcept>

#include "service/param_json.h"
#include "service/request_params.h"

namespace duna {

std::string datawareEnvelope(const ParamList& params, std::string_view result) {
  std::string out = "{\"PARAMS\":[";
  bool first = true;
  for (const auto& p : params.items()) {
    if (p.direction == Direction::odIN) continue;
    if (!first) out += ", ";
    first = false;
    out += writeParamJson(p);
  }
  out += "], \"RESULT\":[";
  bool quoted = result.size() >= 2 && result.front() == '"' && result.back() == '"';
  if (looksLikeJson(result) || quoted) {
    out += result;
  } else {
    out += '"';
    out += result;
    out += '"';
  }
  out += "]}";
  return out;
}

std::string replyBody(ReplyMode mode, const ParamList& params, std::string_view result) {
  if (mode == ReplyMode::jmPureJSON) return std::string(result);
  if (listFlag(params, "binaryRequest")) {
    const Param* error = params.find("error");
    if (error && error->asBoolean()) return datawareEnvelope(params, kResultNOK);
    if (const Param* r = params.find("result")) return r->asString();
    return std::string(result);
  }
  return datawareEnvelope(params, result);
}

std::string compressBody(std::string_view body) {
  std::string plain;
  plain.reserve(body.size() + 4);
  auto n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) plain += static_cast<char>((n >> (8 * i)) & 0xFF);
  plain += body;
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(plain.data()),
                static_cast<uLong>(plain.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    throw std::runtime_error("Compression failed");
  out.resize(size);
  return out;
}

std::string decompressBody(std::string_view compressed) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw std::runtime_error("Decompression failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw std::runtime_error("Decompression failed");
    }
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  if (out.size() < 4) throw std::runtime_error("Decompression failed");
  return out.substr(4);
}

}  // namespace duna
