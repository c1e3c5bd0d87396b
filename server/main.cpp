// velmora_server: the service server of velmora_tool, and its operator commands. The
// server's design, thread by thread, is in docs/server.md.
#include "log/operator_text.h"
#include "ops/commands.h"
#include "ops/settings.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <exception>

using namespace velmora::server;

// Turns the command line into one command and its settings, then runs it; the command's return
// value becomes the exit status. Each step that fails ends the program before the next one starts.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velmora_server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(program_description());
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    add_setting_options(parser);
    add_command_options(parser);
    // parse() only reports, whereas process() would print and exit by itself; errors, help and
    // version are therefore handled here.
    if (!parser.parse(QCoreApplication::arguments()))
        return usage_error(parser.errorText());
    // Help and version are answered before the command and settings are examined, so they need
    // neither.
    if (parser.isSet(help)) {
        print(stdout, parser.helpText());
        return 0;
    }
    if (parser.isSet(version)) {
        print(stdout, QStringLiteral("velmora_server %1\n").arg(QStringLiteral(VELMORA_VERSION)));
        return 0;
    }

    // Dereferenced below without a test, so pick_command() must set it whenever it returns no
    // error.
    const Command* command = nullptr;
    Invocation inv{{}, std::nullopt, parser, {}};
    if (std::optional<QString> error = pick_command(parser, command, inv.operand, &inv.operands))
        return usage_error(*error);
    if (std::optional<QString> error = read_settings(parser, inv.settings))
        return usage_error(*error);
    try {
        return command->run(inv);
    } catch (const std::exception& e) {
        error(QString::fromStdString(operator_text(std::string_view(e.what()))));
        return 1;
    }
}
