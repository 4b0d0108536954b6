/*
 * Builds chains of immutable nodes and searches them. Error, Wrap and WrapText all go through
 * Err::Make, while a Fixed builds its own node, which points back to it. Is compares node pointers
 * from the outermost link inwards, so equal texts do not make equal errors.
 */
#include "internal/base/errors.h"

#include "internal/base/coded.h"

namespace tp {

namespace {
const std::string kEmpty;
}

const std::string& Err::Text() const noexcept { return node_ ? node_->text : kEmpty; }

Err Err::Cause() const { return node_ ? Err(node_->cause) : Err(); }

const CodedInfo* Err::Coded() const noexcept { return node_ ? node_->coded.get() : nullptr; }

const Fixed* Err::FixedOf() const noexcept { return node_ ? node_->fixed : nullptr; }

// Threads may race to build the node, but a single compare-exchange publishes it, so every caller
// sees the one identity that Is relies on.
const Err& Fixed::err() const {
  if (const Err* e = made_.load(std::memory_order_acquire)) return *e;
  std::shared_ptr<const CodedInfo> coded;
  if (!code_.empty()) {
    boost::json::object params;
    if (paramText_) {
      params[param_] = paramText_;
    } else if (!param_.empty()) {
      params[param_] = number_;
    }
    coded = std::make_shared<const CodedInfo>(CodedInfo{std::string(code_), std::string(text_), std::move(params)});
  }
  // Never destroyed: fixed errors stay valid while static destructors run.
  auto* fresh =
      new Err(std::make_shared<const Err::Node>(Err::Node{std::string(text_), nullptr, std::move(coded), this}));
  const Err* expected = nullptr;
  if (made_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;  // another thread made it first
  // The failed exchange has stored the winner's pointer in expected.
  return *expected;
}

Err Err::Make(std::string text, Err cause, std::shared_ptr<const CodedInfo> coded) {
  return Err(std::make_shared<const Node>(Node{std::move(text), std::move(cause.node_), std::move(coded), nullptr}));
}

Err Error(std::string text) { return Err::Make(std::move(text), Err(), nullptr); }

Err Wrap(Err inner, std::string_view ctx) {
  if (!inner || ctx.empty()) return inner;
  std::string text;
  text.reserve(ctx.size() + 2 + inner.Text().size());
  // The text must be complete before inner is moved into the new node.
  text.append(ctx).append(": ").append(inner.Text());
  return Err::Make(std::move(text), std::move(inner), nullptr);
}

Err WrapText(Err inner, std::string text) { return Err::Make(std::move(text), std::move(inner), nullptr); }

bool Is(const Err& err, const Err& target) noexcept {
  // An empty target matches only success; the loop below stops before it could compare an empty
  // link.
  if (!target) return !err;
  for (Err e = err; e; e = e.Cause()) {
    if (e == target) return true;
  }
  return false;
}

}  // namespace tp
