// frmProcessing: the progress window of "Clean Mailbox Now". It is at the
// same time the automation object the hosted cleanse writes to, by member
// name, from the host's worker thread: lblProcessingStatus,
// lblMessagesFound, prgBar and cmdClose (each a control whose Caption,
// Min, Max, Value, Visible and Enabled are read and set by name) and
// Refresh. Values are kept in the object (reads answer from there) and the
// widgets follow on the GUI thread; the worker never waits for it.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <memory>
#include <thread>

#include "outlook_forms/forms.h"

namespace ostrella::outlook::forms {

namespace detail {
struct ProcessingState;
}  // namespace detail

// The animated picture: a turning arc while the window is shown.
class ProcessingAnimation : public QWidget {
  Q_OBJECT

 public:
  explicit ProcessingAnimation(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {32, 32}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QTimer timer_;
  int step_ = 0;
};

class ProcessingWindow : public QDialog {
  Q_OBJECT

 public:
  // Not modal; deletes itself when closed.
  explicit ProcessingWindow(QWidget* parent = nullptr);
  // Stops a cleanse still held (it ends at its next item) and waits for it.
  ~ProcessingWindow() override;

  // The automation face; it outlives the window (writes then go nowhere).
  std::shared_ptr<automation::Object> automationObject() const { return object_; }
  // The host of the running cleanse, held until the window is closed.
  void setHost(std::shared_ptr<threadhost::ThreadHost> host);
  bool holdsHost() const { return static_cast<bool>(host_); }
  // Whether Cancel has handed the host to the stopping thread.
  bool stopping() const { return stopping_; }

  // Cancel / Close: stops the cleanse (KillProcessing through the host's
  // synchronous interface, the cancel request, shut-down) and closes. The
  // waiting happens off the GUI thread: the window hides at once and goes
  // when the host has ended.
  void cmdClose_Click();

  QLabel* lblProcessingStatus = nullptr;
  QLabel* lblMessagesFound = nullptr;
  QProgressBar* prgBar = nullptr;
  ProcessingAnimation* picProcessing = nullptr;
  QPushButton* cmdClose = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  friend struct detail::ProcessingState;
  // Shows the values the object holds (GUI thread).
  void applyValues();
  // The stopping thread has ended the host.
  void hostStopped();

  std::shared_ptr<detail::ProcessingState> state_;
  std::shared_ptr<automation::Object> object_;
  std::shared_ptr<threadhost::ThreadHost> host_;
  std::thread stopper_;
  bool stopping_ = false;
  bool stopped_ = false;
};

}  // namespace ostrella::outlook::forms
