// Values as the template engine passes them around while a page executes.
#pragma once

#include <cstdint>
#include <utility>

#include "common/value.hpp"

namespace tpl {

// Text that a template function vouches for: it is written unescaped where it belongs.
enum class Trust : std::uint8_t { None, Html, Js };

// A value borrowed from the page data (or a template literal) or owned by the executor.
// Borrowing keeps field access and range loops free of copies. A borrowed value is "stable"
// when it points into data that lives for the whole render (the page data, the parsed
// template); other borrows point into executor storage and are copied before being kept.
class Val {
 public:
  Val() = default;
  explicit Val(common::Value v, Trust trust = Trust::None) : owned_(std::move(v)), trust_(trust) {}

  static Val Borrow(const common::Value& v, bool stable, Trust trust = Trust::None) {
    Val out;
    out.ref_ = &v;
    out.stable_ = stable;
    out.trust_ = trust;
    return out;
  }

  const common::Value& get() const { return ref_ ? *ref_ : owned_; }
  const common::Value* operator->() const { return &get(); }
  Trust trust() const { return trust_; }
  bool owned() const { return ref_ == nullptr; }
  // Safe to keep after the storage it may borrow from changes.
  bool stable() const { return ref_ == nullptr || stable_; }

  // A view of this value that does not copy: owned values are borrowed from `this`.
  Val View() const {
    if (ref_) return *this;
    return Borrow(owned_, false, trust_);
  }
  // A value that may be kept: unstable borrows are copied.
  Val Keep() const& {
    if (stable()) return *this;
    return Val(*ref_, trust_);
  }
  Val Keep() && {
    if (stable()) return std::move(*this);
    return Val(*ref_, trust_);
  }

 private:
  const common::Value* ref_ = nullptr;
  common::Value owned_;
  Trust trust_ = Trust::None;
  bool stable_ = true;
};

}  // namespace tpl
