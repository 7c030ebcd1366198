// The window's ways of asking the user or the desktop: file dialogs, message
// boxes and opening addresses. Behind an interface so that tests drive the
// window without anything blocking.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include "merge/MergeOptions.h"

class QWidget;

namespace qv {

class TMergeDialogs {
 public:
  virtual ~TMergeDialogs() = default;
  // The chosen file, empty when cancelled. filter uses "Name|*.a;*.b|Name2|*" form.
  // Open: the file must exist; the dialog starts in folder (empty: its own
  // choice). Save: the folder must exist; proposed is a name, or a path whose
  // folder the dialog starts in. Start asks about replacing, not the dialog.
  virtual QString OpenFile(QWidget* parent, const QString& filter, const QString& folder) = 0;
  virtual QString SaveFile(QWidget* parent, const QString& filter, const QString& defaultSuffix,
                           const QString& proposed) = 0;
  virtual void Warning(QWidget* parent, const QString& caption, const QString& text) = 0;
  // A question with one button per choice: the index of the chosen one, -1 when dismissed.
  virtual int Ask(QWidget* parent, const QString& caption, const QString& text, const QStringList& choices) = 0;
  // The merge choices beyond the window's lists: the video's own sound and
  // other tracks, the mix and the loudness target, the audio delay, the
  // output's length, deinterlacing, the music's fades and the first two audio
  // tracks' titles and languages.
  // Edits them in place; false when cancelled.
  virtual bool MergeChoices(QWidget* parent, TMergeSettings& settings) = 0;
  // Folders and web pages, in the desktop's default program; failures are not reported.
  virtual void OpenUrl(const QUrl& url) = 0;
};

// The real dialogs of the desktop.
class TQtMergeDialogs : public TMergeDialogs {
 public:
  QString OpenFile(QWidget* parent, const QString& filter, const QString& folder) override;
  QString SaveFile(QWidget* parent, const QString& filter, const QString& defaultSuffix,
                   const QString& proposedName) override;
  void Warning(QWidget* parent, const QString& caption, const QString& text) override;
  int Ask(QWidget* parent, const QString& caption, const QString& text, const QStringList& choices) override;
  bool MergeChoices(QWidget* parent, TMergeSettings& settings) override;
  void OpenUrl(const QUrl& url) override;
};

// "视频文件|*.3GP;*.ASF;|所有文件|*" -> "视频文件 (*.3GP *.ASF …);;所有文件 (*)" for
// Qt's dialogs (each pattern also in lower case).
QString QtFilter(const QString& filter);

}  // namespace qv
