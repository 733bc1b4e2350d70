// The API-description registry: the service's Swagger 2.0 document, registered under an instance
// name when the program starts and read by the documentation route.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace service::config {

struct SwaggerSpec {
  std::string Version;
  std::string Host;
  std::string BasePath;
  std::vector<std::string> Schemes;
  std::string Title;
  std::string Description;
  std::string InfoInstanceName;
  std::string SwaggerTemplate;  // placeholders {{.Title}}, {{.Version}}, {{.Host}}, {{.BasePath}},
                                // {{ marshal .Schemes }}, {{escape .Description}}
  std::string LeftDelim = "{{";
  std::string RightDelim = "}}";

  // The document with the placeholders filled.
  std::string ReadDoc() const;
};

void RegisterSwagger(const std::string& name, SwaggerSpec spec);
std::optional<SwaggerSpec> LookupSwagger(const std::string& name);

}  // namespace service::config
