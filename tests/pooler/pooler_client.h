#pragma once
// Pooler requests as a remote client sends them: every parameter a multipart field
// holding its parameter JSON object; and the reply envelope read back.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/text_codec.h"
#include "dataset/lenient_json.h"
#include "support/http_client.h"

namespace duna::test {

inline const std::string kPooler = "TdtmSrvRDW.dbRDW";
inline const std::string kOK = "{\"MESSAGE\":\"OK\",  \"RESULT\":\"OK\"}";
inline const std::string kNOK = "{\"MESSAGE\":\"NOK\", \"RESULT\":\"NOK\"}";

// One parameter JSON object. Texts are sent encoded (Base64 of UTF-8) unless asked.
struct ParamJson {
  std::string name, value, type = "ovString", direction = "odINOUT";
  bool encoded = true, null = false;

  std::string text() const {
    std::string v;
    if (null) v = "null";
    else if (type == "ovString" || type == "ovWideString" || type == "ovMemo" || type == "ovDateTime" ||
             type == "ovFloat" || type == "ovBCD" || type == "ovBlob" || type == "ovDate" || type == "ovTime")
      v = "\"" + (encoded ? base64Encode(value) : value) + "\"";
    else
      v = value;
    return "{\"ObjectType\":\"toParam\", \"Direction\":\"" + direction + "\", \"Encoded\":\"" +
           (encoded ? "true" : "false") + "\", \"ValueType\":\"" + type + "\", \"" + name + "\":" + v + "}";
  }
};

inline ParamJson boolParam(const std::string& name, bool v) { return {name, v ? "true" : "false", "ovBoolean", "odINOUT", false}; }

// The parameter list text of the Params parameter: objects joined by ", ".
inline std::string paramList(const std::vector<ParamJson>& ps) {
  std::string out;
  for (const auto& p : ps) out += (out.empty() ? "" : ", ") + p.text();
  return out;
}

struct PoolerReply {
  int status = 0;
  std::string body;
  std::string result;  // the RESULT element
  json::Value params;  // the PARAMS array

  // A parameter's value as text (decoded when it is sent encoded); null when absent
  // or null.
  std::optional<std::string> param(const std::string& name) const {
    for (const auto& p : params.elements) {
      if (p.members.size() < 5 || !equalsNoCase(p.members[4].name, name)) continue;
      const auto& v = p.members[4].value;
      if (v.kind == json::Kind::Null) return std::nullopt;
      return p.members[2].value.text == "true" ? base64Decode(v.text) : v.text;
    }
    return std::nullopt;
  }
  bool error() const { return param("Error").value_or("") == "true"; }
};

inline PoolerReply readPoolerReply(const HttpReply& r) {
  PoolerReply out;
  out.status = r.status;
  out.body = r.body;
  const std::string head = "{\"PARAMS\":[";
  const auto mid = r.body.find("], \"RESULT\":[");
  if (r.body.rfind(head, 0) == 0 && mid != std::string::npos) {
    out.params = json::parse(r.body.substr(head.size() - 1, mid - head.size() + 2));
    out.result = r.body.substr(mid + 13, r.body.size() - mid - 13 - 2);
  }
  return out;
}

// POST /<command> with the parameters as multipart fields; extra header lines as given.
inline PoolerReply poolerCall(int port, const std::string& command, const std::vector<ParamJson>& ps,
                              const std::vector<std::string>& headers = {}) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& p : ps) fields.emplace_back(p.name, p.text());
  const std::string boundary = "----dunapooler7f3a";
  std::vector<std::string> h = headers;
  h.push_back("Content-Type: multipart/form-data; boundary=" + boundary);
  return readPoolerReply(request(port, "POST", "/TdtmSrvRDW.dbRDW/" + command, h, multipartBody(boundary, fields), 120));
}

// The usual parameters of a statement command.
inline std::vector<ParamJson> statement(const std::string& sql, bool execute, const std::string& params = {}) {
  std::vector<ParamJson> ps = {{"Pooler", kPooler}, {"SQL", sql}, boolParam("Execute", execute), boolParam("Error", false),
                               {"MessageError", ""}, {"Result", ""}};
  if (!params.empty()) ps.push_back({"Params", params});
  return ps;
}

}  // namespace duna::test
