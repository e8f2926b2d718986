// The demo shows English for "--lang en" or an English locale, and its Chinese source texts for
// "--lang zh", a Chinese locale, "C" and every locale it has no translation for.

#include "CorvaneDemoWindow.h"
#include "DemoTranslations.h"
#include "DemoWindowDriver.h"

#include <QtAgent/AgentChatPanel.h>

#include <QApplication>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTranslator>
#include <QTreeWidget>
#include <QtTest>

using namespace HalvernQtLib::QtAgent;

// The first test asks demoLanguage() directly; the second installs its answer and reads texts off
// a real window. Both build the system locale from the text in the row, so the results do not
// depend on the locale of the machine that runs them.
class tst_DemoTranslations : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this once before the tests, and a failed QVERIFY here keeps them from running.
    // The folder is checked before it is handed on, because QTemporaryDir reports a directory it
    // could not create through isValid() and does not throw.
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_folder.isValid());
        DemoWindowDriver::isolateFromUserProfiles(m_folder);
    }
    void cleanup();
    void languageComesFromTheArgumentsThenTheLocale_data();
    void languageComesFromTheArgumentsThenTheLocale();
    void windowShowsTheChosenLanguage_data();
    void windowShowsTheChosenLanguage();

private:
    // A member, so that the directory lasts as long as the test object; QTemporaryDir deletes it
    // with its contents on destruction.
    QTemporaryDir m_folder;
};

// Runs after each data row, not just after each test function. An installed translator stays
// active in the application, so without this the English one from the "--lang en" row would still
// answer in the "--lang zh" row. It finds translators as children of qApp and so relies on them
// having that parent.
void tst_DemoTranslations::cleanup()
{
    const QList<QTranslator*> translators = qApp->findChildren<QTranslator*>();
    // findChildren() returned a list of its own, so deleting the children does not disturb the
    // loop.
    for (QTranslator* translator : translators) {
        QCoreApplication::removeTranslator(translator);
        delete translator;
    }
}

void tst_DemoTranslations::languageComesFromTheArgumentsThenTheLocale_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("language");
    const QString program = QStringLiteral("corvane-demo");
    // The list starts with the program name, as QCoreApplication::arguments() does. Qt Test stores
    // plain literals such as "en_US" as QString, which the column types need.
    QTest::newRow("English locale") << QStringList{program} << "en_US"
                                    << "en";
    QTest::newRow("British locale") << QStringList{program} << "en_GB"
                                    << "en";
    QTest::newRow("Chinese locale") << QStringList{program} << "zh_CN"
                                    << "zh";
    QTest::newRow("Taiwanese locale") << QStringList{program} << "zh_TW"
                                      << "zh";
    QTest::newRow("C locale") << QStringList{program} << "C"
                              << "zh";
    QTest::newRow("locale without translation") << QStringList{program} << "de_DE"
                                                << "zh";
    // From here on the locale alone would give the other language, so a row passes only if the
    // option overrides it.
    QTest::newRow("--lang en over Chinese")
        << QStringList{program, QStringLiteral("--lang"), QStringLiteral("en")} << "zh_CN"
        << "en";
    QTest::newRow("--lang=zh over English")
        << QStringList{program, QStringLiteral("--lang=zh")} << "en_US"
        << "zh";
    QTest::newRow("--lang zh over English")
        << QStringList{program, QStringLiteral("--lang"), QStringLiteral("zh")} << "en_US"
        << "zh";
    // An option without a translation does not fall back to the locale: "fr" on en_US gives "zh",
    // not "en".
    QTest::newRow("--lang without translation")
        << QStringList{program, QStringLiteral("--lang"), QStringLiteral("fr")} << "en_US"
        << "zh";
}

void tst_DemoTranslations::languageComesFromTheArgumentsThenTheLocale()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, locale);
    QFETCH(QString, language);
    const QLocale system = locale == QLatin1String("C") ? QLocale::c() : QLocale(locale);
    QCOMPARE(demoLanguage(arguments, system), language);
}

void tst_DemoTranslations::windowShowsTheChosenLanguage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("firstGroup");
    QTest::addColumn<QString>("send");
    const QString program = QStringLiteral("corvane-demo");
    const QString english = QStringLiteral("Tesmer Corvane Demo");
    const QString chinese = QStringLiteral("Tesmer Corvane 演示");
    // Each language is reached twice: by the option against the opposite locale, and by the locale
    // alone.
    QTest::newRow("--lang en") << QStringList{program, QStringLiteral("--lang"),
                                              QStringLiteral("en")}
                               << "zh_CN" << english << "Quick Start"
                               << "Send";
    QTest::newRow("English locale") << QStringList{program} << "en_US" << english << "Quick Start"
                                    << "Send";
    QTest::newRow("--lang zh") << QStringList{program, QStringLiteral("--lang"),
                                              QStringLiteral("zh")}
                               << "en_US" << chinese << "快速开始"
                               << "发送";
    QTest::newRow("C locale") << QStringList{program} << "C" << chinese << "快速开始"
                              << "发送";
}

void tst_DemoTranslations::windowShowsTheChosenLanguage()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, locale);
    QFETCH(QString, title);
    QFETCH(QString, firstGroup);
    QFETCH(QString, send);
    const QLocale system = locale == QLatin1String("C") ? QLocale::c() : QLocale(locale);
    // This has to come before the window is built: tr() looks a text up at the moment it is
    // called, and no events are processed below that could update the texts later. The call must
    // also return true for the Chinese rows.
    QVERIFY(installDemoTranslations(*qApp, demoLanguage(arguments, system)));

    CorvaneDemoWindow window;
    QCOMPARE(window.windowTitle(), title);
    auto* tree = window.findChild<QTreeWidget*>(QStringLiteral("navigationTree"));
    QVERIFY(tree);
    QCOMPARE(tree->topLevelItem(0)->text(0), firstGroup);
    // The library's own widgets are translated too.
    auto* panel = window.findChild<AgentChatPanel*>(QStringLiteral("basicChatPanel"));
    QVERIFY(panel);
    QCOMPARE(DemoWindowDriver::button(panel, "agentChatSend")->text(), send);
}

// Creates the QApplication and runs the private slots. The class is defined in a .cpp file, so its
// moc output is included after it.
QTEST_MAIN(tst_DemoTranslations)
#include "tst_demotranslations.moc"
