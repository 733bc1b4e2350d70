// JSON text decoded into a record that has every kind of member the decoder knows: numbers of every
// width, texts, lists, fixed arrays, maps with text and integer keys, optionals, shared pointers, a
// recursive member, untyped and raw values, bytes, enums, an embedded record, members read from texts
// (",string"), omit-empty members and types with their own codec. Whatever is decoded (also after a
// failure, which keeps what was decoded until then) encodes again, and that text decodes into an equal
// record.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "json/json.h"
#include "service/util/timex/json_time.h"
#include "testkit/fuzz/fuzz.h"

namespace json {
namespace {

// A type with its own codec: a number of degrees written as "<n>C".
struct Celsius {
  int32_t deg = 0;
};

}  // namespace

template <>
struct Codec<Celsius> {
  static void Encode(Writer& w, const Celsius& c) { w.String(std::to_string(c.deg) + "C"); }
  static Error Decode(const Value& j, Celsius& c) {
    if (j.is_null()) return nullptr;
    if (!j.is_string()) return errors::Plain("Celsius: not a text");
    const std::string& s = j.get_ref<const std::string&>();
    if (s.size() < 2 || s.size() > 8 || s.back() != 'C') return errors::Plain("Celsius: bad text");
    int32_t n = 0;
    bool neg = s[0] == '-';
    for (size_t i = neg ? 1 : 0; i + 1 < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return errors::Plain("Celsius: bad text");
      n = n * 10 + (s[i] - '0');
    }
    c.deg = neg ? -n : n;
    return nullptr;
  }
  static bool IsEmpty(const Celsius& c) { return c.deg == 0; }
};

namespace {

enum class Level : int8_t { kLow = -1, kHigh = 7 };

struct Node {
  std::string Name;
  int32_t N = 0;
  std::vector<Node> Kids;
  std::shared_ptr<Node> Next;
};
JSON_FIELDS(Node, JF(Name, "name"), JF(N, "n", kOmitEmpty), JF(Kids, "kids", kOmitEmpty), JF(Next, "next"))

struct Common {
  std::string ID;
  int64_t Version = 0;
  std::string Shadowed;
};
JSON_FIELDS(Common, JF(ID, "id"), JF(Version, "version"), JF(Shadowed, "shadowed"))

struct Record {
  Common Base;
  std::string Shadowed;  // the shallower member of this name wins over the embedded one
  bool B = false;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string S;
  Level L = Level::kLow;
  std::vector<int32_t> VI;
  std::vector<bool> VB;
  std::vector<std::string> VS;
  std::vector<std::vector<double>> VV;
  std::array<int16_t, 3> A{};
  std::map<std::string, Value> MV;
  std::unordered_map<std::string, int32_t> UM;
  std::map<int64_t, std::string> MI;
  std::map<uint16_t, bool> MU;
  std::optional<std::string> OS;
  std::optional<Node> ON;
  std::shared_ptr<Node> P;
  std::shared_ptr<const std::vector<int8_t>> PV;
  Value V;
  Raw R;
  Bytes Y;
  Celsius C;
  service::timex::Time T;
  std::optional<service::timex::Time> OT;
  int64_t SI = 0;
  uint32_t SU = 0;
  bool SB = false;
  double SD = 0;
  float SF = 0;
  std::string SS;
  std::optional<int32_t> SO;
  std::shared_ptr<int64_t> SP;
  Level SL = Level::kLow;
  std::string ES;
  std::vector<int32_t> EV;
  std::map<std::string, std::string> EM;
  std::optional<bool> EO;
  Celsius EC;
  Bytes EY;
};
JSON_FIELDS(Record, JF(Base, "", kEmbed), JF(Shadowed, "shadowed"), JF(B, "b"), JF(I8, "i8"), JF(I16, "i16"),
            JF(I32, "i32"), JF(I64, "i64"), JF(U8, "u8"), JF(U16, "u16"), JF(U32, "u32"), JF(U64, "u64"),
            JF(F32, "f32"), JF(F64, "f64"), JF(S, "s"), JF(L, "l"), JF(VI, "vi"), JF(VB, "vb"), JF(VS, "vs"),
            JF(VV, "vv"), JF(A, "a"), JF(MV, "mv"), JF(UM, "um"), JF(MI, "mi"), JF(MU, "mu"), JF(OS, "os"),
            JF(ON, "on"), JF(P, "p"), JF(PV, "pv"), JF(V, "v"), JF(R, "r"), JF(Y, "y"), JF(C, "c"), JF(T, "t"),
            JF(OT, "ot"), JF(SI, "si", kString), JF(SU, "su", kString), JF(SB, "sb", kString), JF(SD, "sd", kString),
            JF(SF, "sf", kString), JF(SS, "ss", kString), JF(SO, "so", kString), JF(SP, "sp", kString),
            JF(SL, "sl", kString), JF(ES, "es", kOmitEmpty), JF(EV, "ev", kOmitEmpty), JF(EM, "em", kOmitEmpty),
            JF(EO, "eo", kOmitEmpty), JF(EC, "ec", kOmitEmpty), JF(EY, "ey", kOmitEmpty))

void Run(std::string_view text) {
  Record r;
  Error first = Unmarshal(text, r);
  auto enc = Marshal(r);
  FUZZ_CHECK(enc.has_value(), errors::Text(enc.error()));
  Record again;
  Error e = Unmarshal(*enc, again);
  FUZZ_CHECK(!e, *enc + ": " + errors::Text(e));
  auto enc2 = Marshal(again);
  FUZZ_CHECK(enc2.has_value(), errors::Text(enc2.error()));
  // the text is stable from the second round on ("-0", a float's text, reads back as the integer 0)
  Record third;
  e = Unmarshal(*enc2, third);
  FUZZ_CHECK(!e, *enc2 + ": " + errors::Text(e));
  auto enc3 = Marshal(third);
  FUZZ_CHECK(enc3 && *enc3 == *enc2, *enc2 + "\n" + (enc3 ? *enc3 : errors::Text(enc3.error())));

  // the same text decoded into a list of nodes and a map of records, as some requests carry them
  std::vector<Node> nodes;
  (void)Unmarshal(text, nodes);
  std::map<std::string, std::shared_ptr<Record>> records;
  (void)Unmarshal(text, records);
  (void)first;
}

}  // namespace
}  // namespace json

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  json::Run(testkit::fuzz::Text(data, size));
  return 0;
}
