// Streams long answers into a shown AgentChatPanel, one event-loop pass per delta, and prints
// the longest single stall and how the cost of a delta develops over the answer: a Markdown
// answer with headings, lists, code and tables in Markdown and plain mode, and an answer
// without a single line break. Figures from one run; no pass/fail.

#include <QtAgent/AgentChatPanel.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <QThread>
#include <QVector>

#include <algorithm>
#include <cstdio>

using namespace HalvernQtLib::QtAgent;

namespace {

constexpr int windowSize = 1000;
constexpr int rounds = 3;

// A fixed generator keeps every run on the same text.
class Random
{
public:
    quint32 next(quint32 bound)
    {
        m_state = m_state * 1103515245u + 12345u;
        return (m_state >> 16) % bound;
    }

private:
    quint32 m_state = 12345;
};

const QStringList words = {
    QStringLiteral("pressure"),     QStringLiteral("温度正常"),     QStringLiteral("pump-3"),
    QStringLiteral("设备运行稳定"), QStringLiteral("42.5"),         QStringLiteral("振动"),
    QStringLiteral("alarm"),        QStringLiteral("建议检查阀门"), QStringLiteral("cleared"),
    QStringLiteral("valve"),        QStringLiteral("读数"),         QStringLiteral("trend")};

QString sentence(Random& random, int wordCount)
{
    QStringList parts;
    for (int i = 0; i < wordCount; ++i) {
        QString word = words.at(int(random.next(quint32(words.size()))));
        const quint32 style = random.next(12);
        if (style == 0)
            word = QStringLiteral("**%1**").arg(word);
        else if (style == 1)
            word = QStringLiteral("`%1`").arg(word);
        else if (style == 2)
            word = QStringLiteral("*%1*").arg(word);
        else if (style == 3)
            word = QStringLiteral("[%1](https://example.com/%2)").arg(word).arg(i);
        parts << word;
    }
    return parts.join(QLatin1Char(' ')) + QLatin1Char('.');
}

// Sections of a heading, a paragraph, a list, a code block and now and then a table, the
// shape of a long technical answer.
QString markdownAnswer(int size)
{
    Random random;
    QString text;
    for (int section = 1; text.size() < size; ++section) {
        text += QStringLiteral("## 第 %1 节 Section %1\n\n").arg(section);
        text += sentence(random, 30 + int(random.next(30))) + QStringLiteral("\n\n");
        const int items = 3 + int(random.next(4));
        for (int i = 0; i < items; ++i)
            text += QStringLiteral("- ") + sentence(random, 4 + int(random.next(8))) +
                    QLatin1Char('\n');
        text += QStringLiteral("\n```cpp\n");
        const int lines = 5 + int(random.next(8));
        for (int i = 0; i < lines; ++i)
            text += QStringLiteral("    reading[%1] = sample(%2); // %3\n")
                        .arg(i)
                        .arg(random.next(1000))
                        .arg(words.at(int(random.next(quint32(words.size())))));
        text += QStringLiteral("```\n\n");
        if (random.next(3) == 0) {
            text += QStringLiteral("| device | value | state |\n|---|---|---|\n");
            for (int i = 0; i < 4; ++i)
                text += QStringLiteral("| pump-%1 | %2 | ok |\n").arg(i).arg(random.next(100));
            text += QLatin1Char('\n');
        }
    }
    return text.left(size);
}

QString unbrokenAnswer(int size)
{
    Random random;
    QString text;
    while (text.size() < size)
        text += words.at(int(random.next(quint32(words.size())))) + QLatin1Char(' ');
    return text.left(size);
}

QStringList split(const QString& text, int count)
{
    QStringList deltas;
    const int size = int(text.size()) / count;
    for (int i = 0; i < count; ++i)
        deltas << text.mid(i * size, i == count - 1 ? -1 : size);
    return deltas;
}

struct Figures
{
    double longestStallMs = 0;
    double firstUs = 0;
    double lastUs = 0;
    double finishMs = 0;
    double ratio() const { return lastUs / firstUs; }
};

// spacingUs 0: deltas back to back, as fast as the panel takes them. Otherwise delta i is
// handed over no sooner than i * spacingUs after the first, as a fast stream delivers them;
// the waiting between deltas is not counted.
Figures run(const QStringList& deltas, bool markdown, int spacingUs)
{
    AgentChatPanel panel;
    panel.setMarkdownEnabled(markdown);
    panel.resize(900, 700);
    panel.show();
    QCoreApplication::processEvents();
    // An earlier exchange fills the view first, as in a conversation under way, so the first
    // window is not charged less for a view that is half empty and does not scroll yet.
    panel.appendUserMessage(QStringLiteral("上一轮的问题"));
    for (int i = 0; i < 60; ++i)
        panel.appendAssistantDelta(QStringLiteral("上一轮回答的第 %1 行，设备运行稳定。\n").arg(i));
    panel.finishAssistantMessage();
    panel.appendUserMessage(QStringLiteral("请分析 5 台设备的运行状态"));
    panel.beginAssistantMessage();
    QCoreApplication::processEvents();

    QVector<qint64> nanoseconds;
    nanoseconds.reserve(deltas.size());
    QElapsedTimer timer;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < deltas.size(); ++i) {
        const QString& delta = deltas.at(i);
        const qint64 due = qint64(i) * spacingUs * 1000;
        while (clock.nsecsElapsed() < due)
            QThread::usleep(50);
        timer.start();
        panel.appendAssistantDelta(delta);
        QCoreApplication::processEvents();
        nanoseconds << timer.nsecsElapsed();
    }
    timer.start();
    panel.finishAssistantMessage();
    QCoreApplication::processEvents();
    const qint64 finish = timer.nsecsElapsed();

    const auto mean = [&](int from) {
        qint64 sum = 0;
        for (int i = from; i < from + windowSize; ++i)
            sum += nanoseconds.at(i);
        return double(sum) / windowSize / 1000.0;
    };
    Figures figures;
    figures.longestStallMs =
        double(*std::max_element(nanoseconds.begin(), nanoseconds.end())) / 1e6;
    figures.firstUs = mean(0);
    figures.lastUs = mean(int(nanoseconds.size()) - windowSize);
    figures.finishMs = double(finish) / 1e6;
    return figures;
}

struct Scenario
{
    const char* name;
    QStringList deltas;
    bool markdown;
    int spacingUs;
    QVector<Figures> results;
};

// The middle round by each figure, so one preempted round neither flatters nor spoils it.
double median(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);

    const QStringList markdown = split(markdownAnswer(50000), 10000);
    const QStringList unbroken = split(unbrokenAnswer(30000), 10000);
    // Back to back the whole answer streams within a few frames, so the windows of 1,000
    // deltas say little about the cost of a delta; a fast stream of 2,000 deltas a second
    // (10,000 characters, several times what a model sends) spreads it over many frames.
    QVector<Scenario> scenarios;
    for (const int spacing : {0, 500}) {
        scenarios.append(
            {"Markdown answer, 50,000 chars, Markdown on", markdown, true, spacing, {}});
        scenarios.append({"Markdown answer, 50,000 chars, plain", markdown, false, spacing, {}});
        scenarios.append({"no line break, 30,000 chars, Markdown on", unbroken, true, spacing, {}});
        scenarios.append({"no line break, 30,000 chars, plain", unbroken, false, spacing, {}});
    }

    // Warm font and glyph caches so the first window is not charged for them.
    run(markdown.mid(0, 2000), true, 0);

    for (int round = 0; round < rounds; ++round) {
        for (Scenario& scenario : scenarios)
            scenario.results << run(scenario.deltas, scenario.markdown, scenario.spacingUs);
    }

    std::printf("10,000 deltas each, one event-loop pass per delta; median of %d rounds\n"
                "%-44s %10s %11s %11s %10s %10s\n",
                rounds, "", "stall ms", "first us", "last us", "last/first", "finish ms");
    int spacing = -1;
    for (const Scenario& scenario : scenarios) {
        if (scenario.spacingUs != spacing) {
            spacing = scenario.spacingUs;
            if (spacing == 0)
                std::printf("back to back:\n");
            else
                std::printf("one delta every %d us:\n", spacing);
        }
        QVector<double> stall, first, last, ratio, finish;
        for (const Figures& figures : scenario.results) {
            stall << figures.longestStallMs;
            first << figures.firstUs;
            last << figures.lastUs;
            ratio << figures.ratio();
            finish << figures.finishMs;
        }
        std::printf("%-44s %10.1f %11.1f %11.1f %9.2fx %10.1f\n", scenario.name, median(stall),
                    median(first), median(last), median(ratio), median(finish));
    }
    return 0;
}
