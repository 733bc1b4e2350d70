// Message catalogues by business code: one YAML file per language, language tags and their matching
// (Accept-Language with quality weights), and message templates over an error's data ("{{.name}}").
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/errors.h"

namespace service::httpx::i18n {

// A language tag: language, optional script and region, variants. String() gives the canonical form
// ("en", "zh-Hans-CN").
struct Tag {
  std::string language;
  std::string script;
  std::string region;
  std::vector<std::string> variants;
  std::string String() const;
  bool operator==(const Tag&) const = default;
};
errors::Result<Tag> ParseTag(std::string_view text);

struct Weighted {
  Tag tag;
  double q = 1;
};
// The tags of an Accept-Language header, best weight first (ties keep their order); "*" and entries
// with weight 0 are left out. Fails when the header does not parse.
errors::Result<std::vector<Weighted>> ParseAcceptLanguage(std::string_view header);

// Picks the supported tag that best fits a list of wanted tags, in the wanted order.
class Matcher {
 public:
  explicit Matcher(std::vector<Tag> supported) : supported_(std::move(supported)) {}
  // The index of the best supported tag, or nullopt when none shares a language with any wanted tag.
  std::optional<size_t> Match(const std::vector<Tag>& wanted) const;
  const std::vector<Tag>& Supported() const { return supported_; }

 private:
  std::vector<Tag> supported_;
};

// Fills "{{.key}}" (and "{{.a.b}}", "{{.}}") from data; a key not in the data gives "<no value>".
// Other template actions fail.
errors::Result<std::string> ExecuteTemplate(std::string_view text, const nlohmann::json& data);

// A catalogue: messages per language with a default language.
class Bundle {
 public:
  explicit Bundle(Tag default_language) : default_(std::move(default_language)) {}
  // Loads "<dir>/<canonical tag>.yaml".
  errors::Error LoadFile(const std::string& path, const Tag& tag);
  void AddMessages(const Tag& tag, std::map<std::string, std::string> messages);
  const Tag& Default() const { return default_; }
  // Loaded languages, in load order.
  const std::vector<Tag>& Languages() const { return tags_; }
  const std::string* Find(const Tag& tag, const std::string& id) const;

 private:
  Tag default_;
  std::vector<Tag> tags_;
  std::map<std::string, std::map<std::string, std::string>> messages_;  // canonical tag -> id -> text
};

enum class Lookup { kFound, kNotFound, kFailed };
struct Localized {
  Lookup status = Lookup::kNotFound;
  std::string text;
};

// Looks messages up for a list of languages: the best-matching loaded language, else the default one.
class Localizer {
 public:
  Localizer(std::shared_ptr<const Bundle> bundle, std::vector<Tag> languages);
  Localized Localize(const std::string& id, const nlohmann::json& data) const;

 private:
  std::shared_ptr<const Bundle> bundle_;
  std::vector<Tag> languages_;
};

// Reads the YAML messages of one file: id -> text. Nested maps give ids joined by ".", a map holding
// plural forms gives its "other" text.
errors::Result<std::map<std::string, std::string>> ReadMessages(const std::string& path);

// The language files of a locale directory: regular files named "<tag>.yaml" that do not begin with
// ".", sorted by name. A name that is not a language tag fails, as does a directory that cannot be read.
struct LocaleFile {
  std::string name;  // file name
  Tag tag;
};
errors::Result<std::vector<LocaleFile>> ListLocaleFiles(const std::string& dir);

}  // namespace service::httpx::i18n
