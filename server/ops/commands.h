#pragma once
// The operator's commands: serve, orders, stats, migrate and the rest. main() reads the command
// line, picks one from the table in commands.cpp and runs it.
#include "ops/settings.h"

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <optional>
#include <span>

namespace velmora::server {

// What a command gets: the settings, its operand (serve's HOST:PORT) and the command line
// for the options of its own.
struct Invocation {
    ServerSettings settings;
    std::optional<QString> operand;
    const QCommandLineParser& cli;
    QStringList operands; // of a command that takes several
};

// An option only one command reads: listed in the help, refused with any other command and
// in the configuration file.
inline constexpr const char* kCsvOption = "csv";           // orders
inline constexpr const char* kStatusOption = "status";     // orders
inline constexpr const char* kAssignedOption = "assigned"; // orders
inline constexpr const char* kNoteOption = "note";         // mark
// The filters of orders.
inline constexpr const char* kSinceOption = "since";
inline constexpr const char* kUntilOption = "until";
inline constexpr const char* kMailOption = "mail";
inline constexpr const char* kKeywordOption = "keyword";
inline constexpr const char* kSiteOption = "site";
inline constexpr const char* kServerOption = "server";
inline constexpr const char* kForceOption = "force";      // backup
inline constexpr const char* kNoStoreOption = "no-store"; // check
inline constexpr const char* kRoleOption = "role";        // user add
inline constexpr const char* kAccountOption = "account";  // audit
inline constexpr const char* kKindOption = "kind";        // audit
inline constexpr const char* kReasonOption = "reason";    // block (and --until)

struct CommandOption {
    const char* name;
    const char* help;
    const char* value_name = nullptr; // nullptr: a switch
};

struct Command {
    const char* name;
    const char* synopsis; // as the help lists it, e.g. "orders [--csv]"
    const char* help;
    int (*run)(Invocation&);
    const char* operand = nullptr; // the value name of its operands; nullptr: none
    std::span<const CommandOption> options = {};
    // How many operands it takes: 1 is serve's optional HOST:PORT; more are all required.
    int operands = 1;
    const char* operand_help = nullptr; // for the help; default: "the same as --listen"
};

// Every command; the first one runs when none is named.
std::span<const Command> commands();
const Command* find_command(const QString& name);

// The help's description of the program, its commands taken from the table.
QString program_description();
// Adds the commands' own options to `parser`.
void add_command_options(QCommandLineParser& parser);
// Splits the positional arguments into the command (the first one when none is named) and
// its operand; refuses extra arguments and another command's options.
std::optional<QString> pick_command(const QCommandLineParser& cli, const Command*& command,
                                    std::optional<QString>& operand,
                                    QStringList* operands = nullptr);

int serve(Invocation& inv);
int list_orders(Invocation& inv);
int show_stats(Invocation& inv);
int migrate(Invocation& inv);
int admin_password(Invocation& inv);
int mark_order(Invocation& inv);
int user_command(Invocation& inv);
int list_users(Invocation& inv);
int list_audit(Invocation& inv);
int check_setup(Invocation& inv);
int backup(Invocation& inv);
int block_client(Invocation& inv);
int unblock_client(Invocation& inv);
int list_blocks(Invocation& inv);

// Who ran a command, for what it changed: the login of the real user id.
QString os_user();

// The output of a command: UTF-8, flushed.
void print(FILE* f, const QString& s);
// A command line or configuration the program cannot use: says so, returns the exit code 2.
int usage_error(const QString& what);
// "velmora_server: warning: ..." and "velmora_server: ..." (an error) on stderr, with the
// journal's priority prefix when stderr is the journal.
void warning(const QString& what);
void error(const QString& what);

} // namespace velmora::server
