// mail_window.cpp - the mail program's main window (being built: the entry
// point exists so the program can call it).
#include "mail_view/mail_window.h"

#include <QMainWindow>

namespace ostrella::mailview {

QWidget* showMailWindow(std::shared_ptr<mailhost::HostApplication> /*app*/,
                        std::shared_ptr<mailhost::Explorer> /*explorer*/) {
    auto* window = new QMainWindow;
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("OstrellaMail"));
    window->show();
    return window;
}

}  // namespace ostrella::mailview
