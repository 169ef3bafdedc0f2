#include "shell/gtk/tray_x11.h"

#include <cairo-xcb.h>
#include <cairo.h>
#include <glib.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string_view>
#include <utility>

namespace tolvy::shell::gtk {
namespace {

constexpr uint32_t kRequestDock = 0;   // SYSTEM_TRAY_REQUEST_DOCK
constexpr uint32_t kXembedMapped = 1;  // XEMBED_MAPPED: the host maps the icon once embedded
constexpr uint16_t kFirstSize = 24;    // until the host gives the icon its size

struct Atoms {
  xcb_atom_t selection = XCB_ATOM_NONE;  // _NET_SYSTEM_TRAY_S<screen>
  xcb_atom_t opcode = XCB_ATOM_NONE;
  xcb_atom_t manager = XCB_ATOM_NONE;
  xcb_atom_t xembed_info = XCB_ATOM_NONE;
  xcb_atom_t tray_visual = XCB_ATOM_NONE;
  xcb_atom_t wm_name = XCB_ATOM_NONE;
  xcb_atom_t utf8 = XCB_ATOM_NONE;
  xcb_atom_t wm_pid = XCB_ATOM_NONE;
};

Atoms intern_atoms(xcb_connection_t* c, int screen) {
  std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  const char* names[] = {selection.c_str(),
                         "_NET_SYSTEM_TRAY_OPCODE",
                         "MANAGER",
                         "_XEMBED_INFO",
                         "_NET_SYSTEM_TRAY_VISUAL",
                         "_NET_WM_NAME",
                         "UTF8_STRING",
                         "_NET_WM_PID"};
  xcb_intern_atom_cookie_t cookies[std::size(names)];
  for (size_t i = 0; i < std::size(names); ++i) {
    cookies[i] = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(names[i])), names[i]);
  }
  xcb_atom_t found[std::size(names)];
  for (size_t i = 0; i < std::size(names); ++i) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookies[i], nullptr);
    found[i] = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    free(reply);
  }
  return {found[0], found[1], found[2], found[3], found[4], found[5], found[6], found[7]};
}

cairo_status_t read_png(void* closure, unsigned char* data, unsigned int length) {
  auto* rest = static_cast<std::string_view*>(closure);
  if (rest->size() < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, rest->data(), length);
  rest->remove_prefix(length);
  return CAIRO_STATUS_SUCCESS;
}

class XcbTrayIcon final : public X11TrayIcon {
 public:
  XcbTrayIcon(X11TrayIconSettings settings, xcb_connection_t* c, xcb_screen_t* screen, Atoms atoms,
              cairo_surface_t* image)
      : settings_(std::move(settings)), c_(c), screen_(screen), atoms_(atoms), image_(image) {}

  ~XcbTrayIcon() override {
    if (source_ != nullptr) {
      if (!g_source_is_destroyed(&source_->base)) g_source_destroy(&source_->base);
      g_source_unref(&source_->base);
    }
    drop_window();
    for (xcb_generic_event_t* event : pending_) free(event);
    cairo_surface_destroy(image_);
    // Cairo keeps a device per connection: it goes before the connection does.
    if (device_ != nullptr) {
      cairo_device_finish(device_);
      cairo_device_destroy(device_);
    }
    xcb_disconnect(c_);
  }

  uint32_t docked_window() const override { return docked_ ? window_ : 0; }

  // Listens for tray hosts and docks with the one running now, if any.
  void start() {
    // Hosts announce themselves with a message to the root window.
    uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, screen_->root, XCB_CW_EVENT_MASK, &mask);
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atoms_.selection), nullptr);
    if (owner != nullptr && owner->owner != XCB_WINDOW_NONE) dock(owner->owner);
    free(owner);
    watch();
    xcb_flush(c_);
  }

 private:
  struct Source {
    GSource base;
    XcbTrayIcon* self;
    gpointer fd_tag;
  };

  void watch() {
    static GSourceFuncs funcs = {
        [](GSource* source, gint* timeout) -> gboolean {
          *timeout = -1;
          return reinterpret_cast<Source*>(source)->self->take_events(false);
        },
        [](GSource* source) -> gboolean {
          auto* s = reinterpret_cast<Source*>(source);
          return s->self->take_events(g_source_query_unix_fd(source, s->fd_tag) != 0);
        },
        [](GSource* source, GSourceFunc, gpointer) -> gboolean {
          return reinterpret_cast<Source*>(source)->self->dispatch();
        },
        nullptr,
        nullptr,
        nullptr};
    source_ = reinterpret_cast<Source*>(g_source_new(&funcs, sizeof(Source)));
    source_->self = this;
    source_->fd_tag =
        g_source_add_unix_fd(&source_->base, xcb_get_file_descriptor(c_),
                             static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_attach(&source_->base, nullptr);
  }

  // Moves the events that arrived into the queue; reads the socket only when it has data, so
  // the loop never blocks here. True when there is something to handle.
  bool take_events(bool readable) {
    if (broken_) return true;  // for the dispatch that removes the source
    xcb_flush(c_);
    for (;;) {
      xcb_generic_event_t* event =
          readable ? xcb_poll_for_event(c_) : xcb_poll_for_queued_event(c_);
      if (event == nullptr) break;
      pending_.push_back(event);
    }
    if (xcb_connection_has_error(c_)) broken_ = true;
    return !pending_.empty() || broken_;
  }

  gboolean dispatch() {
    // A handler may make requests that queue more events: handle until none are left.
    for (;;) {
      if (pending_.empty()) take_events(false);
      if (pending_.empty()) break;
      xcb_generic_event_t* event = pending_.front();
      pending_.pop_front();
      handle(event);
      free(event);
    }
    xcb_flush(c_);
    if (!broken_) return G_SOURCE_CONTINUE;
    // The X server is gone; the toolkit's own connection ends the program.
    docked_ = false;
    return G_SOURCE_REMOVE;
  }

  void handle(const xcb_generic_event_t* event) {
    switch (event->response_type & 0x7f) {
      case XCB_CLIENT_MESSAGE: {
        auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
        if (message->type == atoms_.manager && message->data.data32[1] == atoms_.selection) {
          dock(message->data.data32[2]);
        }
        break;
      }
      case XCB_DESTROY_NOTIFY: {
        auto* destroyed = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
        // The host ended: wait for the next one's announcement.
        if (destroyed->window == manager_ && manager_ != XCB_WINDOW_NONE) {
          manager_ = XCB_WINDOW_NONE;
          drop_window();
        }
        break;
      }
      case XCB_REPARENT_NOTIFY: {
        auto* moved = reinterpret_cast<const xcb_reparent_notify_event_t*>(event);
        if (moved->window != window_) break;
        docked_ = moved->parent != screen_->root;
        // Back on the root window (a host that ended gives its icons back): hidden, never a
        // stray window on the desktop.
        if (!docked_) xcb_unmap_window(c_, window_);
        break;
      }
      case XCB_CONFIGURE_NOTIFY: {
        auto* configured = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
        if (configured->window != window_ || surface_ == nullptr) break;
        if (configured->width == width_ && configured->height == height_) break;
        width_ = configured->width;
        height_ = configured->height;
        cairo_xcb_surface_set_size(surface_, width_, height_);
        draw();
        break;
      }
      case XCB_EXPOSE: {
        auto* exposed = reinterpret_cast<const xcb_expose_event_t*>(event);
        if (exposed->window == window_ && exposed->count == 0) draw();
        break;
      }
      case XCB_BUTTON_PRESS: {
        auto* press = reinterpret_cast<const xcb_button_press_event_t*>(event);
        if (press->event != window_) break;
        // The press grabbed the pointer for this connection; the menu's grab on the toolkit's
        // connection needs it free, so the release is made sure of before it is asked for.
        xcb_ungrab_pointer(c_, press->time);
        free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        if (settings_.on_press) {
          settings_.on_press({press->detail, press->time, press->root_x, press->root_y});
        }
        break;
      }
      case XCB_ENTER_NOTIFY:
      case XCB_LEAVE_NOTIFY: {
        auto* crossing = reinterpret_cast<const xcb_enter_notify_event_t*>(event);
        if (crossing->event != window_ || !settings_.on_hover) break;
        settings_.on_hover((event->response_type & 0x7f) == XCB_ENTER_NOTIFY, crossing->root_x,
                           crossing->root_y);
        break;
      }
      default:
        break;  // errors (a host that vanished mid-request) included
    }
  }

  // The visual the host asks its icons to use, when it names one.
  xcb_visualid_t host_visual(xcb_window_t manager) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, manager, atoms_.tray_visual, XCB_ATOM_VISUALID, 0, 1), nullptr);
    xcb_visualid_t wanted = screen_->root_visual;
    if (reply != nullptr && reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
      wanted = *static_cast<xcb_visualid_t*>(xcb_get_property_value(reply));
    }
    free(reply);
    return wanted;
  }

  // One of this screen's visuals and its depth; none for a visual it does not have.
  std::pair<xcb_visualtype_t*, uint8_t> find_visual(xcb_visualid_t id) {
    for (auto depths = xcb_screen_allowed_depths_iterator(screen_); depths.rem;
         xcb_depth_next(&depths)) {
      for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem;
           xcb_visualtype_next(&visuals)) {
        if (visuals.data->visual_id == id) return {visuals.data, depths.data->depth};
      }
    }
    return {nullptr, 0};
  }

  void dock(xcb_window_t manager) {
    if (manager == manager_ && window_ != XCB_WINDOW_NONE) return;
    drop_window();
    manager_ = XCB_WINDOW_NONE;
    // To learn when the host ends; a host already gone fails this and is not waited on.
    uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_generic_error_t* error = xcb_request_check(
        c_, xcb_change_window_attributes_checked(c_, manager, XCB_CW_EVENT_MASK, &mask));
    if (error != nullptr) {
      free(error);
      return;
    }
    manager_ = manager;

    auto [visual, depth] = find_visual(host_visual(manager));
    if (visual == nullptr || (depth != 32 && visual->visual_id != screen_->root_visual)) {
      visual = find_visual(screen_->root_visual).first;
      depth = screen_->root_depth;
    }
    window_ = xcb_generate_id(c_);
    uint32_t events = XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                      XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_ENTER_WINDOW |
                      XCB_EVENT_MASK_LEAVE_WINDOW;
    if (depth == 32) {
      // A host that composites its icons: transparent around the picture.
      colormap_ = xcb_generate_id(c_);
      xcb_create_colormap(c_, XCB_COLORMAP_ALLOC_NONE, colormap_, screen_->root, visual->visual_id);
      uint32_t values[] = {0, 0, events, colormap_};
      xcb_create_window(
          c_, depth, window_, screen_->root, 0, 0, kFirstSize, kFirstSize, 0,
          XCB_WINDOW_CLASS_INPUT_OUTPUT, visual->visual_id,
          XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_EVENT_MASK | XCB_CW_COLORMAP, values);
    } else {
      // Otherwise the tray's own background shows through.
      uint32_t values[] = {XCB_BACK_PIXMAP_PARENT_RELATIVE, events};
      xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, kFirstSize,
                        kFirstSize, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                        XCB_CW_BACK_PIXMAP | XCB_CW_EVENT_MASK, values);
    }
    width_ = height_ = kFirstSize;

    uint32_t info[] = {0, kXembedMapped};  // protocol version 0
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, atoms_.xembed_info, atoms_.xembed_info,
                        32, 2, info);
    for (xcb_atom_t name : {atoms_.wm_name, static_cast<xcb_atom_t>(XCB_ATOM_WM_NAME)}) {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, name, atoms_.utf8, 8,
                          static_cast<uint32_t>(settings_.title.size()), settings_.title.data());
    }
    uint32_t pid = static_cast<uint32_t>(getpid());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, atoms_.wm_pid, XCB_ATOM_CARDINAL, 32, 1,
                        &pid);
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) == 0) {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLIENT_MACHINE,
                          XCB_ATOM_STRING, 8, static_cast<uint32_t>(std::strlen(host)), host);
    }

    surface_ = cairo_xcb_surface_create(c_, window_, visual, width_, height_);
    if (device_ == nullptr) device_ = cairo_device_reference(cairo_surface_get_device(surface_));

    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = manager;
    message.type = atoms_.opcode;
    message.data.data32[0] = XCB_CURRENT_TIME;
    message.data.data32[1] = kRequestDock;
    message.data.data32[2] = window_;
    xcb_send_event(c_, 0, manager, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<char*>(&message));
    xcb_flush(c_);
  }

  void drop_window() {
    if (window_ == XCB_WINDOW_NONE) return;
    cairo_surface_destroy(surface_);
    surface_ = nullptr;
    xcb_destroy_window(c_, window_);
    window_ = XCB_WINDOW_NONE;
    if (colormap_ != XCB_COLORMAP_NONE) xcb_free_colormap(c_, colormap_);
    colormap_ = XCB_COLORMAP_NONE;
    docked_ = false;
  }

  // The picture, as large as fits and centred, over the background.
  void draw() {
    if (surface_ == nullptr || width_ == 0 || height_ == 0) return;
    xcb_clear_area(c_, 0, window_, 0, 0, 0, 0);
    int image_width = cairo_image_surface_get_width(image_);
    int image_height = cairo_image_surface_get_height(image_);
    double scale = std::min(static_cast<double>(width_) / image_width,
                            static_cast<double>(height_) / image_height);
    cairo_t* cr = cairo_create(surface_);
    cairo_translate(cr, (width_ - image_width * scale) / 2, (height_ - image_height * scale) / 2);
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, image_, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface_);
    xcb_flush(c_);
  }

  X11TrayIconSettings settings_;
  xcb_connection_t* c_;
  xcb_screen_t* screen_;  // within the connection's setup
  Atoms atoms_;
  cairo_surface_t* image_;
  cairo_device_t* device_ = nullptr;
  Source* source_ = nullptr;
  std::deque<xcb_generic_event_t*> pending_;
  bool broken_ = false;

  xcb_window_t manager_ = XCB_WINDOW_NONE;  // the tray host's selection owner
  xcb_window_t window_ = XCB_WINDOW_NONE;   // the icon
  xcb_colormap_t colormap_ = XCB_COLORMAP_NONE;
  cairo_surface_t* surface_ = nullptr;
  uint16_t width_ = 0;
  uint16_t height_ = 0;
  bool docked_ = false;
};

}  // namespace

Result<std::unique_ptr<X11TrayIcon>> X11TrayIcon::open(X11TrayIconSettings settings) {
  std::string_view png = settings.icon_png;
  cairo_surface_t* image = cairo_image_surface_create_from_png_stream(read_png, &png);
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS ||
      cairo_image_surface_get_width(image) == 0) {
    cairo_surface_destroy(image);
    return fail("the tray icon is no PNG image");
  }
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(settings.display.c_str(), &screen_number);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    cairo_surface_destroy(image);
    return fail("the tray cannot reach the X display " + settings.display);
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) {
    xcb_disconnect(c);
    cairo_surface_destroy(image);
    return fail("the X display " + settings.display + " has no screen " +
                std::to_string(screen_number));
  }
  Atoms atoms = intern_atoms(c, screen_number);
  auto icon = std::make_unique<XcbTrayIcon>(std::move(settings), c, screens.data, atoms, image);
  icon->start();
  return std::unique_ptr<X11TrayIcon>(std::move(icon));
}

}  // namespace tolvy::shell::gtk
