/*
 * Builds Error chains. Each constructor makes a fresh Node, and its address is the identity that
 * Is compares. Wrapping points the new node at the inner errors' nodes, which are shared, not
 * copied.
 */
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

// The first error goes into inner, so Unwrap returns it; the rest go into more, which only Walk
// (Is and As) visits. An empty list gives a node with no inner.
Error Error::Wrapping(std::string text, const std::vector<Error>& inners) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  for (size_t i = 0; i < inners.size(); ++i) {
    if (i == 0)
      n->inner = inners[i].node_;
    else
      n->more.push_back(inners[i].node_);
  }
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

std::optional<Error> Error::Unwrap() const {
  if (!node_->inner) return std::nullopt;
  return Error(node_->inner);
}

bool Error::Is(const Error& target) const {
  return Walk(node_.get(), [&](const Node* n) { return n == target.node_.get(); });
}

}  // namespace kvn
