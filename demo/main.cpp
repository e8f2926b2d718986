#include "ApplyStyle.h"
#include "CorvaneDemoWindow.h"
#include "DemoTranslations.h"
#include "DeviceToolServer.h"
#include "StoreSecretCommand.h"

#include <QApplication>
#include <QCoreApplication>

#include <cstring>

int main(int argc, char* argv[])
{
    // Serving on stdio needs no display: decide before any GUI object exists.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--mcp-stdio") == 0) {
            QCoreApplication application(argc, argv);
            return serveDeviceToolsOnStdio(application);
        }
        if (std::strcmp(argv[i], "--store-secret") == 0) {
            QCoreApplication application(argc, argv);
            const QString name = i + 1 < argc ? QString::fromLocal8Bit(argv[i + 1]) : QString();
            return storeSecretFromStdin(application, name);
        }
    }
    QApplication application(argc, argv);
    // "--lang en|zh" or the system locale; before any widget exists, so every text is translated.
    installDemoTranslations(application, demoLanguage(QCoreApplication::arguments()));
    applyStyle(application);
    CorvaneDemoWindow window;
    window.show();
    return application.exec();
}
