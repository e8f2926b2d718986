/*
 * Starts the demo: styles the application, shows its window and runs the event loop.
 */
#include "ApplyStyle.h"
#include "CorvaneDemoWindow.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    applyStyle(application);
    CorvaneDemoWindow window;
    window.show();
    return application.exec();
}
