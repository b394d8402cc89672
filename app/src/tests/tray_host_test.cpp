// The tray on a real X server (run by under_xvfb.sh): a tray host that starts after the app is
// adopted, and a left click on the icon opens the menu. The host is a stand-in that owns the
// tray selection and announces itself as panels do; it never embeds the icon.

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <cstring>
#include <memory>

#include "support/qt_print.hpp"
#include "support/qt_wait.hpp"
#include "tray_menu.hpp"
#include "ui_support.hpp"

using namespace tavernel;

namespace {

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

}  // namespace

TEST(TrayHost, ALateTrayHostIsAdoptedAndALeftClickOpensTheMenu) {
  if (qgetenv("QT_QPA_PLATFORM") != "xcb") GTEST_SKIP() << "needs an X server (under_xvfb.sh)";
  tavernel_test::WidgetsApp widgets;
  StandInTrayHost host;
  ASSERT_TRUE(host.connected());
  TrayMenu tray(true, &QSystemTrayIcon::isSystemTrayAvailable, std::chrono::milliseconds(50));
  tray.show(menuEntries({State::of(State::Kind::running), {}, {}}), true);
  ASSERT_FALSE(tray.hasTray());  // no panel yet: the window stands in
  ASSERT_TRUE(tray.window()->isVisible());

  host.start();
  ASSERT_TRUE(tavernel_test::pumpUntil([&] { return tray.hasTray(); }, 10000));
  EXPECT_FALSE(tray.window()->isVisible());

  // The icon's own widget takes a left click as the platform delivers it.
  QWidget* icon = nullptr;
  tavernel_test::pumpUntil([&] {
    for (QWidget* w : QApplication::allWidgets())
      if (std::strcmp(w->metaObject()->className(), "QSystemTrayIconSys") == 0) icon = w;
    return icon != nullptr;
  }, 5000);
  if (icon) {
    QTest::mouseClick(icon, Qt::LeftButton, {}, QPoint(4, 4));
  } else {
    emit tray.trayIcon()->activated(QSystemTrayIcon::Trigger);  // another tray back end
  }
  EXPECT_TRUE(tavernel_test::pumpUntil([&] { return tray.menu().isVisible(); }, 5000));
  EXPECT_TRUE(tavernel_test::saveScreenshot(tray.menu(), QStringLiteral("tray-menu-left-click")));
}
