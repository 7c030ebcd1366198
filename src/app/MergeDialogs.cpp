#include "app/MergeDialogs.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

namespace qv {

QString QtFilter(const QString& filter) {
  const qsizetype bar = filter.indexOf('|');
  if (bar < 0) return filter;
  QStringList patterns = filter.mid(bar + 1).split(';', Qt::SkipEmptyParts);
  // The lists are upper case; Linux file names are case-sensitive.
  const QStringList given = patterns;
  for (const QString& p : given) patterns << p.toLower() << p.toUpper();
  patterns.removeDuplicates();
  return filter.left(bar) + " (" + patterns.join(' ') + ")";
}

QString TQtMergeDialogs::OpenFile(QWidget* parent, const QString& filter, const QString& folder) {
  QFileDialog dialog(parent);
  if (!folder.isEmpty()) dialog.setDirectory(folder);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setNameFilter(QtFilter(filter));
  dialog.setOption(QFileDialog::ReadOnly, false);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().constFirst();
}

QString TQtMergeDialogs::SaveFile(QWidget* parent, const QString& filter, const QString& defaultSuffix,
                                  const QString& proposedName) {
  QFileDialog dialog(parent);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilter(QtFilter(filter));
  dialog.setDefaultSuffix(defaultSuffix);
  dialog.selectFile(proposedName);
  // Start asks about an existing output, under the name the container gives it.
  dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().constFirst();
}

void TQtMergeDialogs::Warning(QWidget* parent, const QString& caption, const QString& text) {
  QMessageBox::warning(parent, caption, text);
}

int TQtMergeDialogs::Ask(QWidget* parent, const QString& caption, const QString& text, const QStringList& choices) {
  QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::NoButton, parent);
  QList<QAbstractButton*> buttons;
  for (const QString& choice : choices) buttons << box.addButton(choice, QMessageBox::AcceptRole);
  box.setEscapeButton(box.addButton("取消", QMessageBox::RejectRole));
  box.exec();
  return static_cast<int>(buttons.indexOf(box.clickedButton()));
}

void TQtMergeDialogs::OpenUrl(const QUrl& url) { QDesktopServices::openUrl(url); }

}  // namespace qv
