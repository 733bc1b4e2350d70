// configs/README.md describes every settings key: each key of the settings records has a row there,
// and each row names a key that exists.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "internal/config/config.h"
#include "service/config/loader.h"

namespace internal::config {
namespace {

// Dotted paths of the leaves: a map's any-key is "<name>", the members of a list's records follow "[]".
void Keys(const json::Value& v, const std::string& path, std::set<std::string>& out) {
  if (v.is_object() && !v.empty()) {
    for (const auto& [k, child] : v.items()) {
      std::string name = k == service::config::kAnyKey ? "<name>" : k;
      Keys(child, path.empty() ? name : path + "." + name, out);
    }
    return;
  }
  if (v.is_array() && !v.empty() && v.front().is_object()) {
    Keys(v.front(), path + "[]", out);
    return;
  }
  out.insert(path);
}

std::set<std::string> SettingsKeys() {
  Config shape{service::config::Shape(), {}};
  auto v = json::ToValue(shape);
  EXPECT_TRUE(v) << v.error();
  std::set<std::string> keys;
  if (v) Keys(*v, "", keys);
  return keys;
}

// The first cell of every table row that holds a key in backquotes.
std::set<std::string> ReferenceKeys() {
  std::ifstream in(DRIVER_SETTINGS_REFERENCE);
  EXPECT_TRUE(in) << DRIVER_SETTINGS_REFERENCE;
  std::set<std::string> keys;
  static const std::regex row(R"(^\| *`([^`]+)` *\|)");
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, row)) keys.insert(m[1]);
  }
  return keys;
}

std::string Lines(const std::set<std::string>& s) {
  std::string out;
  for (const auto& k : s) out += "\n  " + k;
  return out;
}

TEST(SettingsReference, HasARowForEveryKeyAndNoOther) {
  const auto settings = SettingsKeys();
  const auto reference = ReferenceKeys();
  ASSERT_GT(settings.size(), 100u);
  std::set<std::string> missing, unknown;
  for (const auto& k : settings)
    if (!reference.count(k)) missing.insert(k);
  for (const auto& k : reference)
    if (!settings.count(k)) unknown.insert(k);
  EXPECT_TRUE(missing.empty()) << "keys without a row in configs/README.md:" << Lines(missing);
  EXPECT_TRUE(unknown.empty()) << "rows of configs/README.md that name no key:" << Lines(unknown);
}

}  // namespace
}  // namespace internal::config
