// The files an operator hands the server: a store the server's user cannot write or read
// (named with owner, mode and user), the backup copy, the content folder seeded once.
#include "store/operator_files.h"
#include "store/store.h"
#include "store_helpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

using namespace velmora::server;

namespace {

// The usual number of "nobody" on Linux, used for the group as well as the user.
constexpr uid_t kNobody = 65534;

// Runs `f` as a user without rights to the test's files: as "nobody" when the test runs as
// root (root passes every permission check), else as this user after the files were made
// read-only for it. Returns what `f` said.
QString as_other_user(const std::function<QString()>& f)
{
    // The answer comes back through a pipe, since what `f` returns in the child exists in the
    // child's memory only.
    int fds[2];
    if (pipe(fds) != 0)
        return u"pipe failed"_qs;
    // Giving up root cannot be undone in a process, so it is done in a child and the test keeps
    // its own rights.
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The group goes first: after setuid the process is no longer root and may not change its
        // group. If either call fails, the child leaves before `f` runs and the caller gets an
        // empty string.
        if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0))
            _exit(3);
        const QByteArray out = f().toUtf8();
        ssize_t done = write(fds[1], out.constData(), size_t(out.size()));
        // The child must not return into the test. It would run the remaining checks a second
        // time, and its copy of the QTemporaryDir would remove the folder the parent still uses.
        _exit(done == out.size() ? 0 : 4);
    }
    // The parent has to close its own writing end, or the read loop below would never see the end
    // of the data.
    close(fds[1]);
    QByteArray out;
    char buf[512];
    // Reads until the child has closed the pipe, as one message may come in several pieces. The
    // child is waited for only afterwards, so it cannot be stuck on a full pipe.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return QString::fromUtf8(out);
}

void mode(const QString& path, mode_t m)
{
    QCOMPARE(chmod(QFile::encodeName(path).constData(), m), 0);
}

// The install id must stay the one add_order sets its code for; the keyword is what the tests tell
// orders apart by.
Order order(const QString& keyword)
{
    Order o;
    o.keyword = keyword;
    o.site = u"www.a.cn"_qs;
    o.mail = u"1@qq.com"_qs;
    o.install_id = u"id"_qs;
    o.peer = u"127.0.0.1"_qs;
    o.server_name = u"a"_qs;
    return o;
}

// Places an order the way the store takes one: a code is set for the install and then redeemed.
// The counter gives every call a fresh code, C1 and then C2, with C1n and C2n as the codes that
// follow them.
void add_order(Store& s, const QString& keyword)
{
    static int n = 0;
    const QString code = QStringLiteral("C%1").arg(++n);
    test_store::set_code(s, u"id"_qs, code, 1000, 1'000'000'000'000);
    QVERIFY(
        test_store::redeem_code(s, code, code + u"n"_qs, 1'000'000'000'000, order(keyword), 2000));
}

QStringList keywords(Store& s)
{
    QStringList out;
    for (const Order& o : s.orders())
        out << o.keyword;
    return out;
}

} // namespace

class TestOperatorFiles : public QObject {
    Q_OBJECT

private slots:
    // Only the case a permission can show: root passes them all.
    void store_the_user_cannot_write_data()
    {
        // The second column ends just before the path, which the test adds. For the -wal row that
        // is the path of the -wal file, although the wording is that of the store.
        QTest::addColumn<QString>("made_unwritable");
        QTest::addColumn<QString>("named");
        QTest::newRow("the file") << u"file"_qs << u"cannot write the store "_qs;
        QTest::newRow("its folder")
            << u"folder"_qs << u"cannot write in the folder of the store "_qs;
        QTest::newRow("its -wal file") << u"wal"_qs << u"cannot write the store "_qs;
    }
    void store_the_user_cannot_write()
    {
        QFETCH(QString, made_unwritable);
        QFETCH(QString, named);
        QTemporaryDir dir;
        const QString db = dir.filePath(u"server.sqlite"_qs);
        {
            // The scope closes the store again, leaving a finished file with no connection open
            // while its permissions change.
            Store s(db);
        }
        QString path = db;
        if (made_unwritable == u"wal") {
            path = db + u"-wal"_qs;
            // SQLite removes the -wal file when the last connection closes cleanly, so an empty
            // one is made here.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        // Everything writable for the other user but the one file or folder.
        const bool root = geteuid() == 0;
        // As root the test is judged through "nobody", so the bits for others count (0777, 0666);
        // otherwise the child is the owner and the owner's bits count (0700, 0600).
        mode(dir.path(), root ? 0777 : 0700);
        for (const QString& f : {db, path})
            mode(f, root ? 0666 : 0600);
        // Takes away the write bit alone. 0755 and 0500 still let the user enter the folder, so
        // the store can be found and writing is all that fails.
        if (made_unwritable == u"folder") {
            path = dir.path();
            mode(path, root ? 0755 : 0500);
        } else {
            mode(path, root ? 0644 : 0400);
        }
        const QString said =
            as_other_user([&] { return store_write_problem(db).value_or(u"no problem"_qs); });
        QVERIFY2(said.startsWith(named + path + u" (owner "_qs), qPrintable(said));
        QVERIFY2(said.contains(u", mode 0"_qs), qPrintable(said));
        QVERIFY2(said.contains(u"; the server runs as user "_qs), qPrintable(said));
        // The rights are given back for the owner's check below, and so that QTemporaryDir can
        // delete the files: a folder with mode 0500 would not let an ordinary user do it.
        mode(dir.path(), 0700);
        mode(path, made_unwritable == u"folder" ? 0700 : 0600);
        QCOMPARE(store_write_problem(db), std::nullopt); // the owner can
    }

    void store_the_user_cannot_read()
    {
        QTemporaryDir dir;
        const QString db = dir.filePath(u"server.sqlite"_qs);
        {
            Store s(db);
        }
        // 0711 lets others pass through the folder, so the refusal comes from the file's own mode:
        // 0600 shuts out "nobody", 0200 leaves an ordinary owner writing but not reading.
        mode(dir.path(), 0711);
        mode(db, geteuid() == 0 ? 0600 : 0200);
        const QString said =
            as_other_user([&] { return store_read_problem(db).value_or(u"no problem"_qs); });
        QVERIFY2(said.startsWith(u"cannot read the store "_qs + db + u" (owner "_qs),
                 qPrintable(said));
        QVERIFY2(said.contains(u"running as user "_qs), qPrintable(said));
        mode(db, 0600);
        QCOMPARE(store_read_problem(db), std::nullopt);
        // A store that does not exist yet is no access problem.
        QCOMPARE(store_write_problem(dir.filePath(u"new.sqlite"_qs)), std::nullopt);
    }

    // The live store stays open throughout, so its orders may still be in the -wal file. Finding
    // them in the copy shows that more than the main file was taken.
    void backup_is_a_private_consistent_copy()
    {
        QTemporaryDir dir;
        const QString db = dir.filePath(u"server.sqlite"_qs);
        const QString copy = dir.filePath(u"copy.sqlite"_qs);
        Store live(db);
        add_order(live, u"first"_qs);
        // The server goes on with its store open (and its -wal file holding the orders).
        backup_store(db, copy, false);
        struct stat st {};
        QCOMPARE(stat(QFile::encodeName(copy).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0600u);
        {
            // This scope closes the copy before it is replaced further down.
            Store restored(copy, Store::Schema::Current);
            QCOMPARE(keywords(restored), QStringList{u"first"_qs});
        }
        add_order(live, u"second"_qs);
        // Caught by hand and not with QVERIFY_THROWS_EXCEPTION, because the message matters too:
        // it has to name the option that allows the replacement.
        try {
            backup_store(db, copy, false);
            QFAIL("an existing file was replaced without --force");
        } catch (const BackupError& e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(u"exists (--force replaces it)"),
                     e.what());
        }
        backup_store(db, copy, true);
        Store restored(copy, Store::Schema::Current);
        QCOMPARE(keywords(restored), (QStringList{u"first"_qs, u"second"_qs}));
    }

    // Tries a source that does not exist and one of 4096 bytes without an SQLite header. The one
    // check at the end serves both calls, as they share the target.
    void backup_failures_leave_nothing()
    {
        QTemporaryDir dir;
        const QString copy = dir.filePath(u"copy.sqlite"_qs);
        QVERIFY_THROWS_EXCEPTION(BackupError,
                                 backup_store(dir.filePath(u"none.sqlite"_qs), copy, false));
        QFile junk(dir.filePath(u"junk.sqlite"_qs));
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write(QByteArray(4096, 'x'));
        junk.close();
        QVERIFY_THROWS_EXCEPTION(BackupError, backup_store(junk.fileName(), copy, false));
        QVERIFY(!QFileInfo::exists(copy));
    }

    void content_is_seeded_once()
    {
        QTemporaryDir dir;
        const QString example = dir.filePath(u"example"_qs);
        QDir().mkpath(example);
        for (const char* name : {"list.txt", "pic_show.html"}) {
            QFile f(QDir(example).filePath(QString::fromLatin1(name)));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("example");
        }
        // The parent folder "state" does not exist either, so seeding has to create both levels.
        const QString content = dir.filePath(u"state/content"_qs);
        const std::optional<QString> said = seed_content(content, example);
        QVERIFY(said);
        QVERIFY2(said->contains(content) && said->contains(example), qPrintable(*said));
        QFile list(content + u"/list.txt"_qs);
        QVERIFY(list.open(QIODevice::ReadWrite));
        QCOMPARE(list.readAll(), QByteArray("example"));
        // The operator's edit survives: an existing folder is never seeded again.
        list.resize(0);
        list.write("mine");
        list.close();
        QCOMPARE(seed_content(content, example), std::nullopt);
        QVERIFY(list.open(QIODevice::ReadOnly));
        QCOMPARE(list.readAll(), QByteArray("mine"));
    }
};

QTEST_GUILESS_MAIN(TestOperatorFiles)
#include "tst_operator_files.moc"
