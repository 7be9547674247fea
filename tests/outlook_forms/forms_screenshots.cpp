// Saves each of the add-in's dialogs as a picture for the documentation
// (scripts/screenshots.sh runs it offscreen), on a sample desk: settings
// with a Spam folder and two auto-scan folders, a progress window half-way.
//
// Usage: outlook_forms_screenshots OUTPUT_FOLDER
// Writes OUTPUT_FOLDER/outlook_frmConfig.png, _frmFolders, _frmCleanseOptions,
// _frmProcessing, _frmRegisterOptions and _frmSpamReported.
#include <QApplication>
#include <cstdio>

#include "common/settings.h"
#include "outlook_forms/forms.h"
#include "outlook_forms/frm_config.h"
#include "outlook_forms/frm_folders.h"
#include "outlook_forms/frm_processing.h"
#include "outlook_forms/frm_register_options.h"
#include "outlook_forms/frm_small.h"
#include "tests/outlook_forms/forms_fixture.h"

namespace forms = ostrella::outlook::forms;
namespace settings = ostrella::settings;

namespace {

// Shows the widget and lets pending events run so it is laid out and painted before the grab. The
// file name comes from the widget's objectName, so a dialog named frmConfig becomes
// outlook_frmConfig.png. Returns false when the picture cannot be written.
bool save(QWidget& w, const QString& folder) {
  w.show();
  QApplication::processEvents();
  return w.grab().save(folder + "/outlook_" + w.objectName() + ".png");
}

// Writes one control property through the window's automation face. A missing control or a refused
// write is ignored, because only the picture matters here.
void set(const std::shared_ptr<ostrella::automation::Object>& face, const char* control, const char* member,
         ostrella::automation::Variant v) {
  if (auto c = face->call(control)) (void)c->asObject()->call(member, {std::move(v)});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: outlook_forms_screenshots OUTPUT_FOLDER\n");
    return 2;
  }
  // Qt sees only the program name, so the output folder is never read as a Qt option.
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  const QString folder = QString::fromLocal8Bit(argv[1]);
  ostrella::testing::FormsDesk desk;
  // Both folders are saved in settings as "name^entryId" (entries joined by "~") before any dialog
  // is built, so the dialogs that read these settings show them.
  auto junk = desk.folder("Junk Mail"), lists = desk.folder("Mailing Lists");
  (void)settings::saveString(settings::SpamFolder, "Junk Mail^" + junk->entryId());
  (void)settings::saveString(settings::AutoFolders,
                             "Inbox^" + desk.inbox()->entryId() + "~Mailing Lists^" + lists->entryId());
  // Each result is combined as save(...) && ok, so a failed save does not skip the dialogs after
  // it.
  bool ok = true;
  {
    forms::frmConfig w(desk.appRef());
    ok = save(w, folder) && ok;
  }
  {
    forms::frmFolders w(desk.appRef());
    // Row index 1 is selected so the picture shows a highlighted entry.
    w.lstFolders->setCurrentRow(1);
    ok = save(w, folder) && ok;
  }
  {
    forms::frmCleanseOptions w;
    ok = save(w, folder) && ok;
  }
  {
    forms::ProcessingWindow w;
    auto face = w.automationObject();
    set(face, "prgBar", "Max", std::int32_t{40});
    set(face, "prgBar", "Value", std::int32_t{12});
    set(face, "lblProcessingStatus", "Caption", "Processing message 12 of 40");
    set(face, "lblMessagesFound", "Caption", "Messages found: 3");
    // Writes through the face reach the widgets only once the GUI thread handles events.
    QApplication::processEvents();
    ok = save(w, folder) && ok;
  }
  {
    forms::frmRegisterOptions w(desk.appRef());
    ok = save(w, folder) && ok;
  }
  {
    forms::frmSpamReported w;
    ok = save(w, folder) && ok;
  }
  // Exits with 1 if any picture failed to save; wrong usage already returned 2.
  return ok ? 0 : 1;
}
