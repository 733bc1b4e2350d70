// The API description of the driver service: a Swagger 2.0 document template (swagger.json.tmpl),
// registered under the instance name "swagger" before the command line runs and served by the
// documentation route.
#pragma once

#include <string>

#include "service/config/swag.h"

namespace internal::swagger {

inline constexpr const char* kInstanceName = "swagger";

// The template text, placeholders between "{{" and "}}".
extern const char* const kTemplate;

// The registration: base path, schemes, title, description and the template.
service::config::SwaggerSpec Spec();

void RegisterSwagger();

}  // namespace internal::swagger
