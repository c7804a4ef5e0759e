/*
 * Looks up and sets header fields and fills in the shared reply forms. A request's names are
 * compared exactly, since they are stored lower-cased, while a reply's names match in either case.
 * The writers set status, type and body together; the envelope builders only make a JSON value,
 * which still has to go through writeJSON.
 */
#include "core/control/http.h"

#include <cctype>

namespace core {

namespace {
bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
}  // namespace

std::string Request::header(const std::string& lowerName) const {
  auto it = headers.lower_bound(lowerName);  // equal names keep the order they were added in
  return it == headers.end() || it->first != lowerName ? std::string() : it->second;
}

// Overwrites the first field of that name and keeps its spelling, so setting "etag" after "ETag"
// changes the value and adds no second field.
void Reply::setHeader(const std::string& name, const std::string& value) {
  for (auto& [k, v] : headers) {
    if (sameName(k, name)) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

std::string Reply::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return v;
  return {};
}

void writeJSON(Reply& rep, const wire::Json& value) {
  rep.status = 200;
  rep.setHeader("Content-Type", "application/json");
  rep.body = wire::dump(value);
  rep.body += '\n';
}

void writePlainError(Reply& rep, int status, const std::string& message) {
  rep.status = status;
  rep.setHeader("Content-Type", "text/plain; charset=utf-8");
  rep.setHeader("X-Content-Type-Options", "nosniff");
  rep.body = message + "\n";
}

wire::Json envelopeOK(wire::Json data) {
  wire::Json out = wire::Json::object();  // keys in ascending order
  out["code"] = 200;
  out["data"] = std::move(data);
  out["msg"] = "ok";
  out["ok"] = true;
  return out;
}

// Sent through writeJSON, a failure still has HTTP status 200; "ok" false marks it.
wire::Json envelopeFail(const std::string& msg, const std::string& field) {
  return toJson({{"ok", false}, {"code", 0}, {"msg", msg}, {"field", field}});
}

}  // namespace core
