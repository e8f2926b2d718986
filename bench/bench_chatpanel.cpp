// Streams a long answer into one open assistant block of an AgentChatPanel and prints how the
// cost of a delta develops as the transcript grows, and how the whole run compares with the
// floor of inserting the same text into a bare QTextDocument. Ratios only; no pass/fail.

#include <QtAgent/AgentChatPanel.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <QTextCursor>
#include <QTextDocument>
#include <QVector>

#include <algorithm>
#include <cstdio>
#include <functional>

using namespace HalvernQtLib::QtAgent;

namespace {

constexpr int deltaCount = 20000;
constexpr int windowSize = 1000;

// About 5 characters per delta, a line feed about every 80 characters, Chinese mixed in.
// A fixed generator keeps every run on the same text.
QStringList makeDeltas()
{
    const QStringList words = {QStringLiteral("pressure "),       QStringLiteral("温度正常，"),
                               QStringLiteral("pump-3 "),         QStringLiteral("设备运行稳定。"),
                               QStringLiteral("value 42.5 "),     QStringLiteral("振动 "),
                               QStringLiteral("alarm cleared; "), QStringLiteral("建议检查阀门")};
    quint32 state = 12345;
    const auto next = [&state](quint32 bound) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) % bound;
    };

    QString text;
    int column = 0;
    const int wanted = deltaCount * 5;
    while (text.size() < wanted) {
        const QString& word = words.at(int(next(quint32(words.size()))));
        text += word;
        column += int(word.size());
        if (column >= 72 + int(next(17))) {
            text += QLatin1Char('\n');
            column = 0;
        }
    }

    QStringList deltas;
    deltas.reserve(deltaCount);
    int position = 0;
    for (int i = 0; i < deltaCount; ++i) {
        const int length = 3 + int(next(5));
        deltas << text.mid(position, length);
        position += length;
    }
    return deltas;
}

struct Run
{
    QVector<qint64> nanoseconds;

    double mean(int from, int count) const
    {
        qint64 sum = 0;
        for (int i = from; i < from + count; ++i)
            sum += nanoseconds.at(i);
        return double(sum) / count;
    }
    // Less sensitive than the mean to a delta that happened to be preempted.
    double median(int from, int count) const
    {
        QVector<qint64> window = nanoseconds.mid(from, count);
        std::nth_element(window.begin(), window.begin() + count / 2, window.end());
        return double(window.at(count / 2));
    }
    double total() const { return mean(0, int(nanoseconds.size())) * nanoseconds.size(); }
    double growth() const
    {
        return mean(int(nanoseconds.size()) - windowSize, windowSize) / mean(0, windowSize);
    }
};

Run measure(const QStringList& deltas, const std::function<void(const QString&)>& step)
{
    Run run;
    run.nanoseconds.reserve(deltas.size());
    QElapsedTimer timer;
    for (const QString& delta : deltas) {
        timer.start();
        step(delta);
        run.nanoseconds << timer.nsecsElapsed();
    }
    return run;
}

Run floorRun(const QStringList& deltas)
{
    QTextDocument document;
    QTextCursor cursor(&document);
    return measure(deltas, [&](const QString& delta) { cursor.insertText(delta); });
}

// eventPass: let every delta arrive in its own event-loop pass, as a streamed reply's
// deltas do, so deferred layout, scrolling and painting are counted with it.
Run panelRun(const QStringList& deltas, bool eventPass)
{
    AgentChatPanel panel;
    panel.resize(900, 700);
    panel.show();
    QCoreApplication::processEvents();
    panel.appendUserMessage(QStringLiteral("请分析 5 台设备的运行状态"));
    panel.beginAssistantMessage();
    QCoreApplication::processEvents();
    return measure(deltas, [&](const QString& delta) {
        panel.appendAssistantDelta(delta);
        if (eventPass)
            QCoreApplication::processEvents();
    });
}

void report(const char* name, const Run& run, const Run& floor)
{
    const int last = deltaCount - windowSize;
    std::printf("%s\n  mean first %.2f us, last %.2f us: last/first %.2fx (median %.2fx)\n"
                "  whole run %.1f ms: %.1fx the floor\n",
                name, run.mean(0, windowSize) / 1000.0, run.mean(last, windowSize) / 1000.0,
                run.growth(), run.median(last, windowSize) / run.median(0, windowSize),
                run.total() / 1e6, run.total() / floor.total());
}

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);

    const QStringList deltas = makeDeltas();
    std::printf("%d deltas, %d characters, mean cost per delta over the first and last %d\n",
                int(deltas.size()), int(deltas.join(QString()).size()), windowSize);

    // Warm font and glyph caches so the first window is not charged for them.
    panelRun(deltas.mid(0, 2000), true);

    const Run floor = floorRun(deltas);
    const Run direct = panelRun(deltas, false);
    const Run streamed = panelRun(deltas, true);
    report("floor: QTextDocument insertText", floor, floor);
    report("panel: appendAssistantDelta", direct, floor);
    report("panel: delta + event-loop pass", streamed, floor);
    return 0;
}
