// The HTTP middleware that makes the message catalogue of a locale directory available to ResError.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "errors/errors.h"
#include "service/httpx/i18n.h"
#include "service/httpx/request.h"

namespace service::httpx {

// The catalogue of a locale directory: every "<tag>.yaml" loaded into one bundle with Chinese as
// default, one localizer per language (that language, then Chinese) and one for Chinese alone.
class Locales {
 public:
  static errors::Result<std::shared_ptr<const Locales>> Load(const std::string& dir);
  // The language text of a request: "lang", else "x-request-locale", else the accepted language that
  // best fits "Accept-Language" (the first one when none fits or the header does not parse).
  std::string RequestLanguage(const Request& r) const;
  // The localizer of exactly that text, else the Chinese one.
  std::shared_ptr<const i18n::Localizer> For(const std::string& lang) const;

 private:
  std::shared_ptr<i18n::Bundle> bundle_;
  std::vector<i18n::Tag> accepted_;
  std::map<std::string, std::shared_ptr<const i18n::Localizer>> by_tag_;
  std::shared_ptr<const i18n::Localizer> chinese_;
};

// Fails when the directory or one of its language files cannot be read.
errors::Result<HandlerFunc> LocalizeMiddleware(const std::string& dir);

}  // namespace service::httpx
