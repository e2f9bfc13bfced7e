#include "frmMain.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vistrel"));

    // The main window is the start-up window: its load sequence shows the
    // overview window, then the main window is shown. Closing it ends the program.
    frmMain window;
    window.load();
    window.show();
    return app.exec();
}
