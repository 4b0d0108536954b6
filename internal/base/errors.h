// Error values and results shared by every package.
//
// `Err` is an immutable error value; an empty `Err` means success. Errors form a chain: `Wrap` adds
// context in front of an inner error ("ctx: inner text") and keeps the inner error recognisable.
// Fixed errors are `Fixed` constants, recognised by identity anywhere in a chain with `Is`.
// A `Fixed` is made at compile time (constant initialisation), so no start-up order can reach one
// half-made; its one `Err` is built on first use and never destroyed. Each package lists its
// fixed errors in its own "errors.h".
// A link may carry a coded part (package apierr): a stable code, an English message and params.
//
// Thread-safety: `Err` and `Result` values are immutable after construction and may be shared and
// copied between threads freely.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tp {

// The coded part of an error (coded.h; see package apierr).
struct CodedInfo;

class Fixed;

class Err {
 public:
  Err() = default;

  // True when this holds an error.
  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool ok() const noexcept { return node_ == nullptr; }

  // The whole text of the error ("" for success).
  const std::string& Text() const noexcept;
  // The directly wrapped error, or an empty Err.
  Err Cause() const;
  // The coded part of this very link (not of the chain), or nullptr.
  const CodedInfo* Coded() const noexcept;
  // The fixed error this very link is, or nullptr.
  const Fixed* FixedOf() const noexcept;

  // Identity comparison (same link).
  friend bool operator==(const Err& a, const Err& b) noexcept { return a.node_ == b.node_; }

  // Makers; see the free functions below.
  static Err Make(std::string text, Err cause, std::shared_ptr<const CodedInfo> coded);

 private:
  friend class Fixed;
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const CodedInfo> coded;
    const Fixed* fixed = nullptr;
  };
  explicit Err(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// A fixed error: a plain text, or a coded error (code, message and at most one param, a number
// or a text). Declare one as
// `inline constexpr Fixed ErrName{"text"};` in the package's "errors.h". A package that answers
// HTTP may give it the status its replies use (0: none). Converts to its one `Err` wherever an
// `Err` is expected; `Is(err, ErrName)` finds it in any chain.
class Fixed {
 public:
  constexpr explicit Fixed(std::string_view text) : text_(text) {}
  constexpr Fixed(std::string_view code, std::string_view msg, int status = 0)
      : text_(msg), code_(code), status_(status) {}
  constexpr Fixed(std::string_view code, std::string_view msg, int status, std::string_view param, int64_t value)
      : text_(msg), code_(code), status_(status), param_(param), number_(value) {}
  constexpr Fixed(std::string_view code, std::string_view msg, int status, std::string_view param, const char* value)
      : text_(msg), code_(code), status_(status), param_(param), paramText_(value) {}
  Fixed(const Fixed&) = delete;
  Fixed& operator=(const Fixed&) = delete;

  // The one Err of this fixed error (made on first use; safe from any thread).
  const Err& err() const;
  operator const Err&() const { return err(); }  // NOLINT: implicit by design
  std::string_view text() const noexcept { return text_; }
  std::string_view code() const noexcept { return code_; }  // "" for a plain error
  int status() const noexcept { return status_; }

 private:
  std::string_view text_;
  std::string_view code_;
  int status_ = 0;
  std::string_view param_;  // "" for none
  int64_t number_ = 0;      // the param's value when paramText_ is null
  const char* paramText_ = nullptr;
  mutable std::atomic<const Err*> made_{nullptr};
};

// A plain error with the given text (Go's errors.New).
Err Error(std::string text);
// "ctx: " + inner text, keeping inner as the cause. An empty ctx returns inner unchanged;
// an empty inner returns an empty Err.
Err Wrap(Err inner, std::string_view ctx);
// An error with exactly the given text that keeps inner as its cause (for "%w" in mid-text).
Err WrapText(Err inner, std::string text);
// Whether target (a fixed error) appears anywhere in err's chain, by identity.
bool Is(const Err& err, const Err& target) noexcept;

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::move(v)) {}                 // NOLINT: implicit by design
  Result(Err e) : e_(std::move(e)) { assert(e_); }  // NOLINT
  Result(const Fixed& e) : e_(e.err()) {}           // NOLINT

  bool ok() const noexcept { return !e_; }
  const Err& error() const noexcept { return e_; }

  T& value() & {
    assert(v_);
    return *v_;
  }
  const T& value() const& {
    assert(v_);
    return *v_;
  }
  T&& value() && {
    assert(v_);
    return std::move(*v_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The value, or fallback when this holds an error.
  T value_or(T fallback) const& { return v_ ? *v_ : std::move(fallback); }

 private:
  std::optional<T> v_;
  Err e_;
};

inline const Err& ErrOf(const Err& e) noexcept { return e; }
inline const Err& ErrOf(const Fixed& e) { return e.err(); }
template <class T>
const Err& ErrOf(const Result<T>& r) noexcept {
  return r.error();
}

}  // namespace tp

#define TP_CONCAT_INNER_(a, b) a##b
#define TP_CONCAT_(a, b) TP_CONCAT_INNER_(a, b)

// Returns the error of expr (an Err or a Result), wrapped with the optional context text
// (TP_RETURN_IF_ERROR(expr) or TP_RETURN_IF_ERROR(expr, "ctx")).
#define TP_RETURN_IF_ERROR(expr, ...)                                                    \
  do {                                                                                   \
    ::tp::Err tp_err_ = ::tp::ErrOf(expr);                                               \
    if (tp_err_) return ::tp::Wrap(std::move(tp_err_), ::std::string_view{__VA_ARGS__}); \
  } while (0)

// lhs = value of expr (a Result), or returns its error wrapped with the optional context text.
#define TP_ASSIGN_OR_RETURN(lhs, expr, ...) \
  TP_ASSIGN_OR_RETURN_IMPL_(TP_CONCAT_(tp_res_, __LINE__), lhs, expr, ::std::string_view{__VA_ARGS__})
#define TP_ASSIGN_OR_RETURN_IMPL_(res, lhs, expr, ctx) \
  auto res = (expr);                                   \
  if (!res.ok()) return ::tp::Wrap(res.error(), ctx);  \
  lhs = std::move(res).value()
