/*
 * Checks how the end of xdg-open is turned into a failure text, and how that text is put into the
 * notice for the user. A table pairs each way of ending with the expected text, or with none when
 * the end counts as normal.
 */
#include "tavernel_core/desktop_open.hpp"

#include <gtest/gtest.h>

#include "support/qt_print.hpp"

using namespace tavernel;

TEST(DesktopOpen, AFailedOpenerIsToldApartFromAViewerThatEnded) {
  // The last number decides between equal ends: status 1 after 0.1 is a failure of xdg-open, after
  // 600 it belongs to the viewer. A crash is treated likewise, at 0.1 against 60.
  const struct {
    OpenerEnd end;
    const char* failure;  // none: nullptr
  } cases[] = {
      {{true, false, 0, 0.2}, nullptr},
      {{true, false, 3, 0.2}, "xdg-open found no program to open it with (status 3)"},
      {{true, false, 4, 1.5}, "the program xdg-open chose failed (status 4)"},
      {{true, false, 2, 0.1}, "xdg-open found nothing there (status 2)"},
      {{true, false, 1, 0.1}, "xdg-open refused its arguments (status 1)"},
      {{true, false, 127, 0.1}, "xdg-open failed (status 127)"},
      {{true, true, 0, 0.1}, "xdg-open crashed"},
      {{false, false, 0, 0}, "xdg-open could not be run (is xdg-utils installed?)"},
      // A browser or editor run in the foreground that the user closed much later: its own status.
      {{true, false, 1, 600}, nullptr},
      {{true, true, 0, 60}, nullptr},
  };
  for (const auto& c : cases) {
    const auto failure = openerFailure(c.end);
    if (!c.failure) {
      EXPECT_FALSE(failure) << failure->toStdString();
    } else {
      EXPECT_EQ(failure, std::optional(QString::fromUtf8(c.failure)));
    }
  }
  const OpenFailedNotice log = openFailedNotice(OpenTarget::log, QStringLiteral("xdg-open failed (status 9)"));
  // The notice adds the full stop, so failure texts come without one.
  EXPECT_EQ(log.message, QStringLiteral("Tavernel couldn't show its log: xdg-open failed (status 9)."));
  EXPECT_EQ(openFailedNotice(OpenTarget::tavernel, QString()).byHand, QStringLiteral("Open this address in your browser:"));
}
