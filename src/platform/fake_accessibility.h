// An accessibility tree for tests: nodes with known texts, queries that can be made to fail, and
// a hook that runs each time an element is first asked about (to move a test clock along).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/accessibility.h"

namespace tolvy::platform {

struct FakeNode {
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<std::string> text;  // what an edit's or document's text query answers
  ElementKind kind = ElementKind::kOther;
  std::optional<bool> password = false;  // none: the query fails
  bool children_fail = false;            // the first-child query fails
  std::vector<FakeNode> children;

  static FakeNode named(std::string name) {
    FakeNode node;
    node.name = std::move(name);
    return node;
  }
  FakeNode&& with(std::vector<FakeNode> nodes) && {
    children = std::move(nodes);
    return std::move(*this);
  }
};

class FakeAccessibility : public Accessibility {
 public:
  std::map<uint64_t, FakeNode> windows;  // by window id
  std::function<void()> on_visit;        // runs at each element's password query
  std::vector<AccessibleWindow> asked;   // the windows window_element was asked for

  Result<std::unique_ptr<AccessibleElement>> window_element(
      const AccessibleWindow& window) override {
    asked.push_back(window);
    auto it = windows.find(window.id);
    if (it == windows.end()) return fail("the window is not in the accessibility tree");
    return std::unique_ptr<AccessibleElement>(
        std::make_unique<Element>(*this, &it->second, nullptr, 0));
  }

 private:
  class Element : public AccessibleElement {
   public:
    Element(FakeAccessibility& owner, const FakeNode* node, const FakeNode* parent, size_t index)
        : owner_(owner), node_(node), parent_(parent), index_(index) {}

    std::optional<bool> is_password() override {
      if (owner_.on_visit) owner_.on_visit();
      return node_->password;
    }
    std::optional<ElementKind> kind() override { return node_->kind; }
    std::optional<std::string> text(size_t max_chars) override {
      if (!node_->text) return std::nullopt;
      return node_->text->substr(0, max_chars);
    }
    std::optional<std::string> name() override { return node_->name; }
    std::optional<std::string> value() override { return node_->value; }
    std::unique_ptr<AccessibleElement> first_child() override {
      if (node_->children_fail || node_->children.empty()) return nullptr;
      return std::make_unique<Element>(owner_, &node_->children[0], node_, 0);
    }
    std::unique_ptr<AccessibleElement> next_sibling() override {
      if (parent_ == nullptr || index_ + 1 >= parent_->children.size()) return nullptr;
      return std::make_unique<Element>(owner_, &parent_->children[index_ + 1], parent_, index_ + 1);
    }

   private:
    FakeAccessibility& owner_;
    const FakeNode* node_;
    const FakeNode* parent_;
    size_t index_;
  };
};

}  // namespace tolvy::platform
