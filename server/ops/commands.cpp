#include "ops/commands.h"
#include "log/journal.h"
#include "log/line_writer.h"

#include "log/operator_text.h"

#include <QStringList>

#include <algorithm>
#include <cstring>

namespace velmora::server {

namespace {

const CommandOption kOrdersOptions[] = {
    {kCsvOption, "with orders: comma-separated values (UTF-8 with a byte-order mark, for "
                 "spreadsheets) instead of a table"},
    {kStatusOption, "with orders: only those of this status (new, contacted, done, rejected)",
     "STATUS"},
    {kAssignedOption, "with orders: only those assigned to this console account", "NAME"},
    {kSinceOption, "with orders and audit: from this day on (in --console-time-zone)",
     "YYYY-MM-DD"},
    {kUntilOption,
     "with orders and audit: up to this day, included; with block: its last day (in "
     "--console-time-zone)",
     "YYYY-MM-DD"},
    {kMailOption, "with orders: the mail contains TEXT (letter case ignored)", "TEXT"},
    {kKeywordOption, "with orders: the keyword contains TEXT (letter case ignored)", "TEXT"},
    {kSiteOption, "with orders: the site contains TEXT (letter case ignored)", "TEXT"},
    {kServerOption, "with orders: the server name contains TEXT (letter case ignored)", "TEXT"},
};

const CommandOption kUserOptions[] = {
    {kRoleOption,
     "with user add: the account's role, admin (everything) or staff (orders and "
     "notes)",
     "ROLE"},
};
const CommandOption kAuditOptions[] = {
    {kAccountOption, "with audit: only what this account did", "NAME"},
    {kKindOption, "with audit: only lines of this kind (login, login-failed, logout, order, ...)",
     "KIND"},
    {kSinceOption, "with orders and audit: from this day on (local time zone)", "YYYY-MM-DD"},
    {kUntilOption, "with orders and audit: up to this day, included (local time zone)",
     "YYYY-MM-DD"},
};

const CommandOption kBackupOptions[] = {
    {kForceOption, "with backup: replace an existing FILE"},
};
const CommandOption kCheckOptions[] = {
    {kNoStoreOption, "with check: leave the store alone (before a reload, which does not reopen "
                     "it)"},
};
// --until is the orders' option too: listed once in the help, read by both.
const CommandOption kBlockOptions[] = {
    {kReasonOption, "with block: why, kept with the block", "TEXT"},
    {kUntilOption, "", "YYYY-MM-DD"},
};
const CommandOption kMarkOptions[] = {
    {kNoteOption, "with mark: the order's note (kept as it was when not given)", "TEXT"},
};

// The commands, in the order the help lists them; the first one runs when none is named. A
// new command is one row here and its function (in a file of its own when it is more than a
// few lines); the options only it reads go in an array beside kOrdersOptions.
const Command kCommands[] = {
    {"serve", "serve [HOST:PORT]", "run the service (the default command)", serve, "HOST:PORT"},
    {"orders", "orders [--csv] [--status S] [filters]", "list the orders received", list_orders,
     nullptr, kOrdersOptions},
    {"mark", "mark ID STATUS [--note T]",
     "set an order's status (new, contacted, done, rejected) and note", mark_order, "ID STATUS",
     kMarkOptions, 2},
    {"user", "user add|passwd|disable|enable NAME",
     "add a console account (with --role admin or staff), set its password (one line on "
     "standard input, at least 10 characters), disable or enable it",
     user_command, "ACTION NAME", kUserOptions, 2},
    {"users", "users", "list the console's accounts with their last login", list_users},
    {"admin-password", "admin-password", "the same as \"user passwd admin\"", admin_password},
    {"audit", "audit [--account A] [--kind K]",
     "the operation log: logins, logouts, changes of orders, content and accounts (--since "
     "and --until as with orders)",
     list_audit, nullptr, kAuditOptions},
    {"check", "check [--no-store]",
     "check the configuration, the store, the content and the https pair, then exit", check_setup,
     nullptr, kCheckOptions},
    {"backup", "backup [--force] FILE", "a consistent copy of the SQLite store while it is in use",
     backup, "FILE", kBackupOptions, 1, "with backup: the file to write"},
    {"block", "block ID|ADDRESS [options]",
     "refuse the code requests and orders of an install id or an address (an IPv6 address: "
     "its /64), with --reason T and --until D",
     block_client, "ID|ADDRESS", kBlockOptions, 1, "with block: the install id or the address"},
    {"unblock",
     "unblock N|ID|ADDRESS",
     "end block number N, or the block in force on an install id or an address",
     unblock_client,
     "N|ID|ADDRESS",
     {},
     1,
     "with unblock: the block's number, or what it blocks"},
    {"blocks", "blocks", "list the blocks in force", list_blocks},
    {"stats", "stats", "counters of reports, codes and orders", show_stats},
    {"migrate", "migrate", "bring the database's schema up to date (serve does it too)", migrate},
};

// program_description() puts the command list in place of %1. Any other percent sign followed by a
// digit in this text could be taken for a place marker as well.
const char* const kAbout = R"(The service server of velmora_tool.

Commands:
%1
The service answers under http://HOST:PORT/m/gjc2/ :
  list.txt        GET   the configuration list  (content folder, sent in windows-936)
  pic_show.html   GET   the showcase page       (content folder, sent in windows-936)
  ip.asp          POST  usage report: id=<escaped install id>
  tijiao.asp      POST  code request (mode 1) and keyword order (mode 2): id=<escaped payload>

With --admin-listen HOST:PORT the operator console (in Chinese) answers there, on a
listener of its own, behind the accounts that "user add" makes.

Request bodies over the body limit (64 KiB unless set), malformed escapes and payloads of
the wrong shape get a 4xx answer and store nothing. One line per request goes to stderr.
The content is checked before it is served (at start, on a change, on SIGHUP): content
with an error is refused and what was served stays; "check" shows every finding. What is
accepted is also kept as the last good copy (in the state folder, or beside the store): a
start on content with an error serves that copy, and fails only when there is none. SIGHUP
reads the configuration file again (the settings that need a restart are named) and the
content; SIGTERM or Ctrl+C lets the requests in flight finish and stops the service.

Every option but a command's own can also be set in the configuration file (INI, keys
named as the long options, e.g. "listen=0.0.0.0:18081"); the command line wins over the
file.)";

// Compares the text and not the pointers, so an option name listed in the arrays of two commands
// would be accepted with both.
bool has_option(const Command& c, const char* name)
{
    for (const CommandOption& o : c.options)
        if (!std::strcmp(o.name, name))
            return true;
    return false;
}

} // namespace

std::span<const Command> commands()
{
    return kCommands;
}

// The match is exact and case-sensitive: "Serve" finds nothing. The pointer returned leads into
// the static table and stays valid for the whole run.
const Command* find_command(const QString& name)
{
    for (const Command& c : kCommands)
        if (name == QLatin1String(c.name))
            return &c;
    return nullptr;
}

QString program_description()
{
    // The synopses in one column as wide as the widest, and at least two blanks before
    // the help: no two columns run together.
    qsizetype width = 0;
    for (const Command& c : kCommands)
        width = std::max(width, qsizetype(std::strlen(c.synopsis)));
    QString list;
    for (const Command& c : kCommands)
        list += QStringLiteral("  %1  %2\n")
                    .arg(QLatin1String(c.synopsis), -int(width))
                    .arg(QLatin1String(c.help));
    return QString::fromUtf8(kAbout).arg(list);
}

void add_command_options(QCommandLineParser& parser)
{
    QStringList names;
    for (const Command& c : kCommands)
        names << QLatin1String(c.name);
    parser.addPositionalArgument(
        QStringLiteral("command"),
        QStringLiteral("%1 (default) or %2").arg(names.front(), names.mid(1).join(u", ")),
        QStringLiteral("[command]"));
    QStringList added;
    for (const Command& c : kCommands) {
        if (c.operand && c.operands == 1)
            parser.addPositionalArgument(
                QStringLiteral("operand"),
                c.operand_help
                    ? QLatin1String(c.operand_help)
                    : QStringLiteral("with %1: the same as --listen").arg(QLatin1String(c.name)),
                QStringLiteral("[%1]").arg(QLatin1String(c.operand)));
        for (const CommandOption& o : c.options) {
            // An option two commands share (the dates of orders and audit) is added once.
            if (added.contains(QLatin1String(o.name)))
                continue;
            added << QLatin1String(o.name);
            QCommandLineOption opt(QLatin1String(o.name), QLatin1String(o.help));
            if (o.value_name)
                opt.setValueName(QLatin1String(o.value_name));
            parser.addOption(opt);
        }
    }
}

// Returns the message of a refusal, or nothing on success. `command` is set to a row in either
// case. `operand` and `operands` are written only when the command takes them, so the caller
// should pass them in empty.
std::optional<QString> pick_command(const QCommandLineParser& cli, const Command*& command,
                                    std::optional<QString>& operand, QStringList* operands)
{
    QStringList args = cli.positionalArguments();
    command = args.isEmpty() ? nullptr : find_command(args.front());
    if (command)
        args.removeFirst();
    else
        command = &kCommands[0];
    // The count must fit exactly: "mark 12 done" leaves two words for two operands, while "mark
    // 12" is refused. The list is cleared afterwards, or the check for leftovers below would
    // reject the words just taken.
    if (command->operand && command->operands > 1) {
        if (args.size() != command->operands)
            return QStringLiteral("%1 needs %2")
                .arg(QLatin1String(command->name), QLatin1String(command->operand));
        if (operands)
            *operands = args;
        args.clear();
    }
    // A HOST:PORT operand has a colon; anything else there is a mistyped command.
    if (command->operand && args.size() == 1 &&
        (std::strcmp(command->operand, "HOST:PORT") != 0 || args.front().contains(u':')))
        operand = args.takeFirst();
    // Whatever was not taken is refused by its first word. "srve" has no colon, so it ends here
    // and does not start the service; "backup a b" ends here too, since a single operand is taken
    // only when it stands alone.
    if (!args.isEmpty())
        return QStringLiteral("unknown argument \"%1\"").arg(args.front());
    // Goes through the options of all commands and asks whether the chosen one has them: "stats
    // --csv" is refused with "--csv goes with "orders" only".
    for (const Command& c : kCommands)
        for (const CommandOption& o : c.options)
            if (cli.isSet(QLatin1String(o.name)) && !has_option(*command, o.name))
                return QStringLiteral("--%1 goes with \"%2\" only")
                    .arg(QLatin1String(o.name), QLatin1String(c.name));
    return std::nullopt;
}

void print(FILE* f, const QString& s)
{
    // The length is taken from the UTF-8 bytes, not from the characters, and is passed on
    // explicitly, so a NUL inside the text does not cut the output short.
    const QByteArray b = s.toUtf8();
    std::fwrite(b.constData(), 1, size_t(b.size()), f);
    std::fflush(f);
}

int usage_error(const QString& what)
{
    // The text often quotes what was typed on the command line, so it passes through
    // operator_text() here; error() and warning() print theirs as given.
    error(QStringLiteral("%1 (see --help)").arg(operator_text(what)));
    return 2;
}

namespace {

// The operator's warnings and errors: a reload loop or a failing watch must not flood the
// journal either.
log::LineWriter& operator_lines()
{
    static log::LineWriter lines(50, [](int n) {
        return "velmora_server: " + std::to_string(n) + " more warnings left out";
    });
    return lines;
}

} // namespace

void warning(const QString& what)
{
    operator_lines().write((journal::priority_prefix(journal::Priority::Warning) +
                            QStringLiteral("velmora_server: warning: %1").arg(what))
                               .toStdString());
}

void error(const QString& what)
{
    operator_lines().write((journal::priority_prefix(journal::Priority::Error) +
                            QStringLiteral("velmora_server: %1").arg(what))
                               .toStdString());
}

} // namespace velmora::server
