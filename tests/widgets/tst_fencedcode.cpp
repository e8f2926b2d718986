/*
 * Feeds Markdown samples to fencedCodeBlocks and compares the returned list with the code expected
 * from each fenced block, in document order. The _data slot fills a table of named rows, and Qt
 * Test runs the slot of the same name once for each row. Expected strings leave out the fence
 * lines and the line feed before the closing fence.
 */
#include "widgets/FencedCode_p.h"

#include <QtTest>

using namespace HalvernQtLib::QtAgent;

class tst_FencedCode : public QObject
{
    Q_OBJECT

private slots:
    void blocksAreTheirSourceExactly_data();
    void blocksAreTheirSourceExactly();
};

void tst_FencedCode::blocksAreTheirSourceExactly_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QStringList>("blocks");

    QTest::newRow("none") << QStringLiteral("plain `code` text\n\n    indented code\n")
                          << QStringList();
    QTest::newRow("backticks with a language")
        << QStringLiteral("Intro\n\n```cpp\nint main()\n{\n    return 0;\n}\n```\n\nAfter")
        << QStringList{QStringLiteral("int main()\n{\n    return 0;\n}")};
    QTest::newRow("tabs, trailing blanks and blank lines stay")
        << QStringLiteral("```\n\tif (x)  \n\n\t\ty();\n```\n")
        << QStringList{QStringLiteral("\tif (x)  \n\n\t\ty();")};
    QTest::newRow("tildes, two blocks")
        << QStringLiteral("~~~py\nprint(1)\n~~~\ntext\n~~~\nb\n~~~")
        << QStringList{QStringLiteral("print(1)"), QStringLiteral("b")};
    // Four backticks open the block, so neither the line of three nor the four tildes end it, and
    // both count as content.
    QTest::newRow("a shorter or other fence does not close")
        << QStringLiteral("````\n```\n~~~~\n````\n") << QStringList{QStringLiteral("```\n~~~~")};
    QTest::newRow("text after a closing fence does not close")
        << QStringLiteral("```\na\n``` not yet\n```\n")
        << QStringList{QStringLiteral("a\n``` not yet")};
    // The fence is indented by three spaces, so at most three come off each line: five before -j4
    // leave two, and the two before x both go.
    QTest::newRow("fence indentation comes off, no more")
        << QStringLiteral("1. step\n\n   ```sh\n   make\n     -j4\n  x\n   ```\n")
        << QStringList{QStringLiteral("make\n  -j4\nx")};
    QTest::newRow("unclosed runs to the end") << QStringLiteral("```\nstill\nstreaming\n")
                                              << QStringList{QStringLiteral("still\nstreaming")};
    // The expected list holds one empty string, which QCOMPARE tells apart from the empty list of
    // a text without blocks.
    QTest::newRow("empty block") << QStringLiteral("```\n```") << QStringList{QString()};
    QTest::newRow("backticks in the info string: inline code")
        << QStringLiteral("```a`b```\ntext\n") << QStringList();
    QTest::newRow("four spaces: not a fence")
        << QStringLiteral("    ```\n    x\n    ```\n") << QStringList();
    QTest::newRow("carriage returns")
        << QStringLiteral("```\r\na\r\nb\r\n```\r\n") << QStringList{QStringLiteral("a\nb")};
    QTest::newRow("CJK and emoji") << QStringLiteral("```\n打印(\"你好 😀\")\n```")
                                   << QStringList{QStringLiteral("打印(\"你好 😀\")")};
}

void tst_FencedCode::blocksAreTheirSourceExactly()
{
    QFETCH(QString, markdown);
    QFETCH(QStringList, blocks);
    QCOMPARE(fencedCodeBlocks(markdown), blocks);
}

QTEST_GUILESS_MAIN(tst_FencedCode)
#include "tst_fencedcode.moc"
