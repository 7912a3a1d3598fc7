#include "app/oneshot.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/app_testutil.h"

namespace qel::app {
namespace {

using testutil::s;
using testutil::waitFor;

TEST(OneshotDigits, KeepOnlyDigitsAndGroupFromTheLeft) {
  EXPECT_EQ(s(oneshotDigits(" 12a-3 4٣5\t")), "12345");  // other scripts' digits are not 0-9
  struct Case {
    QString text;
    int size;
    QString sep;
    std::string want;
  };
  const Case cases[] = {
      {"123456789", 3, " ", "123 456 789"},
      {"123 456 78", 3, " ", "123 456 78"},
      {"123456", 2, "-", "12-34-56"},
      {"12-34-5", 2, "-", "12-34-5"},
      {"", 3, " ", ""},
      {"abc", 2, "-", ""},
      {"12345", 0, " ", "12345"},
      {"1 2 3", -1, " ", "123"},
      {"1", 3, " ", "1"},
      {"1234", 1, ".", "1.2.3.4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s(groupDigits(c.text, c.size, c.sep)), c.want) << s(c.text) << " " << c.size;
  }
  EXPECT_EQ(s(groupedCode("123456789")), "123 456 789");
  EXPECT_EQ(s(groupedPassword("123456")), "12-34-56");
}

class OneshotDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_.resize(700, 500);
    window_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    openOneshotDialog(&window_, [this](std::optional<OneshotCodes> c) {
      done_ = true;
      codes_ = std::move(c);
    });
    dialog_ = window_.findChild<QWidget*>("OneshotDialog");
    ASSERT_NE(dialog_, nullptr);
    code_ = dialog_->findChild<QLineEdit*>("code");
    password_ = dialog_->findChild<QLineEdit*>("password");
    connect_ = dialog_->findChild<QPushButton*>("connect");
  }

  QWidget window_;
  QWidget* dialog_ = nullptr;
  QLineEdit *code_ = nullptr, *password_ = nullptr;
  QPushButton* connect_ = nullptr;
  bool done_ = false;
  std::optional<OneshotCodes> codes_;
};

TEST_F(OneshotDialogTest, TakesOnlyDigitsAndEnablesOnlyWithNineAndSix) {
  EXPECT_EQ(s(code_->placeholderText()), "9 цифр");
  EXPECT_EQ(s(password_->placeholderText()), "6 цифр");
  EXPECT_EQ(password_->echoMode(), QLineEdit::Normal);
  EXPECT_TRUE(waitFor([&] { return code_->hasFocus(); }));
  QTest::keyClicks(code_, "12a 3-4567");
  EXPECT_EQ(s(code_->text()), "1234567");
  QTest::keyClicks(code_, "8");
  QTest::keyClicks(password_, "12345");
  EXPECT_FALSE(connect_->isEnabled());  // 8 code digits
  QTest::keyClicks(code_, "9");
  EXPECT_TRUE(password_->hasFocus());   // the ninth digit moves on
  EXPECT_FALSE(connect_->isEnabled());  // 5 password digits
  QTest::keyClicks(password_, "67");
  EXPECT_EQ(s(password_->text()), "123456");  // at most 6
  EXPECT_TRUE(connect_->isEnabled());
  QTest::keyClick(password_, Qt::Key_Return);
  ASSERT_TRUE(done_);
  ASSERT_TRUE(codes_.has_value());
  EXPECT_EQ(s(codes_->code), "123456789");
  EXPECT_EQ(s(codes_->password), "123456");
}

TEST_F(OneshotDialogTest, APasteOfElevenDigitsKeepsTheFirstNine) {
  QApplication::clipboard()->setText("123 456 789 01");
  code_->setFocus();
  code_->paste();
  EXPECT_EQ(s(code_->text()), "123456789");
  EXPECT_TRUE(password_->hasFocus());
  // Enter with too few password digits does nothing.
  QTest::keyClicks(password_, "12");
  QTest::keyClick(password_, Qt::Key_Return);
  EXPECT_FALSE(done_);
}

TEST_F(OneshotDialogTest, CancelAndAClickBesideGiveNothing) {
  dialog_->findChild<QPushButton*>("cancel")->click();
  ASSERT_TRUE(done_);
  EXPECT_FALSE(codes_.has_value());

  done_ = false;
  openOneshotDialog(&window_, [this](std::optional<OneshotCodes> c) {
    done_ = true;
    codes_ = std::move(c);
  });
  QWidget* again = nullptr;
  ASSERT_TRUE(waitFor([&] {
    for (QWidget* w : window_.findChildren<QWidget*>("OneshotDialog")) {
      if (w->isVisible()) again = w;
    }
    return again != nullptr;
  }));
  QTest::keyClicks(again->findChild<QLineEdit*>("code"), "123456789");
  QTest::mouseClick(again, Qt::LeftButton, {}, QPoint(3, 3));
  ASSERT_TRUE(done_);
  EXPECT_FALSE(codes_.has_value());
}

}  // namespace
}  // namespace qel::app
