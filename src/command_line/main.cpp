// zav-sort: sorts the rows of a ZAV table file by one column.
//
// Exit status: 0 on success and on the bare run, 2 when the command line is
// rejected (also when standard output is the input, the memory budget is too
// small, or the open output proves to be the input or a terminal), 1 when the
// sort job fails (also when another job writes the output) or the command
// line cannot be held for want of memory (its message has been printed). An
// interrupt ends it by its signal.

#include "command_line/checks.h"
#include "command_line/console.h"
#include "command_line/messages.h"
#include "command_line/options.h"
#include "command_line/progress_line.h"
#include "command_line/screens.h"
#include "command_line/settings.h"
#include "job/table_sort.h"
#include "platform/file_access.h"
#include "platform/process_limits.h"

#include <cstdio>
#include <string>

namespace zav_sort {
namespace {
constexpr int exit_ok = 0;
constexpr int exit_job_failed = 1;
constexpr int exit_bad_arguments = 2;

void hold_message(const char* text, std::size_t length, void* context) {
    try {
        static_cast<std::string*>(context)->append(text, length);
    } catch (...) {
    }
}
} // namespace
} // namespace zav_sort

using namespace zav_sort;

int main(int argc, char** argv) {
    // The process is the tool's own: under an address-space limit its threads
    // get small stacks and share one allocator arena instead of reserving one
    // each, which leaves the room to the job's memory.
    spare_address_space();
    watch_interrupts();
    SortSettings settings;

    if (argc == 1) {
        print_info(0, 1, settings);
        print_info(1, 2, settings);
        return exit_ok;
    }

    // Nothing goes to standard output before it is known not to be the
    // input, so the parser's messages are held until then.
    std::string parser_messages;
    set_console_sink(hold_message, &parser_messages);
    const int parsed = parse_arguments(argc, argv, settings);
    set_console_sink(nullptr, nullptr);
    if (names_standard_output(settings.fic)) {
        std::fputs("Chyba: standardni vystup je vstupni soubor\n", stderr);
        return exit_bad_arguments;
    }
    std::fwrite(parser_messages.data(), 1, parser_messages.size(), stdout);
    if (parsed == parse_no_memory) {
        // Without memory the held message itself may be missing.
        if (parser_messages.empty())
            line_output("Chyba: nelze alokovat pamet");
        return exit_job_failed;
    }

    // The checks after the parser run only when the parser accepted every word.
    if (parsed != 0 || check_settings(settings) != 0) {
        print_info(0, 0, settings);
        line_output("Chyba: spatne argumenty\n");
        return exit_bad_arguments;
    }

    print_info(0, 0, settings);
    long long least_mib = 0;
    if (budget_too_small(settings, least_mib)) {
        formatted_output("Chyba: pamet >%s< MiB nestaci, nejmene %lld MiB\n", settings.pam_word,
                         least_mib);
        return exit_bad_arguments;
    }
    print_info(1, 0, settings);
    // A long job shows its progress on a terminal; a log of standard error
    // gets nothing.
    if (is_terminal(stderr))
        enable_progress_line();
    const JobObserver observer = tool_observer();
    const JobOutcome outcome = sort_table_file(job_request_of(settings), settings.fic.c_str(),
                                               settings.foc.c_str(), &observer);
    progress_done();
    say_outcome(outcome);
    if (outcome.failure == JobFailure::OutputIsInput ||
        outcome.failure == JobFailure::OutputIsTerminal)
        return exit_bad_arguments;
    return outcome.ok() ? exit_ok : exit_job_failed;
}
