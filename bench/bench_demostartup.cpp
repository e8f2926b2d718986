// Times a fresh process from the start of main() to the first frame of the demo window, against
// the floor of a bare QMainWindow of the same size under the same style (Fusion and the demo's
// style sheet). Every start is a process of its own, so no cache of an earlier start helps.
// Ratios only; no pass/fail.
//
//   bench_demostartup            runs the rounds and prints the table
//   bench_demostartup --child demo|bare|text
//                                one start; prints "<constructed ns> <first frame ns>" (from
//                                the start of main) the moment the first frame is done

#include "ApplyStyle.h"
#include "CorvaneDemoWindow.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QVector>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr int rounds = 9;

// Ends the start at the first paint of the window: when the event that painted it (and its
// children with it, one backing-store pass) has been delivered completely.
class FirstFrameApplication : public QApplication
{
public:
    FirstFrameApplication(int& argc, char** argv, const QElapsedTimer& clock)
        : QApplication(argc, argv)
        , m_clock(clock)
    {}

    void watch(QWidget* window, qint64 constructed)
    {
        m_window = window;
        m_constructed = constructed;
    }
    qint64 firstFrame() const { return m_firstFrame; }

    bool notify(QObject* receiver, QEvent* event) override
    {
        ++m_depth;
        if (event->type() == QEvent::Paint && m_window && receiver == m_window)
            m_painted = true;
        const bool result = QApplication::notify(receiver, event);
        if (--m_depth == 0 && m_painted && m_firstFrame < 0) {
            m_firstFrame = m_clock.nsecsElapsed();
            // At once, so the parent's clock from the launch stops here too.
            std::printf("%lld %lld\n", static_cast<long long>(m_constructed),
                        static_cast<long long>(m_firstFrame));
            std::fflush(stdout);
            QTimer::singleShot(0, this, &QCoreApplication::quit);
        }
        return result;
    }

private:
    const QElapsedTimer& m_clock;
    QPointer<QWidget> m_window;
    qint64 m_constructed = 0;
    int m_depth = 0;
    bool m_painted = false;
    qint64 m_firstFrame = -1;
};

int runChild(int argc, char** argv, const QElapsedTimer& clock, const QByteArray& kind)
{
    FirstFrameApplication application(argc, argv, clock);
    applyStyle(application);
    if (application.styleSheet().isEmpty()) {
        std::fprintf(stderr, "No styles/dark.qss beside the benchmark\n");
        return 1;
    }
    QWidget* window = nullptr;
    if (kind == "demo") {
        window = new CorvaneDemoWindow;
    } else {
        auto* bare = new QMainWindow;
        bare->setWindowTitle(QStringLiteral("floor"));
        // The size the demo window opens with on this screen, so both paint as much.
        bare->resize(CorvaneDemoWindow::startSize(bare->screen()->availableGeometry().size()));
        if (kind == "text")
            bare->setCentralWidget(new QLabel(QStringLiteral("Tesmer Corvane 演示：快速开始")));
        window = bare;
    }
    const qint64 constructed = clock.nsecsElapsed();
    application.watch(window, constructed);
    window->show();
    QTimer::singleShot(10000, &application, &QCoreApplication::quit);
    application.exec();
    const qint64 frame = application.firstFrame();
    delete window;
    if (frame < 0) {
        std::fprintf(stderr, "No frame within 10 s\n");
        return 1;
    }
    return 0;
}

struct Start
{
    double constructMs = 0;
    double frameMs = 0;
    // From the parent's launch of the process: loading the libraries and Qt's start-up count too.
    double launchMs = 0;
};

bool startOnce(const QString& kind, const QProcessEnvironment& environment, Start* start)
{
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setWorkingDirectory(environment.value(QStringLiteral("XDG_DATA_HOME")));
    QElapsedTimer clock;
    clock.start();
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child"), kind});
    while (!child.canReadLine() && child.waitForReadyRead(30000)) {
    }
    start->launchMs = clock.nsecsElapsed() / 1e6;
    if (!child.waitForFinished(30000) || child.exitCode() != 0) {
        std::fprintf(stderr, "%s start failed: %s\n", qPrintable(kind),
                     child.readAllStandardError().constData());
        return false;
    }
    const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
    if (fields.size() != 2)
        return false;
    start->constructMs = fields.at(0).toLongLong() / 1e6;
    start->frameMs = fields.at(1).toLongLong() / 1e6;
    return true;
}

double median(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    const int middle = int(values.size()) / 2;
    return values.size() % 2 ? values.at(middle) : (values.at(middle - 1) + values.at(middle)) / 2;
}

int runRounds(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    // Every start reads no profile file, no key and no conversation of the user's.
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DEEPSEEK_API_KEY", "DEEPSEEK_BASE_URL", "DEEPSEEK_MODEL",
                             "OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_MODEL"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());
    environment.insert(QStringLiteral("TMPDIR"), home.path());
    if (!environment.contains(QStringLiteral("QT_QPA_PLATFORM")))
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

    // The demo, the floor, and a second floor that also shows text, so what drawing the first
    // glyphs costs (the font database, the CJK font) can be told from the window's own work.
    const QStringList kinds{QStringLiteral("demo"), QStringLiteral("bare"), QStringLiteral("text")};
    const QStringList names{QStringLiteral("CorvaneDemoWindow"),
                            QStringLiteral("floor: bare styled window"),
                            QStringLiteral("floor with a line of text")};
    // One start of each first, so the files are in the page cache for every timed one.
    for (const QString& kind : kinds) {
        Start warmUp;
        if (!startOnce(kind, environment, &warmUp))
            return 1;
    }

    QVector<QVector<Start>> starts(kinds.size());
    for (int round = 0; round < rounds; ++round) {
        // Alternating, so a busy moment of the machine does not fall on one contender only.
        for (int kind = 0; kind < kinds.size(); ++kind) {
            Start start;
            if (!startOnce(kinds.at(kind), environment, &start))
                return 1;
            starts[kind] << start;
        }
    }
    const auto column = [&](int kind, double Start::*field) {
        QVector<double> values;
        for (const Start& start : starts.at(kind))
            values << start.*field;
        return values;
    };
    const auto ratios = [&](int kind, int floor, double Start::*field) {
        QVector<double> values;
        for (int round = 0; round < rounds; ++round)
            values << starts.at(kind).at(round).*field / starts.at(floor).at(round).*field;
        return QStringLiteral("%1x (%2x-%3x)")
            .arg(median(values), 0, 'f', 2)
            .arg(*std::min_element(values.cbegin(), values.cend()), 0, 'f', 2)
            .arg(*std::max_element(values.cbegin(), values.cend()), 0, 'f', 2);
    };

    std::printf("Median of %d alternating rounds (QT_QPA_PLATFORM=%s)\n\n", rounds,
                qPrintable(environment.value(QStringLiteral("QT_QPA_PLATFORM"))));
    std::printf("%-26s %22s %22s %22s\n", "window", "main() to constructed",
                "main() to first frame", "launch to first frame");
    for (int kind = 0; kind < kinds.size(); ++kind)
        std::printf("%-26s %19.1f ms %19.1f ms %19.1f ms\n", qPrintable(names.at(kind)),
                    median(column(kind, &Start::constructMs)),
                    median(column(kind, &Start::frameMs)), median(column(kind, &Start::launchMs)));
    std::printf("\ndemo / floor, launch to first frame:           %s\n",
                qPrintable(ratios(0, 1, &Start::launchMs)));
    std::printf("demo / floor, main() to first frame:           %s\n",
                qPrintable(ratios(0, 1, &Start::frameMs)));
    std::printf("demo / floor with text, launch to first frame: %s\n",
                qPrintable(ratios(0, 2, &Start::launchMs)));
    std::printf("demo / floor with text, main() to first frame: %s\n",
                qPrintable(ratios(0, 2, &Start::frameMs)));
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    QElapsedTimer clock;
    clock.start();
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0)
        return runChild(argc, argv, clock, QByteArray(argv[2]));
    return runRounds(argc, argv);
}
