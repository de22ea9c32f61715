// zav-sort: sorts the rows of a ZAV table file by one column.
//
// Exit status: 0 on success and on the bare run, 2 when the command line is
// rejected, 1 when the sort job fails or the command line cannot be held for
// want of memory (its message has been printed).

#include "../console.h"
#include "../table/table_sort.h"
#include "checks.h"
#include "options.h"
#include "screens.h"
#include "settings.h"

namespace {
constexpr int exit_ok = 0;
constexpr int exit_job_failed = 1;
constexpr int exit_bad_arguments = 2;
} // namespace

int main(int argc, char** argv) {
    SortSettings settings;

    if (argc == 1) {
        print_info(0, 1, settings);
        print_info(1, 2, settings);
        return exit_ok;
    }

    const int parsed = parse_arguments(argc, argv, settings);
    if (parsed == parse_no_memory)
        return exit_job_failed;
    // The checks after the parser run only when the parser accepted every word.
    if (parsed != 0 || check_settings(settings) != 0) {
        print_info(0, 0, settings);
        line_output("Chyba: spatne argumenty\n");
        return exit_bad_arguments;
    }

    print_info(0, 0, settings);
    print_info(1, 0, settings);
    if (sort_table_file(settings.fic.c_str(), settings.foc.c_str(), settings.nsl, settings.sl - 1,
                        settings.long_values, settings.decr, settings.nvl) < 0)
        return exit_job_failed;
    return exit_ok;
}
