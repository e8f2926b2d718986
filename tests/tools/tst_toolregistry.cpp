/*
 * Checks how a registry accepts, finds, lists and forgets tools. Registration either succeeds, and
 * adopts a tool that has no parent, or fails with a message and leaves the tool to its owner.
 * There is no unregister step in these tests: a tool leaves the registry by being destroyed, which
 * frees its name and counts as a change. Ownership therefore matters in each test, and the parent
 * given to the helper decides who deletes the tool.
 */
#include <QtAgent/ToolRegistry.h>

#include <QtTest>

#include <algorithm>
#include <memory>

using namespace HalvernQtLib::QtAgent;

namespace {

// Without a parent the tool belongs to the caller until a registry accepts it. The description is
// derived from the name, "a_read" giving "a_read tool", which the spec test relies on.
FunctionTool* makeTool(const QString& name, QObject* parent = nullptr,
                       ToolPermission permission = ToolPermission::ReadOnly)
{
    QJsonObject parameters;
    parameters.insert(QLatin1String("type"), QStringLiteral("object"));
    return new FunctionTool(
        name, QStringLiteral("%1 tool").arg(name), parameters, permission,
        [](const QJsonObject&) { return ToolResult(); }, parent);
}

} // namespace

class TestToolRegistry : public QObject
{
    Q_OBJECT

private slots:
    void rejectedRegistration_data();
    void rejectedRegistration();
    void successLeavesErrorTextAlone();
    void nameIsExactWithTrailingBlankAndCase();
    void duplicateOfLiveToolFails();
    void nameIsFreeAgainAfterToolDestroyed();
    void parentedToolKeepsParentParentlessIsAdopted();
    void toolSpecsDescribeLiveTools();
    void toolsChangedOnRegisterAndDestroyOnly();
};

void TestToolRegistry::rejectedRegistration_data()
{
    QTest::addColumn<QString>("name"); // null: no tool at all
    QTest::addColumn<QString>("error");
    // A null string stands for a missing tool, while the next row's literal is empty but not null,
    // so that row still builds a tool with an empty name.
    QTest::newRow("null tool") << QString() << QStringLiteral("Tool is null.");
    QTest::newRow("empty name") << QStringLiteral("") << QStringLiteral("Tool name is empty.");
    QTest::newRow("blank name") << QStringLiteral(" \t ") << QStringLiteral("Tool name is empty.");
}

void TestToolRegistry::rejectedRegistration()
{
    QFETCH(QString, name);
    QFETCH(QString, error);
    ToolRegistry registry;
    // Holds the tool because a refused registration leaves it with the caller.
    std::unique_ptr<FunctionTool> tool(name.isNull() ? nullptr : makeTool(name));

    QString message = QStringLiteral("untouched");
    QVERIFY(!registry.registerTool(tool.get(), &message));
    QCOMPARE(message, error);
    // The message pointer may be left out, and the refusal must be the same without it.
    QVERIFY(!registry.registerTool(tool.get()));

    // A refused tool must not have been adopted, or its lifetime would be tied to a registry that
    // doesn't list it.
    if (tool)
        QCOMPARE(tool->parent(), nullptr);
    QVERIFY(registry.toolSpecs().isEmpty());
}

void TestToolRegistry::successLeavesErrorTextAlone()
{
    ToolRegistry registry;
    QString message = QStringLiteral("untouched");
    QVERIFY(registry.registerTool(makeTool(QStringLiteral("lookup")), &message));
    QCOMPARE(message, QStringLiteral("untouched"));
}

void TestToolRegistry::nameIsExactWithTrailingBlankAndCase()
{
    ToolRegistry registry;
    // A name made only of blanks is refused, but blanks around other text are part of the name.
    // The registry must not trim "lookup " or fold its case when storing or looking it up.
    FunctionTool* tool = makeTool(QStringLiteral("lookup "));
    QVERIFY(registry.registerTool(tool));
    QCOMPARE(registry.tool(QStringLiteral("lookup ")), tool);
    QCOMPARE(registry.tool(QStringLiteral("lookup")), nullptr);
    QCOMPARE(registry.tool(QStringLiteral("Lookup ")), nullptr);
    QCOMPARE(registry.toolSpecs().constFirst().name, QStringLiteral("lookup "));
}

void TestToolRegistry::duplicateOfLiveToolFails()
{
    ToolRegistry registry;
    FunctionTool* first = makeTool(QStringLiteral("lookup 50%"), &registry);
    // Both tools get the registry as parent up front, so the refused one is also deleted with it.
    // The percent sign in the name has to reach the error message unchanged.
    FunctionTool* second = makeTool(QStringLiteral("lookup 50%"), &registry);
    QVERIFY(registry.registerTool(first));

    QString message;
    QVERIFY(!registry.registerTool(second, &message));
    QCOMPARE(message, QStringLiteral("Tool already registered: lookup 50%"));
    // The failed attempt must not replace the tool that was registered first.
    QCOMPARE(registry.tool(QStringLiteral("lookup 50%")), first);
    QCOMPARE(registry.toolSpecs().size(), 1);
}

void TestToolRegistry::nameIsFreeAgainAfterToolDestroyed()
{
    ToolRegistry registry;
    FunctionTool* first = makeTool(QStringLiteral("lookup"));
    QVERIFY(registry.registerTool(first));
    // Deleting the tool is all it takes: the registry has to notice by itself, or the lookup below
    // would return a dangling pointer.
    delete first;
    QCOMPARE(registry.tool(QStringLiteral("lookup")), nullptr);
    QVERIFY(registry.toolSpecs().isEmpty());

    FunctionTool* second = makeTool(QStringLiteral("lookup"));
    QString message;
    QVERIFY(registry.registerTool(second, &message));
    QVERIFY(message.isEmpty());
    QCOMPARE(registry.tool(QStringLiteral("lookup")), second);
    QCOMPARE(registry.toolSpecs().size(), 1);
}

void TestToolRegistry::parentedToolKeepsParentParentlessIsAdopted()
{
    QObject owner;
    // Guarded pointers turn null when their tool is destroyed, which is how the end of the test
    // tells who deleted what.
    QPointer<FunctionTool> owned = makeTool(QStringLiteral("owned"), &owner);
    QPointer<FunctionTool> orphan = makeTool(QStringLiteral("orphan"));
    {
        // The inner scope destroys the registry while the owner and both pointers are still there
        // to be examined.
        ToolRegistry registry;
        QVERIFY(registry.registerTool(owned));
        QVERIFY(registry.registerTool(orphan));
        QCOMPARE(owned->parent(), &owner);
        QCOMPARE(orphan->parent(), &registry);
    }
    QVERIFY(orphan.isNull());
    QVERIFY(!owned.isNull());
}

void TestToolRegistry::toolSpecsDescribeLiveTools()
{
    ToolRegistry registry;
    QVERIFY(registry.toolSpecs().isEmpty());
    QVERIFY(
        registry.registerTool(makeTool(QStringLiteral("b_write"), nullptr, ToolPermission::Write)));
    QVERIFY(registry.registerTool(makeTool(QStringLiteral("a_read"))));
    QPointer<FunctionTool> doomed = makeTool(QStringLiteral("c_gone"));
    QVERIFY(registry.registerTool(doomed));
    delete doomed;

    QVector<ToolSpec> offered = registry.toolSpecs();
    // Sorting by name keeps the test free of any assumption about the order of toolSpecs(); the
    // tools were registered with "b_write" first.
    std::sort(offered.begin(), offered.end(),
              [](const ToolSpec& a, const ToolSpec& b) { return a.name < b.name; });
    QCOMPARE(offered.size(), 2);
    QCOMPARE(offered.at(0).name, QStringLiteral("a_read"));
    QCOMPARE(offered.at(0).description, QStringLiteral("a_read tool"));
    QCOMPARE(offered.at(0).parameters.value(QLatin1String("type")).toString(),
             QStringLiteral("object"));
    QCOMPARE(offered.at(0).permission, ToolPermission::ReadOnly);
    QCOMPARE(offered.at(1).name, QStringLiteral("b_write"));
    QCOMPARE(offered.at(1).permission, ToolPermission::Write);
}

void TestToolRegistry::toolsChangedOnRegisterAndDestroyOnly()
{
    // Held by pointer so that the registry can be destroyed in the middle of the test while the
    // spy lives on.
    auto registry = std::make_unique<ToolRegistry>();
    QSignalSpy changed(registry.get(), &ToolRegistry::toolsChanged);
    QPointer<FunctionTool> tool = makeTool(QStringLiteral("one"));
    QVERIFY(registry->registerTool(tool));
    QCOMPARE(changed.count(), 1);
    // The refused duplicate already has the registry as parent, so it is not leaked, and the count
    // must stay at 1.
    QVERIFY(!registry->registerTool(makeTool(QStringLiteral("one"), registry.get())));
    QCOMPARE(changed.count(), 1);
    // Destroying a registered tool is a change too and raises the count to 2, with no call on the
    // registry.
    delete tool;
    QCOMPARE(changed.count(), 2);
    QVERIFY(registry->registerTool(makeTool(QStringLiteral("two"))));
    QCOMPARE(changed.count(), 3);
    // The registry going away with the tools it owns is no change anyone can watch.
    registry.reset();
    QCOMPARE(changed.count(), 3);
}

QTEST_GUILESS_MAIN(TestToolRegistry)
#include "tst_toolregistry.moc"
