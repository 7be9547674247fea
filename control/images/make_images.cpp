// Draws the control panel's pictures (navigation images, bottom bars,
// program icon) into PNG files. Run by hand after changing a drawing; the
// files are committed and compiled into the program as Qt resources.
//
// Usage: control_make_images OUTPUT_FOLDER   (QT_QPA_PLATFORM=offscreen)
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QString>
#include <cmath>
#include <functional>

namespace {

// Each navigation image is 140 by 56 pixels; the glyph box and label box in navImage are placed
// within these bounds.
constexpr int kNavWidth = 140;
constexpr int kNavHeight = 56;

using Glyph = std::function<void(QPainter&, const QRectF&, const QColor&)>;

// The outline runs from the top centre to 20 percent down the right edge, curves to the bottom
// point, mirrors back up the left side, and is filled; a white check mark is drawn over it.
void shield(QPainter& p, const QRectF& r, const QColor& c) {
  QPainterPath path;
  path.moveTo(r.center().x(), r.top());
  path.lineTo(r.right(), r.top() + r.height() * 0.2);
  path.cubicTo(r.right(), r.top() + r.height() * 0.7, r.center().x() + r.width() * 0.2, r.bottom() - 2,
               r.center().x(), r.bottom());
  path.cubicTo(r.center().x() - r.width() * 0.2, r.bottom() - 2, r.left(), r.top() + r.height() * 0.7, r.left(),
               r.top() + r.height() * 0.2);
  path.closeSubpath();
  p.fillPath(path, c);
  p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  // Three points of the check: left middle, lower centre and upper right.
  p.drawPolyline(QPolygonF{{r.left() + r.width() * 0.28, r.center().y()},
                           {r.left() + r.width() * 0.45, r.center().y() + r.height() * 0.18},
                           {r.right() - r.width() * 0.25, r.top() + r.height() * 0.3}});
}

// The ring is inset 3 pixels so the 4-pixel pen stays inside the box; for the 32-pixel box the
// ring is 26 wide, its radius 13, and d = 13 × √0.5 ≈ 9.19 puts the slash's ends on the ring at 45
// degrees.
void blocked(QPainter& p, const QRectF& r, const QColor& c) {
  p.setPen(QPen(c, 4));
  p.setBrush(Qt::NoBrush);
  const QRectF ring = r.adjusted(3, 3, -3, -3);
  p.drawEllipse(ring);
  const double d = ring.width() / 2 * std::sqrt(0.5);
  p.drawLine(QPointF(ring.center().x() - d, ring.center().y() - d), QPointF(ring.center().x() + d, ring.center().y() + d));
}

// Eight teeth, 7 wide and 8 long, are drawn every 45 degrees out to `outer`; the body circle and
// the white hub are drawn over them. For the 32-pixel box outer is 15, the body radius 10 and the
// hub radius 5.
void gear(QPainter& p, const QRectF& r, const QColor& c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  const QPointF m = r.center();
  const double outer = r.width() / 2 - 1;
  for (int i = 0; i < 8; ++i) {
    p.save();
    p.translate(m);
    p.rotate(i * 45.0);
    p.drawRect(QRectF(-3.5, -outer, 7, 8));
    p.restore();
  }
  p.drawEllipse(m, outer - 5, outer - 5);
  p.setBrush(Qt::white);
  p.drawEllipse(m, outer / 3, outer / 3);
}

// Three bars one fifth of the width wide stand on the bottom edge at 0.5, 2.0 and 3.5 bar widths
// from the left, with heights of 45, 80 and 60 percent; for the 32-pixel box a bar is 6.4 wide.
void bars(QPainter& p, const QRectF& r, const QColor& c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  const double w = r.width() / 5;
  const double heights[] = {0.45, 0.8, 0.6};
  for (int i = 0; i < 3; ++i)
    p.drawRect(QRectF(r.left() + w * (0.5 + 1.5 * i), r.bottom() - r.height() * heights[i], w, r.height() * heights[i]));
}

// A filled disc inset by 1 pixel with a white "?" at 70 percent of the box height (22 pixels for
// the 32-pixel box).
void question(QPainter& p, const QRectF& r, const QColor& c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(r.adjusted(1, 1, -1, -1));
  QFont f(QStringLiteral("DejaVu Sans"));
  f.setPixelSize(int(r.height() * 0.7));
  f.setBold(true);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(r, Qt::AlignCenter, QStringLiteral("?"));
}

// A navigation image: glyph and label; `down` is the selected look.
QImage navImage(const QString& label, const QColor& accent, const Glyph& glyph, bool down) {
  // Opaque RGB32, so the gradient fills every pixel and the image has no transparency.
  QImage img(kNavWidth, kNavHeight, QImage::Format_RGB32);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient bg(0, 0, 0, kNavHeight);
  if (down) {
    bg.setColorAt(0, QColor(0x2f, 0x5d, 0x9e));
    bg.setColorAt(1, QColor(0x1d, 0x3f, 0x73));
  } else {
    bg.setColorAt(0, QColor(0xf4, 0xf6, 0xf9));
    bg.setColorAt(1, QColor(0xdc, 0xe2, 0xea));
  }
  p.fillRect(img.rect(), bg);
  p.setPen(down ? QColor(0x12, 0x2a, 0x50) : QColor(0xb8, 0xc2, 0xd0));
  p.drawLine(0, kNavHeight - 1, kNavWidth, kNavHeight - 1);
  // The selected look also gets a 5-pixel amber strip down the left edge.
  if (down) p.fillRect(QRect(0, 0, 5, kNavHeight), QColor(0xf2, 0xa9, 0x00));
  // The 32-pixel glyph box at y = 12 leaves 12 pixels above and below within the 56-pixel height;
  // when selected the accent is lightened by 30 percent to stand out on the dark background.
  glyph(p, QRectF(14, 12, 32, 32), down ? accent.lighter(130) : accent);
  QFont f(QStringLiteral("DejaVu Sans"));
  f.setPixelSize(14);
  f.setBold(down);
  p.setFont(f);
  p.setPen(down ? Qt::white : QColor(0x23, 0x2f, 0x40));
  // The label runs from x = 54 for 82 pixels, ending 4 pixels before the right edge, and is
  // centred vertically.
  p.drawText(QRect(54, 0, kNavWidth - 58, kNavHeight), Qt::AlignVCenter | Qt::AlignLeft, label);
  return img;
}

// A 560 by 36 bar whose gradient runs left to right, with the word in bold 18-pixel type near the
// left and the line in 11-pixel type from x = 170.
QImage bottomBar(const QString& word, const QString& line, const QColor& from, const QColor& to) {
  QImage img(560, 36, QImage::Format_RGB32);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient bg(0, 0, img.width(), 0);
  bg.setColorAt(0, from);
  bg.setColorAt(1, to);
  p.fillRect(img.rect(), bg);
  QFont f(QStringLiteral("DejaVu Sans"));
  f.setPixelSize(18);
  f.setBold(true);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(QRect(12, 0, 200, 36), Qt::AlignVCenter | Qt::AlignLeft, word);
  f.setPixelSize(11);
  f.setBold(false);
  p.setFont(f);
  p.drawText(QRect(170, 0, 380, 36), Qt::AlignVCenter | Qt::AlignLeft, line);
  return img;
}

QImage programIcon() {
  // ARGB32 filled with transparency, so the corners outside the rounded square stay see-through.
  QImage img(64, 64, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x2f, 0x5d, 0x9e));
  p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
  // An envelope with an amber stop bar across it.
  p.setBrush(Qt::white);
  p.drawRect(QRectF(12, 20, 40, 26));
  p.setPen(QPen(QColor(0x2f, 0x5d, 0x9e), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPolyline(QPolygonF{{12, 21}, {32, 36}, {52, 21}});
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xf2, 0xa9, 0x00));
  // An amber disc with a white bar across it, drawn at the lower right over the envelope.
  p.drawEllipse(QPointF(48, 46), 11, 11);
  p.setBrush(Qt::white);
  p.drawRect(QRectF(42, 44, 12, 4));
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  // The application object is created first, because drawing text with QPainter needs it.
  QGuiApplication app(argc, argv);
  // Without an output folder nothing is drawn and the exit status is 2.
  if (argc < 2) return 2;
  const QString out = QString::fromLocal8Bit(argv[1]) + QLatin1Char('/');
  const QColor green(0x2e, 0x9d, 0x4f), red(0xc8, 0x32, 0x2f), slate(0x4a, 0x5b, 0x73);
  bool ok = true;
  // img.save runs before the && test, so each file is still written after an earlier failure, and
  // ok stays false once any save fails.
  auto save = [&ok](const QImage& img, const QString& file) { ok = img.save(file) && ok; };
  save(navImage(QStringLiteral("SafeList"), green, shield, false), out + "SafeOff.png");
  save(navImage(QStringLiteral("SafeList"), green, shield, true), out + "SafeDown.png");
  save(navImage(QStringLiteral("Blocked"), red, blocked, false), out + "BlockOff.png");
  save(navImage(QStringLiteral("Blocked"), red, blocked, true), out + "BlockedDown.png");
  save(navImage(QStringLiteral("Configure"), slate, gear, false), out + "ConfigOff.png");
  save(navImage(QStringLiteral("Configure"), slate, gear, true), out + "ConfigDown.png");
  save(navImage(QStringLiteral("Reports"), slate, bars, false), out + "Reports.png");
  save(navImage(QStringLiteral("Help"), slate, question, false), out + "Help.png");
  save(bottomBar(QStringLiteral("Ostrella"), QStringLiteral("Spam Control"), QColor(0x1d, 0x3f, 0x73),
                 QColor(0x4f, 0x7f, 0xc0)),
       out + "BottomNav.png");
  save(bottomBar(QStringLiteral("Brightwall"), QStringLiteral("Powered by Ostrella"), QColor(0x6b, 0x2a, 0x0c),
                 QColor(0xe0, 0x8a, 0x1e)),
       out + "BrightwallBottom.png");
  save(programIcon(), out + "QX.png");
  // 1 when any of the files could not be saved.
  return ok ? 0 : 1;
}
