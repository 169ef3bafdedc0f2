// The accessibility tree of other programs' windows: what assistive technology reads of their
// user interface, element by element.
//
// Every query is a call into the other program and may block; a query that fails answers none
// (or null for the tree moves) and the element stays usable.
//
// Thread: any.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace tolvy::platform {

enum class ElementKind {
  kOther,
  kEdit,      // a field the user types text into
  kDocument,  // a whole document: a page, a text document, a spreadsheet
};

// One element of a window's tree. Texts are valid UTF-8.
class AccessibleElement {
 public:
  virtual ~AccessibleElement() = default;

  virtual std::optional<bool> is_password() = 0;
  virtual std::optional<ElementKind> kind() = 0;
  // The whole text of an edit or a document, at most `max_chars` characters.
  virtual std::optional<std::string> text(size_t max_chars) = 0;
  virtual std::optional<std::string> name() = 0;
  // The value of a control that has one (a slider's position, a field's content).
  virtual std::optional<std::string> value() = 0;

  // The tree: null when there is none or the query failed.
  virtual std::unique_ptr<AccessibleElement> first_child() = 0;
  virtual std::unique_ptr<AccessibleElement> next_sibling() = 0;
};

// The window to read, as the window list names it.
struct AccessibleWindow {
  uint64_t id = 0;
  uint32_t pid = 0;
  std::string title;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // The root element of a window; fails with the reason when the window has gone or is not in
  // the accessibility tree.
  virtual Result<std::unique_ptr<AccessibleElement>> window_element(
      const AccessibleWindow& window) = 0;
};

// A connection to the desktop's accessibility service; fails with the reason when there is none.
Result<std::unique_ptr<Accessibility>> open_accessibility();

}  // namespace tolvy::platform
