/*
 * Turns wanted languages, a message id and JSON data into text. ReadMessages flattens a YAML file
 * into ids and texts, Bundle keeps them under the canonical form of a Tag, and Localizer picks a
 * language through Matcher, finds the id and fills the text with ExecuteTemplate. ParseTag
 * normalises case and separators for file names and Accept-Language entries alike, so tags from
 * both can be compared.
 */
#include "service/httpx/i18n.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace service::httpx::i18n {

namespace {

// The cast matters here and in the helpers below: cctype functions are undefined for negative
// values, which UTF-8 bytes can have as plain char.
std::string Lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}
std::string Upper(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return o;
}
bool AllAlpha(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}
bool AllDigit(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}
bool AllAlnum(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

errors::Error NotWellFormed(std::string_view text) {
  return errors::Errorf("language: tag is not well-formed: {:?}", std::string(text));
}

// How well a supported tag fits a wanted one: 0 not at all, 4 exactly.
int Confidence(const Tag& want, const Tag& have) {
  // Wanted "zh-CN" scores 2 against "zh", whose region is empty, and 1 against "zh-TW". Differing
  // scripts are tested before regions, so an equal region cannot lift them above 1.
  if (want.language != have.language) return 0;
  if (want == have) return 4;
  if (!want.script.empty() && !have.script.empty() && want.script != have.script) return 1;
  if (want.region == have.region) return 3;
  if (want.region.empty() || have.region.empty()) return 2;
  return 1;
}

std::string FormatValue(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<no value>";
  return v.dump();
}

// Recurses through the maps: {user: {gone: text}} becomes "user.gone". Sequences are passed over.
void Flatten(const YAML::Node& node, const std::string& prefix, std::map<std::string, std::string>& out) {
  static const char* kPlural[] = {"other", "one", "few", "many", "two", "zero"};
  for (const auto& kv : node) {
    std::string key = kv.first.as<std::string>();
    std::string id = prefix.empty() ? key : prefix + "." + key;
    const YAML::Node& v = kv.second;
    if (v.IsScalar()) {
      out[id] = v.as<std::string>();
    } else if (v.IsNull()) {
      // Stored as empty text, so the id counts as found and Localize does not fall back to the
      // default language.
      out[id] = "";
    } else if (v.IsMap()) {
      bool plural = false;
      // The first form present as a scalar, in kPlural's order, stands for the whole map and its
      // other keys are not visited. So an ordinary group cannot hold a message named "one" beside
      // others.
      for (const char* p : kPlural) {
        // A missing key yields an invalid node on which IsScalar throws, hence the truth test
        // first.
        if (v[p] && v[p].IsScalar()) {
          out[id] = v[p].as<std::string>();
          plural = true;
          break;
        }
      }
      if (!plural) Flatten(v, id, out);
    }
  }
}

}  // namespace

std::string Tag::String() const {
  std::string s = language;
  if (!script.empty()) s += "-" + script;
  if (!region.empty()) s += "-" + region;
  for (const auto& v : variants) s += "-" + v;
  return s;
}

// Reads the subtags in order with i on the next one; an optional part is taken only if its shape
// fits. "zh_hans_cn" becomes zh, Hans, CN, while "1996" in "de-1996" fits neither script nor
// region and becomes a variant. Only shapes are checked, not whether a code is registered.
errors::Result<Tag> ParseTag(std::string_view text) {
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  while (true) {
    size_t p = rest.find_first_of("-_");
    parts.push_back(rest.substr(0, p));
    if (p == std::string_view::npos) break;
    rest = rest.substr(p + 1);
  }
  Tag t;
  size_t i = 0;
  std::string_view lang = parts[i++];
  if (!AllAlpha(lang) || lang.size() < 2 || lang.size() > 8 || lang.size() == 4)
    return errors::Fail(NotWellFormed(text));
  t.language = Lower(lang);
  if (i < parts.size() && parts[i].size() == 4 && AllAlpha(parts[i])) {
    std::string s = Lower(parts[i++]);
    s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    t.script = s;
  }
  if (i < parts.size() &&
      ((parts[i].size() == 2 && AllAlpha(parts[i])) || (parts[i].size() == 3 && AllDigit(parts[i])))) {
    t.region = Upper(parts[i++]);
  }
  // A one-character subtag opens an extension, after which short subtags are accepted: "en-u-ca"
  // passes, "en-US-ca" does not. Extension subtags are stored in variants too.
  bool in_extension = false;
  for (; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if (!AllAlnum(p) || p.size() > 8) return errors::Fail(NotWellFormed(text));
    if (p.size() == 1) {
      in_extension = true;
    } else if (!in_extension) {
      bool variant = p.size() >= 5 || (p.size() == 4 && std::isdigit(static_cast<unsigned char>(p[0])));
      if (!variant) return errors::Fail(NotWellFormed(text));
    }
    t.variants.push_back(Lower(p));
  }
  if (in_extension && t.variants.size() && t.variants.back().size() == 1) return errors::Fail(NotWellFormed(text));
  return t;
}

// One malformed entry fails the whole header, even an entry of weight 0. "en;q=0.5, zh-CN" gives
// zh-CN with 1, then en with 0.5.
errors::Result<std::vector<Weighted>> ParseAcceptLanguage(std::string_view header) {
  std::vector<Weighted> out;
  std::string_view rest = header;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view entry = Trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    double q = 1;
    size_t semi = entry.find(';');
    std::string_view name = Trim(entry.substr(0, semi));
    if (semi != std::string_view::npos) {
      std::string_view param = Trim(entry.substr(semi + 1));
      if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') {
        return errors::Fail(errors::Plain("language: invalid quality weight"));
      }
      std::string_view num = Trim(param.substr(2));
      auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), q);
      // from_chars stops at the first character it cannot use; comparing the end pointer refuses
      // "0.5x".
      if (ec != std::errc() || p != num.data() + num.size() || q < 0 || q > 1) {
        return errors::Fail(errors::Plain("language: invalid quality weight"));
      }
    }
    if (name == "*") continue;
    auto tag = ParseTag(name);
    if (!tag) return errors::Fail(tag.error());
    if (q > 0) out.push_back({std::move(*tag), q});
  }
  std::stable_sort(out.begin(), out.end(), [](const Weighted& a, const Weighted& b) { return a.q > b.q; });
  return out;
}

// The first wanted tag with any match decides, even a weak one: for wanted en-GB, zh and supported
// zh, en-US the result is index 1, though zh would fit exactly. The strict comparison keeps the
// earliest supported tag among equals.
std::optional<size_t> Matcher::Match(const std::vector<Tag>& wanted) const {
  for (const Tag& w : wanted) {
    int best = 0;
    size_t at = 0;
    for (size_t i = 0; i < supported_.size(); ++i) {
      int c = Confidence(w, supported_[i]);
      if (c > best) {
        best = c;
        at = i;
      }
    }
    if (best > 0) return at;
  }
  return std::nullopt;
}

// Copies the text up to each "{{", resolves the action and goes on after its "}}". With
// {"a":{"b":3}}, "n={{ .a.b }}" gives "n=3". The path of "{{.}}" is empty, so the walk is skipped
// and the whole data is printed.
errors::Result<std::string> ExecuteTemplate(std::string_view text, const nlohmann::json& data) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, open - pos));
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return errors::Fail(errors::Plain("template: unclosed action"));
    std::string_view action = Trim(text.substr(open + 2, close - open - 2));
    pos = close + 2;
    if (action.empty() || action[0] != '.') {
      return errors::Fail(errors::Errorf("template: unsupported action {:?}", std::string(action)));
    }
    if (data.is_null()) return errors::Fail(errors::Plain("template: nil data"));
    const nlohmann::json* cur = &data;
    bool missing = false;
    std::string_view path = action.substr(1);
    while (!path.empty() && !missing) {
      size_t dot = path.find('.');
      std::string_view key = path.substr(0, dot);
      path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
      // Bytes from 0x80 up are let through so that keys can hold UTF-8 letters; spaces and pipes
      // are refused.
      if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
          })) {
        return errors::Fail(errors::Errorf("template: unsupported action {:?}", std::string(action)));
      }
      if (!cur->is_object()) return errors::Fail(errors::Errorf("template: can't evaluate field {}", std::string(key)));
      auto it = cur->find(std::string(key));
      if (it == cur->end()) {
        missing = true;
      } else {
        cur = &*it;
      }
    }
    out.append(missing ? "<no value>" : FormatValue(*cur));
  }
}

// yaml-cpp reports unreadable files, syntax errors and failed conversions by exceptions, which end
// here as errors with the path in front. An empty file is a catalogue without messages.
errors::Result<std::map<std::string, std::string>> ReadMessages(const std::string& path) {
  try {
    YAML::Node root = YAML::LoadFile(path);
    std::map<std::string, std::string> out;
    if (root.IsNull()) return out;
    if (!root.IsMap()) return errors::Fail(errors::Errorf("{}: the messages must be a map", path));
    Flatten(root, "", out);
    return out;
  } catch (const std::exception& e) {
    return errors::Fail(errors::Errorf("{}: {}", path, e.what()));
  }
}

errors::Error Bundle::LoadFile(const std::string& path, const Tag& tag) {
  auto m = ReadMessages(path);
  if (!m) return m.error();
  AddMessages(tag, std::move(*m));
  return nullptr;
}

void Bundle::AddMessages(const Tag& tag, std::map<std::string, std::string> messages) {
  std::string key = tag.String();
  // Has to run before messages_[key] creates the entry; otherwise the tag would not reach tags_
  // and Matcher could not pick it.
  if (!messages_.contains(key)) tags_.push_back(tag);
  auto& dst = messages_[key];
  for (auto& [id, text] : messages) dst[id] = std::move(text);
}

// The pointer refers to the bundle's own map: it needs the bundle alive, and a later AddMessages
// can change the text behind it.
const std::string* Bundle::Find(const Tag& tag, const std::string& id) const {
  auto lang = messages_.find(tag.String());
  if (lang == messages_.end()) return nullptr;
  auto it = lang->second.find(id);
  return it == lang->second.end() ? nullptr : &it->second;
}

Localizer::Localizer(std::shared_ptr<const Bundle> bundle, std::vector<Tag> languages)
    : bundle_(std::move(bundle)), languages_(std::move(languages)) {}

// Fallback works per message: with languages en, zh and an id missing from en, the text comes from
// Default(), not from the next language in the list.
Localized Localizer::Localize(const std::string& id, const nlohmann::json& data) const {
  const std::string* text = nullptr;
  Matcher m(bundle_->Languages());
  if (auto at = m.Match(languages_)) text = bundle_->Find(bundle_->Languages()[*at], id);
  if (!text) text = bundle_->Find(bundle_->Default(), id);
  if (!text) return {Lookup::kNotFound, {}};
  // Text without an action is returned without looking at data, which may then be null.
  if (text->find("{{") == std::string::npos) return {Lookup::kFound, *text};
  auto filled = ExecuteTemplate(*text, data);
  if (!filled) return {Lookup::kFailed, {}};
  return {Lookup::kFound, std::move(*filled)};
}

errors::Result<std::vector<LocaleFile>> ListLocaleFiles(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return errors::Fail(errors::Errorf("open {}: {}", dir, ec.message()));
  std::vector<LocaleFile> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return errors::Fail(errors::Errorf("read {}: {}", dir, ec.message()));
    std::string name = it->path().filename().string();
    std::error_code dec;
    if (it->is_directory(dec)) continue;
    if (name.size() <= 5 || !name.ends_with(".yaml") || name.starts_with(".")) continue;
    auto tag = ParseTag(name.substr(0, name.size() - 5));
    if (!tag) return errors::Fail(errors::Errorf("locale file {}: {}", name, tag.error()));
    out.push_back({name, std::move(*tag)});
  }
  // A failing increment turns the iterator into the end iterator, so the loop stops as if complete
  // and ec tells the difference.
  if (ec) return errors::Fail(errors::Errorf("read {}: {}", dir, ec.message()));
  // Directory order is unspecified; Locales takes its first accepted language from this order.
  std::sort(out.begin(), out.end(), [](const LocaleFile& a, const LocaleFile& b) { return a.name < b.name; });
  return out;
}

}  // namespace service::httpx::i18n
