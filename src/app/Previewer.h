// The live preview of a running job: a small window beside the merge window
// that shows the latest encoded picture, captioned with its time.
//
// The engine makes a TQtPreviewer through the factory on its worker thread,
// calls PaintFrame there and destroys it on whichever thread drops the
// preview. The window itself lives on the main thread only: PaintFrame copies
// the picture and queues one paint; pictures that arrive before that paint has
// run replace the waiting one, so a busy main thread never builds a backlog.
#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <memory>

#include "engine/EngineEvents.h"

namespace qv {

struct TPreviewShared;

// The bitmap's pixels as an RGB32 image (a deep copy). Any thread.
QImage BitmapImage(const TBitmap& ABitmap);

// Where the preview of a picture first opens: at most half the screen each
// way, never larger than the picture, its shape kept; beside `avoid` (the
// merge window, so that its Stop button stays reachable) where there is room,
// else in the screen's top left corner; centred when there is nothing to avoid.
QRect PreviewGeometry(const QRect& screen, const QRect& avoid, const QSize& picture);

// A top-level window with this property true is the one previews open beside.
inline constexpr const char* kPreviewAvoidProperty = "qvPreviewAvoid";

class TPreviewWindow : public QWidget {
  Q_OBJECT

 public:
  // shared: the previewer's; none for a window that shows only a notice.
  explicit TPreviewWindow(std::shared_ptr<TPreviewShared> shared);

  // Main thread. Sizes the window to the picture and captions it with APTS.
  void ShowPicture(QImage APicture, int AFrameNumber, std::int64_t APTS);
  // Main thread. A text instead of a picture, for a job that has none to show.
  void ShowNotice(const QString& text);
  const QString& Notice() const { return FNotice; }

  const QImage& Picture() const { return FPicture; }
  int FrameNumber() const { return FFrameNumber; }
  std::int64_t PTS() const { return FPTS; }
  // Pictures shown since the window was made.
  int PicturesShown() const { return FPicturesShown; }

 signals:
  void PictureShown(int AFrameNumber);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  // Opens the window for content of this size where PreviewGeometry says.
  void Place(const QSize& content);
  std::shared_ptr<TPreviewShared> FShared;
  QImage FPicture;
  QString FNotice;
  int FFrameNumber = 0;
  std::int64_t FPTS = 0;
  int FPicturesShown = 0;
  bool FDragging = false;
  QPoint FDragOffset;  // from the window's position to the pointer
};

class TQtPreviewer : public TPreviewer {
 public:
  // Any thread; needs a QApplication.
  TQtPreviewer();
  // Any thread: the window is deleted on the main thread.
  ~TQtPreviewer() override;
  TQtPreviewer(const TQtPreviewer&) = delete;
  TQtPreviewer& operator=(const TQtPreviewer&) = delete;

  // Any thread; false once the user has closed the window.
  bool PaintFrame(const TBitmap& ABitmap, int AFrameNumber, std::int64_t APTS) override;

  // The factory the encoder takes.
  static std::unique_ptr<TPreviewer> Create() { return std::make_unique<TQtPreviewer>(); }

 private:
  std::shared_ptr<TPreviewShared> FShared;
};

}  // namespace qv
