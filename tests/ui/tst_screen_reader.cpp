// The main window as a screen reader meets it, through Qt's accessibility interfaces:
// what is read, in which order, and that nothing unseen or internal is read.
#include "support/fake_platform.h"
#include "ui/apply_list.h"
#include "ui/fmain.h"
#include "utility/mycode.h"

#include <QAccessible>
#include <QApplication>
#include <QTest>

using namespace velmora;

namespace {
// Builds the real main window on a fake platform and checks what Qt's accessibility tree gives a
// screen reader. spoken() walks the tree through read() and keeps only named objects on show, so
// its result can be compared as an ordered script. names() walks the same tree without that
// filter, to catch a name that leaks from a hidden object. Tests on single controls ask for the
// interface of the control's widget directly and compare its texts. Every test makes its own
// Window, so changes to captions or visibility do not carry over.
struct Window : ui::Fmain {
    Window()
    {
        // Set before show(), so the interval is already 0 when the wait below runs the event loop.
        c("Timer_load").set("Interval", 0);
        show();
        // Qt reports a focus widget only for an active window, which the focus check in
        // unseenControlsSayNothing() relies on.
        QApplication::setActiveWindow(this);
        (void)QTest::qWaitForWindowExposed(this);
    }
    test::FakePlatform fake;
};

// An unexpected role becomes "other" instead of being dropped, so it shows up as a difference in
// the compared list.
QString roleName(QAccessible::Role r)
{
    switch (r) {
    case QAccessible::StaticText: return QStringLiteral("text");
    case QAccessible::EditableText: return QStringLiteral("field");
    case QAccessible::Button: return QStringLiteral("button");
    default: return QStringLiteral("other");
    }
}

// What a reader walking the tree reads out: every object on show that has a name,
// depth first, as "role: name".
void read(QAccessibleInterface* i, QStringList& out)
{
    // An invisible object ends the walk for its whole subtree, so its children are not heard
    // either.
    if (!i || i->state().invisible)
        return;
    const QString name = i->text(QAccessible::Name);
    // The window's title is left out, but its children are still walked; the same holds for
    // containers without a name.
    if (!name.isEmpty() && i->role() != QAccessible::Window)
        out << roleName(i->role()) + QStringLiteral(": ") + name;
    // The order heard is the order of the accessible children, not one worked out here from
    // positions on screen.
    for (int k = 0; k < i->childCount(); ++k)
        read(i->child(k), out);
}

QStringList spoken(QWidget& w)
{
    QStringList out;
    read(QAccessible::queryAccessibleInterface(&w), out);
    return out;
}

// Every name in the tree, whether on show or not.
void names(QAccessibleInterface* i, QStringList& out)
{
    if (!i)
        return;
    // Empty names and those of invisible objects are added too, so callers can only test for the
    // absence of a given text.
    out << i->text(QAccessible::Name);
    for (int k = 0; k < i->childCount(); ++k)
        names(i->child(k), out);
}

// Built from the macro, so the expected caption follows whatever number the build uses.
const QString kQq = QStringLiteral("客服QQ") + QStringLiteral(VELMORA_QQ);
} // namespace

// Qt Test runs a slot once for each row made by the slot of the same name ending in _data, and
// once if there is none.
class TestScreenReader : public QObject {
    Q_OBJECT
private slots:
    void readingOrder_data();
    void readingOrder();
    void noInternalNames();
    void unseenControlsSayNothing_data();
    void unseenControlsSayNothing();
    void codeOnShowDescribesTheCodeField();
    void labelUnderTheShownBrowserIsNotRead();
};

void TestScreenReader::readingOrder_data()
{
    QTest::addColumn<QString>("list"); // applied to the window first; "" for none
    QTest::addColumn<QStringList>("heard");
    // Each field follows a text with the same words: the label is read first and then names its
    // field.
    const QStringList input = {"text: 您的关键词",
                               "field: 您的关键词",
                               "text: 举例：广州装修公司 鲁班公司",
                               "text: 您的网站网址",
                               "field: 您的网站网址",
                               "text: 您常用QQ邮箱",
                               "field: 您常用QQ邮箱",
                               "text: 注意不能乱写QQ邮箱",
                               "text: 输入右边验证码",
                               "field: 输入右边验证码",
                               "text: XXXXXX",
                               "button: 提交关键词",
                               "button: " + kQq,
                               "button: 官网查看更多成功案例",
                               "text: 以下是效果展示图",
                               "text: 正在下载展示图片"};
    QTest::newRow("as created") << QString() << (QStringList{"text: 服务器信息"} + input);
    QTest::newRow("advertising lines top to bottom")
        << "[ok][wz1]一[wz1][wz2]二[wz2][wz3]三[wz3][wz4]四[wz4][wz5]五[wz5]"
        << (QStringList{"text: 一", "text: 二", "text: 三", "text: 四", "text: 五",
                        "text: 服务器信息"} +
            input);
    // Entries 12 and 13, counted from 0, are the two link buttons; a new entry in input before
    // them shifts both indexes.
    QStringList renamed = input;
    renamed.replace(12, "button: 客服");
    renamed.replace(13, "button: 案例");
    QTest::newRow("some lines, renamed buttons")
        << "[ok][wz4]四[wz4][wz2]二[wz2][n1]客服[*]http://a.example/[*][n1][n2]案例[*]http://"
           "b.example/[*][n2]"
        << (QStringList{"text: 二", "text: 四", "text: 服务器信息"} + renamed);
}

void TestScreenReader::readingOrder()
{
    QFETCH(QString, list);
    QFETCH(QStringList, heard);
    Window w;
    if (!list.isEmpty())
        ui::apply_list(w, list);
    QCOMPARE(spoken(w), heard);
}

void TestScreenReader::noInternalNames()
{
    Window w;
    // Only the first advertising line is filled, so the other four labels stay hidden with their
    // "." caption, which must not turn up among the names.
    ui::apply_list(w, QStringLiteral("[ok][wz1]一[wz1]"));
    QStringList all;
    names(QAccessible::queryAccessibleInterface(&w), all);
    for (const auto& c : w.controls()) {
        QVERIFY2(!all.contains(c->key()), qPrintable(c->key()));
        QVERIFY2(!all.contains(c->name()), qPrintable(c->name()));
    }
    QVERIFY(!all.contains(QStringLiteral(".")));
    QVERIFY(!all.contains(QStringLiteral("Cf")));
    // The browser's container and the panels are read by what they hold.
    for (const char* name : {"Web1", "Pic_kuang"})
        QCOMPARE(QAccessible::queryAccessibleInterface(w.c(name).widget())->text(QAccessible::Name),
                 QString());
    for (int i : {1, 2})
        QCOMPARE(QAccessible::queryAccessibleInterface(w.c("Picjb", i).widget())
                     ->text(QAccessible::Name),
                 QString());
}

void TestScreenReader::unseenControlsSayNothing_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("index");
    QTest::newRow("Picjb(0), below the window") << "Picjb" << 0;
    QTest::newRow("Picjb(4), below the window") << "Picjb" << 4;
    QTest::newRow("Cf, the focus sink") << "Cf" << -1;
    QTest::newRow("L_guanggao(0), under the showcase band") << "L_guanggao" << 0;
}

void TestScreenReader::unseenControlsSayNothing()
{
    // The interface is fetched from the widget itself, because an unseen control cannot be reached
    // by walking down from the window.
    QFETCH(QString, name);
    QFETCH(int, index);
    Window w;
    QAccessibleInterface* i = QAccessible::queryAccessibleInterface(w.c(name, index).widget());
    QVERIFY(i);
    QVERIFY(i->state().invisible);
    for (QAccessible::Text t : {QAccessible::Name, QAccessible::Description, QAccessible::Value})
        QCOMPARE(i->text(t), QString());
    // The window's tree does not lead to it either.
    QAccessibleInterface* parent =
        QAccessible::queryAccessibleInterface(w.c(name, index).widget()->parentWidget());
    // indexOfChild() gives -1 for an object that is not among the parent's children.
    QCOMPARE(parent->indexOfChild(i), -1);
    // The focus sink still takes the focus while a click is handled.
    if (name == "Cf") {
        // Hiding the widget would silence it as well, but Qt gives no focus to a hidden widget, so
        // it has to be kept from the reader by other means.
        w.c("Cf").setFocus();
        QCOMPARE(QApplication::focusWidget(), w.c("Cf").widget());
    }
}

void TestScreenReader::codeOnShowDescribesTheCodeField()
{
    Window w;
    QAccessibleInterface* field = QAccessible::queryAccessibleInterface(w.c("Tip", 3).widget());
    QCOMPARE(field->text(QAccessible::Name), QStringLiteral("输入右边验证码"));
    QCOMPARE(field->text(QAccessible::Description), QStringLiteral("XXXXXX"));
    for (const QString& shown : {QStringLiteral("正在更新.."), QStringLiteral("K7P2QX  ")}) {
        // The same interface is asked again after each change, so the description has to follow
        // the caption and not be fixed when the window is built.
        w.c("Lyzm").setCaption(shown);
        QCOMPARE(field->text(QAccessible::Description), mycode::trim_blanks(shown));
    }
}

void TestScreenReader::labelUnderTheShownBrowserIsNotRead()
{
    Window w;
    form::Control& web = w.c("Web1");
    // The browser gets the panel's full inner size, so it covers the label beneath it; no page is
    // loaded for this.
    web.set("Width", w.c("Pic_kuang").get("ScaleWidth"));
    web.set("Height", w.c("Pic_kuang").get("ScaleHeight"));
    web.setVisible(true);
    QVERIFY(!spoken(w).contains(QStringLiteral("text: 正在下载展示图片")));
    QVERIFY(spoken(w).contains(QStringLiteral("text: 以下是效果展示图")));
}

QTEST_MAIN(TestScreenReader)
#include "tst_screen_reader.moc"
