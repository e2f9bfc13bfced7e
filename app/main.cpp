#include "Password.h"
#include "frmMain.h"

#include <QApplication>
#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vistrel"));
    QString warning;
    if (const QString error = app::applyPasswordFile(app.arguments(), &warning); !error.isEmpty()) {
        std::fprintf(stderr, "vistrel: %s\n", qPrintable(error));
        return 2;
    }
    if (!warning.isEmpty())
        std::fprintf(stderr, "vistrel: warning: %s\n", qPrintable(warning));

    // The main window is the start-up window: its load sequence shows the
    // overview window, then the main window is shown. Closing it ends the program.
    frmMain window;
    window.load();
    window.show();
    return app.exec();
}
