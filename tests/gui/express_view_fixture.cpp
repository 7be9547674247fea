// The express-sim desk the view's test and screenshot look at.
#include "tests/gui/express_view_fixture.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdlib>
#include <stdexcept>

namespace ostrella::testing {

using namespace win;

namespace {

// The frame's window procedure from before the subclassing, returned by SetWindowLongPtr in the
// constructor; recordingFrameProc hands every message on to it.
win::WNDPROC gFrameProc = nullptr;

// Appends the low word of wParam, the button's command id, to ExpressDesk::commands() for each
// BN_CLICKED command, then passes every message, recorded or not, to the saved procedure so the
// frame still behaves as before.
LRESULT recordingFrameProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_COMMAND && HIWORD(w) == BN_CLICKED) ExpressDesk::commands().push_back(static_cast<int>(LOWORD(w)));
  return CallWindowProc(gFrameProc, h, msg, w, l);
}

std::string messageBytes(const SampleMessage& m) {
  return std::string("From: ") + m.sender + "\r\nSubject: " + m.subject + "\r\n\r\nHello.\r\n";
}

}  // namespace

// Draws on a transparent 16x16 ARGB image and returns it encoded as PNG; indexes 0 to 2 get their
// own pictures and every other index gets the bars. The view test rebuilds these bytes to compare
// the shown icon pixel for pixel.
std::string sampleIconPng(int index) {
  QImage image(16, 16, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  switch (index) {
    case 0:  // blocked: a red disc with a white bar
      p.setBrush(QColor(200, 30, 30));
      p.setPen(Qt::NoPen);
      p.drawEllipse(QRectF(1, 1, 14, 14));
      p.setBrush(Qt::white);
      p.drawRect(QRectF(4, 7, 8, 2));
      break;
    case 1: {  // safe: a green disc with a white tick
      p.setBrush(QColor(30, 150, 60));
      p.setPen(Qt::NoPen);
      p.drawEllipse(QRectF(1, 1, 14, 14));
      QPainterPath tick;
      tick.moveTo(4.5, 8);
      tick.lineTo(7, 10.5);
      tick.lineTo(11.5, 5.5);
      p.setPen(QPen(Qt::white, 2));
      p.setBrush(Qt::NoBrush);
      p.drawPath(tick);
      break;
    }
    case 2:  // configure: a grey wheel
      p.setPen(QPen(QColor(90, 90, 90), 3, Qt::DotLine));
      p.drawEllipse(QRectF(2.5, 2.5, 11, 11));
      p.setPen(QPen(QColor(90, 90, 90), 2));
      p.drawEllipse(QRectF(5, 5, 6, 6));
      break;
    default:  // reports: blue bars
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(40, 90, 190));
      p.drawRect(QRectF(2, 9, 3, 6));
      p.drawRect(QRectF(6.5, 5, 3, 10));
      p.drawRect(QRectF(11, 2, 3, 13));
      break;
  }
  // Painting must be finished before the image is encoded.
  p.end();
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return png.toStdString();
}

HWND insertSampleToolbar(HWND frame) {
  HWND bar = CreateWindowEx(0, TOOLBARCLASSNAME, "", WS_CHILD | WS_VISIBLE | TBSTYLE_LIST, 0, 0, 400, 24, frame, 0x4000);
  // Must come before any button is added so the control knows the TBBUTTON layout.
  SendMessage(bar, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
  HIMAGELIST images = ImageList_Create(16, 16, ILC_COLOR32, 4, 0);
  std::string strings;
  // TB_ADDSTRING takes the texts as one buffer of NUL-ended strings closed by an extra NUL and
  // returns the index of the first, so button i uses firstString + i.
  for (const auto& b : kSampleButtons) (strings += b.text) += '\0';
  strings += '\0';
  auto firstString = SendMessage(bar, TB_ADDSTRINGA, 0, reinterpret_cast<LPARAM>(strings.data()));
  std::vector<TBBUTTON> buttons;
  for (int i = 0; i < static_cast<int>(std::size(kSampleButtons)); ++i) {
    std::string png = sampleIconPng(i);
    TBBUTTON b;
    b.iBitmap = ImageList_AddIcon(images, CreateIconFromImage(png, 16, 16));
    b.idCommand = kSampleButtons[i].command;
    b.fsState = TBSTATE_ENABLED;
    b.fsStyle = BTNS_BUTTON;
    b.iString = firstString + i;
    buttons.push_back(b);
  }
  // The image list is set before the buttons are added, so their iBitmap indexes refer to it.
  SendMessage(bar, TB_SETIMAGELIST, 0, static_cast<LPARAM>(images));
  SendMessage(bar, TB_ADDBUTTONSA, buttons.size(), reinterpret_cast<LPARAM>(buttons.data()));
  SendMessage(bar, TB_AUTOSIZE, 0, 0);
  return bar;
}

// A function-local static so the free window procedure can reach it without a desk object.
std::vector<int>& ExpressDesk::commands() {
  static std::vector<int> received;
  return received;
}

ExpressDesk::ExpressDesk(bool sampleToolbar) {
  auto store = sim::ExpressStore::open(dir_.path() / "store");
  if (!store) throw std::runtime_error(store.error().message);
  store_ = std::move(*store);
  for (const auto& m : kSampleMessages) (void)store_->addMessage(store_->inbox(), messageBytes(m));
  auto spam = store_->createFolder(store_->root(), "Spam");
  if (!spam) throw std::runtime_error(spam.error().message);
  spam_ = spam->id;
  (void)store_->addMessage(spam_, messageBytes({"Cheap watches", "offers@spam.example"}));
  windows_ = std::make_unique<sim::ExpressWindows>(*store_);
  // Cleared before the toolbar exists, so clicks recorded for an earlier desk don't show here.
  commands().clear();
  if (sampleToolbar) {
    // The frame is subclassed before the toolbar is inserted, so every click from its buttons
    // passes through recordingFrameProc.
    gFrameProc = toWndProc(SetWindowLongPtr(windows_->folderBarFrame(), GWLP_WNDPROC, fromWndProc(recordingFrameProc)));
    toolbar_ = insertSampleToolbar(windows_->folderBarFrame());
  }
  // Handles the messages the windows queued while being made, before a test looks at them.
  windows_->pump();
}

// The windows are destroyed before the simulated window state is reset; store_, settings_ and dir_
// then go in reverse member order, so the store closes before its folder is removed.
ExpressDesk::~ExpressDesk() {
  windows_.reset();
  win::internal::resetForTests();
}

}  // namespace ostrella::testing
