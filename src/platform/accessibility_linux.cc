// The accessibility tree through AT-SPI, spoken over a D-Bus connection of our own to the
// desktop's accessibility bus.
//
// Not through libatspi: in a GTK program (this one) the toolkit's accessibility bridge shares
// libatspi's one process-wide connection, and a call made from a worker thread would dispatch
// the bridge's incoming requests into GTK on that thread. A private GDBus connection is safe on
// any thread and serves nobody but us.
#include <atspi/atspi-constants.h>
#include <gio/gio.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "platform/accessibility.h"
#include "platform/session_bus.h"

namespace tolvy::platform {
namespace {

// A call into a program is bounded, so a hung program cannot hold a read for long.
constexpr int kCallTimeoutMs = 2000;

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

std::string error_text(GError* error, const char* fallback) {
  std::string out = error != nullptr && error->message != nullptr ? error->message : fallback;
  if (error != nullptr) g_error_free(error);
  return out;
}

Result<GDBusConnection*> connect(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) return fail(error_text(error, "the bus could not be reached"));
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

// The address of the accessibility bus, as its launcher tells it on the session bus.
Result<std::string> accessibility_bus_address() {
  if (const char* address = getenv("AT_SPI_BUS_ADDRESS"); address != nullptr && *address != 0) {
    return std::string(address);
  }
  if (!session_bus_known()) {
    return fail("there is no session bus to find the accessibility service on");
  }
  GError* error = nullptr;
  gchar* session = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (session == nullptr) return fail(error_text(error, "no session bus"));
  Result<GDBusConnection*> bus = connect(session);
  g_free(session);
  if (!bus) return bus.failure();
  GVariant* reply = g_dbus_connection_call_sync(
      *bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  g_dbus_connection_close_sync(*bus, nullptr, nullptr);
  g_object_unref(*bus);
  if (reply == nullptr) {
    return fail("the accessibility service is not running (" + error_text(error, "") + ")");
  }
  const gchar* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  std::string out = address;
  g_variant_unref(reply);
  return out;
}

// One connection to the accessibility bus, shared by the elements of one read.
class Bus {
 public:
  explicit Bus(GDBusConnection* connection) : connection_(connection) {}
  ~Bus() {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // The reply of a method call; null when it failed.
  Variant call(const std::string& name, const std::string& path, const char* interface,
               const char* method, GVariant* parameters, const char* reply_type) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, name.c_str(), path.c_str(), interface, method, parameters,
        G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
        nullptr);
    return Variant(reply);
  }

  // A property's value, unwrapped from its variant; null when it cannot be read.
  Variant property(const std::string& name, const std::string& path, const char* interface,
                   const char* property) {
    Variant reply = call(name, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", interface, property), "(v)");
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    return Variant(value);
  }

  std::optional<uint32_t> process_of(const std::string& name) {
    Variant reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
    if (!reply) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply.get(), "(u)", &pid);
    return pid;
  }

 private:
  GDBusConnection* connection_;
};

// An object on the bus: the name of the program's connection and the object's path.
struct Ref {
  std::string name;
  std::string path;
};
using Refs = std::vector<Ref>;

std::optional<std::string> string_of(const Variant& value) {
  if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
  return decode_utf8_lossy(g_variant_get_string(value.get(), nullptr));
}

// The object's children, or none when they cannot be had.
std::optional<Refs> children_of(Bus& bus, const Ref& object) {
  Variant reply = bus.call(object.name, object.path, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetChildren",
                           nullptr, "(a(so))");
  if (!reply) return std::nullopt;
  Refs out;
  GVariantIter* children = nullptr;
  g_variant_get(reply.get(), "(a(so))", &children);
  const gchar* name = nullptr;
  const gchar* path = nullptr;
  while (g_variant_iter_next(children, "(&s&o)", &name, &path)) {
    if (std::string_view(path) == ATSPI_DBUS_PATH_NULL) continue;
    out.push_back({name, path});
  }
  g_variant_iter_free(children);
  return out;
}

class BusElement : public AccessibleElement {
 public:
  BusElement(std::shared_ptr<Bus> bus, std::shared_ptr<const Refs> siblings, size_t index)
      : bus_(std::move(bus)), siblings_(std::move(siblings)), index_(index) {}

  std::optional<bool> is_password() override {
    std::optional<uint32_t> role = this->role();
    if (!role) return std::nullopt;
    return *role == ATSPI_ROLE_PASSWORD_TEXT;
  }

  std::optional<ElementKind> kind() override {
    std::optional<uint32_t> role = this->role();
    if (!role) return std::nullopt;
    switch (*role) {
      case ATSPI_ROLE_ENTRY:
      case ATSPI_ROLE_TEXT:
      case ATSPI_ROLE_EDITBAR:
      case ATSPI_ROLE_SPIN_BUTTON:
      case ATSPI_ROLE_PASSWORD_TEXT:
        return ElementKind::kEdit;
      case ATSPI_ROLE_DOCUMENT_FRAME:
      case ATSPI_ROLE_DOCUMENT_WEB:
      case ATSPI_ROLE_DOCUMENT_TEXT:
      case ATSPI_ROLE_DOCUMENT_EMAIL:
      case ATSPI_ROLE_DOCUMENT_PRESENTATION:
      case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
      case ATSPI_ROLE_TERMINAL:
        return ElementKind::kDocument;
      default:
        return ElementKind::kOther;
    }
  }

  std::optional<std::string> text(size_t max_chars) override {
    const Ref& self = ref();
    Variant count =
        bus_->property(self.name, self.path, ATSPI_DBUS_INTERFACE_TEXT, "CharacterCount");
    if (!count || !g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32)) return std::nullopt;
    gint32 end = std::max<gint32>(g_variant_get_int32(count.get()), 0);
    if (static_cast<size_t>(end) > max_chars) end = static_cast<gint32>(max_chars);
    Variant reply = bus_->call(self.name, self.path, ATSPI_DBUS_INTERFACE_TEXT, "GetText",
                               g_variant_new("(ii)", 0, end), "(s)");
    if (!reply) return std::nullopt;
    const gchar* raw = nullptr;
    g_variant_get(reply.get(), "(&s)", &raw);
    // A container's text holds U+FFFC for each embedded child; text made of nothing else lies
    // in the children, and counts as not read here.
    std::string plain;
    bool embedded = false;
    for (char32_t c : to_utf32(decode_utf8_lossy(raw))) {
      if (c == U'\uFFFC') {
        embedded = true;
      } else {
        append_utf8(plain, c);
      }
    }
    if (embedded && plain.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
    return plain;
  }

  std::optional<std::string> name() override {
    const Ref& self = ref();
    return string_of(bus_->property(self.name, self.path, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "Name"));
  }

  std::optional<std::string> value() override {
    const Ref& self = ref();
    Variant current =
        bus_->property(self.name, self.path, ATSPI_DBUS_INTERFACE_VALUE, "CurrentValue");
    if (!current || !g_variant_is_of_type(current.get(), G_VARIANT_TYPE_DOUBLE)) {
      return std::nullopt;
    }
    // The control's own wording of its value where it gives one ("50 %"), else the number.
    std::optional<std::string> text =
        string_of(bus_->property(self.name, self.path, ATSPI_DBUS_INTERFACE_VALUE, "Text"));
    if (text && !text->empty()) return text;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", g_variant_get_double(current.get()));
    return std::string(buffer);
  }

  std::unique_ptr<AccessibleElement> first_child() override {
    std::optional<Refs> children = children_of(*bus_, ref());
    if (!children || children->empty()) return nullptr;
    return std::make_unique<BusElement>(bus_, std::make_shared<const Refs>(std::move(*children)),
                                        0);
  }

  std::unique_ptr<AccessibleElement> next_sibling() override {
    if (index_ + 1 >= siblings_->size()) return nullptr;
    return std::make_unique<BusElement>(bus_, siblings_, index_ + 1);
  }

 private:
  const Ref& ref() const { return (*siblings_)[index_]; }

  std::optional<uint32_t> role() {
    if (!role_) {
      const Ref& self = ref();
      Variant reply = bus_->call(self.name, self.path, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetRole",
                                 nullptr, "(u)");
      if (!reply) return std::nullopt;
      guint32 role = 0;
      g_variant_get(reply.get(), "(u)", &role);
      role_ = role;
    }
    return role_;
  }

  std::shared_ptr<Bus> bus_;
  std::shared_ptr<const Refs> siblings_;  // the parent's children, this one among them
  size_t index_;
  std::optional<uint32_t> role_;
};

class BusAccessibility : public Accessibility {
 public:
  explicit BusAccessibility(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}

  Result<std::unique_ptr<AccessibleElement>> window_element(
      const AccessibleWindow& window) override {
    std::optional<Refs> programs =
        children_of(*bus_, {ATSPI_DBUS_NAME_REGISTRY, ATSPI_DBUS_PATH_ROOT});
    if (!programs) return fail("the accessibility registry does not answer");
    for (const Ref& program : *programs) {
      if (bus_->process_of(program.name) != window.pid) continue;
      std::optional<Refs> tops = children_of(*bus_, program);
      if (!tops || tops->empty()) continue;
      auto shared = std::make_shared<const Refs>(std::move(*tops));
      // The program's top-level element with the window's title, else its only one.
      for (size_t i = 0; i < shared->size(); ++i) {
        std::optional<std::string> name = string_of(bus_->property(
            (*shared)[i].name, (*shared)[i].path, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "Name"));
        if (name == window.title) {
          return std::unique_ptr<AccessibleElement>(std::make_unique<BusElement>(bus_, shared, i));
        }
      }
      if (shared->size() == 1) {
        return std::unique_ptr<AccessibleElement>(std::make_unique<BusElement>(bus_, shared, 0));
      }
    }
    return fail("the window is not in the accessibility tree");
  }

 private:
  std::shared_ptr<Bus> bus_;
};

}  // namespace

Result<std::unique_ptr<Accessibility>> open_accessibility() {
  Result<std::string> address = accessibility_bus_address();
  if (!address) return address.failure();
  Result<GDBusConnection*> connection = connect(*address);
  if (!connection) {
    return fail("the accessibility service could not be reached (" + connection.error() + ")");
  }
  return std::unique_ptr<Accessibility>(
      std::make_unique<BusAccessibility>(std::make_shared<Bus>(*connection)));
}

}  // namespace tolvy::platform
