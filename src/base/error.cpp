#include "base/error.h"

namespace kvn {

Error::Error(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  node_ = std::move(n);
}

Error Error::Wrapping(std::string text, Error inner) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->inner = std::move(inner.node_);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

std::optional<Error> Error::Unwrap() const {
  if (!node_->inner) return std::nullopt;
  return Error(node_->inner);
}

bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->inner.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace kvn
