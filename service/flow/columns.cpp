#include "service/flow/columns.h"

#include <string_view>

#include "service/util/formatx/formatx.h"

namespace service::flow {

namespace {

struct Relation {
  std::string_view relateTo, table, name;
};
constexpr Relation kRelations[] = {{"Node", "node", "name"}, {"Model", "model", "name"},
                                   {"User", "user", "name"}, {"Department", "dept", "name"},
                                   {"Role", "role", "name"}, {"Warning", "warning", "desc"}};

std::string Lower(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

const std::string* Text(const json::Value& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

void Relate(const json::Value& prop, ExcelColNameTypeExt& col) {
  if (const std::string* to = Text(prop, "relateTo")) {
    for (const auto& r : kRelations) {
      if (r.relateTo == *to) {
        col.RelateTo = r.table;
        col.RelateName = r.name;
      }
    }
    col.FieldType = Lower(*to);
    return;
  }
  auto relate = prop.find("relate");
  if (relate != prop.end() && relate->is_object()) {
    auto fields = relate->find("fields");
    const bool listed = fields != relate->end() && fields->is_array();
    if (const std::string* id = Text(*relate, "id")) {
      col.RelateTo = *id;
      col.FieldType = *id;
      if (listed) {
        for (const auto& f : *fields) {
          if (f.is_object()) {
            if (const std::string* key = Text(f, "key")) col.RelateField = *key;
          }
        }
      }
    }
    if (const std::string* name = Text(*relate, "relateName")) {
      col.RelateName = *name;
    } else if (listed) {
      for (const auto& f : *fields) {
        if (!f.is_object()) continue;
        if (const std::string* key = Text(f, "key")) {
          col.RelateName = *key;
          break;
        }
      }
    }
    return;
  }
  if (const std::string* ft = Text(prop, "fieldType")) col.SpecialObj = *ft;
}

void TextColumn(const json::Value& prop, ExcelColNameTypeExt& col) {
  if (const std::string* format = Text(prop, "format")) {
    col.Format = *format;
    if (*format == "custom") {
      if (const std::string* layout = Text(prop, "layout")) col.Layout = *layout;
    }
  }
  if (const std::string* ft = Text(prop, "fieldType")) {
    col.FieldType = *ft;
    if (*ft == "select") {
      if (auto e = prop.find("enum1"); e != prop.end() && e->is_array()) {
        col.Enum1 = service::formatx::InterfaceListToStringList(*e);
      }
      if (auto e = prop.find("enum_title1"); e != prop.end() && e->is_array()) {
        col.Enum_title1 = service::formatx::InterfaceListToStringList(*e);
      }
    }
  }
}

}  // namespace

ColsNameMap TableSchemaColsNameMap(const service::entitys::TableSchema& schema) {
  ColsNameMap out;
  if (!schema.Schema) return out;
  auto props = schema.Schema->find("properties");
  if (props == schema.Schema->end() || !props->second.is_object()) return out;
  for (const auto& [key, prop] : props->second.items()) {
    if (!prop.is_object()) continue;
    const std::string* type = Text(prop, "type");
    if (type == nullptr) continue;
    ExcelColNameTypeExt col;
    col.Name = key;
    col.DataType = *type;
    if (auto need = prop.find("need"); need != prop.end() && need->is_boolean()) col.Required = need->get<bool>();
    if (*type == "array" || *type == "object") {
      Relate(prop, col);
    } else if (*type == "number") {
      if (const std::string* db = Text(prop, "dbType")) col.DbType = *db;
    } else if (*type == "string") {
      TextColumn(prop, col);
    }
    if (auto u = prop.find("unique"); u != prop.end() && u->is_boolean() && u->get<bool>()) col.Unique = true;
    col.IsForeign = true;
    const std::string* own = Text(prop, "key");
    out.insert_or_assign(own ? *own : key, std::move(col));
  }
  return out;
}

errors::Result<ColsNameMap> GetTableSchemaColsNameMap(const ctx::Context& ctx, service::redisdb::Client& redisClient,
                                                      const apiclient::dataaccess::DataAquisitionClient& dataClient,
                                                      const std::string& projecId, const std::string& id,
                                                      service::cache::table::Cache* tables) {
  std::shared_ptr<const service::entitys::TableSchema> schema;
  auto& cache = tables ? *tables : service::cache::table::DefaultCache();
  if (auto err = service::cache::table::GetShared(cache, ctx, redisClient, dataClient, projecId, id, schema)) {
    return errors::Fail(err);
  }
  return TableSchemaColsNameMap(*schema);
}

}  // namespace service::flow
