/*
 * Paints the program's look with QPainter instead of image files. Picture makes button faces. For
 * the close kind it is a 22-pixel round button. Every other kind is a 64-pixel rounded tile in its
 * own colour, with a sign added by DrawSign and greyed when not active. PaintWindow fills a client
 * area with a background gradient, a title band, a footer and side borders. AppIcon draws the icon
 * at any size.
 */
#include "app/Skin.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

namespace qv::skin {
namespace {

const QColor kBand(24, 64, 120);
const QColor kBandLight(52, 112, 190);
const QColor kGreyFace(196, 200, 206);
const QColor kGreySign(150, 154, 160);

// The colours of the active faces; the final return only serves a value outside the listed kinds.
QColor FaceColor(TSkinPicture kind) {
  switch (kind) {
    case TSkinPicture::spAddVideo:
      return {46, 134, 222};
    case TSkinPicture::spAddAudio:
      return {142, 68, 173};
    case TSkinPicture::spStart:
      return {39, 174, 96};
    case TSkinPicture::spPause:
      return {230, 150, 30};
    case TSkinPicture::spStop:
      return {214, 48, 49};
    case TSkinPicture::spClose:
      return {200, 60, 60};
  }
  return Qt::gray;
}

// A small "+" badge in the lower right corner of a 64x64 picture.
void PlusBadge(QPainter& p, const QColor& colour) {
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  // A 20-pixel white disc centred on (50,50); both 12-by-3 bars are centred there too, as 44 +
  // 12/2 = 50 and 48.5 + 3/2 = 50.
  p.drawEllipse(QRectF(40, 40, 20, 20));
  p.setBrush(colour);
  p.drawRect(QRectF(44, 48.5, 12, 3));
  p.drawRect(QRectF(48.5, 44, 3, 12));
}

void DrawSign(QPainter& p, TSkinPicture kind, const QColor& face, const QColor& sign) {
  p.setPen(Qt::NoPen);
  p.setBrush(sign);
  switch (kind) {
    case TSkinPicture::spAddVideo: {  // a film frame with sprocket holes
      p.drawRoundedRect(QRectF(12, 18, 40, 28), 3, 3);
      // Painting in the face colour punches holes back out of the sign: four sprocket holes 10
      // pixels apart along the top and bottom, and a window between them.
      p.setBrush(face);
      for (int i = 0; i < 4; ++i) {
        p.drawRect(QRectF(15 + i * 10, 20, 5, 4));
        p.drawRect(QRectF(15 + i * 10, 40, 5, 4));
      }
      p.drawRect(QRectF(16, 26, 32, 12));
      PlusBadge(p, face);
      break;
    }
    case TSkinPicture::spAddAudio: {  // a beamed pair of notes
      p.drawEllipse(QRectF(14, 38, 12, 9));
      p.drawEllipse(QRectF(34, 34, 12, 9));
      p.drawRect(QRectF(23, 16, 3, 27));
      p.drawRect(QRectF(43, 12, 3, 27));
      // The slanted beam joins the tops of the two stems.
      p.drawPolygon(QPolygonF({QPointF(23, 16), QPointF(46, 12), QPointF(46, 18), QPointF(23, 22)}));
      PlusBadge(p, face);
      break;
    }
    case TSkinPicture::spStart:
      p.drawPolygon(QPolygonF({QPointF(24, 16), QPointF(50, 32), QPointF(24, 48)}));
      break;
    case TSkinPicture::spPause:
      p.drawRoundedRect(QRectF(20, 17, 9, 30), 2, 2);
      p.drawRoundedRect(QRectF(35, 17, 9, 30), 2, 2);
      break;
    case TSkinPicture::spStop:
      p.drawRoundedRect(QRectF(19, 19, 26, 26), 3, 3);
      break;
    case TSkinPicture::spClose:
      // The close button is drawn entirely by Picture, so nothing is added here.
      break;
  }
}

}  // namespace

QPixmap Picture(TSkinPicture kind, bool active) {
  if (kind == TSkinPicture::spClose) {
    QPixmap pm(22, 22);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // When inactive, the disc is white at alpha 40, a faint circle over whatever lies behind it.
    p.setBrush(active ? FaceColor(kind) : QColor(255, 255, 255, 40));
    p.drawEllipse(QRectF(1, 1, 20, 20));
    p.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(7, 7), QPointF(15, 15));
    p.drawLine(QPointF(15, 7), QPointF(7, 15));
    return pm;
  }
  QPixmap pm(64, 64);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // Inactive tiles use the grey face and sign colours, so every kind looks alike when disabled.
  const QColor face = active ? FaceColor(kind) : kGreyFace;
  QLinearGradient shine(0, 2, 0, 62);
  shine.setColorAt(0, face.lighter(130));
  shine.setColorAt(1, face.darker(115));
  p.setPen(QPen(face.darker(140), 1));
  p.setBrush(shine);
  // Half-pixel offsets put the 1-pixel outline on pixel centres, so antialiasing keeps it sharp.
  p.drawRoundedRect(QRectF(2.5, 2.5, 59, 59), 12, 12);
  DrawSign(p, kind, face, active ? QColor(Qt::white) : kGreySign);
  return pm;
}

void PaintWindow(QPainter& p, const QRect& client) {
  // Background: a light, slightly cool gradient.
  QLinearGradient back(0, kTitleHeight, 0, client.height() - kFooterHeight);
  back.setColorAt(0, QColor(238, 243, 250));
  back.setColorAt(1, QColor(222, 230, 242));
  // The background fills the whole client first. The band, the footer and the side borders are
  // then painted over it in turn, with the borders last.
  p.fillRect(client, back);

  QLinearGradient band(0, 0, 0, kTitleHeight);
  band.setColorAt(0, kBandLight);
  band.setColorAt(1, kBand);
  p.fillRect(QRect(0, 0, client.width(), kTitleHeight), band);

  QLinearGradient footer(0, client.height() - kFooterHeight, 0, client.height());
  footer.setColorAt(0, kBand);
  footer.setColorAt(1, kBand.darker(130));
  p.fillRect(QRect(0, client.height() - kFooterHeight, client.width(), kFooterHeight), footer);

  // Side borders in the band's colour frame the client area.
  p.fillRect(QRect(0, kTitleHeight, kBorder, client.height()), kBand);
  p.fillRect(QRect(client.width() - kBorder, kTitleHeight, kBorder, client.height()), kBand);
}

QImage AppIcon(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // Drawn in 64-unit coordinates and then scaled, so a size of 32 gives a scale of 0.5 and the
  // same picture at half size.
  p.scale(size / 64.0, size / 64.0);
  QLinearGradient g(0, 0, 0, 64);
  g.setColorAt(0, kBandLight);
  g.setColorAt(1, kBand);
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawRoundedRect(QRectF(2, 2, 60, 60), 14, 14);
  // A film frame and a note joined by a plus: video and sound made one.
  p.setBrush(Qt::white);
  p.drawRoundedRect(QRectF(10, 16, 22, 18), 3, 3);
  p.drawEllipse(QRectF(38, 34, 10, 8));
  p.drawRect(QRectF(45.5, 16, 2.5, 22));
  p.drawRect(QRectF(45.5, 16, 8, 3));
  p.setBrush(QColor(255, 200, 60));
  p.drawRect(QRectF(14, 45, 36, 4));
  return image;
}

}  // namespace qv::skin
