// The pop-up that announces newly found spam: a small panel that slides up
// at the right-hand end of the primary screen's bottom edge, stays about a
// second, slides back down and closes. No clicks, no focus, no taskbar entry.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <optional>

#include "spam_alert/alert_motion.h"
#include "widgets/cls_style.h"

namespace ostrella {

class frmSpamAlert : public QWidget {
  Q_OBJECT

 public:
  // The panel's size in twips.
  static constexpr int kWidthTwips = 4200;
  static constexpr int kHeightTwips = 1200;

  // `commandLine` is the text shown in front of " Spam Found". The window
  // is placed below the screen and the timer runs once it is shown.
  explicit frmSpamAlert(const QString& commandLine, QWidget* parent = nullptr);

  // Timer1's tick: moves the panel one step (see alert_motion.h). Public so
  // a test can drive the movement tick by tick.
  void Timer1_Timer();

  // The count shown, when the command line is a number (digits only).
  std::optional<qint64> count() const { return count_; }
  // Adds `more` spam messages to the count shown (another alert's): the
  // text shows the sum, and a panel on its way down, or gone, goes back to
  // the top to pause again. Ignored when the command line was no number.
  void addCount(qint64 more);

  // The current frame of the movement (twips) and the screen it runs on.
  const alert::Frame& frame() const { return frame_; }
  int screenHeightTwips() const { return screenHeight_; }
  double dotsPerInch() const { return dpi_; }

  QLabel* Picture1 = nullptr;
  QFrame* Line1 = nullptr;
  QFrame* Line2 = nullptr;
  QFrame* Line3 = nullptr;
  QLabel* lblAlertText = nullptr;
  QTimer* Timer1 = nullptr;

 signals:
  // The panel moved to `geometry` (pixels, screen coordinates).
  void moved(QRect geometry);
  // The panel is up and pausing.
  void reachedTop();
  // The panel has left the screen and the window is closed.
  void finished();
  // The text changed (a count was added).
  void textChanged(QString text);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void placeAtFrame();

  clsStyle style_;
  alert::Frame frame_;
  int tick_ = 0;
  std::optional<qint64> count_;
  int screenHeight_ = 0;  // twips
  double dpi_ = 96;
};

}  // namespace ostrella
