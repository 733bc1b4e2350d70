/*
 * Serves a Swagger UI page, its API document and its static assets from one handler. The directory
 * is listed once, when the handler is built, and each request is then matched against that fixed
 * set of names. The page and the document come from memory, while assets are read from disk on
 * every request.
 */
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "service/middleware/server.h"

namespace service::middleware {

namespace {

const char* ContentType(const std::string& name) {
  // Matching is case-sensitive, so "A.PNG" falls through to the octet-stream default.
  auto ends = [&](const char* s) { return name.ends_with(s); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "application/javascript";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".png")) return "image/png";
  if (ends(".json") || ends(".map")) return "application/json; charset=utf-8";
  return "application/octet-stream";
}

// The relative URLs resolve against the page's own directory, so the page has to be loaded as
// <base>/index.html.
constexpr const char* kIndex = R"(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <title>Swagger UI</title>
  <link rel="stylesheet" type="text/css" href="./swagger-ui.css">
  <link rel="icon" type="image/png" href="./favicon-32x32.png" sizes="32x32">
  <link rel="icon" type="image/png" href="./favicon-16x16.png" sizes="16x16">
  <style>html{box-sizing:border-box;overflow-y:scroll}*,*:before,*:after{box-sizing:inherit}body{margin:0;background:#fafafa}</style>
</head>
<body>
<div id="swagger-ui"></div>
<script src="./swagger-ui-bundle.js" charset="UTF-8"></script>
<script src="./swagger-ui-standalone-preset.js" charset="UTF-8"></script>
<script>
window.onload = function() {
  window.ui = SwaggerUIBundle({
    url: "doc.json",
    dom_id: "#swagger-ui",
    deepLinking: true,
    docExpansion: "list",
    defaultModelsExpandDepth: -1,
    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
    plugins: [SwaggerUIBundle.plugins.DownloadUrl],
    layout: "StandaloneLayout",
    // the Authorize dialog takes the token itself; the service reads "Bearer <token>"
    requestInterceptor: function(req) {
      var token = req.headers && req.headers.Authorization;
      if (token) req.headers.Authorization = "Bearer " + token.replace(/^bearer\s+/i, "");
      return req;
    }
  });
};
</script>
</body>
</html>
)";

}  // namespace

HandlerFunc SwaggerHandler(std::string doc, std::string ui_dir) {
  // only the files the package ships are served, never a path built from the request
  auto files = std::make_shared<std::set<std::string>>();
  std::error_code ec;
  // With ec passed, a directory that cannot be opened yields an empty loop: the page and document
  // still work, and assets get 404.
  for (const auto& e : std::filesystem::directory_iterator(ui_dir, ec)) {
    std::error_code fec;
    if (e.is_regular_file(fec)) files->insert(e.path().filename().string());
  }
  // Copies of the handler share one set, which is not changed after this point.
  return [doc = std::move(doc), ui_dir = std::move(ui_dir), files](Request& r) {
    std::string any = r.Param("any");
    if (any.empty() || any == "/") {
      // Strips the wildcard part: "/swagger/" with any "/" leaves "/swagger", giving
      // "/swagger/index.html".
      std::string base = r.Path.substr(0, r.Path.size() - any.size());
      r.ResponseHeader.Set("Location", base + "/index.html");
      r.Write(301, "", "");
      return;
    }
    // Drops the leading slash. "/a/b.js" becomes "a/b.js", which cannot match because the set
    // holds bare file names.
    std::string name = any.substr(1);
    // Tested before the set, so an index.html or doc.json in ui_dir is never served.
    if (name == "index.html") {
      r.Write(200, "text/html; charset=utf-8", kIndex);
    } else if (name == "doc.json") {
      r.Write(200, "application/json; charset=utf-8", doc);
    } else if (files->contains(name)) {
      std::ifstream f(ui_dir + "/" + name, std::ios::binary);
      std::ostringstream s;
      s << f.rdbuf();
      r.Write(200, ContentType(name), s.str());
    } else {
      r.Write(404, "text/plain; charset=utf-8", "404 page not found");
    }
  };
}

}  // namespace service::middleware
