#include "app/Previewer.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QWindow>
#include <algorithm>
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
    // A window of its own, not kept on top: the merge window's run buttons
    // stay reachable whatever the user moves where.
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowCloseButtonHint),
      FShared(std::move(shared)) {
  setObjectName("frmPreview");
  // It comes and goes with the job: it neither keeps the program running nor
  // takes the focus from the merge window.
  setAttribute(Qt::WA_QuitOnClose, false);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

namespace {

QSize FitWithin(const QSize& picture, const QSize& box) {
  if (picture.width() <= box.width() && picture.height() <= box.height()) return picture;
  return picture.scaled(box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

// The window that asked for previews (kPreviewAvoidProperty), else the
// largest visible ordinary window that is not a preview.
QRect WindowToAvoid() {
  const QWidget* found = nullptr;
  for (const QWidget* w : QApplication::topLevelWidgets()) {
    const Qt::WindowType type = w->windowType();
    if (!w->isVisible() || qobject_cast<const TPreviewWindow*>(w) != nullptr ||
        (type != Qt::Window && type != Qt::Dialog))
      continue;
    if (w->property(kPreviewAvoidProperty).toBool()) return w->frameGeometry();
    if (found == nullptr || w->width() * w->height() > found->width() * found->height()) found = w;
  }
  return found != nullptr ? found->frameGeometry() : QRect();
}

QRect ScreenArea() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

}  // namespace

QRect PreviewGeometry(const QRect& screen, const QRect& avoid, const QSize& picture) {
  const QSize limit(std::max(1, screen.width() / 2), std::max(1, screen.height() / 2));
  const QSize most = FitWithin(picture, limit);
  if (avoid.isEmpty() || !avoid.intersects(screen)) return QRect(screen.center() - QPoint(most.width() / 2, most.height() / 2), most);
  constexpr int kGap = 8;
  const QRect free = avoid.adjusted(-kGap, -kGap, kGap, kGap);
  // The bands of the screen around the window, each with where a preview in it starts.
  const struct {
    QRect band;
    QPoint at;
  } bands[] = {
      {QRect(QPoint(free.right() + 1, screen.top()), screen.bottomRight()), {free.right() + 1, avoid.top()}},
      {QRect(screen.topLeft(), QPoint(free.left() - 1, screen.bottom())), {-1, avoid.top()}},
      {QRect(QPoint(screen.left(), free.bottom() + 1), screen.bottomRight()), {avoid.left(), free.bottom() + 1}},
      {QRect(screen.topLeft(), QPoint(screen.right(), free.top() - 1)), {avoid.left(), -1}},
  };
  QRect best;
  for (const auto& b : bands) {
    if (b.band.width() < 16 || b.band.height() < 16) continue;
    const QSize size = FitWithin(most, b.band.size());
    if (size.width() * size.height() <= best.width() * best.height()) continue;
    // Next to the window, pulled back inside the band.
    QPoint at(b.at.x() < 0 ? b.band.right() + 1 - size.width() : b.at.x(),
              b.at.y() < 0 ? b.band.bottom() + 1 - size.height() : b.at.y());
    at.setX(std::clamp(at.x(), b.band.left(), b.band.right() + 1 - size.width()));
    at.setY(std::clamp(at.y(), b.band.top(), b.band.bottom() + 1 - size.height()));
    best = QRect(at, size);
  }
  // Too little room beside it for a useful picture: a corner of the screen.
  if (best.width() < std::min(most.width(), 160)) return QRect(screen.topLeft() + QPoint(kGap, kGap), most);
  return best;
}

void TPreviewWindow::ShowPicture(QImage APicture, int AFrameNumber, std::int64_t APTS) {
  const bool first = FPicturesShown == 0;
  const bool resized = FPicture.size() != APicture.size();
  FPicture = std::move(APicture);
  FFrameNumber = AFrameNumber;
  FPTS = APTS;
  ++FPicturesShown;
  setWindowTitle(QString::fromStdString(TimeText(APTS)));
  const QRect area = ScreenArea();
  if (first) {
    Place(FPicture.size());
  } else if (resized) {
    resize(FitWithin(FPicture.size(), area.size() / 2));
  }
  if (isHidden()) show();
  update();
  emit PictureShown(AFrameNumber);
}

void TPreviewWindow::ShowNotice(const QString& text) {
  FNotice = text;
  setWindowTitle("预览");
  Place(QSize(360, 120));
  update();
}

void TPreviewWindow::Place(const QSize& content) {
  const QRect area = ScreenArea(), avoid = WindowToAvoid();
  setGeometry(PreviewGeometry(area, avoid, content));
  if (isHidden()) show();
  // The frame is known once shown: it too stays within the screen and off the window.
  const QMargins frame(geometry().left() - frameGeometry().left(), geometry().top() - frameGeometry().top(),
                       frameGeometry().right() - geometry().right(), frameGeometry().bottom() - geometry().bottom());
  if (!frame.isNull())
    setGeometry(PreviewGeometry(area.marginsRemoved(frame), avoid.isEmpty() ? avoid : avoid.marginsAdded(frame), content));
}

void TPreviewWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (FPicture.isNull()) {
    painter.fillRect(rect(), Qt::black);
    painter.setPen(Qt::white);
    painter.drawText(rect().adjusted(12, 8, -12, -8), Qt::AlignCenter | Qt::TextWordWrap, FNotice);
    return;
  }
  // The whole picture, as large as the window allows, its shape kept.
  const QSize shown = FPicture.size().scaled(size(), Qt::KeepAspectRatio);
  const QRect target(QPoint((width() - shown.width()) / 2, (height() - shown.height()) / 2), shown);
  if (target != rect()) painter.fillRect(rect(), Qt::black);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target, FPicture);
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
  if (FShared) FShared->Closed = true;  // a notice has no previewer behind it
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
