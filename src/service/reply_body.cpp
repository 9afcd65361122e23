#include "service/reply_body.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "service/param_json.h"
#include "service/request_params.h"

namespace duna {

namespace {

// A value this large is not copied into the reply: the reply is built around it (a
// copy would also touch as much fresh memory again).
constexpr size_t kBuiltAroundFrom = 16 * 1024;

void appendResult(std::string& out, std::string_view result) {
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
}

// The out parameters from `from` up to (not including) `to`, each after a separator
// unless it is the first of the envelope.
void appendParams(std::string& out, const std::vector<Param>& items, size_t from, size_t to, bool& first) {
  for (size_t i = from; i < to; ++i) {
    if (items[i].direction == Direction::odIN) continue;
    if (!first) out += ", ";
    first = false;
    appendParamJson(out, items[i]);
  }
}

}  // namespace

std::string datawareEnvelope(const ParamList& params, std::string_view result) {
  // Room for every value written once (Base64 adds a third) and the members around it,
  // so that the text is not moved while it grows.
  size_t room = 64 + result.size();
  for (const auto& p : params.items()) room += 160 + p.name.size() + p.value.size() + p.value.size() / 3;
  std::string out;
  out.reserve(room);
  out += "{\"PARAMS\":[";
  bool first = true;
  appendParams(out, params.items(), 0, params.items().size(), first);
  appendResult(out, result);
  return out;
}

std::string takeDatawareEnvelope(ParamList& params, std::string_view result) {
  auto& items = params.items();
  size_t big = items.size();
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i].direction != Direction::odIN && items[i].value.size() >= kBuiltAroundFrom &&
        (big == items.size() || items[i].value.size() > items[big].value.size()))
      big = i;
  std::string head, tail;
  if (big == items.size() || !paramJsonAround(items[big], head, tail)) return datawareEnvelope(params, result);

  std::string before = "{\"PARAMS\":[";
  bool first = true;
  appendParams(before, items, 0, big, first);
  if (!first) before += ", ";
  first = false;
  before += head;
  std::string after = std::move(tail);
  appendParams(after, items, big + 1, items.size(), first);
  appendResult(after, result);

  // The value's string becomes the reply: moved within its own capacity when it has
  // room for the rest (a writer that knew of the envelope left it), else grown once.
  std::string body = std::move(items[big].value);
  items[big].value.clear();
  items[big].isNull = true;
  if (body.capacity() < body.size() + before.size() + after.size()) {
    std::string grown;
    grown.reserve(body.size() + before.size() + after.size());
    grown += before;
    grown += body;
    std::string().swap(body);
    grown += after;
    return grown;
  }
  body.insert(0, before);
  body += after;
  return body;
}

std::string takeReplyBody(ReplyMode mode, ParamList& params, std::string_view result) {
  if (mode == ReplyMode::jmPureJSON || listFlag(params, "binaryRequest")) return replyBody(mode, params, result);
  return takeDatawareEnvelope(params, result);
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
  // The length and the body go through one stream: the body is not copied first.
  unsigned char length[4];
  auto n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) length[i] = static_cast<unsigned char>((n >> (8 * i)) & 0xFF);
  z_stream zs{};
  if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) throw std::runtime_error("Compression failed");
  std::string out;
  out.reserve(deflateBound(&zs, static_cast<uLong>(body.size() + 4)));
  auto feed = [&](const void* data, size_t size, int flush) {
    zs.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    zs.avail_in = static_cast<uInt>(size);
    char buf[65536];
    int rc;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) {
        deflateEnd(&zs);
        throw std::runtime_error("Compression failed");
      }
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  };
  feed(length, sizeof length, Z_NO_FLUSH);
  constexpr size_t kPiece = 1u << 30;  // avail_in is 32 bits wide
  for (size_t at = 0; at < body.size(); at += kPiece)
    feed(body.data() + at, std::min(kPiece, body.size() - at), Z_NO_FLUSH);
  feed(nullptr, 0, Z_FINISH);
  deflateEnd(&zs);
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
