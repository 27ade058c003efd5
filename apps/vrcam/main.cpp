// vrcam: the camera program of this machine. It installs the simulated 360
// camera, drives one VRCamera through the library's public operations and
// says what it does. One file per command; this one reads the command line.
#include "Commands.h"
#include "Console.h"
#include "ExitCode.h"
#include "Session.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace {

using namespace vrcam;

const char* kDescription =
    "Drives the 360 camera (here: the simulated device of this machine).\n"
    "Ctrl-C ends a recording or stream early and still finishes its file.";

// The first word that is not an option, when it names no command.
bool unknownCommand(int argc, char** argv, const std::set<std::string>& commands, std::string* word) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') continue;
        *word = argv[i];
        return commands.count(*word) == 0;
    }
    return false;
}

}  // namespace

// libx265 keeps a few small blocks of every encoder it opens (the simulated
// device's HEVC preview), GLib a few of its threads' (the RTSP server); a
// leak-checking build of vrcam does not count them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\nleak:libglib-2.0.so\n"; }

int main(int argc, char** argv) {
    CLI::App app(kDescription, "vrcam");
    app.footer(std::string("Run 'vrcam COMMAND --help' for the options of a command.\n") + kExitCodeHelp);
    bool verbose = false, list = false;
    app.add_flag("-v,--verbose", verbose, "also print the library's warnings and debug log lines (its errors are always shown)");
    app.add_flag("--list-cameras", list, "list the cameras and what they take, then end");
    app.require_subcommand(0, 1);

    CommandRun run;
    addDemoCommand(app, &run);
    addRecordCommand(app, &run);
    addCaptureCommand(app, &run);
    addLiveCommand(app, &run);
    addParamsCommand(app, &run);
    addServeCommand(app, &run);
    std::string helpTopic;
    CLI::App* help = app.add_subcommand("help", "print this help, or a command's help: vrcam help COMMAND");
    help->add_option("COMMAND", helpTopic, "the command");
    for (CLI::App* sub : app.get_subcommands({})) sub->footer(kExitCodeHelp);

    std::set<std::string> commands;
    for (CLI::App* sub : app.get_subcommands({})) commands.insert(sub->get_name());
    std::string word;
    if (unknownCommand(argc, argv, commands, &word)) {
        fail("unknown command \"%s\" (try: vrcam help)", word.c_str());
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        fail("%s", e.what());
        std::fprintf(stderr, "Run 'vrcam%s%s --help' for the options.\n", word.empty() ? "" : " ", word.c_str());
        return kExitUsage;
    }

    installLogSink(verbose);
    installSignalHandlers();
    if (list) return listCameras();
    if (help->parsed()) {
        // The whole program's help: app.help() would give the chosen help
        // command's own.
        if (helpTopic.empty()) {
            std::fputs(app.get_formatter()->make_help(&app, "vrcam", CLI::AppFormatMode::Normal).c_str(), stdout);
            return kExitDone;
        }
        if (!commands.count(helpTopic) || helpTopic == "help") {
            fail("unknown command \"%s\" (try: vrcam help)", helpTopic.c_str());
            return kExitUsage;
        }
        std::fputs(app.get_subcommand(helpTopic)->help("vrcam").c_str(), stdout);
        return kExitDone;
    }
    if (!run) {
        std::fputs(app.help().c_str(), stderr);
        return kExitUsage;
    }
    return run();
}
