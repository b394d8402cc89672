#include "tavernel_core/window_fit.hpp"

#include <gtest/gtest.h>

#include "support/qt_print.hpp"

using namespace tavernel;

// The setup window (700 x 580, usable from 420 x 300) on the screens people have, at scale 1 and 2
// (a screen of 1366 x 768 pixels is 683 x 384 points at scale 2), with and without a frame.
TEST(WindowFit, NeverLargerThanTheScreenAndCentredOnIt) {
  const QSize setup(700, 580), smallest(420, 300);
  const QMargins none, frame(1, 24, 1, 1);
  const struct {
    QRect available;
    QMargins frame;
    WindowFit fit;
  } cases[] = {
      // Room enough: its own size, centred (the frame included).
      {QRect(0, 0, 1920, 1080), none, {QSize(700, 580), smallest, QPoint(610, 250)}},
      {QRect(0, 0, 1920, 1080), frame, {QSize(700, 580), smallest, QPoint(610, 261)}},
      // A panel at the top: the free area starts below it.
      {QRect(0, 32, 1366, 736), none, {QSize(700, 580), smallest, QPoint(333, 110)}},
      // Scale 2 on 1920 x 1080: the height is what the screen has, less the frame.
      {QRect(0, 0, 960, 540), frame, {QSize(700, 515), smallest, QPoint(130, 24)}},
      // Scale 2 on 1366 x 768 and 1280 x 720: both sides shrink; so does the smallest size.
      {QRect(0, 0, 683, 384), frame, {QSize(681, 359), QSize(420, 300), QPoint(1, 24)}},
      {QRect(0, 0, 640, 360), frame, {QSize(638, 335), QSize(420, 300), QPoint(1, 24)}},
      {QRect(0, 0, 400, 250), none, {QSize(400, 250), QSize(400, 250), QPoint(0, 0)}},
      // A second screen to the right.
      {QRect(1920, 0, 640, 360), none, {QSize(640, 360), QSize(420, 300), QPoint(1920, 0)}},
  };
  for (const auto& c : cases) {
    const WindowFit fit = fitWindow(setup, smallest, c.available, c.frame);
    EXPECT_EQ(fit, c.fit) << c.available.width() << "x" << c.available.height() << " got " << fit.size.width() << "x"
                          << fit.size.height() << " at " << fit.topLeft.x() << "," << fit.topLeft.y();
    const QRect outer = QRect(fit.topLeft, fit.size).marginsAdded(c.frame);
    EXPECT_TRUE(fitsOn(outer, c.available)) << c.available.width() << "x" << c.available.height();
  }
  EXPECT_FALSE(fitsOn(QRect(0, 0, 700, 580), QRect(0, 0, 683, 384)));
}
