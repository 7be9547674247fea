// frmProcessing and its automation face.
#include "outlook_forms/frm_processing.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>
#include <map>
#include <mutex>

#include "common/log.h"
#include "outlook_forms/form_support.h"
#include "platform/ascii.h"

namespace ostrella::outlook::forms {

namespace detail {

// What the cleanse wrote, shared by the automation object (any thread) and
// the window (GUI thread). Each change schedules one queued refresh of the
// widgets unless one is pending, so a fast cleanse never floods the GUI.
struct ProcessingState {
  using Values = std::map<std::string, std::map<std::string, Variant>>;  // control -> member -> value

  std::mutex mu;
  Values values;
  ProcessingWindow* window = nullptr;  // null once the window is gone
  bool refreshPending = false;

  // Runs `task` on the window's thread when the window still lives.
  void post(std::function<void(ProcessingWindow*)> task) {
    std::lock_guard lock(mu);
    postLocked(std::move(task));
  }
  void postLocked(std::function<void(ProcessingWindow*)> task) {
    if (!window) return;
    ProcessingWindow* w = window;
    // Bound to the window: an event still queued when it is deleted is dropped.
    QMetaObject::invokeMethod(w, [w, task = std::move(task)] { task(w); }, Qt::QueuedConnection);
  }
  void scheduleRefreshLocked() {
    if (refreshPending || !window) return;
    refreshPending = true;
    postLocked([](ProcessingWindow* w) { w->applyValues(); });
  }
  Result<Variant> read(const std::string& control, const std::string& member) {
    std::lock_guard lock(mu);
    const auto& members = values[control];
    const auto it = members.find(member);
    if (it == members.end()) return makeError(Error::Code::kNotFound, "Object doesn't support this property or method");
    return it->second;
  }
  Status write(const std::string& control, const std::string& member, Variant value) {
    std::lock_guard lock(mu);
    auto& members = values[control];
    auto it = members.find(member);
    if (it == members.end()) return makeError(Error::Code::kNotFound, "Object doesn't support this property or method");
    it->second = std::move(value);
    scheduleRefreshLocked();
    return {};
  }
  void refresh() {
    std::lock_guard lock(mu);
    scheduleRefreshLocked();
  }
};

}  // namespace detail

namespace {

using detail::ProcessingState;

// The properties each control has, with the values the window starts with.
ProcessingState::Values initialValues() {
  const auto label = [] {
    return std::map<std::string, Variant>{{"caption", Variant("")}, {"visible", Variant(true)}, {"enabled", Variant(true)}};
  };
  return {
      {"lblprocessingstatus", label()},
      {"lblmessagesfound", label()},
      {"prgbar",
       {{"min", Variant(std::int32_t{0})},
        {"max", Variant(std::int32_t{100})},
        {"value", Variant(std::int32_t{0})},
        {"visible", Variant(true)},
        {"enabled", Variant(true)}}},
      {"cmdclose", {{"caption", Variant("Cancel")}, {"visible", Variant(true)}, {"enabled", Variant(true)}}},
  };
}

// A value converted to the type of its property.
Result<Variant> typed(const std::string& member, const Variant& v) {
  if (member == "caption") {
    auto s = v.toString();
    if (!s) return s.error();
    return Variant(*s);
  }
  if (member == "visible" || member == "enabled") {
    auto b = v.toBool();
    if (!b) return b.error();
    return Variant(*b);
  }
  auto n = v.toInt32();
  if (!n) return n.error();
  return Variant(*n);
}

// One control of the window, reached by name: a property is read when
// called without arguments and set when called with one.
class ControlObject : public automation::Object {
 public:
  ControlObject(std::shared_ptr<ProcessingState> state, std::string name)
      : state_(std::move(state)), name_(std::move(name)) {}
  Result<Variant> invoke(std::string_view member, std::vector<Variant>& args) override {
    const std::string key = ascii::lower(member);
    if (args.empty()) return state_->read(name_, key);
    if (args.size() != 1) return makeError(Error::Code::kInvalidArgument, "Wrong number of arguments");
    auto value = typed(key, args[0]);
    if (!value) return makeError(Error::Code::kInvalidArgument, "Type mismatch");
    if (auto st = state_->write(name_, key, std::move(*value)); !st) return st.error();
    return Variant();
  }

 private:
  std::shared_ptr<ProcessingState> state_;
  std::string name_;
};

// The window as the cleanse sees it.
class WindowObject : public automation::Object {
 public:
  explicit WindowObject(std::shared_ptr<ProcessingState> state) : state_(std::move(state)) {
    for (const char* name : {"lblprocessingstatus", "lblmessagesfound", "prgbar", "cmdclose"})
      controls_[name] = std::make_shared<ControlObject>(state_, name);
  }
  Result<Variant> invoke(std::string_view member, std::vector<Variant>& args) override {
    const std::string key = ascii::lower(member);
    if (key == "refresh") {
      if (!args.empty()) return makeError(Error::Code::kInvalidArgument, "Wrong number of arguments");
      state_->refresh();
      return Variant();
    }
    const auto it = controls_.find(key);
    if (it == controls_.end())
      return makeError(Error::Code::kNotFound, "Object doesn't support this property or method: " + std::string(member));
    if (!args.empty()) return makeError(Error::Code::kInvalidArgument, "Wrong number of arguments");
    return Variant(automation::ObjectRef(it->second));
  }

 private:
  std::shared_ptr<ProcessingState> state_;
  std::map<std::string, automation::ObjectRef> controls_;
};

// Ends a host the way Cancel does: the cleanse stops at its next item, the
// cancel event is signalled, the thread ends. Blocks until it has.
void stopHost(threadhost::ThreadHost& host) {
  trap("frmProcessing", "cmdClose", [&] { need(host.syncObject()->call("KillProcessing")); });
  host.setCancelRequested(true);
  host.shutDown(true);
}

}  // namespace

ProcessingAnimation::ProcessingAnimation(QWidget* parent) : QWidget(parent) {
  timer_.setInterval(100);
  connect(&timer_, &QTimer::timeout, this, [this] {
    step_ = (step_ + 1) % 12;
    update();
  });
}

void ProcessingAnimation::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const int side = std::min(width(), height()) - 6;
  const QRectF box((width() - side) / 2.0, (height() - side) / 2.0, side, side);
  p.setPen(QPen(palette().color(QPalette::Mid), 3));
  p.drawEllipse(box);
  p.setPen(QPen(palette().color(QPalette::Highlight), 3, Qt::SolidLine, Qt::RoundCap));
  p.drawArc(box, -step_ * 30 * 16, 90 * 16);
}

void ProcessingAnimation::showEvent(QShowEvent*) { timer_.start(); }
void ProcessingAnimation::hideEvent(QHideEvent*) { timer_.stop(); }

ProcessingWindow::ProcessingWindow(QWidget* parent)
    : QDialog(parent), state_(std::make_shared<ProcessingState>()) {
  setObjectName(QStringLiteral("frmProcessing"));
  setModal(false);
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("Ostrella - Processing"));
  applyDialogLook(this);
  picProcessing = new ProcessingAnimation(this);
  picProcessing->setObjectName(QStringLiteral("picProcessing"));
  lblProcessingStatus = new QLabel(this);
  lblProcessingStatus->setObjectName(QStringLiteral("lblProcessingStatus"));
  lblProcessingStatus->setTextFormat(Qt::PlainText);
  lblMessagesFound = new QLabel(this);
  lblMessagesFound->setObjectName(QStringLiteral("lblMessagesFound"));
  lblMessagesFound->setTextFormat(Qt::PlainText);
  prgBar = new QProgressBar(this);
  prgBar->setObjectName(QStringLiteral("prgBar"));
  prgBar->setTextVisible(false);
  cmdClose = namedButton(QStringLiteral("Cancel"), "cmdClose", this);
  cmdClose->setDefault(true);
  auto* labels = new QVBoxLayout;
  labels->addWidget(lblProcessingStatus);
  labels->addWidget(lblMessagesFound);
  auto* top = new QHBoxLayout;
  top->addWidget(picProcessing, 0, Qt::AlignTop);
  top->addLayout(labels, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(cmdClose);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(prgBar);
  layout->addLayout(buttons);
  setFixedWidth(380);

  {
    std::lock_guard lock(state_->mu);
    state_->values = initialValues();
    state_->window = this;
  }
  object_ = std::make_shared<WindowObject>(state_);
  applyValues();
  connect(cmdClose, &QPushButton::clicked, this, &ProcessingWindow::cmdClose_Click);
}

ProcessingWindow::~ProcessingWindow() {
  {
    std::lock_guard lock(state_->mu);
    state_->window = nullptr;
  }
  // Deleted with the host still held (its owner went first): stop it here.
  if (host_) {
    stopHost(*host_);
    host_.reset();
  }
  if (stopper_.joinable()) stopper_.join();
}

void ProcessingWindow::setHost(std::shared_ptr<threadhost::ThreadHost> host) { host_ = std::move(host); }

void ProcessingWindow::applyValues() {
  ProcessingState::Values v;
  {
    std::lock_guard lock(state_->mu);
    state_->refreshPending = false;
    v = state_->values;
  }
  const auto text = [&](const char* c, const char* m) { return toQString(v[c][m].toString().valueOr("")); };
  const auto flag = [&](const char* c, const char* m) { return v[c][m].toBool().valueOr(true); };
  const auto number = [&](const char* c, const char* m) { return v[c][m].toInt32().valueOr(0); };
  for (auto [name, label] : {std::pair{"lblprocessingstatus", lblProcessingStatus}, std::pair{"lblmessagesfound", lblMessagesFound}}) {
    label->setText(text(name, "caption"));
    label->setVisible(flag(name, "visible"));
    label->setEnabled(flag(name, "enabled"));
  }
  const int min = number("prgbar", "min"), max = std::max(number("prgbar", "max"), min);
  // An empty range would show the busy indicator instead of the bar.
  prgBar->setRange(min, max > min ? max : min + 1);
  prgBar->setValue(std::clamp(number("prgbar", "value"), min, max));
  prgBar->setVisible(flag("prgbar", "visible"));
  prgBar->setEnabled(flag("prgbar", "enabled"));
  cmdClose->setText(text("cmdclose", "caption"));
  cmdClose->setVisible(flag("cmdclose", "visible"));
  cmdClose->setEnabled(flag("cmdclose", "enabled") && !stopping_);
  update();
}

void ProcessingWindow::cmdClose_Click() {
  trap("frmProcessing", "cmdClose", [&] {
    debugTrace("CALLED CLOSE");
    if (stopping_) return;
    if (!host_) {
      close();
      return;
    }
    stopping_ = true;
    cmdClose->setEnabled(false);
    // The host answers KillProcessing only between two items and shut-down
    // waits for the running one: that waiting happens on a thread of its
    // own, so the mail program's window stays responsive meanwhile. The
    // same request is queued from here first, without waiting, so the
    // cleanse sees it at its very next item whenever that thread gets going.
    (void)host_->asyncObject()->call("Begin_KillProcessing");
    hide();
    stopper_ = std::thread([host = std::move(host_), state = state_]() mutable noexcept {
      stopHost(*host);
      host.reset();  // released here, off the GUI thread
      state->post([](ProcessingWindow* w) { w->hostStopped(); });
    });
  });
}

void ProcessingWindow::hostStopped() {
  if (stopper_.joinable()) stopper_.join();
  stopped_ = true;
  close();
}

void ProcessingWindow::closeEvent(QCloseEvent* event) {
  if (stopping_ && !stopped_) {
    event->ignore();  // goes once the host has ended
    return;
  }
  if (host_) {
    // The title bar's close button ends the cleanse like Cancel does.
    event->ignore();
    cmdClose_Click();
    return;
  }
  QDialog::closeEvent(event);
}

// ---------------------------------------------------------------- forms.h

ProcessingWindow* newProcessingWindow(QWidget* parent) { return new ProcessingWindow(parent); }

std::shared_ptr<automation::Object> processingObject(ProcessingWindow* window) { return window->automationObject(); }

void setProcessingHost(ProcessingWindow* window, std::shared_ptr<threadhost::ThreadHost> host) {
  window->setHost(std::move(host));
}

}  // namespace ostrella::outlook::forms
