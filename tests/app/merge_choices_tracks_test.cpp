// The choices dialog's music fades and track titles and languages reach the
// merge settings; a language that is no ISO 639-2 code keeps the dialog open.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "GuiTestSupport.h"
#include "app/MergeDialogs.h"
#include "merge/TrackNames.h"

namespace qv {
namespace {

TEST(MergeChoicesDialogTest, FadesTitlesAndLanguagesComeBack) {
  test::App("merge_window_test");
  TMergeSettings settings{.FadeOutSec = 3};
  SetTrackTitle(settings, 1, "Old theme");
  SetTrackLanguage(settings, 1, "eng");
  bool shown = false, heldOpen = false;
  QString refusal;
  // The dialog is modal: answer it from the event loop once it shows.
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) return;
    auto* fadeIn = dialog->findChild<QDoubleSpinBox*>("fadeIn");
    auto* fadeOut = dialog->findChild<QDoubleSpinBox*>("fadeOut");
    auto* title1 = dialog->findChild<QLineEdit*>("title1");
    auto* title2 = dialog->findChild<QLineEdit*>("title2");
    auto* lang1 = dialog->findChild<QComboBox*>("lang1");
    auto* lang2 = dialog->findChild<QComboBox*>("lang2");
    auto* problem = dialog->findChild<QLabel*>("problem");
    auto* ok = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
    if (!fadeIn || !fadeOut || !title1 || !title2 || !lang1 || !lang2 || !problem || !ok) {
      dialog->reject();
      return;
    }
    // The settings' values, and the defaults shown where none is given.
    shown = fadeIn->value() == 0 && fadeOut->value() == 3 && title1->text() == "Old theme" &&
            lang1->currentText() == "eng" && title2->text().isEmpty() && title2->placeholderText() == "原声";
    fadeIn->setValue(2.5);
    title1->clear();
    title2->setText(" Commentary ");
    lang1->setEditText("");
    lang2->setEditText("jp");
    ok->click();
    heldOpen = dialog->isVisible() && problem->isVisible();
    refusal = problem->text();
    lang2->setEditText("JPN");
    ok->click();
  });
  TQtMergeDialogs dialogs;
  ASSERT_TRUE(dialogs.MergeChoices(nullptr, settings));
  EXPECT_TRUE(shown);
  EXPECT_TRUE(heldOpen);
  EXPECT_EQ(refusal, "音轨 2 的语言“jp”不是 ISO 639-2 代码（三个字母，如 zho、eng、und）");
  EXPECT_EQ(settings.FadeInSec, 2.5);
  EXPECT_EQ(settings.FadeOutSec, 3);
  // Cleared fields give the tracks their defaults again.
  EXPECT_EQ(TrackTitle(settings, 1), "");
  EXPECT_EQ(TrackLanguage(settings, 1), "");
  EXPECT_EQ(TrackTitle(settings, 2), "Commentary");
  EXPECT_EQ(TrackLanguage(settings, 2), "jpn");
  EXPECT_EQ(settings.TrackLabels.size(), 1u);
}

}  // namespace
}  // namespace qv
