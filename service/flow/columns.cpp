/*
 * Turns the "properties" of a worksheet definition into column descriptions that are looked up by
 * column key. TableSchemaColsNameMap walks the properties, reads the members shared by every type,
 * and hands arrays and objects to Relate and strings to TextColumn. GetTableSchemaColsNameMap
 * fetches the definition through the worksheet cache first. Members are type-checked before use,
 * so one of the wrong type counts as absent; only a property without a text "type" is dropped
 * whole.
 */
#include "service/flow/columns.h"

#include <locale.h>
#include <wctype.h>

#include <string_view>

#include "errors/utf8.h"

#include "service/util/formatx/formatx.h"

namespace service::flow {

namespace {

struct Relation {
  std::string_view relateTo, table, name;
};
// GetRelateTableName in command.cpp compares RelateTo with the same table names, so a name changed
// here has to change there too.
constexpr Relation kRelations[] = {{"Node", "node", "name"}, {"Model", "model", "name"},
                                   {"User", "user", "name"}, {"Department", "dept", "name"},
                                   {"Role", "role", "name"}, {"Warning", "warning", "desc"}};

// Appends the UTF-8 sequence of a code point (towlower gives valid ones only).
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // For U+00FC, 0xFC >> 6 is 3 and 0xFC & 0x3F is 0x3C, which gives the bytes C3 BC.
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The lower-case form of every letter, by the character tables of the C.UTF-8 locale (one character for
// one, as Unicode's simple case mapping); bytes that are no UTF-8 stay as they are.
std::string Lower(const std::string& s) {
  // Made once and kept for the life of the process. It is 0 where the system has no C.UTF-8
  // locale, and then only ASCII letters are lowered.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto ch = static_cast<unsigned char>(s[i]);
    if (ch < 0x80) {
      out += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = errors::Utf8Decode(s, i, cp);
    // Copying a single byte and moving on by one keeps the loop advancing past bytes that do not
    // decode.
    if (n == 0 || utf8 == static_cast<locale_t>(0)) {
      out += s[i++];
      continue;
    }
    // The lower-case form may need another number of bytes than the source, so i moves by the n
    // bytes read.
    AppendUtf8(out, static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), utf8)));
    i += n;
  }
  return out;
}

// The result points into m, so it is good only while m lives unchanged.
const std::string* Text(const json::Value& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The first source present decides: a text "relateTo", then an object "relate", then "fieldType".
// With "relateTo":"Department" a "relate" beside it is not read, and the column gets the table
// "dept" and the FieldType "department".
void Relate(const json::Value& prop, ExcelColNameTypeExt& col) {
  if (const std::string* to = Text(prop, "relateTo")) {
    for (const auto& r : kRelations) {
      if (r.relateTo == *to) {
        col.RelateTo = r.table;
        col.RelateName = r.name;
      }
    }
    // Set for kinds outside kRelations as well: "Table" gives "table" and leaves RelateTo
    // untouched.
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
            // Without a break the last text key stays, whereas RelateName below takes the first.
            // Fields keyed "name" and "code" give RelateField "code" and RelateName "name".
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
  // Without a relation the field type goes to SpecialObj, and FieldType is not set.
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
    // Name keeps the property's own key even when the entry is filed under its "key" member: c1
    // with "key":"code" is found as "code" and has the Name "c1".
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
