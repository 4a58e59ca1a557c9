// Error values of the whole program.
//
// An Error is an immutable chain: a text, optionally the error it wraps, and optionally a
// typed detail. Copies share the chain, so errors are cheap to pass and return.
//
//  - Fixed failures are declared once as constants (`inline const Error ErrNoExpert =
//    Error::Fixed("no expert");`) and recognised anywhere along a chain with Is().
//  - Typed failures carry a detail struct (e.g. a broker's trade code) that callers reach
//    with As<T>(), again anywhere along the chain.
//  - Wrap() prefixes the component and step ("bridge request OPEN: expert gone") and keeps
//    the wrapped error findable.
//
// Callers never match on text. Errors are safe to share between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace kvn {

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text);

  // A fixed failure: each call creates a distinct identity that Is() compares against.
  static Error Fixed(std::string text) { return Error(std::move(text)); }

  // An error whose text is `text` and that wraps `inner` (Is/As see through it).
  static Error Wrapping(std::string text, Error inner);
  // An error that wraps several errors at once (Errorf with more than one %w): Is/As see
  // through every one of them, first to last.
  static Error Wrapping(std::string text, const std::vector<Error>& inners);

  // A typed error: As<T>() finds `detail` along any chain that contains this error.
  template <class T>
  static Error Typed(std::string text, T detail, std::optional<Error> inner = std::nullopt);

  // The full text, wrapped errors included.
  const std::string& Text() const { return node_->text; }
  // The (first) error this one wraps, if any.
  std::optional<Error> Unwrap() const;

  // True when `target` is this error or one it wraps (identity, not text).
  bool Is(const Error& target) const;

  // The first typed detail of type T along the chain, or nullptr.
  template <class T>
  const T* As() const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> inner;
    std::vector<std::shared_ptr<const Node>> more;  // further wrapped errors, after inner
    std::shared_ptr<const void> detail;
    std::type_index detail_type = typeid(void);
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  // Visits n and everything it wraps, depth first, until visit returns true.
  template <class F>
  static bool Walk(const Node* n, const F& visit) {
    for (; n != nullptr; n = n->inner.get()) {
      if (visit(n)) return true;
      for (const auto& m : n->more) {
        if (Walk(m.get(), visit)) return true;
      }
    }
    return false;
  }
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) {
  return err.Is(target);
}
template <class T>
const T* As(const Error& err) {
  return err.As<T>();
}

// --- implementation of the templates ---

template <class T>
Error Error::Typed(std::string text, T detail, std::optional<Error> inner) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  if (inner) n->inner = inner->node_;
  n->detail = std::make_shared<const T>(std::move(detail));
  n->detail_type = typeid(T);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

template <class T>
const T* Error::As() const {
  const void* found = nullptr;
  Walk(node_.get(), [&](const Node* n) {
    if (n->detail && n->detail_type == typeid(T)) found = n->detail.get();
    return found != nullptr;
  });
  return static_cast<const T*>(found);
}

}  // namespace kvn
