// The installation identifier on the real settings store, in a private folder.
#include "net/run_state.h"
#include "startup/startup.h"
#include "support/fake_platform.h"

#include <QDir>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace velmora;

// The tests call load_install_id() through a FakePlatform whose setting calls fall through to the
// real QSettings code, so they check the file on disk as well as the run state.
class TestInstallId : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void madeWhenMissingOrShort_data();
    void madeWhenMissingOrShort();
    void storedValueOfTenOrMoreIsUsedUnchanged_data();
    void storedValueOfTenOrMoreIsUsedUnchanged();
    void unreadableStoreGivesStartingValue();
    void unwritableStoreKeepsTheMadeIdForThisRunOnly();
    void regionalDateTimeHasNoZoneName();

private:
    // This must name the file that QSettings derives from the organization and application names
    // used in stored() and store(); change them together.
    QString storeFile() const { return m_dir.path() + "/velmora/velmora_tool.ini"; }
    // A missing entry comes back as an empty string, which the tests use to tell that nothing was
    // saved.
    static QString stored()
    {
        QSettings s(QSettings::IniFormat, QSettings::UserScope, "velmora", "velmora_tool");
        return s.value("Startup/key").toString();
    }
    static void store(const QString& v)
    {
        // The object is destroyed on return, which flushes the value to the file before the code
        // under test reads it.
        QSettings s(QSettings::IniFormat, QSettings::UserScope, "velmora", "velmora_tool");
        s.setValue("Startup/key", v);
    }
    QTemporaryDir m_dir;
};

void TestInstallId::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // QSettings::setPath() has no effect on objects that already exist, so the path is set before
    // any test makes one.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_dir.path());
}

void TestInstallId::init()
{
    // All tests share one temporary folder, so the store is removed before each. This also clears
    // the directory that one test puts in place of the file.
    QDir(m_dir.path() + "/velmora").removeRecursively();
    run_state() = RunState{};
}

void TestInstallId::madeWhenMissingOrShort_data()
{
    QTest::addColumn<QString>("before"); // "" for no entry
    QTest::addColumn<QString>("dateTime");
    QTest::addColumn<QString>("prefix");
    QTest::newRow("first run, year-first") << ""
                                           << "2017-8-26 14:05:09"
                                           << "2017-8-26 14:05:09*";
    // Nine characters is one below the limit, so the stored value is replaced; the row with
    // exactly ten in the other table covers the other side.
    QTest::newRow("nine characters") << "123456789"
                                     << "2017-8-26 14:05:09"
                                     << "2017-8-26 14:05:09*";
    QTest::newRow("slash date separator") << ""
                                          << "8/26/2017 2:05:09 PM"
                                          << "8-26-2017 2:05:09 PM*";
    QTest::newRow("dots and other separators stay") << ""
                                                    << "26.08.2017 14.05.09"
                                                    << "26.08.2017 14.05.09*";
    // A text of three characters is not used at all, and the fixed date and time stands in for it.
    QTest::newRow("too short a date-time text") << ""
                                                << "1/2"
                                                << "2001-01-01 00:00:00*";
}

void TestInstallId::madeWhenMissingOrShort()
{
    QFETCH(QString, before);
    QFETCH(QString, dateTime);
    QFETCH(QString, prefix);
    if (!before.isEmpty())
        store(before);
    test::FakePlatform fake;
    fake.dateTimeText = dateTime;
    startup::load_install_id();
    const QString id = run_state().install_id;
    // The prefix is escaped because it holds stars and dots. After it come exactly five digits, as
    // in 2017-8-26 14:05:09*04721.
    QVERIFY2(QRegularExpression("^" + QRegularExpression::escape(prefix) + "\\d{5}$")
                 .match(id)
                 .hasMatch(),
             qPrintable(id));
    QCOMPARE(stored(), id);
    QVERIFY(QFile(storeFile()).exists());
    // The next start reads it back unchanged.
    run_state() = RunState{};
    startup::load_install_id();
    QCOMPARE(run_state().install_id, id);
    // One write over both starts shows that the second one read the value and did not save it
    // again.
    QCOMPARE(fake.settingWrites.size(), 1);
}

void TestInstallId::storedValueOfTenOrMoreIsUsedUnchanged_data()
{
    QTest::addColumn<QString>("value");
    // The text is ten characters long and keeps its slashes: the change to dashes applies only
    // when an identifier is made.
    QTest::newRow("exactly ten, any form") << "abc/def/gh";
    QTest::newRow("a made one with slashes") << "2017/8/26 14:05:09*04721";
    QTest::newRow("chinese") << "中文安装标识符一二三";
}

void TestInstallId::storedValueOfTenOrMoreIsUsedUnchanged()
{
    QFETCH(QString, value);
    store(value);
    // The file's bytes are taken before the load, so the comparison at the end also catches a
    // rewrite that leaves the value the same.
    const QByteArray fileBefore = [&] {
        QFile f(storeFile());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    test::FakePlatform fake;
    startup::load_install_id();
    QCOMPARE(run_state().install_id, value);
    QVERIFY(fake.settingWrites.isEmpty());
    QFile f(storeFile());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), fileBefore);
}

void TestInstallId::unreadableStoreGivesStartingValue()
{
    // A folder where the store's file should be: the store can be neither read nor written.
    QVERIFY(QDir().mkpath(storeFile()));
    test::FakePlatform fake;
    startup::load_install_id();
    // The starting value has nine characters and is kept as it is: when the store cannot be read,
    // no identifier is made.
    QCOMPARE(run_state().install_id, QStringLiteral("123456789"));
    QVERIFY(fake.settingWrites.isEmpty());
    QVERIFY(QFileInfo(storeFile()).isDir());
}

void TestInstallId::unwritableStoreKeepsTheMadeIdForThisRunOnly()
{
    test::FakePlatform fake;
    // Only writing fails here. The read finds no entry, so an identifier is made and then kept in
    // the run state although saving it raises an error.
    fake.settingsUnwritable = true;
    fake.dateTimeText = QStringLiteral("2017/8/26 14:05:09");
    startup::load_install_id();
    const QString first = run_state().install_id;
    // The length is 18 for the date and time, 1 for the star and 5 for the digits, 24 in all.
    QVERIFY2(first.startsWith("2017-8-26 14:05:09*") && first.size() == 24, qPrintable(first));
    QCOMPARE(stored(), QString());
    // The next run makes another one.
    QTest::qWait(20);
    fake.dateTimeText = QStringLiteral("2017/8/27 09:00:00");
    // The run state is not cleared first, so the new prefix shows that the load replaced the
    // earlier identifier.
    startup::load_install_id();
    QVERIFY(run_state().install_id.startsWith("2017-8-27 09:00:00*"));
}

void TestInstallId::regionalDateTimeHasNoZoneName()
{
    test::FakePlatform fake; // the real date-time text: nothing overridden
    const QString text = fake.localDateTimeText();
    QVERIFY(text.size() >= 4);
    QVERIFY(text.contains(u' '));
    // A zone name would end up inside the identifier, since the date and time text is its prefix.
    for (const char* zone : {"UTC", "GMT", "CET", "CST"})
        QVERIFY2(!text.contains(QLatin1String(zone)), qPrintable(text));
}

QTEST_MAIN(TestInstallId)
#include "tst_install_id.moc"
