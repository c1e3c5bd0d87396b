#pragma once
// A SQLite connection and the statements prepared on it.
#include <QByteArray>
#include <QString>

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

namespace velmora::server {

// The last error of `db` for a log line: an I/O error (a read that failed, or came back short
// inside the file) says so with its errno, however SQLite took it.
// (Reads are checked from the first call of this on, which SqliteConn::open makes.)
std::string sqlite_error(sqlite3* db);
void check_sqlite_reads();

// A connection and its prepared statements: preparing costs more than running the small
// statements of this store, so each is prepared once per connection.
class SqliteConn {
public:
    // Opens an existing file in WAL mode with full sync; a lock another process holds is
    // waited for `busy_ms` at most. Throws StoreError.
    static std::unique_ptr<SqliteConn> open(const QString& path, int busy_ms = 5000);
    SqliteConn(const SqliteConn&) = delete;
    SqliteConn& operator=(const SqliteConn&) = delete;

    sqlite3* handle() const { return m_db.get(); }
    // The statement for `sql`, a literal: its address names it.
    sqlite3_stmt* prepared(const char* sql);
    // Runs statements without parameters. Throws StoreError.
    void exec(const char* sql);
    // For the paths that already handle an error: a failure here changes nothing.
    void exec_quietly(const char* sql) noexcept;

private:
    SqliteConn() = default;
    struct Close {
        void operator()(sqlite3* db) const { sqlite3_close(db); }
    };
    struct Finalize {
        void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
    };
    // Declared first: the statements are finalized before the connection closes.
    std::unique_ptr<sqlite3, Close> m_db;
    std::unordered_map<const char*, std::unique_ptr<sqlite3_stmt, Finalize>> m_prepared;
    int m_busy_ms = 0;
    std::chrono::steady_clock::time_point m_busy_since;
};

// One run of a prepared statement: bind, step, read; reset when it goes.
class Statement {
public:
    Statement(SqliteConn& c, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // The whole text, NULs included: stored exactly as sent.
    Statement& bind(int i, const QString& text);
    Statement& bind(int i, qint64 v);
    // True while there is a row.
    bool step();
    QString text(int col) const;
    qint64 integer(int col) const;

private:
    void check(int rc);
    sqlite3* m_db;
    sqlite3_stmt* m_stmt;
    // The texts bound to the first parameters; reset and unbound before they go.
    static constexpr int kKeptTexts = 10;
    QByteArray m_texts[kKeptTexts];
};

// Creates the file readable by its owner only, before SQLite opens it; SQLite gives the WAL
// and shared-memory files the mode of the database file.
void create_private_file(const QString& path);

} // namespace velmora::server
