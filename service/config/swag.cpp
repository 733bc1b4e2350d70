/*
 * Fills an API document's placeholders by plain text replacement and keeps the documents in one
 * process-wide map behind a mutex. Registering a name again replaces its entry, and a lookup
 * returns a copy, which the caller can use without the lock.
 */
#include "service/config/swag.h"

#include <map>
#include <mutex>

#include "json/json.h"

namespace service::config {

namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, SwaggerSpec>& Specs() {
  // Never freed, so the map stays usable while other static objects are destroyed at exit.
  static auto* m = new std::map<std::string, SwaggerSpec>;
  return *m;
}

// JSON text of s without its quotes: what the document's strings hold.
std::string Escape(const std::string& s) {
  auto t = json::Marshal(s);
  return t && t->size() >= 2 ? t->substr(1, t->size() - 2) : s;
}

void ReplaceAll(std::string& doc, const std::string& what, const std::string& with) {
  // The search resumes behind the inserted text, so a value that contains its own placeholder
  // cannot loop.
  for (size_t at = doc.find(what); at != std::string::npos; at = doc.find(what, at + with.size())) {
    doc.replace(at, what.size(), with);
  }
}

}  // namespace

std::string SwaggerSpec::ReadDoc() const {
  std::string doc = SwaggerTemplate;
  auto tag = [&](const std::string& inner) { return LeftDelim + inner + RightDelim; };
  auto schemes = json::Marshal(Schemes);
  // The spaces are part of the placeholder and must match the template exactly.
  ReplaceAll(doc, tag(" marshal .Schemes "), schemes ? *schemes : "[]");
  ReplaceAll(doc, tag("escape .Description"), Escape(Description));
  ReplaceAll(doc, tag(".Description"), Description);
  ReplaceAll(doc, tag(".Title"), Title);
  ReplaceAll(doc, tag(".Version"), Version);
  ReplaceAll(doc, tag(".Host"), Host);
  ReplaceAll(doc, tag(".BasePath"), BasePath);
  return doc;
}

void RegisterSwagger(const std::string& name, SwaggerSpec spec) {
  std::lock_guard lk(Mu());
  Specs()[name] = std::move(spec);
}

std::optional<SwaggerSpec> LookupSwagger(const std::string& name) {
  std::lock_guard lk(Mu());
  auto it = Specs().find(name);
  if (it == Specs().end()) return std::nullopt;
  return it->second;
}

}  // namespace service::config
