// The console's device cookie key in the server's state: made once, owner-only, the same
// at the next start; a file that holds no key, or a folder where none can be made, gives a
// key for this run and a warning, and leaves the file as it was.
#include "ops/device_key.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace velmora::server;

class TestDeviceKey : public QObject {
    Q_OBJECT

private slots:
    void a_key_is_made_once_and_kept()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(u"console-device.key"_qs);
        QString warning;
        const QByteArray first = device_key(file, &warning);
        QVERIFY2(warning.isEmpty(), qPrintable(warning));
        QCOMPARE(first.size(), 64);
        QCOMPARE(QFile::permissions(file) &
                     (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                 QFile::Permissions());
        QCOMPARE(device_key(file, &warning), first);
        QVERIFY(warning.isEmpty());
    }

    void no_usable_file_gives_a_key_for_this_run_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("folder");
        QTest::newRow("not a key") << QByteArray("short\n") << true;
        QTest::newRow("no folder") << QByteArray() << false;
    }

    void no_usable_file_gives_a_key_for_this_run()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, folder);
        QTemporaryDir dir;
        const QString file =
            dir.filePath(folder ? u"console-device.key"_qs : u"gone/console-device.key"_qs);
        if (!content.isEmpty()) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        QString warning;
        const QByteArray a = device_key(file, &warning);
        QVERIFY(!warning.isEmpty());
        QCOMPARE(a.size(), 64);
        QString again;
        QVERIFY(device_key(file, &again) != a);
        QFile f(file);
        QCOMPARE(f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray(), content);
    }
};

QTEST_GUILESS_MAIN(TestDeviceKey)
#include "tst_device_key.moc"
