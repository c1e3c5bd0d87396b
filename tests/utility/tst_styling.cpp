// The styling helpers over the main window's controls and over controls handed in, on
// real widgets: which members they touch, what they leave alone, and where they stop.
#include "support/raises.h"
#include "ui/fmain.h"
#include "utility/mycode.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

using namespace velmora;
using form::ControlSpec;
using form::Kind;

namespace {

constexpr quint32 kStart = 0x00E0E0E0; // every control's colour before a call
// Red is the lowest byte: realMainWindow sets 0x000000FF and reads back a pixel of QColor(255, 0,
// 0). The three constants differ, so a colour read back tells which argument was applied, or that
// none was.
constexpr quint32 kOne = 0x000000FF;
constexpr quint32 kAll = 0x00FF0000;

// Positions and sizes are in twips, 15 to a pixel at 96 dpi, so the usual 600 by 300 is 40 by 20
// pixels. An index of -1 makes a single control, one that belongs to no array.
ControlSpec spec(const QString& name, int index, Kind kind, int left, QSize size)
{
    ControlSpec s;
    s.name = name;
    s.index = index;
    s.kind = kind;
    s.left = left;
    s.width = size.width();
    s.height = size.height();
    s.back = kStart;
    return s;
}

// A main window of our own: the members of two arrays and look-alikes of their names.
struct Window : form::Form {
    // The helpers that walk an array are given only a name, not a window; they find the controls
    // through the main form. A Window therefore has to be constructed before such a call.
    Window() : form::Form(windowSpec(), {}) { form::setMainForm(this); }
    static form::WindowSpec windowSpec()
    {
        form::WindowSpec w;
        w.name = QStringLiteral("Fmain");
        w.innerWidth = 9000;
        w.innerHeight = 6000;
        return w;
    }
    form::Control& add(const QString& name, int index, Kind kind, QSize twips = {600, 300})
    {
        // Each control starts 90 twips to the right of the one before: the first at 0, the fourth
        // at 270. With the default width of 600 they overlap, which does not matter to tests that
        // read properties.
        return addControl(spec(name, index, kind, int(controls().size()) * 90, twips));
    }
    // Chk(0..5) and Btn(0..5), each preceded by controls of other names with the same
    // indexes, so that a walk that ignored the name would show.
    void addArrays()
    {
        // Five controls for each of six indexes, 30 in all. The names alternate, so the members of
        // one array are never neighbours in the order of adding.
        for (int i = 0; i <= 5; ++i) {
            add(QStringLiteral("chk"), i, Kind::CheckBox);
            add(QStringLiteral("Chk"), i, Kind::CheckBox);
            add(QStringLiteral("Other"), i, Kind::Button);
            add(QStringLiteral("Btn"), i, Kind::Button);
            add(QStringLiteral("btn"), i, Kind::Button);
        }
    }
    // The lookup has to tell "chk" from "Chk"; otherwise the look-alike checks would read the very
    // members that were meant to change.
    int value(const QString& name, int index) const { return at(name, index).get("Value").toInt(); }
    quint32 colour(const QString& name, int index) const
    {
        return at(name, index).get("BackColor").toUInt();
    }
};

// Which members of name(0..5) are changed: six 0/1 digits, index 0 first.
QString checked(const Window& w, const QString& name)
{
    // Any value but 0 counts as changed, so this shows which members were reached but not whether
    // they hold 1 or 2.
    QString s;
    for (int i = 0; i <= 5; ++i)
        s += w.value(name, i) != 0 ? u'1' : u'0';
    return s;
}
QString coloured(const Window& w, const QString& name)
{
    // Any departure from kStart gives a 1, whatever the new colour is; a caller that cares which
    // colour was set must compare it separately.
    QString s;
    for (int i = 0; i <= 5; ++i)
        s += w.colour(name, i) != kStart ? u'1' : u'0';
    return s;
}

} // namespace

// Qt Test runs the private slots by itself, and a slot ending in _data supplies the rows for the
// slot of the same name without that ending. Most tests build their own Window, so no control
// state is carried from one to the next.
class TestStyling : public QObject {
    Q_OBJECT
private slots:
    void rangeWalk_data();
    void rangeWalk();
    void checkValueReachesTheWidget();
    void walkStopsAtFirstBadMember_data();
    void walkStopsAtFirstBadMember();
    void noMainWindow();
    void realMainWindow();
    void listsOfIndexes_data();
    void listsOfIndexes();
    void listsStopAtSingleControl();
    void toggleColour_data();
    void toggleColour();
    void toggleCycleAndRefusingControl();
    void listAddNews_data();
    void listAddNews();
    void listAddNewsScrollsAndRefusesOtherKinds();
    void textGotoDi_data();
    void textGotoDi();
    void textGotoDiShowsTheEnd();
};

void TestStyling::rangeWalk_data()
{
    // These two are the names passed to the helpers. The results are read from "Chk" and "Btn" in
    // every row, even when another name is passed.
    QTest::addColumn<QString>("name");   // of the check boxes
    QTest::addColumn<QString>("button"); // of the buttons
    QTest::addColumn<int>("low");
    QTest::addColumn<int>("high");
    QTest::addColumn<QString>("changed"); // Chk / Btn members 0..5

    QTest::newRow("2 to 4") << "Chk"
                            << "Btn" << 2 << 4 << "001110";
    QTest::newRow("4 to 2 changes nothing") << "Chk"
                                            << "Btn" << 4 << 2 << "000000";
    QTest::newRow("one index") << "Chk"
                               << "Btn" << 3 << 3 << "000100";
    // Indexes without a control are passed over without an error: of -5 to 0 only member 0 exists,
    // and only it changes.
    QTest::newRow("below the first") << "Chk"
                                     << "Btn" << -5 << 0 << "100000";
    // Both ends of int16_t. A 16-bit counter stepped past 32767 could not end such a walk, so this
    // row also guards the way the range is run through.
    QTest::newRow("whole 16-bit range") << "Chk"
                                        << "Btn" << -32768 << 32767 << "111111";
    QTest::newRow("past the last") << "Chk"
                                   << "Btn" << 6 << 100 << "000000";
    QTest::newRow("other letter case") << "CHK"
                                       << "BTN" << 0 << 5 << "000000";
    // "Ch" and "Bt" are the beginnings of real array names; a prefix comparison would change all
    // six members.
    QTest::newRow("name is compared whole") << "Ch"
                                            << "Bt" << 0 << 5 << "000000";
}

void TestStyling::rangeWalk()
{
    QFETCH(QString, name);
    QFETCH(QString, button);
    QFETCH(int, low);
    QFETCH(int, high);
    QFETCH(QString, changed);

    {
        // Each helper gets a fresh window in its own block. The first is destroyed before the
        // second registers itself as the main form, so the two never exist side by side.
        Window w;
        w.addArrays();
        // The table holds int, the helper takes int16_t; every row fits that range, so the casts
        // lose nothing.
        mycode::set_check_val(name, int16_t(low), int16_t(high), 1);
        QCOMPARE(checked(w, "Chk"), changed);
        // The look-alike "chk" keeps its values whatever the range.
        QCOMPARE(checked(w, "chk"), QStringLiteral("000000"));
    }
    {
        Window w;
        w.addArrays();
        mycode::set_button_color(button, int16_t(low), int16_t(high), kOne);
        QCOMPARE(coloured(w, "Btn"), changed);
        // The digits above only say that a colour changed; this loop makes sure that the new one
        // is kOne.
        for (int i = 0; i <= 5; ++i)
            QVERIFY(w.colour("Btn", i) == kOne || w.colour("Btn", i) == kStart);
        // Other names, even with the same indexes, keep their colours.
        QCOMPARE(coloured(w, "Other"), QStringLiteral("000000"));
        QCOMPARE(coloured(w, "btn"), QStringLiteral("000000"));
    }
}

void TestStyling::checkValueReachesTheWidget()
{
    Window w;
    w.addArrays();
    mycode::set_check_val("Chk", 1, 2, 1);
    // Low equal to high touches one member, so box 2 goes from 1 to 2 while box 1 keeps the 1 of
    // the call before. Value 2 is the half-checked state.
    mycode::set_check_val("Chk", 2, 2, 2);
    auto* box1 = qobject_cast<QCheckBox*>(w.at("Chk", 1).widget());
    auto* box2 = qobject_cast<QCheckBox*>(w.at("Chk", 2).widget());
    QCOMPARE(box1->checkState(), Qt::Checked);
    QCOMPARE(box2->checkState(), Qt::PartiallyChecked);
    mycode::set_check_val("Chk", 0, 5, 0);
    QCOMPARE(box1->checkState(), Qt::Unchecked);
    // A value a check box cannot hold is the box's error, after the members before it.
    QVERIFY(test::raises([&] { mycode::set_check_val("Chk", 0, 5, 3); }, err::InvalidCall));
}

void TestStyling::walkStopsAtFirstBadMember_data()
{
    QTest::addColumn<bool>("colour"); // set_button_color, else set_check_val
    // Kind is carried as an int and cast back when the control is made.
    QTest::addColumn<int>("badKind"); // kind of the bad control
    QTest::addColumn<bool>("single"); // not an array member
    QTest::addColumn<int>("error");

    const int noProperty = err::NoSuchProperty;
    // A single control has index -1, outside the 0 to 5 that is asked for, and must raise all the
    // same. The matching name is enough for the error; the range does not shield it.
    QTest::newRow("value: single") << false << int(Kind::CheckBox) << true << err::NotAnArray;
    QTest::newRow("value: label has none") << false << int(Kind::Label) << false << noProperty;
    QTest::newRow("colour: single") << true << int(Kind::Button) << true << err::NotAnArray;
    QTest::newRow("colour: timer has none") << true << int(Kind::Timer) << false << noProperty;
}

void TestStyling::walkStopsAtFirstBadMember()
{
    QFETCH(bool, colour);
    QFETCH(int, badKind);
    QFETCH(bool, single);
    QFETCH(int, error);

    const Kind good = colour ? Kind::Button : Kind::CheckBox;
    // The bad control is added third, between good members 1 and 3. Members on both sides show how
    // far the walk came, and the order of adding is what counts: the single control's -1 would
    // sort first by index.
    Window w;
    w.add("Mix", 0, good);
    w.add("Mix", 1, good);
    w.add("Mix", single ? -1 : 2, Kind(badKind));
    w.add("Mix", 3, good);
    QVERIFY(test::raises(
        [&] {
            if (colour)
                mycode::set_button_color("Mix", 0, 5, kOne);
            else
                mycode::set_check_val("Mix", 0, 5, 1);
        },
        error));
    // The members before the bad one keep their new state; the walk went no further.
    for (int i : {0, 1})
        QVERIFY(colour ? w.colour("Mix", i) == kOne : w.value("Mix", i) == 1);
    // Member 3 is good and in range, so its old state can only mean that the error ended the walk.
    QVERIFY(colour ? w.colour("Mix", 3) == kStart : w.value("Mix", 3) == 0);
}

void TestStyling::noMainWindow()
{
    // Cleared here because a main form may still be registered from elsewhere. Both ways of naming
    // members, by range and by list, have to report the lack of a window.
    form::setMainForm(nullptr);
    QVERIFY(test::raises([] { mycode::set_check_val("Chk", 0, 1, 1); }, err::ObjectRequired));
    QVERIFY(test::raises([] { mycode::set_Button_ys_duo_1("Btn", "000", kOne, "", kAll); },
                         err::ObjectRequired));
}

void TestStyling::realMainWindow()
{
    ui::Fmain w;
    // Waiting for the window further down runs the event loop, where timers can fire; the interval
    // is set to zero before that.
    w.c("Timer_load").set("Interval", 0);
    // The real window has registered itself on construction, as the Window above does; without
    // this the calls below would not reach it.
    QCOMPARE(form::mainForm(), &w);
    mycode::set_button_color("C_zdy", 0, 1, 0x000000FF);
    QCOMPARE(w.c("C_zdy", 0).get("BackColor").toUInt(), 0x000000FFu);
    QCOMPARE(w.c("C_zdy", 1).get("BackColor").toUInt(), 0x000000FFu);
    // Index 0 was in the range, but under another name, so this control keeps its colour.
    QCOMPARE(w.c("C_gn", 0).get("BackColor").toUInt(), 0x00E0E0E0u);
    // The graphical buttons paint their face in the new colour.
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QWidget* face = w.c("C_zdy", 1).widget();
    const QImage img = face->grab().toImage();
    // The pixel is taken an eighth of the way in from the left at half height: in an 80 by 24
    // image that is (10, 12). It checks what is painted, where the lines above check only the
    // stored property.
    QCOMPARE(img.pixelColor(img.width() / 8, img.height() / 2), QColor(255, 0, 0));
    // Controls of the window that cannot take what is set are errors of the caller.
    QVERIFY(test::raises([] { mycode::set_check_val("Tip", 0, 3, 1); }, err::NoSuchProperty));
    QVERIFY(test::raises([] { mycode::set_button_color("Lyzm", 0, 3, 0); }, err::NotAnArray));
    // "001" names member 1 and "004" member 4; member 2 stands in neither list and must keep its
    // colour.
    mycode::set_Button_ys_duo_1("Picjb", "001", 0x0000FF00, "004", 0x00FF0000);
    QCOMPARE(w.c("Picjb", 1).get("BackColor").toUInt(), 0x0000FF00u);
    QCOMPARE(w.c("Picjb", 4).get("BackColor").toUInt(), 0x00FF0000u);
    QCOMPARE(w.c("Picjb", 2).get("BackColor").toUInt(), 0x00E0E0E0u);
}

// An index is written with at least three digits, zero-filled, and looked for anywhere in the list
// text. The rows follow from that: 5 is sought as "005", 1234 as "1234".
void TestStyling::listsOfIndexes_data()
{
    QTest::addColumn<QString>("one");
    QTest::addColumn<QString>("all");
    // For the members 0, 5, 12, 13, 42, 120, 201, 1234: o kept, 1 ys_one, a ys_all.
    QTest::addColumn<QString>("want");

    QTest::newRow("three digits, zero-filled") << "005,042"
                                               << ""
                                               << "o1oo1ooo";
    // The text is searched at every position, not cut into threes: "012013" also contains "120"
    // and "201", so members 120 and 201 change along with 12 and 13.
    QTest::newRow("no separators respected") << "012013"
                                             << ""
                                             << "oo11o11o";
    // 5 is looked for as "005" and 12 as "012"; neither stands in this text.
    QTest::newRow("bare digits do not match") << "5,12,42"
                                              << ""
                                              << "oooooooo";
    // "234" does not contain "1234", so the second list leaves member 1234 alone and the first
    // decides.
    QTest::newRow("four digits stay four") << "x1234x"
                                           << "234"
                                           << "ooooooo1";
    // Member 12 is in both lists and ends with ys_all, 5 is only in the first, 0 only in the
    // second: hence "a1a" at the start.
    QTest::newRow("in both lists ys_all wins") << "005,012"
                                               << "012,000"
                                               << "a1aooooo";
    QTest::newRow("only in the second") << ""
                                        << "201"
                                        << "ooooooao";
    QTest::newRow("empty lists keep all") << ""
                                          << ""
                                          << "oooooooo";
}

void TestStyling::listsOfIndexes()
{
    QFETCH(QString, one);
    QFETCH(QString, all);
    QFETCH(QString, want);

    // The order must stay that of the letters in the want column, as position n of the result
    // stands for indexes[n].
    const int indexes[] = {0, 5, 12, 13, 42, 120, 201, 1234};
    Window w;
    for (int i : indexes) {
        w.add("btn", i, Kind::Button); // other letter case, never touched
        w.add("Btn", i, Kind::Button);
    }
    mycode::set_Button_ys_duo_1("Btn", one, kOne, all, kAll);
    QString got, others;
    for (int i : indexes) {
        const quint32 c = w.colour("Btn", i);
        // A colour that is none of the three gives a question mark, which no expected string
        // contains, so a wrong colour cannot pass unnoticed.
        got += c == kOne ? u'1' : c == kAll ? u'a' : c == kStart ? u'o' : u'?';
        others += w.colour("btn", i) == kStart ? u'o' : u'?';
    }
    QCOMPARE(got, want);
    QCOMPARE(others, QStringLiteral("oooooooo"));
}

void TestStyling::listsStopAtSingleControl()
{
    Window w;
    // The single control stands between members 1 and 2 in the order of adding. Its index is in no
    // list, but sharing the name is enough to raise the error.
    w.add("Btn", 1, Kind::Button);
    w.add("Btn", -1, Kind::Button);
    w.add("Btn", 2, Kind::Button);
    QVERIFY(test::raises([] { mycode::set_Button_ys_duo_1("Btn", "001002", kOne, "", kAll); },
                         err::NotAnArray));
    QCOMPARE(w.colour("Btn", 1), kOne);
    // "002" is in the list, so only the early end of the walk explains the old colour.
    QCOMPARE(w.colour("Btn", 2), kStart);
}

void TestStyling::toggleColour_data()
{
    QTest::addColumn<quint32>("before");
    QTest::addColumn<int>("bz");
    QTest::addColumn<quint32>("after");

    // Equal to neither kOne nor kAll, so that a change to either can be seen.
    const quint32 other = 0x00123456;
    QTest::newRow("1 sets color_1") << other << 1 << kOne;
    QTest::newRow("2 sets color_2") << other << 2 << kAll;
    QTest::newRow("3 from color_1") << kOne << 3 << kAll;
    QTest::newRow("3 from color_2") << kAll << 3 << kOne;
    // With 3 the helper goes to color_2 only from color_1; from anything else, this colour
    // included, it goes to color_1.
    QTest::newRow("3 from neither") << other << 3 << kOne;
    QTest::newRow("0 does nothing") << other << 0 << other;
    QTest::newRow("4 does nothing") << other << 4 << other;
    // The largest value that fits the helper's 8-bit argument; as with 0 and 4, the colour stays.
    QTest::newRow("255 does nothing") << other << 255 << other;
}

void TestStyling::toggleColour()
{
    QFETCH(quint32, before);
    QFETCH(int, bz);
    QFETCH(quint32, after);

    Window w;
    form::Control& b = w.add("C", 0, Kind::Button);
    b.set("BackColor", qlonglong(before));
    mycode::SetButtonColor_diandong(b, uint8_t(bz), kOne, kAll);
    QCOMPARE(b.get("BackColor").toUInt(), after);
}

void TestStyling::toggleCycleAndRefusingControl()
{
    Window w;
    form::Control& b = w.add("C", 0, Kind::Button);
    // Starting from a foreign colour, the first step gives color_1, and from there the two
    // alternate.
    b.set("BackColor", 0x00123456);
    QList<quint32> seen;
    for (int i = 0; i < 3; ++i) {
        mycode::SetButtonColor_diandong(b, 3, kOne, kAll);
        seen << b.get("BackColor").toUInt();
    }
    QCOMPARE(seen, (QList<quint32>{kOne, kAll, kOne}));
    // A control without a colour: every step fails and is skipped, nothing is raised.
    form::Control& t = w.add("T", -1, Kind::Timer);
    // Nothing is compared: an error leaving the call would break off the test. set_button_color,
    // in contrast, reports NoSuchProperty for a timer.
    for (int bz : {1, 2, 3})
        mycode::SetButtonColor_diandong(t, uint8_t(bz), kOne, kAll);
}

void TestStyling::listAddNews_data()
{
    QTest::addColumn<int>("before"); // items already in the list
    QTest::addColumn<int>("cd");
    QTest::addColumn<int>("after");
    // The row number counts from 0, so a selected newest line is always after minus 1.
    QTest::addColumn<int>("selected"); // -1: nothing selected

    // The list is emptied when it holds more than cd items before the new one is added: 6 > 5
    // leaves only the new line, while 5 > 5 is false and gives 6. A list can thus grow to cd + 1
    // items.
    QTest::newRow("past cd: emptied, one left") << 6 << 5 << 1 << -1;
    QTest::newRow("exactly cd: one more") << 5 << 5 << 6 << 5;
    QTest::newRow("empty list") << 0 << 5 << 1 << -1;
    QTest::newRow("two items selects nothing") << 1 << 5 << 2 << -1;
    // Selection starts once the list holds more than two items, the new one included: 2 + 1 = 3
    // selects row 2, while 1 + 1 = 2 selects nothing.
    QTest::newRow("third item is selected") << 2 << 5 << 3 << 2;
    QTest::newRow("cd 0 keeps one") << 1 << 0 << 1 << -1;
    // Even an empty list is past a cd of -1, since 0 > -1, so each call leaves just its own line.
    QTest::newRow("negative cd empties always") << 0 << -1 << 1 << -1;
}

void TestStyling::listAddNews()
{
    QFETCH(int, before);
    QFETCH(int, cd);
    QFETCH(int, after);
    QFETCH(int, selected);

    Window w;
    form::Control& list = w.add("List1", -1, Kind::ListBox);
    auto* box = qobject_cast<QListWidget*>(list.widget());
    // The old items go straight into the widget, so the helper under test has no part in the
    // starting state.
    for (int i = 0; i < before; ++i)
        box->addItem(QStringLiteral("old %1").arg(i));
    mycode::list_add_news(list, QStringLiteral("  new \t line  "), cd);
    // Checked first because item(after - 1) below would be null if the list were shorter, and a
    // failed comparison leaves the function here.
    QCOMPARE(box->count(), after);
    // Blanks go at both ends; a tab stays.
    QCOMPARE(box->item(after - 1)->text(), QStringLiteral("new \t line"));
    QCOMPARE(list.get("ListCount").toInt(), after);
    QCOMPARE(box->selectedItems().size(), selected < 0 ? 0 : 1);
    if (selected >= 0) {
        QCOMPARE(box->currentRow(), selected);
        QCOMPARE(list.get("Text").toString(), QStringLiteral("new \t line"));
    }
}

void TestStyling::listAddNewsScrollsAndRefusesOtherKinds()
{
    Window w;
    // 2400 by 1500 twips is 160 by 100 pixels at 96 dpi, too low for 40 lines, so the last can
    // only be in view if the list has scrolled.
    form::Control& list = w.add("List1", -1, Kind::ListBox, {2400, 1500});
    auto* box = qobject_cast<QListWidget*>(list.widget());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // With cd at 100 the list is never emptied on the way to 40 items.
    for (int i = 0; i < 40; ++i)
        mycode::list_add_news(list, QStringLiteral("line %1").arg(i), 100);
    QCOMPARE(box->count(), 40);
    QCOMPARE(box->currentRow(), 39);
    // The newest line is in view.
    QVERIFY(box->viewport()->rect().contains(box->visualItemRect(box->item(39))));
    form::Control& text = w.add("Text1", -1, Kind::TextBox);
    QVERIFY(test::raises([&] { mycode::list_add_news(text, "x", 5); }, err::NoSuchProperty));
}

void TestStyling::textGotoDi_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("selected");

    // The last character is selected: the start is the length minus 1, here 3 - 1 = 2, and the
    // selected length is 1.
    QTest::newRow("abc selects c") << "abc" << 2 << 1 << "c";
    QTest::newRow("one character") << "a" << 0 << 1 << "a";
    // Counted in characters, not bytes: four characters give a start of 3.
    QTest::newRow("Chinese") << "复制成功" << 3 << 1 << "功";
    QTest::newRow("trailing blank") << "ab " << 2 << 1 << " ";
    // Length minus 1 would be -1 here; an empty box has to stay at 0 and 0.
    QTest::newRow("empty box unchanged") << "" << 0 << 0 << "";
}

void TestStyling::textGotoDi()
{
    QFETCH(QString, text);
    QFETCH(int, start);
    QFETCH(int, length);
    QFETCH(QString, selected);

    Window w;
    form::Control& t = w.add("Text1", -1, Kind::TextBox);
    t.setText(text);
    mycode::text_goto_di(t);
    QCOMPARE(t.get("SelStart").toInt(), start);
    QCOMPARE(t.get("SelLength").toInt(), length);
    QCOMPARE(qobject_cast<QLineEdit*>(t.widget())->selectedText(), selected);
}

void TestStyling::textGotoDiShowsTheEnd()
{
    Window w;
    form::Control& t = w.add("Text1", -1, Kind::TextBox, {2400, 315});
    // 201 characters in a box of 160 pixels at 96 dpi cannot all be shown, and the differing last
    // one proves that the selection sits at the very end.
    const QString text = QString(200, u'x') + u'E';
    t.setText(text);
    auto* edit = qobject_cast<QLineEdit*>(t.widget());
    // Puts the view back to the beginning, so that any scrolling to the end is the helper's doing.
    edit->setCursorPosition(0);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    mycode::text_goto_di(t);
    QCOMPARE(edit->selectedText(), QStringLiteral("E"));
    // The cursor stands behind the last character, in the visible part of the box.
    QCOMPARE(edit->cursorPosition(), int(text.size()));
    // The line edit works out its scroll when it paints.
    edit->repaint();
    // The middle of the cursor rectangle must lie inside the box; had the text not scrolled, the
    // cursor behind character 201 would be far to the right of it.
    QVERIFY(edit->rect().contains(edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().center()));
    // A control that is not a text box: the first failure ends the call quietly.
    form::Control& label = w.add("Label1", -1, Kind::Label);
    // As with the timer above, the check is that no error leaves the call.
    mycode::text_goto_di(label);
}

QTEST_MAIN(TestStyling)
#include "tst_styling.moc"
