/*
 * Reads the sample file, checks it and returns its fields as one value, or an error that names the
 * path.
 */
#include "testkit/platform/demo.h"

#include <fstream>
#include <sstream>

namespace testkit::platform {

errors::Result<Demo> LoadDemo(const std::string& path) {
  std::ifstream in(path);
  if (!in) return errors::Fail(errors::Errorf("{}: cannot be read", path));
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, malformed JSON yields a discarded value, which fails the object check
  // below instead of throwing.
  json::Value v = json::Value::parse(text.str(), nullptr, false);
  if (!v.is_object() || !v.value("tables", json::Value()).is_array()) {
    return errors::Fail(errors::Errorf("{}: not a JSON object with a list \"tables\"", path));
  }
  Demo d{v.value("project", "default"), v.value("driverType", ""), v.value("group", ""), v["tables"]};
  if (d.driverType.empty() || d.group.empty()) {
    return errors::Fail(errors::Errorf("{}: \"driverType\" and \"group\" must be set", path));
  }
  return d;
}

}  // namespace testkit::platform
