#pragma once
// The X server as the tests see it through a second connection: what the window manager holds about
// the windows, the user's pointer, and a stand-in tray host.

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QPoint>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tavernel_test {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// A second connection to the X server, reading what the window manager sees and playing the user's
// pointer.
class XDisplay {
 public:
  XDisplay() : connection_(xcb_connect(nullptr, &screenNumber_)) {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screenNumber_; ++i) xcb_screen_next(&it);
    if (it.data) root_ = it.data->root;
  }
  ~XDisplay() { xcb_disconnect(connection_); }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  bool connected() const { return xcb_connection_has_error(connection_) == 0 && root_ != XCB_WINDOW_NONE; }

  xcb_atom_t atom(const char* name) {
    const auto cookie = xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name);
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection_, cookie, nullptr), &std::free);
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  // A property of 32-bit items (windows, atoms); empty when it isn't set.
  std::vector<uint32_t> property(xcb_window_t window, const char* name, xcb_atom_t type) {
    const auto cookie = xcb_get_property(connection_, 0, window, atom(name), type, 0, 1024);
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection_, cookie, nullptr), &std::free);
    if (!reply || reply->format != 32) return {};
    const auto* items = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    return {items, items + xcb_get_property_value_length(reply.get()) / 4};
  }
  std::vector<uint32_t> rootProperty(const char* name, xcb_atom_t type) { return property(root_, name, type); }

  // A window manager runs: it names its check window on the root.
  bool managed() { return !rootProperty("_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW).empty(); }

  // A left click at a point of the screen (in the X server's own pixels), as the user's pointer makes it.
  void click(QPoint at) {
    xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<int16_t>(at.x()),
                        static_cast<int16_t>(at.y()), 0);
    xcb_test_fake_input(connection_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    xcb_test_fake_input(connection_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    xcb_flush(connection_);
  }

 private:
  int screenNumber_ = 0;
  xcb_connection_t* connection_;
  xcb_window_t root_ = XCB_WINDOW_NONE;
};

// The tray host of a panel, standing in: it owns the tray selection and announces itself as panels
// do; it never embeds the icon.
class StandInTrayHost {
 public:
  StandInTrayHost() : connection_(xcb_connect(nullptr, &screenNumber_)) {}
  ~StandInTrayHost() { xcb_disconnect(connection_); }
  StandInTrayHost(const StandInTrayHost&) = delete;
  StandInTrayHost& operator=(const StandInTrayHost&) = delete;

  bool connected() const { return xcb_connection_has_error(connection_) == 0; }

  // Takes the tray selection of the screen and tells the clients, as a panel does when it starts.
  void start() {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screenNumber_; ++i) xcb_screen_next(&it);
    const xcb_window_t root = it.data->root;
    const xcb_window_t window = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t selection = atom("_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber_));
    xcb_set_selection_owner(connection_, window, selection, XCB_CURRENT_TIME);
    xcb_client_message_event_t event;
    std::memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = root;
    event.type = atom("MANAGER");
    event.data.data32[0] = XCB_CURRENT_TIME;
    event.data.data32[1] = selection;
    event.data.data32[2] = window;
    xcb_send_event(connection_, 0, root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&event));
    xcb_flush(connection_);
  }

 private:
  xcb_atom_t atom(const std::string& name) {
    const auto cookie = xcb_intern_atom(connection_, 0, static_cast<uint16_t>(name.size()), name.c_str());
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(connection_, cookie, nullptr),
                                                                         &std::free);
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  int screenNumber_ = 0;
  xcb_connection_t* connection_;
};

}  // namespace tavernel_test
