// libFuzzer target for the CBOR reader (built by scripts/fuzz-cbor.sh, not by CMake).
//
// Besides "no crash, no leak, no read past the input" it checks what the reader promises: the rest
// is a proper suffix of the input, nesting and element counts stay within their bounds, map keys
// are unique integers or texts, and a decoded value written back in shortest form decodes to the
// same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/webauthn/cbor.h"

namespace {

using tp::webauthn::Value;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string head(int major, uint64_t arg) {
  std::string out;
  int n = arg < 24 ? 0 : arg <= 0xff ? 1 : arg <= 0xffff ? 2 : arg <= 0xffffffff ? 4 : 8;
  const int info = n == 0 ? static_cast<int>(arg) : n == 1 ? 24 : n == 2 ? 25 : n == 4 ? 26 : 27;
  out.push_back(static_cast<char>((major << 5) | info));
  while (n-- > 0) out.push_back(static_cast<char>(arg >> (8 * n)));
  return out;
}

// Writes v back in shortest form and checks the bounds on the way.
std::string encode(const Value& v, int depth) {
  check(depth <= 8);
  switch (v.kind) {
    case Value::Kind::Int:
      return v.num >= 0 ? head(0, static_cast<uint64_t>(v.num)) : head(1, static_cast<uint64_t>(-1 - v.num));
    case Value::Kind::Bytes:
      return head(2, v.str.size()) + v.str;
    case Value::Kind::Text:
      return head(3, v.str.size()) + v.str;
    case Value::Kind::Bool:
      return v.flag ? "\xf5" : "\xf4";
    case Value::Kind::Null:
      return "\xf6";
    case Value::Kind::Array: {
      check(v.items.size() <= 256 && v.entries.empty());
      std::string out = head(4, v.items.size());
      for (const Value& i : v.items) out += encode(i, depth + 1);
      return out;
    }
    case Value::Kind::Map: {
      check(v.entries.size() <= 256 && v.items.empty());
      std::string out = head(5, v.entries.size());
      for (size_t i = 0; i < v.entries.size(); ++i) {
        const Value& k = v.entries[i].key;
        check(k.Is(Value::Kind::Int) || k.Is(Value::Kind::Text));
        for (size_t j = 0; j < i; ++j) {
          const Value& o = v.entries[j].key;
          check(!(o.kind == k.kind && o.num == k.num && o.str == k.str));
        }
        check((k.Is(Value::Kind::Int) ? v.Get(k.num) : v.Get(k.str)) == &v.entries[i].value);
        out += encode(k, depth + 1) + encode(v.entries[i].value, depth + 1);
      }
      return out;
    }
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = tp::webauthn::decodeItem(in, 0);
  if (!r.ok()) return 0;
  check(r->rest.size() < in.size() && r->rest.data() + r->rest.size() == in.data() + in.size());
  const std::string once = encode(r->value, 0);
  auto again = tp::webauthn::decodeItem(once, 0);
  check(again.ok() && again->rest.empty() && encode(again->value, 0) == once);
  return 0;
}
