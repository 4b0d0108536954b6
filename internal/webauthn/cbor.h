// A bounded reader for the subset of CBOR that authenticators write: integers, byte and text
// strings, booleans, null, arrays, maps and tags (dropped). Floats, other simple values and every
// indefinite length are refused.
//
// Bounds: a declared length is compared with the bytes left before anything is copied; arrays and
// maps hold at most 256 elements; nesting stops at depth 8 (a tag counts as one level). Every item
// takes at least one input byte, so the work and memory of one call grow with the input size only.
//
// Thread-safety: stateless; all functions may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/webauthn/errors.h"

namespace tp::webauthn {

struct MapEntry;

// A decoded CBOR value.
struct Value {
  enum class Kind { Int, Bytes, Text, Bool, Null, Array, Map };
  Kind kind = Kind::Null;
  int64_t num = 0;                // Int
  std::string str;                // Bytes, Text (an own copy; text is not checked for UTF-8)
  bool flag = false;              // Bool
  std::vector<Value> items;       // Array
  std::vector<MapEntry> entries;  // Map, keys unique (Int or Text)

  bool Is(Kind k) const noexcept { return kind == k; }
  // The value under an integer or text key of a map; nullptr when absent or when this is no map.
  const Value* Get(int64_t label) const noexcept;
  const Value* Get(std::string_view key) const noexcept;
};

struct MapEntry {
  Value key;
  Value value;
};

// An item and the input bytes that follow it.
struct Decoded {
  Value value;
  std::string_view rest;
};

// Decodes one item from the front of in at the given nesting depth (0 for a top-level item).
// Fails with errInvalidCBOR. When a map key repeats, the later value replaces the earlier one.
Result<Decoded> decodeItem(std::string_view in, int depth);

}  // namespace tp::webauthn
