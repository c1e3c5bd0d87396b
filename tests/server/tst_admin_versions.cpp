// The content versions on both engines: who made each, none for bytes already newest, the
// last N kept, the bytes as they were, and each server's versions its own.
#include "admin/content_versions.h"
#include "pg_cluster.h"
#include "store/store.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using velmora::server::Store;
using namespace velmora::server::admin;

namespace {

constexpr qint64 kNow = 1'798'106'400'000; // 2026-12-24 10:00 UTC

void write_file(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

} // namespace

class TestAdminVersions : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<PgCluster> m_pg;
    int m_files = 0;

    QString fresh(const QString& engine)
    {
        const QString db = engine == u"postgresql"
                               ? m_pg->fresh_database()
                               : m_dir.path() + QStringLiteral("/db%1.sqlite").arg(++m_files);
        Store migrated(db); // the schema, as serve makes it before the console opens
        return db;
    }

    QString fresh_folder()
    {
        const QString dir = m_dir.path() + QStringLiteral("/content%1").arg(++m_files);
        QDir().mkpath(dir);
        return dir;
    }

private slots:
    void initTestCase()
    {
        m_pg = std::make_unique<PgCluster>();
        if (!m_pg->running)
            QFAIL(qPrintable(m_pg->error));
    }
    void cleanupTestCase() { m_pg.reset(); }

    // Each step is "WHO=BYTES": a console save by WHO, or, for "disk", the file changed on
    // disk and the folder read again. BYTES are percent-encoded. `kept`: newest first.
    void versions_are_kept_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::addColumn<int>("keep");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("kept");
        for (const char* engine : {"sqlite", "postgresql"}) {
            const QString e = QString::fromLatin1(engine);
            auto row = [&e](const char* name) -> QTestData& {
                return QTest::newRow(qPrintable(e + u' ' + QLatin1String(name))) << e;
            };
            row("a save keeps its author")
                << 50 << QStringList{u"192.0.2.9=[ok]a"_qs} << QStringList{u"192.0.2.9=[ok]a"_qs};
            row("an identical save keeps none")
                << 50 << QStringList{u"192.0.2.9=[ok]a"_qs, u"192.0.2.10=[ok]a"_qs}
                << QStringList{u"192.0.2.9=[ok]a"_qs};
            row("a change on disk is the file's")
                << 50 << QStringList{u"192.0.2.9=[ok]a"_qs, u"disk=[ok]b"_qs}
                << QStringList{u"file=[ok]b"_qs, u"192.0.2.9=[ok]a"_qs};
            row("the folder read again unchanged keeps none")
                << 50 << QStringList{u"192.0.2.9=[ok]a"_qs, u"disk=[ok]a"_qs}
                << QStringList{u"192.0.2.9=[ok]a"_qs};
            row("going back to an older text is a version")
                << 50 << QStringList{u"x=[ok]a"_qs, u"x=[ok]b"_qs, u"y=[ok]a"_qs}
                << QStringList{u"y=[ok]a"_qs, u"x=[ok]b"_qs, u"x=[ok]a"_qs};
            row("only the last N")
                << 3 << QStringList{u"x=1"_qs, u"x=2"_qs, u"x=3"_qs, u"x=4"_qs, u"disk=5"_qs}
                << QStringList{u"file=5"_qs, u"x=4"_qs, u"x=3"_qs};
            // GBK, a NUL, CR LF and bytes that are no text: kept byte for byte.
            row("the bytes as they were")
                << 50 << QStringList{u"x=[ok]%D6%D0%00%0D%0A%FF%80"_qs, u"x=[ok]%D6%D0"_qs}
                << QStringList{u"x=[ok]%D6%D0"_qs, u"x=[ok]%D6%D0%00%0D%0A%FF%80"_qs};
        }
    }
    void versions_are_kept()
    {
        QFETCH(QString, engine);
        QFETCH(int, keep);
        QFETCH(QStringList, steps);
        QFETCH(QStringList, kept);
        const QString dir = fresh_folder();
        qint64 now = kNow;
        ContentVersions versions(open_console_store(fresh(engine)), u"A"_qs, keep,
                                 [&now] { return now += 1000; });
        for (const QString& step : steps) {
            const QString who = step.section(u'=', 0, 0);
            const QByteArray bytes =
                QByteArray::fromPercentEncoding(step.section(u'=', 1).toLatin1());
            if (who == u"disk") {
                write_file(dir + u"/list.txt"_qs, bytes);
                versions.record_folder(dir);
            } else {
                QString error;
                QVERIFY2(versions.save(dir, u"list.txt"_qs, bytes, who, &error), qPrintable(error));
            }
            QFile f(dir + u"/list.txt"_qs);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), bytes);
        }
        QStringList got;
        QString last_time;
        for (const ContentVersion& v : versions.list(u"list.txt"_qs)) {
            const std::optional<ContentVersion> full = versions.get(v.id);
            QVERIFY(full);
            QCOMPARE(full->size, full->bytes.size());
            QCOMPARE(v.size, full->bytes.size());
            QCOMPARE(v.file, u"list.txt"_qs);
            QVERIFY2(last_time.isEmpty() || v.created_at < last_time, qPrintable(v.created_at));
            last_time = v.created_at;
            got << v.author + u'=' + QString::fromLatin1(full->bytes.toPercentEncoding("[]"));
        }
        QCOMPARE(got, kept);
        // The other file has versions of its own: none here.
        QVERIFY(versions.list(u"pic_show.html"_qs).empty());
    }

    // Servers sharing one store keep, list and restore only their own versions, and each
    // keeps its own last N.
    void each_server_its_own_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::newRow("sqlite") << u"sqlite"_qs;
        QTest::newRow("postgresql") << u"postgresql"_qs;
    }
    void each_server_its_own()
    {
        QFETCH(QString, engine);
        const QString db = fresh(engine);
        const QString dir = fresh_folder();
        ContentVersions a(open_console_store(db), u"A"_qs, 2);
        ContentVersions b(open_console_store(db), u"B"_qs, 2);
        QString error;
        QVERIFY(a.save(dir, u"list.txt"_qs, "[ok]1", u"x"_qs, &error));
        bool kept = false;
        // The same bytes are new to B: its newest is its own.
        QVERIFY(b.save(dir, u"list.txt"_qs, "[ok]1", u"y"_qs, &error, &kept));
        QVERIFY(kept);
        QVERIFY(b.save(dir, u"list.txt"_qs, "[ok]2", u"y"_qs, &error));
        QVERIFY(b.save(dir, u"list.txt"_qs, "[ok]3", u"y"_qs, &error));
        QCOMPARE(a.list(u"list.txt"_qs).size(), size_t(1));
        QCOMPARE(b.list(u"list.txt"_qs).size(), size_t(2));
        const qint64 of_a = a.list(u"list.txt"_qs).at(0).id;
        QVERIFY(a.get(of_a));
        QVERIFY(!b.get(of_a));
        QVERIFY(!a.get(of_a + 1000));
    }
};

QTEST_GUILESS_MAIN(TestAdminVersions)
#include "tst_admin_versions.moc"
