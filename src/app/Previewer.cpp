#include "app/Previewer.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QWindow>
#include <atomic>
#include <bit>
#include <mutex>

#include "engine/FFUtils.h"

namespace qv {

// The bitmap's 15-, 16- and 32-bit layouts are little-endian words, which Qt's
// formats of the same names only are on a little-endian machine.
static_assert(std::endian::native == std::endian::little);

struct TPreviewShared {
  std::mutex Lock;  // guards Picture, FrameNumber, PTS, Queued
  QImage Picture;   // the latest picture not yet shown
  int FrameNumber = 0;
  std::int64_t PTS = 0;
  bool Queued = false;  // a paint waits on the main thread
  std::atomic<bool> Closed{false};   // by the user
  std::atomic<bool> Dropped{false};  // by the engine
  QPointer<TPreviewWindow> Window;   // main thread only
};

namespace {

bool OnMainThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

// Queued, so that a worker never waits for the main thread here.
template <class F>
void PostToMainThread(F fn) {
  if (QCoreApplication* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

// Main thread: shows the picture waiting in s, making the window on first use.
void ShowLatest(const std::shared_ptr<TPreviewShared>& s) {
  QImage picture;
  int frameNumber;
  std::int64_t pts;
  {
    std::lock_guard lock(s->Lock);
    s->Queued = false;
    picture.swap(s->Picture);
    frameNumber = s->FrameNumber;
    pts = s->PTS;
  }
  if (s->Closed || s->Dropped || picture.isNull()) return;
  if (!s->Window) s->Window = new TPreviewWindow(s);
  s->Window->ShowPicture(std::move(picture), frameNumber, pts);
}

QImage CopyOf(const TBitmap& b, QImage::Format format) {
  const QImage view(b.ScanLine(0), b.Width(), b.Height(), b.Stride(), format);
  return view.convertToFormat(QImage::Format_RGB32);
}

}  // namespace

QImage BitmapImage(const TBitmap& ABitmap) {
  const int w = ABitmap.Width(), h = ABitmap.Height();
  if (w <= 0 || h <= 0) return {};
  switch (ABitmap.PixelFormat()) {
    case TBMPPixelFormat::pf15bit: return CopyOf(ABitmap, QImage::Format_RGB555);
    case TBMPPixelFormat::pf16bit: return CopyOf(ABitmap, QImage::Format_RGB16);
    case TBMPPixelFormat::pf24bit: return CopyOf(ABitmap, QImage::Format_BGR888);
    case TBMPPixelFormat::pf8bit:
    case TBMPPixelFormat::pf32bit: break;
    default: return {};
  }
  QImage image(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* src = ABitmap.ScanLine(y);
    auto* dst = reinterpret_cast<QRgb*>(image.scanLine(y));
    if (ABitmap.PixelFormat() == TBMPPixelFormat::pf32bit) {
      // The fourth byte is not alpha for us: the picture is opaque.
      for (int x = 0; x < w; ++x) dst[x] = qRgb(src[4 * x + 2], src[4 * x + 1], src[4 * x]);
    } else {
      // Bits 0-2 red, 3-5 green, 6-7 blue.
      for (int x = 0; x < w; ++x)
        dst[x] = qRgb((src[x] & 7) * 255 / 7, (src[x] >> 3 & 7) * 255 / 7, (src[x] >> 6) * 255 / 3);
    }
  }
  return image;
}

// --- The window ---

TPreviewWindow::TPreviewWindow(std::shared_ptr<TPreviewShared> shared)
    : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      FShared(std::move(shared)) {
  setObjectName("frmPreview");
  // It comes and goes with the job: it neither keeps the program running nor
  // takes the focus from the merge window.
  setAttribute(Qt::WA_QuitOnClose, false);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void TPreviewWindow::ShowPicture(QImage APicture, int AFrameNumber, std::int64_t APTS) {
  const bool first = FPicturesShown == 0;
  FPicture = std::move(APicture);
  FFrameNumber = AFrameNumber;
  FPTS = APTS;
  ++FPicturesShown;
  setWindowTitle(QString::fromStdString(TimeText(APTS)));
  if (size() != FPicture.size()) setFixedSize(FPicture.size());
  if (first) {
    if (const QScreen* screen = QGuiApplication::primaryScreen())
      move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
  }
  if (isHidden()) show();
  update();
  emit PictureShown(AFrameNumber);
}

void TPreviewWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.drawImage(0, 0, FPicture);
}

// The picture moves the window as a caption would.
void TPreviewWindow::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  event->accept();
  QWindow* window = windowHandle();
  FDragging = window == nullptr || !window->startSystemMove();
  FDragOffset = event->globalPosition().toPoint() - pos();
}

void TPreviewWindow::mouseMoveEvent(QMouseEvent* event) {
  if (!FDragging || !(event->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(event);
  event->accept();
  move(event->globalPosition().toPoint() - FDragOffset);
}

void TPreviewWindow::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) FDragging = false;
  QWidget::mouseReleaseEvent(event);
}

void TPreviewWindow::closeEvent(QCloseEvent* event) {
  FShared->Closed = true;
  event->accept();
}

// --- The previewer ---

TQtPreviewer::TQtPreviewer() : FShared(std::make_shared<TPreviewShared>()) {}

TQtPreviewer::~TQtPreviewer() {
  FShared->Dropped = true;
  if (OnMainThread())
    delete FShared->Window;
  else
    PostToMainThread([s = FShared] { delete s->Window; });
}

bool TQtPreviewer::PaintFrame(const TBitmap& ABitmap, int AFrameNumber, std::int64_t APTS) {
  if (FShared->Closed) return false;
  QImage picture = BitmapImage(ABitmap);
  bool post;
  {
    std::lock_guard lock(FShared->Lock);
    FShared->Picture.swap(picture);
    FShared->FrameNumber = AFrameNumber;
    FShared->PTS = APTS;
    post = !FShared->Queued;
    FShared->Queued = true;
  }
  if (OnMainThread())
    ShowLatest(FShared);
  else if (post)
    PostToMainThread([s = FShared] { ShowLatest(s); });
  return !FShared->Closed;
}

}  // namespace qv
