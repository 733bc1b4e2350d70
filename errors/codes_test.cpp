// The message files of configs/locales against the code table (the rule is in their README).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "errors/codes.h"
#include "errors/errors.h"
#include "errors/unavailable.h"

namespace errors {
namespace {

using Messages = std::map<int64_t, std::string>;

// The entries of one message file: lines `<code>: "<text>"`, comments and blank lines between them.
Messages Read(const std::filesystem::path& file) {
  static const std::regex entry(R"re(^(\d+): "(.*)"\s*$)re");
  Messages out;
  std::ifstream in(file);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.empty() || line[0] == '#') continue;
    std::smatch m;
    if (!std::regex_match(line, m, entry)) {
      ADD_FAILURE() << file << ":" << n << " is not of the form <code>: \"<text>\": " << line;
      continue;
    }
    EXPECT_TRUE(out.emplace(std::stoll(m[1]), m[2]).second) << file << ": " << m[1] << " twice";
  }
  return out;
}

TEST(Locales, EveryCodeFollowsTheRuleOfTheMessageFiles) {
  std::map<std::string, Messages> files;
  for (const auto& e : std::filesystem::directory_iterator(DRIVER_LOCALE_DIR)) {
    if (e.path().extension() == ".yaml") files[e.path().stem().string()] = Read(e.path());
  }
  ASSERT_TRUE(files.count("zh")) << "the default language's file";
  ASSERT_GE(files.size(), 2u);

  // The table's rows, and the framework's answers whose code is their HTTP status.
  std::map<int64_t, std::string> fixed;  // code -> the Chinese text
  std::map<int64_t, bool> detail;        // codes whose text is made at the call site
  for (const auto& row : code::All()) {
    if (row.text.empty()) {
      detail[row.code] = true;
    } else {
      fixed[row.code] = std::string(row.text);
    }
  }
  for (const auto& e : {ErrMethodNotAllow, ErrTooManyRequests, ErrInternalServer, ErrTimedOut})
    fixed[e->Code] = e->Message;

  for (const auto& [lang, msgs] : files) {
    for (const auto& [c, text] : msgs) {
      EXPECT_TRUE(fixed.count(c) || detail.count(c)) << lang << ".yaml: " << c << " is no code of the table";
      EXPECT_FALSE(text.empty()) << lang << ".yaml: " << c;
    }
  }
  for (const auto& [c, text] : fixed) {
    for (const auto& [lang, msgs] : files)
      EXPECT_TRUE(msgs.count(c)) << lang << ".yaml lacks " << c << " (" << text << ")";
    if (files["zh"].count(c)) {
      EXPECT_EQ(files["zh"][c], text) << c << ": the Chinese text is the table's";
    }
  }
  for (const auto& [c, unused] : detail) {
    EXPECT_FALSE(files["zh"].count(c)) << c << " carries run-time detail: the Chinese answer keeps it";
  }
}

}  // namespace
}  // namespace errors
