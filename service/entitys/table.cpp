#include "service/entitys/table.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

namespace service::entitys {

namespace {

constexpr std::string_view kNumber = "number";
constexpr std::string_view kObject = "object";
constexpr std::string_view kArray = "array";
constexpr std::string_view kString = "string";
constexpr std::string_view kBoolean = "boolean";
constexpr std::string_view kDate = "date";

// The default text form the platform's services give a number: integers in decimal; floats in the
// shortest digits that read back, in exponent form when the decimal exponent is below -4 or above 5.
std::string NumberText(const json::Value& v) {
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  double d = v.get<double>();
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view text(buf, sci.ptr - buf);
  int exp = std::atoi(std::string(text.substr(text.find('e') + 1)).c_str());
  if (exp < -4 || exp >= 6) return std::string(text);
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

std::optional<double> ParseNumber(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  double d = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d, std::chars_format::general);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return d;
}

std::optional<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return std::nullopt;
}

// The row's text of a present value of the given type; a value of the wrong kind is refused.
errors::Result<std::string> ValueText(std::string_view type, json::Value& v) {
  if (type == kNumber) {
    // every JSON number counts, integers and floats alike
    if (!v.is_number()) return errors::Fail(errors::Plain("传入值不是数字"));
    return NumberText(v);
  }
  if (type == kObject || type == kArray) {
    bool object = type == kObject;
    if (object ? !v.is_object() : !v.is_array())
      return errors::Fail(errors::Plain(object ? "传入值不是对象" : "传入值不是数组"));
    auto text = json::Marshal(v);  // a value that cannot be written stores nothing
    return text ? *text : std::string();
  }
  if (type == kString || type == kDate) {
    if (!v.is_string())
      return errors::Fail(errors::Plain(type == kString ? "传入值不是字符串" : "传入值不是时间字符串"));
    return v.get<std::string>();
  }
  if (type == kBoolean) {
    if (v.is_number_integer() && (v == 0 || v == 1)) v = (v == 1);
    if (!v.is_boolean()) return errors::Fail(errors::Plain("传入值不是布尔类型"));
    return std::string(v.get<bool>() ? "true" : "false");
  }
  return std::string();
}

// The shape's value from the row's text; a text that does not convert gives no value.
json::Value TextValue(std::string_view type, const std::string& text) {
  if (type == kNumber) {
    if (auto d = ParseNumber(text)) return *d;
  } else if (type == kObject) {
    JSONMap m;
    if (!json::Unmarshal(text, m)) return json::Value(m);
  } else if (type == kArray) {
    std::vector<json::Value> list;
    if (!json::Unmarshal(text, list)) return json::Value(list);
  } else if (type == kString || type == kDate) {
    return text;
  } else if (type == kBoolean) {
    if (auto b = ParseBool(text)) return *b;
  }
  return nullptr;
}

}  // namespace

errors::Result<Table> TableSchema::ToEntity() const {
  Table e;
  Conv c;
  // CreateTime is stamped by the store; of the nested shapes only their ids are kept
  c.IfSet(e.ID, ID).IfSet(e.Title, Title).IfSet(e.ShowField, ShowField).IfSet(e.Icon, Icon);
  c.IdOf(e.CreatorID, Creator).IdOf(e.CatalogID, Catalog).Copy(e.Order, Order);
  c.JSON(e.Schema, Schema, "tableSchema field schema err, {}")
      .JSON(e.Permission, Permission, "tableSchema field permission err, {}")
      .JSON(e.DataSource, DataSource, "tableSchema field dataSource err, {}")
      .JSON(e.Function, Function, "tableSchema field function err, {}")
      .JSONIfNotEmpty(e.DefaultProperties, DefaultProperties, "tableSchema field DefaultProperties err, {}")
      .JSON(e.Draft, Draft, "tableSchema field Draft err, {}")
      .JSON(e.I18nProp, I18nProp, "tableSchema field I18nProp err, {}")
      .JSON(e.Activeview, Activeview, "tableSchema field Activeview err, {}")
      .JSON(e.LanguageType, LanguageType, "tableSchema field LanguageType err, {}");
  if (!c.ok()) return errors::Fail(c.Err());
  return e;
}

errors::Result<TableSchema*> TableSchema::FromEntity(const Table* e) {
  if (!e) return errors::Fail(errors::Plain("table is nil"));
  Conv c;
  // the creator and catalog ids are not carried; a creator that does not convert is shown empty
  c.Copy(ID, e->ID).Copy(Title, e->Title).IfSet(ShowField, e->ShowField).IfSet(Icon, e->Icon);
  c.Copy(Order, e->Order).Time(CreateTime, e->CreateTime).ShapeOrEmpty(Creator, e->Creator);
  c.JSON(Schema, e->Schema, "table field schema err, {}")
      .JSON(Permission, e->Permission, "table field permission err, {}");
  if (c.ok() && e->DataSource) {
    DataSource = DataServiceOp{};
    c.JSON(*DataSource, e->DataSource, "table field dataSource err, {}");
  }
  c.JSONIfNotEmpty(Function, e->Function, "table field function err, {}")
      .Shape(Catalog, e->Catalog, "table field catalog err, {}")
      .JSON(DefaultProperties, e->DefaultProperties, "table field DefaultProperties err, {}")
      .JSON(Draft, e->Draft, "table field Draft err, {}")
      .JSON(I18nProp, e->I18nProp, "table field I18nProp err, {}")
      .JSONIfNotEmpty(Activeview, e->Activeview, "table field Activeview err, {}")
      .JSON(LanguageType, e->LanguageType, "table field LanguageType err, {}");
  if (!c.ok()) return errors::Fail(c.Err());
  return this;
}

errors::Result<SystemVariable> SystemVariableSchema::ToEntity() {
  SystemVariable e;
  Conv c;
  c.IfSet(e.ID, ID).IfSet(e.Name, Name).IfSet(e.Uid, Uid).IdOf(e.CatalogID, Catalog);
  // the value is converted only under a type; CreateTime is stamped by the store
  if (!Type.empty()) {
    e.Type = Type;
    if (!Value.is_null()) {
      auto text = ValueText(Type, Value);
      if (!text) return errors::Fail(text.error());
      e.Value = std::move(*text);
    }
  }
  c.JSON(e.I18nProp, I18nProp, "systemVariableSchema field I18nProp err, {}");
  if (!c.ok()) return errors::Fail(c.Err());
  return e;
}

errors::Result<SystemVariableSchema*> SystemVariableSchema::FromEntity(const SystemVariable* e) {
  if (!e) return errors::Fail(errors::Plain("systemVariable is nil"));
  Conv c;
  c.Copy(ID, e->ID).Copy(Name, e->Name).Copy(Type, e->Type).Copy(Uid, e->Uid).Time(CreateTime, e->CreateTime);
  if (!e->Value.empty()) Value = TextValue(e->Type, e->Value);
  c.Shape(Catalog, e->Catalog, "systemVariable field catalog err, {}")
      .JSON(I18nProp, e->I18nProp, "systemVariable field I18nProp err, {}");
  if (!c.ok()) return errors::Fail(c.Err());
  return this;
}

}  // namespace service::entitys
