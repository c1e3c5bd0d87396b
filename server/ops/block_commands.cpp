// The blacklist on the command line: block, unblock, blocks.
#include "admin/console_data.h"
#include "admin/order_text.h"
#include "log/operator_text.h"
#include "ops/commands.h"
#include "ops/order_filter.h"
#include "ops/printout.h"
#include "service/blocks.h"
#include "service/service.h"
#include "store/blocks.h"

#include <QDateTime>
#include <QFileInfo>

namespace velmora::server {

namespace {

// The blacklist of the store at `db`, whose schema must be this build's (a running server
// migrates; these commands do not); nothing when there is no such file.
std::unique_ptr<BlockStore> existing_blocks(const QString& db)
{
    // Only a file can be looked for beforehand; a PostgreSQL address goes straight on to Store.
    if (!Store::is_postgres(db) && !QFileInfo::exists(db))
        return nullptr;
    // Made for its check of the schema and not used further; the block store opens the database on
    // its own.
    Store store(db, Store::Schema::Current);
    return open_block_store(db);
}

void print_line(const std::string& line)
{
    print(stdout, QString::fromStdString(line) + u'\n');
}

// The block's last day, as --until names it.
QString last_day(qint64 ends_ms, const QTimeZone& zone)
{
    if (ends_ms == 0)
        return QStringLiteral("until unblocked");
    // The end is the first moment after the block, so one millisecond back lies in its last day:
    // an end at the midnight that opens the 11th reads as the 10th. The zone must be the one
    // --until was read in, or the day could shift.
    return QDateTime::fromMSecsSinceEpoch(ends_ms - 1, zone).date().toString(Qt::ISODate);
}

} // namespace

// The change in the operation log, as the console writes it there.
static void record_block(const QString& db, const char* kind, const Block& b)
{
    // Reached only after a block was added or ended, so refused commands leave no entry. The entry
    // is filled by position and names the operating system's user, with the same "cli " prefix as
    // the block itself.
    admin::open_console_store(db)->add_audit({0,
                                              {},
                                              u"cli "_qs + os_user(),
                                              {},
                                              QLatin1String(kind),
                                              b.kind + u' ' + b.target,
                                              b.reason},
                                             QDateTime::currentMSecsSinceEpoch());
}

// The operand and the options are checked in full before the database is opened. Wrong usage
// returns through usage_error, while a target that is blocked already is reported with exit code
// 1.
int block_client(Invocation& inv)
{
    if (!inv.operand || inv.operand->isEmpty())
        return usage_error(QStringLiteral("block needs ID|ADDRESS"));
    const BlockTarget target = block_target(*inv.operand);
    if (!target.error.isEmpty())
        return usage_error(target.error);
    Block b;
    b.kind = target.kind;
    b.target = target.target;
    b.reason = inv.cli.value(QLatin1String(kReasonOption));
    // PostgreSQL's text cannot hold this character, so it is refused here for either database.
    if (b.target.contains(QChar(0)) || b.reason.contains(QChar(0)))
        return usage_error(QStringLiteral("an install id or a reason cannot hold a NUL character"));
    // Counted in QString's UTF-16 units, so a character outside the basic plane counts as two. An
    // address passes through the same check.
    if (b.target.size() > Limits{}.install_id)
        return usage_error(
            QStringLiteral("an install id has at most %1 characters").arg(Limits{}.install_id));
    // Taken once, so that the check of --until and the stored block go by the same moment.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (inv.cli.isSet(QLatin1String(kUntilOption))) {
        const QString until = inv.cli.value(QLatin1String(kUntilOption));
        const std::optional<qint64> end =
            local_day_start(until, true, console_zone(inv.settings.console_time_zone));
        if (!end)
            return usage_error(QStringLiteral("--until \"%1\" is no day YYYY-MM-DD").arg(until));
        // An end equal to now is refused too, as such a block would be over at once.
        if (*end <= now)
            return usage_error(QStringLiteral("--until %1 has passed").arg(until));
        b.ends_ms = *end;
    }
    b.created_by = u"cli "_qs + os_user();
    const auto blocks = existing_blocks(inv.settings.db);
    if (!blocks)
        return usage_error(QStringLiteral("no database at %1").arg(inv.settings.db));
    const BlockAdded added = blocks->add(b, now);
    // On refusal added.block is the block that stands already, so the message can give the number
    // that unblock takes.
    if (!added.added) {
        error(QStringLiteral("%1 \"%2\" is blocked already: block %3")
                  .arg(added.block.kind, operator_text(added.block.target))
                  .arg(added.block.id));
        return 1;
    }
    block_changed("added", added.block, print_line);
    record_block(inv.settings.db, "block-add", added.block);
    return 0;
}

// The block in force on `t`, if any: 0 when there is none.
static qint64 block_of(BlockStore& blocks, const BlockTarget& t, qint64 now)
{
    // Kind and target must both match, and in_force leaves out a block whose time has run out. The
    // result 0 can stand for none because unblock_client accepts only numbers above 0.
    for (const Block& b : blocks.unended())
        if (b.kind == t.kind && b.target == t.target && b.in_force(now))
            return b.id;
    return 0;
}

int unblock_client(Invocation& inv)
{
    // A block's number, or what was blocked, as block takes it.
    const QString operand = inv.operand.value_or(QString());
    if (operand.isEmpty())
        return usage_error(QStringLiteral("unblock needs N, ID or ADDRESS"));
    // An operand that reads as a number is taken as a block's number: "17" means block 17, never
    // an install id "17", which has to be unblocked by its block's number. "17a" does not convert
    // and goes to block_target, as does a number too large for 64 bits.
    bool number = false;
    qint64 id = operand.toLongLong(&number);
    if (number && id <= 0)
        return usage_error(QStringLiteral("\"%1\" is no block number").arg(operand));
    const BlockTarget target = number ? BlockTarget{} : block_target(operand);
    if (!target.error.isEmpty())
        return usage_error(target.error);
    const auto blocks = existing_blocks(inv.settings.db);
    if (!blocks)
        return usage_error(QStringLiteral("no database at %1").arg(inv.settings.db));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The lookup runs only for an operand that is not a number, and it sets id for the call to end
    // below.
    if (!number && !(id = block_of(*blocks, target, now))) {
        error(QStringLiteral("%1 \"%2\" is not blocked")
                  .arg(target.kind, operator_text(target.target)));
        return 1;
    }
    // Nothing comes back for a number without a block in force, which also covers a block that
    // someone else ended after the lookup above.
    const std::optional<Block> ended = blocks->end(id, u"cli "_qs + os_user(), now);
    if (!ended) {
        error(QStringLiteral("no block %1 in force").arg(id));
        return 1;
    }
    block_changed("ended", *ended, print_line);
    record_block(inv.settings.db, "block-end", *ended);
    return 0;
}

int list_blocks(Invocation& inv)
{
    const auto blocks = existing_blocks(inv.settings.db);
    if (!blocks)
        return usage_error(QStringLiteral("no database at %1").arg(inv.settings.db));
    // One moment for the whole list, so that each block is judged by the same time.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The first row is the heading; the rows below must keep its seven columns in this order.
    std::vector<QStringList> rows{
        {u"id"_qs, u"kind"_qs, u"target"_qs, u"last day"_qs, u"by"_qs, u"since"_qs, u"reason"_qs}};
    for (const Block& b : blocks->unended())
        if (b.in_force(now))
            rows.push_back({QString::number(b.id), b.kind, b.target,
                            last_day(b.ends_ms, console_zone(inv.settings.console_time_zone)),
                            b.created_by, admin::shown_time(b.created_at, admin::Offset::shown),
                            b.reason});
    // The heading is not counted: three blocks make four rows, and with none in force the table is
    // the heading alone and the count 0.
    print(stdout, text_table(rows) + QStringLiteral("%1 block(s) in force\n").arg(rows.size() - 1));
    return 0;
}

} // namespace velmora::server
