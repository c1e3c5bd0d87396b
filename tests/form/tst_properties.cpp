// The property table: which kinds of control have which property, which of them can be
// set, and error 438 for everything else.
#include "core/runtime_error.h"
#include "form/form.h"

#include <QApplication>
#include <QTest>

using namespace velmora;
using form::Kind;

namespace {
// Each name here is tried on each kind in kHas, 24 names by 8 kinds, so 192 rows. A property
// listed in kHas but not here would never be tested.
const QStringList kProperties = {"Name",      "Index",      "Tag",         "Enabled",  "Interval",
                                 "Visible",   "Left",       "Top",         "Width",    "Height",
                                 "TabIndex",  "Caption",    "Text",        "Value",    "BackColor",
                                 "ForeColor", "ScaleWidth", "ScaleHeight", "SelStart", "SelLength",
                                 "ListCount", "FontName",   "FontSize",    "FontBold"};

// What each kind has beyond Name, Index, Tag and Enabled; "=" marks a settable one.
const QMap<Kind, QStringList> kHas = {
    {Kind::Panel,
     {"=Visible", "=Left", "=Top", "=Width", "=Height", "TabIndex", "=BackColor", "=ForeColor",
      "ScaleWidth", "ScaleHeight", "=FontName", "=FontSize", "=FontBold"}},
    {Kind::Label,
     {"=Visible", "=Left", "=Top", "=Width", "=Height", "TabIndex", "=Caption", "=BackColor",
      "=ForeColor", "=FontName", "=FontSize", "=FontBold"}},
    {Kind::TextBox,
     {"=Visible", "=Left", "=Top", "=Width", "=Height", "TabIndex", "=Text", "=BackColor",
      "=ForeColor", "=SelStart", "=SelLength", "=FontName", "=FontSize", "=FontBold"}},
    {Kind::Button,
     {"=Visible", "=Left", "=Top", "=Width", "=Height", "TabIndex", "=Caption", "=Value",
      "=BackColor", "=FontName", "=FontSize", "=FontBold"}},
    {Kind::Timer, {"=Interval"}},
    {Kind::Browser, {"=Visible", "=Left", "=Top", "=Width", "=Height", "TabIndex"}},
    {Kind::ListBox,
     {"=Visible", "=Left", "=Top", "=Width", "=Height", "TabIndex", "Text", "=BackColor",
      "=ForeColor", "ListCount", "=FontName", "=FontSize", "=FontBold"}},
    {Kind::CheckBox,
     {"=Visible", "=Left", "=Top", "=Width", "=Height", "TabIndex", "=Caption", "=Value",
      "=BackColor", "=ForeColor", "=FontName", "=FontSize", "=FontBold"}},
};

// Runs f and turns its outcome into a number, so that success and failure can be compared in one
// check: 0 when nothing is thrown, else the number of the RuntimeError. An exception of another
// type passes through.
int errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const RuntimeError& e) {
        return e.number();
    }
    return 0;
}
} // namespace

class TestProperties : public QObject {
    Q_OBJECT
private slots:
    void table_data();
    void table();
};

// Qt Test runs this before table() because of the _data suffix, then calls table() once per row. A
// kind without an entry in kHas gets no rows.
void TestProperties::table_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("property");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<bool>("writable");
    for (auto it = kHas.begin(); it != kHas.end(); ++it) {
        // Name and Index carry no "=", so setting them must fail on every kind.
        const QStringList has = QStringList{"Name", "Index", "=Tag", "=Enabled"} + it.value();
        for (const QString& p : kProperties) {
            // contains() compares whole entries, so "=Text" does not match "Text"; that is why
            // writable must also imply readable. A text box has "=Text": both true. A list box has
            // "Text": readable only. A timer has neither: both false.
            const bool writable = has.contains("=" + p);
            const bool readable = writable || has.contains(p);
            // The kind travels as an int, matching its column, and table() casts it back.
            QTest::addRow("%d %s", int(it.key()), qPrintable(p))
                << int(it.key()) << p << readable << writable;
        }
    }
}

void TestProperties::table()
{
    QFETCH(int, kind);
    QFETCH(QString, property);
    QFETCH(bool, readable);
    QFETCH(bool, writable);
    form::WindowSpec w;
    w.name = "W";
    form::ControlSpec spec;
    spec.name = "C";
    // The same name and index find the control again through at() below.
    spec.index = 0;
    spec.kind = Kind(kind);
    spec.width = 600;
    spec.height = 300;
    form::Form f(w, {spec});
    form::Control& c = f.at("C", 0);

    QVariant value;
    // On an error value stays invalid; the return below keeps it from being passed to set().
    const int getError = errorOf([&] { value = c.get(property); });
    QCOMPARE(getError, readable ? 0 : err::NoSuchProperty);
    if (!readable)
        return;
    // Setting a property to the value it reads back changes nothing, where it can be set.
    const int setError = errorOf([&] { c.set(property, value); });
    // A property that can be read but not set, such as ScaleWidth on a panel, gives the same error
    // as one the kind lacks.
    QCOMPARE(setError, writable ? 0 : err::NoSuchProperty);
    // For Value only the outcome of set() is checked, not what it reads afterwards.
    if (writable && property != u"Value")
        QCOMPARE(c.get(property), value);
}

QTEST_MAIN(TestProperties)
#include "tst_properties.moc"
