// The JSON path reader of flow variables over any text: it never reads outside the text, and on a
// document that is valid JSON (also to the service's decoder) every value a path can name is found,
// with the value the document holds there (a key given twice names its first value, as the reader
// takes the first). The input is the path, a NUL byte, then the document; without a NUL byte it is the
// document, read at every path it holds.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "service/flow/expr/jsonpath.h"
#include "testkit/fuzz/fuzz.h"

namespace service::flow::expr {
namespace {

// The document as a tree in which a repeated key keeps its first value, and the paths of the
// containers that hold a repeated key somewhere inside (their text reads differently there).
class FirstWins {
 public:
  using string_t = json::Value::string_t;

  bool null() { return Place(nullptr); }
  bool boolean(bool b) { return Place(b); }
  bool number_integer(json::Value::number_integer_t n) { return Place(n); }
  bool number_unsigned(json::Value::number_unsigned_t n) { return Place(n); }
  bool number_float(json::Value::number_float_t d, const string_t&) { return Place(d); }
  bool string(string_t& s) { return Place(s); }
  bool binary(json::Value::binary_t&) { return Place(nullptr); }
  bool key(string_t& k) {
    if (skip_ == 0) key_ = k;
    return true;
  }
  bool start_object(std::size_t) { return Open(json::Value::object()); }
  bool start_array(std::size_t) { return Open(json::Value::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  const json::Value& root() const { return root_; }
  const std::set<std::string>& repeated() const { return repeated_; }

 private:
  struct Frame {
    std::vector<std::string> path;  // keys and indexes from the root
  };

  // The path of the next value placed, or nullopt when it repeats a key (and is left out).
  std::optional<std::vector<std::string>> Next() {
    if (frames_.empty()) return std::vector<std::string>{};
    json::Value& at = Container();
    std::vector<std::string> p = frames_.back().path;
    if (at.is_array()) {
      p.push_back(std::to_string(at.size()));
    } else {
      if (at.contains(key_)) {
        for (const Frame& f : frames_) {
          if (!f.path.empty()) repeated_.insert(Joined(f.path));
        }
        return std::nullopt;
      }
      p.push_back(key_);
    }
    return p;
  }
  json::Value& Container() {
    json::Value* v = &root_;
    for (size_t i = 0; i < frames_.back().path.size(); ++i) {
      const std::string& seg = frames_.back().path[i];
      v = v->is_array() ? &(*v)[std::stoul(seg)] : &(*v)[seg];
    }
    return *v;
  }
  void Put(const std::vector<std::string>& p, json::Value v) {
    if (p.empty()) {
      root_ = std::move(v);
      return;
    }
    json::Value& at = Container();
    if (at.is_array()) {
      at.push_back(std::move(v));
    } else {
      at[p.back()] = std::move(v);
    }
  }
  bool Place(json::Value v) {
    if (skip_ > 0) return true;
    if (auto p = Next()) Put(*p, std::move(v));
    return true;
  }
  bool Open(json::Value empty) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    auto p = Next();
    if (!p) {
      skip_ = 1;
      return true;
    }
    Put(*p, std::move(empty));
    frames_.push_back({std::move(*p)});
    return true;
  }
  bool Close() {
    if (skip_ > 0) {
      --skip_;
    } else {
      frames_.pop_back();
    }
    return true;
  }

  json::Value root_;
  std::vector<Frame> frames_;
  std::string key_;
  int skip_ = 0;
  std::set<std::string> repeated_;

 public:
  static std::string Joined(const std::vector<std::string>& p) {
    std::string out;
    for (size_t i = 0; i < p.size(); ++i) out += (i ? "." : "") + p[i];
    return out;
  }
};

// Every value a path can name (keys holding "." cannot be named), up to a bound.
void Paths(const json::Value& v, const std::string& prefix, bool root,
           std::vector<std::pair<std::string, const json::Value*>>& out) {
  if (out.size() >= 256) return;
  auto add = [&](const std::string& seg, const json::Value& child) {
    std::string p = root ? seg : prefix + "." + seg;
    out.emplace_back(p, &child);
    Paths(child, p, false, out);
  };
  if (v.is_object()) {
    for (const auto& [k, child] : v.items()) {
      if (k.find('.') == std::string::npos) add(k, child);
    }
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) add(std::to_string(i), v[i]);
  }
}

void CheckAll(std::string_view doc) {
  FirstWins ref;
  bool valid = false;
  try {
    valid = json::Value::sax_parse(doc.begin(), doc.end(), &ref);
  } catch (const std::exception&) {
    valid = false;
  }
  // the reference parser skips a byte-order mark at the start, which the service's decoder refuses
  if (!valid || !json::Parse(doc)) return;
  std::vector<std::pair<std::string, const json::Value*>> paths;
  Paths(ref.root(), "", true, paths);
  for (const auto& [path, want] : paths) {
    const PathResult r = GetPath(doc, path);
    FUZZ_CHECK(r.Exists(), "not found: " + path);
    if ((want->is_object() || want->is_array()) && ref.repeated().contains(path)) continue;
    FUZZ_CHECK(r.Native() == *want, path + ": " + r.Native().dump() + " instead of " + want->dump());
    if (want->is_string()) FUZZ_CHECK(r.Text() == want->get_ref<const std::string&>(), path);
  }
}

void Run(std::string_view input) {
  const size_t nul = input.find('\0');
  if (nul == std::string_view::npos) {
    CheckAll(input);
    return;
  }
  // a copy of exactly the document's bytes, so that a read past its end is seen
  const std::string_view path = input.substr(0, nul);
  const std::vector<char> doc(input.begin() + static_cast<std::ptrdiff_t>(nul) + 1, input.end());
  const std::string_view text(doc.data(), doc.size());
  const PathResult r = GetPath(text, path);
  if (r.Exists()) {
    FUZZ_CHECK(r.raw.data() >= text.data() && r.raw.data() + r.raw.size() <= text.data() + text.size(), path);
    (void)r.Text();
    (void)r.Native();
  }
  CheckAll(text);
}

}  // namespace
}  // namespace service::flow::expr

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  service::flow::expr::Run(testkit::fuzz::Text(data, size));
  return 0;
}
