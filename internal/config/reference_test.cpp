// configs/README.md describes every settings key: each key of the settings records has a row there,
// each row names a key that exists, and the row of a setting that takes one of a few texts names exactly
// the texts start-up accepts.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "internal/config/config.h"
#include "service/config/config.h"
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

// The rows of the tables that hold a key in backquotes: the key, and the row's last cell (what it does).
std::map<std::string, std::string> ReferenceRows() {
  std::ifstream in(DRIVER_SETTINGS_REFERENCE);
  EXPECT_TRUE(in) << DRIVER_SETTINGS_REFERENCE;
  std::map<std::string, std::string> rows;
  static const std::regex row(R"(^\| *`([^`]+)` *\|.*\|([^|]*)\| *$)");
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, row)) rows[m[1]] = m[2];
  }
  return rows;
}

std::set<std::string> ReferenceKeys() {
  std::set<std::string> keys;
  for (const auto& [k, _] : ReferenceRows()) keys.insert(k);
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

// A row of a setting with a few texts lists, in backquotes, exactly the texts that start-up accepts
// (besides the names of other settings), and says that any other value ends the start.
TEST(SettingsReference, ListsTheValuesStartUpAccepts) {
  const auto settings = SettingsKeys();
  const auto rows = ReferenceRows();
  static const std::regex quoted("`([^`]*)`");
  for (const auto& choice : service::config::Choices()) {
    auto row = rows.find(choice.key);
    ASSERT_NE(row, rows.end()) << choice.key;
    const std::string& text = row->second;
    std::set<std::string> named;
    for (std::sregex_iterator it(text.begin(), text.end(), quoted), end; it != end; ++it) {
      if (!settings.count((*it)[1])) named.insert((*it)[1]);
    }
    EXPECT_EQ(named, std::set<std::string>(choice.values.begin(), choice.values.end())) << choice.key << ": " << text;
    EXPECT_NE(text.find("any other value ends the start"), std::string::npos) << choice.key << ": " << text;
    EXPECT_EQ(text.find("Required") != std::string::npos, choice.required) << choice.key << ": " << text;
  }
}

}  // namespace
}  // namespace internal::config
