/*
 * Loads the locale files once and then chooses a localizer for each request. The middleware shares
 * one const Locales among its requests: RequestLanguage derives a language text, For maps it to a
 * localizer, and the result is stored in the request under kI18nKey.
 */
#include "service/httpx/localize.h"

#include "service/httpx/httpx.h"

namespace service::httpx {

errors::Result<std::shared_ptr<const Locales>> Locales::Load(const std::string& dir) {
  auto files = i18n::ListLocaleFiles(dir);
  if (!files) return errors::Fail(files.error());
  auto l = std::make_shared<Locales>();
  const i18n::Tag zh{.language = "zh"};
  l->bundle_ = std::make_shared<i18n::Bundle>(zh);
  for (const auto& f : *files) {
    // the file is looked up by its canonical name, so "EN.yaml" does not load
    std::string path = dir + "/" + f.tag.String() + ".yaml";
    // One bad file fails the whole load.
    if (errors::Error e = l->bundle_->LoadFile(path, f.tag)) return errors::Fail(e);
    l->accepted_.push_back(f.tag);
  }
  for (const auto& t : l->accepted_) {
    l->by_tag_[t.String()] = std::make_shared<i18n::Localizer>(l->bundle_, std::vector<i18n::Tag>{t, zh});
  }
  l->chinese_ = std::make_shared<i18n::Localizer>(l->bundle_, std::vector<i18n::Tag>{zh});
  return std::shared_ptr<const Locales>(std::move(l));
}

std::string Locales::RequestLanguage(const Request& r) const {
  if (std::string lang = r.Query("lang"); !lang.empty()) return lang;
  if (std::string_view lang = r.Header.View("x-request-locale"); !lang.empty()) return std::string(lang);
  std::string_view accept = r.Header.View("Accept-Language");
  // An empty text makes For pick Chinese. This test also guarantees that front() and index 0 below
  // exist.
  if (accept.empty() || accepted_.empty()) return {};
  auto wanted = i18n::ParseAcceptLanguage(accept);
  if (!wanted) return accepted_.front().String();
  std::vector<i18n::Tag> tags;
  for (auto& w : *wanted) tags.push_back(w.tag);
  auto at = i18n::Matcher(accepted_).Match(tags);
  return accepted_[at.value_or(0)].String();
}

// The match is on the canonical text, so "zh_CN" or "EN" from the "lang" parameter gets Chinese
// even if zh-CN and en are loaded.
std::shared_ptr<const i18n::Localizer> Locales::For(const std::string& lang) const {
  auto it = by_tag_.find(lang);
  return it == by_tag_.end() ? chinese_ : it->second;
}

errors::Result<HandlerFunc> LocalizeMiddleware(const std::string& dir) {
  auto locales = Locales::Load(dir);
  if (!locales) return errors::Fail(locales.error());
  return HandlerFunc([l = *locales](Request& r) { r.Set(kI18nKey, l->For(l->RequestLanguage(r))); });
}

}  // namespace service::httpx
