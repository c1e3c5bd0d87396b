// What the operator's log says about the store: one line when it starts failing, one when it
// works again, whatever the number of requests in between; and the failures counted per day.
#include "store/store_health.h"

#include <QDateTime>
#include <QTest>
#include <QTimeZone>

using velmora::server::StoreHealth;

namespace {

// 2026-12-24 23:59:58 UTC.
constexpr qint64 kStart = 1'798'156'798'000;

} // namespace

class TestStoreHealth : public QObject {
    Q_OBJECT

private slots:
    void spells_are_told_once_data()
    {
        // Each event: "f" a failure, "w" a request that worked, "+N" N ms pass.
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QStringList>("lines"); // how each line begins
        QTest::newRow("all well") << QStringList{u"w"_qs, u"+10"_qs, u"w"_qs} << QStringList{};
        QTest::newRow("many failures, one line")
            << QStringList{u"f"_qs, u"f"_qs, u"+100"_qs, u"f"_qs, u"f"_qs}
            << QStringList{u"velmora_server: the store is failing: disk full"_qs};
        QTest::newRow("failing, then working again")
            << QStringList{u"f"_qs, u"+500"_qs, u"f"_qs, u"+3000"_qs, u"w"_qs, u"w"_qs}
            << QStringList{u"velmora_server: the store is failing: disk full"_qs,
                           u"velmora_server: the store works again, after 2 failed requests in "
                           u"0.5 s"_qs};
        // Some connections good, others not: one spell until it has been quiet a while.
        QTest::newRow("flapping is one spell")
            << QStringList{u"f"_qs,     u"w"_qs, u"+1000"_qs, u"f"_qs, u"w"_qs,
                           u"+1000"_qs, u"w"_qs, u"f"_qs,     u"w"_qs}
            << QStringList{u"velmora_server: the store is failing: disk full"_qs};
        QTest::newRow("two spells")
            << QStringList{u"f"_qs, u"+3000"_qs, u"w"_qs, u"+60000"_qs,
                           u"f"_qs, u"+3000"_qs, u"w"_qs}
            << QStringList{u"velmora_server: the store is failing"_qs,
                           u"velmora_server: the store works again, after 1 failed"_qs,
                           u"velmora_server: the store is failing"_qs,
                           u"velmora_server: the store works again, after 1 failed"_qs};
    }
    void spells_are_told_once()
    {
        QFETCH(QStringList, events);
        QFETCH(QStringList, lines);
        qint64 now = kStart;
        QStringList log;
        StoreHealth health([&](const std::string& line) { log << QString::fromStdString(line); },
                           [&] { return now; });
        for (const QString& e : events) {
            if (e.startsWith(u'+'))
                now += e.mid(1).toLongLong();
            else if (e == u"f")
                health.failed("disk full");
            else
                health.worked();
        }
        QCOMPARE(log.size(), lines.size());
        for (int i = 0; i < lines.size(); ++i)
            QVERIFY2(log[i].startsWith(lines[i]), qPrintable(log[i]));
    }

    void failures_are_counted_per_day()
    {
        qint64 now = kStart;
        StoreHealth health([](const std::string&) {}, [&] { return now; });
        health.failed("a");
        health.failed("a");
        now += 5000; // past midnight
        health.failed("b");
        health.worked();
        const std::vector<std::pair<QString, qint64>> want{{u"2026-12-24"_qs, 2},
                                                           {u"2026-12-25"_qs, 1}};
        QCOMPARE(health.failures_by_day(), want);
        // Taken for writing by their UTC hour, they stay counted for the figures; what could
        // not be written comes back.
        const qint64 midnight =
            QDateTime(QDate(2026, 12, 25), QTime(0, 0), QTimeZone::utc()).toMSecsSinceEpoch();
        const qint64 hour_ms = 3600 * 1000;
        QVERIFY(health.has_unwritten());
        const auto kept = health.unwritten(); // the console's, left for the writing
        const auto taken = health.take_unwritten();
        QCOMPARE(kept, taken);
        QVERIFY(health.unwritten().empty()); // once written, read from the store
        QCOMPARE(taken,
                 (std::vector<std::pair<qint64, qint64>>{{midnight - hour_ms, 2}, {midnight, 1}}));
        QVERIFY(!health.has_unwritten());
        QVERIFY(health.take_unwritten().empty());
        QCOMPARE(health.failures_by_day(), want);
        health.give_back(taken);
        now += 1000;
        health.failed("c");
        const std::vector<std::pair<qint64, qint64>> again{{midnight - hour_ms, 2}, {midnight, 2}};
        QCOMPARE(health.take_unwritten(), again);
    }

    // A reason that quotes the database's message may hold line breaks: kept on one line.
    void the_reason_stays_on_one_line()
    {
        QStringList log;
        StoreHealth health([&](const std::string& line) { log << QString::fromStdString(line); });
        health.failed("ERROR:  lock timeout\nLINE 1: DELETE\x1b[2J");
        QCOMPARE(log.size(), 1);
        QVERIFY(!log[0].contains(u'\n'));
        QVERIFY(!log[0].contains(QChar(0x1b)));
    }
};

QTEST_GUILESS_MAIN(TestStoreHealth)
#include "tst_store_health.moc"
