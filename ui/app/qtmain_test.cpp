// The unit tests' main: one QApplication for the process, on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // Test windows close and open again; the process lives until the tests are done.
  QApplication::setQuitOnLastWindowClosed(false);
  return RUN_ALL_TESTS();
}
