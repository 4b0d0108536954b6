/*
 * Decodes one CBOR item by recursive descent over a view that shrinks from the front as bytes are
 * used up. readHead takes off the head, readItem picks the case by major type and calls itself one
 * level deeper for whatever the item contains, and decodeItem hands back the part of the view that
 * is left. A false from any level ends the whole decode, so a half-filled value never leaves
 * decodeItem.
 */
#include "internal/webauthn/cbor.h"

#include <limits>
#include <utility>

namespace tp::webauthn {

namespace {

constexpr int kMaxDepth = 8;
constexpr uint64_t kMaxElements = 256;
constexpr uint64_t kMaxInt = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Reads the head of an item: major type and argument. Indefinite lengths, the break code and the
// reserved values of the additional information are refused.
bool readHead(std::string_view& in, int& major, int& info, uint64_t& arg) {
  if (in.empty()) return false;
  const auto first = static_cast<unsigned char>(in[0]);
  in.remove_prefix(1);
  major = first >> 5;
  info = first & 0x1f;
  if (info < 24) {
    arg = static_cast<uint64_t>(info);
    return true;
  }
  if (info > 27) return false;
  // For the bytes 19 01 00 info is 25, so n is 2 and the loop builds (1 << 8) | 0 = 256, most
  // significant byte first.
  const size_t n = size_t{1} << (info - 24);  // 1, 2, 4 or 8 bytes
  if (in.size() < n) return false;
  arg = 0;
  for (size_t i = 0; i < n; ++i) arg = (arg << 8) | static_cast<unsigned char>(in[i]);
  in.remove_prefix(n);
  return true;
}

bool sameKey(const Value& a, const Value& b) noexcept {
  return a.kind == b.kind && (a.kind == Value::Kind::Int ? a.num == b.num : a.str == b.str);
}

bool readItem(std::string_view& in, int depth, Value& out) {
  if (depth > kMaxDepth || in.empty()) return false;
  int major = 0;
  int info = 0;
  uint64_t arg = 0;
  if (!readHead(in, major, info, arg)) return false;
  switch (major) {
    case 0:
    case 1:
      // One bound serves both signs: the largest argument let through, 2^63 - 1, gives -1 - (2^63
      // - 1) = INT64_MIN, so neither conversion overflows.
      if (arg > kMaxInt) return false;
      out.kind = Value::Kind::Int;
      out.num = major == 0 ? static_cast<int64_t>(arg) : -1 - static_cast<int64_t>(arg);
      return true;
    case 2:
    case 3:
      if (arg > in.size()) return false;
      out.kind = major == 2 ? Value::Kind::Bytes : Value::Kind::Text;
      out.str.assign(in.substr(0, arg));
      in.remove_prefix(arg);
      return true;
    case 4:
      // Every element takes at least one byte: a count beyond the input fails before allocating.
      if (arg > kMaxElements || arg > in.size()) return false;
      out.kind = Value::Kind::Array;
      out.items.resize(arg);
      for (Value& v : out.items) {
        if (!readItem(in, depth + 1, v)) return false;
      }
      return true;
    case 5:
      // An entry needs at least one byte for its key and one for its value, hence the factor 2.
      // The first test holds arg to 256, so the product cannot wrap.
      if (arg > kMaxElements || arg * 2 > in.size()) return false;
      out.kind = Value::Kind::Map;
      out.entries.reserve(arg);
      for (uint64_t i = 0; i < arg; ++i) {
        MapEntry e;
        if (!readItem(in, depth + 1, e.key)) return false;
        if (!e.key.Is(Value::Kind::Int) && !e.key.Is(Value::Kind::Text)) return false;
        if (!readItem(in, depth + 1, e.value)) return false;
        bool replaced = false;
        // A repeated key keeps its first position and takes the new value. The scan is linear,
        // which the element limit keeps short.
        for (MapEntry& old : out.entries) {
          if (sameKey(old.key, e.key)) {
            old.value = std::move(e.value);
            replaced = true;
            break;
          }
        }
        if (!replaced) out.entries.push_back(std::move(e));
      }
      return true;
    case 6:
      // The tag number is dropped. Passing depth + 1 stops a long run of tags from recursing
      // without bound.
      return readItem(in, depth + 1, out);
    default:  // 7: simple values and floats
      switch (info) {
        case 20:
        case 21:
          out.kind = Value::Kind::Bool;
          out.flag = info == 21;
          return true;
        case 22:
        case 23:
          out.kind = Value::Kind::Null;
          return true;
        default:
          return false;
      }
  }
}

}  // namespace

// The pointer leads into this value's own entries, so it is good only while the value lives and
// its map is unchanged.
const Value* Value::Get(int64_t label) const noexcept {
  for (const MapEntry& e : entries) {
    if (e.key.Is(Kind::Int) && e.key.num == label) return &e.value;
  }
  return nullptr;
}

const Value* Value::Get(std::string_view key) const noexcept {
  for (const MapEntry& e : entries) {
    if (e.key.Is(Kind::Text) && e.key.str == key) return &e.value;
  }
  return nullptr;
}

Result<Decoded> decodeItem(std::string_view in, int depth) {
  Decoded d;
  if (!readItem(in, depth, d.value)) return errInvalidCBOR;
  d.rest = in;
  return d;
}

}  // namespace tp::webauthn
