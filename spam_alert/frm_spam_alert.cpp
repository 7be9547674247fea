// The spam alert window.
#include "spam_alert/frm_spam_alert.h"

#include <QRegularExpression>

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include "widgets/suite_font.h"

namespace ostrella {

namespace {

constexpr QColor kAccent{0xc6, 0x28, 0x28};
constexpr QColor kInk{0x26, 0x32, 0x38};
constexpr QColor kRule{0xcf, 0xd8, 0xdc};
constexpr QColor kPaper{0xfa, 0xfb, 0xfc};

QFrame* makeLine(QWidget* parent, const char* name, const QColor& color) {
  auto* line = new QFrame(parent);
  line->setObjectName(QString::fromLatin1(name));
  line->setFrameShape(QFrame::NoFrame);
  line->setAutoFillBackground(true);
  QPalette p = line->palette();
  p.setColor(QPalette::Window, color);
  line->setPalette(p);
  return line;
}

// The panel's picture: a closed envelope with a red warning badge, drawn
// rather than shipped so it stays sharp at any DPI.
QPixmap alertPicture(int size, qreal ratio) {
  QPixmap pm(QSize(size, size) * ratio);
  pm.setDevicePixelRatio(ratio);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  const QRectF body(s * 0.04, s * 0.22, s * 0.78, s * 0.56);
  p.setPen(QPen(kInk, s * 0.045));
  p.setBrush(Qt::white);
  p.drawRoundedRect(body, s * 0.06, s * 0.06);
  QPainterPath flap;
  flap.moveTo(body.topLeft() + QPointF(s * 0.03, s * 0.03));
  flap.lineTo(body.center().x(), body.top() + body.height() * 0.55);
  flap.lineTo(body.topRight() + QPointF(-s * 0.03, s * 0.03));
  p.setBrush(Qt::NoBrush);
  p.drawPath(flap);
  const QRectF badge(s * 0.56, s * 0.52, s * 0.42, s * 0.42);
  p.setPen(QPen(Qt::white, s * 0.04));
  p.setBrush(kAccent);
  p.drawEllipse(badge);
  QFont bang = suiteFont(1, QFont::Bold);
  bang.setPixelSize(static_cast<int>(s * 0.32));
  p.setFont(bang);
  p.drawText(badge, Qt::AlignCenter, QStringLiteral("!"));
  return pm;
}

}  // namespace

frmSpamAlert::frmSpamAlert(const QString& commandLine, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("frmSpamAlert"));
  setWindowTitle(QStringLiteral("Spam Found"));
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect area = screen->geometry();  // the whole screen, not the work area
  dpi_ = screen->logicalDotsPerInchY();
  screenHeight_ = alert::pixelsToTwips(area.height(), dpi_);
  const auto px = [this](int twips) { return alert::twipsToPixels(twips, dpi_); };
  const int w = px(kWidthTwips);
  const int h = px(kHeightTwips);
  resize(w, h);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, kPaper);
  pal.setColor(QPalette::WindowText, kInk);
  setPalette(pal);

  const int picture = px(720);
  Picture1 = new QLabel(this);
  Picture1->setObjectName(QStringLiteral("Picture1"));
  Picture1->setPixmap(alertPicture(picture, devicePixelRatioF()));
  Picture1->setGeometry(px(180), (h - picture) / 2, picture, picture);

  // An accent bar on top, a rule between picture and text, and a frame
  // edge on the left: the panel reads as one card against any desktop.
  Line1 = makeLine(this, "Line1", kAccent);
  Line1->setGeometry(0, 0, w, std::max(2, px(45)));
  Line2 = makeLine(this, "Line2", kRule);
  Line2->setGeometry(px(1080), px(210), 1, h - px(420));
  Line3 = makeLine(this, "Line3", kRule);
  Line3->setGeometry(0, 0, 1, h);

  lblAlertText = new QLabel(this);
  lblAlertText->setObjectName(QStringLiteral("lblAlertText"));
  lblAlertText->setFont(suiteFont(11, QFont::Bold));
  lblAlertText->setTextFormat(Qt::PlainText);  // outside text is never markup
  lblAlertText->setText(commandLine + QStringLiteral(" Spam Found"));
  // Digits only make a count that later alerts can add to.
  static const QRegularExpression digits(QStringLiteral("^[0-9]{1,15}$"));
  if (digits.match(commandLine).hasMatch()) count_ = commandLine.toLongLong();
  lblAlertText->setGeometry(px(1260), 0, w - px(1260) - px(120), h);
  lblAlertText->setAlignment(Qt::AlignVCenter | Qt::AlignLeft);
  lblAlertText->setWordWrap(true);

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(alert::kFirstTickMs);
  connect(Timer1, &QTimer::timeout, this, &frmSpamAlert::Timer1_Timer);

  // A notification window: no frame, no taskbar entry, never the focus,
  // above the other windows.
  setWindowFlags(Qt::Tool);
  style_.setClient(this);
  style_.setTitlebar(false);
  style_.setToolWindow(true);
  style_.setNoActivate(true);
  style_.setTopMost(true);
  style_.setSizable(false);
  // Window managers keep managed windows inside the screen, which would
  // stop the slide at the edge; the panel places itself instead.
  setWindowFlag(Qt::X11BypassWindowManagerHint);
  setAttribute(Qt::WA_TransparentForMouseEvents);

  frame_ = alert::frameAt(screenHeight_, kHeightTwips, 0);
  placeAtFrame();
}

void frmSpamAlert::addCount(qint64 more) {
  if (!count_ || more <= 0) return;
  count_ = *count_ + more;
  lblAlertText->setText(QString::number(*count_) + QStringLiteral(" Spam Found"));
  emit textChanged(lblAlertText->text());
  const int top = alert::risingTicks(kHeightTwips);
  if (tick_ <= top) return;  // still rising or pausing: the new text is seen
  // Back to the top for another pause.
  tick_ = top;
  frame_ = alert::frameAt(screenHeight_, kHeightTwips, tick_);
  placeAtFrame();
  if (!isVisible()) show();
  Timer1->start(frame_.nextTickMs);
}

void frmSpamAlert::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (tick_ == 0 && !Timer1->isActive()) Timer1->start();
}

void frmSpamAlert::placeAtFrame() {
  const QRect area = QGuiApplication::primaryScreen()->geometry();
  move(area.x() + area.width() - width(), area.y() + alert::twipsToPixels(frame_.top, dpi_));
  emit moved(geometry());
}

void frmSpamAlert::Timer1_Timer() {
  if (frame_.finished) return;
  ++tick_;
  const bool wasRising = frame_.rising;
  frame_ = alert::frameAt(screenHeight_, kHeightTwips, tick_);
  Timer1->setInterval(frame_.nextTickMs);
  placeAtFrame();
  if (wasRising && !frame_.rising) emit reachedTop();
  if (frame_.finished) {
    Timer1->stop();
    close();
    emit finished();
  }
}

}  // namespace ostrella
