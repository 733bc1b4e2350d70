/*
 * Builds the driver API's document specification and registers it under kInstanceName, the name
 * the specification also carries in its own InfoInstanceName field.
 */
#include "internal/swagger/swagger.h"

namespace internal::swagger {

service::config::SwaggerSpec Spec() {
  service::config::SwaggerSpec s;
  s.BasePath = "/driver";
  s.Schemes = {"http", "https"};
  s.Title = "驱动管理管理服务";
  s.Description = "驱动管理接口文档";
  s.InfoInstanceName = kInstanceName;
  s.SwaggerTemplate = kTemplate;
  return s;
}

void RegisterSwagger() { service::config::RegisterSwagger(kInstanceName, Spec()); }

}  // namespace internal::swagger
