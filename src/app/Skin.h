// The window's skin and its picture buttons, drawn in code.
#pragma once

#include <QImage>
#include <QPixmap>
#include <QRect>

class QPainter;

namespace qv::skin {

inline constexpr int kTitleHeight = 34;
inline constexpr int kFooterHeight = 30;
inline constexpr int kBorder = 3;

enum class TSkinPicture { spAddVideo, spAddAudio, spStart, spPause, spStop, spClose };

// A 64x64 picture button (spClose: 22x22); greyed when not active.
QPixmap Picture(TSkinPicture kind, bool active);
// Background, title band, side borders and footer over the whole client area.
void PaintWindow(QPainter& painter, const QRect& client);
// The application's icon at size x size pixels.
QImage AppIcon(int size);

}  // namespace qv::skin
