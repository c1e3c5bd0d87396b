#pragma once
// A test over both engines: a column "engine" of two rows, and a PostgreSQL cluster of the
// test's own for the rows that need one.
#include "pg_cluster.h"

#include <QTest>

#include <memory>

struct StoreEngines {
    std::unique_ptr<PgCluster> pg;

    // In initTestCase: false (and the test failed) when no cluster could be started.
    bool start()
    {
        pg = std::make_unique<PgCluster>();
        return pg->running;
    }
    static void rows()
    {
        QTest::addColumn<QString>("engine");
        QTest::newRow("sqlite") << u"sqlite"_qs;
        QTest::newRow("postgresql") << u"postgresql"_qs;
    }
};
