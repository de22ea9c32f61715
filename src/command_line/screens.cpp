#include "command_line/screens.h"

#include "command_line/console.h"

namespace zav_sort {

static const char* const yes_no[2] = {"Ne", "Ano"};

static void print_banner() {
    line_output("Program ZAV-SORT, usporadani tabulky ZAV dle daneho sloupce\n");
    line_output("    Verze: 1.1 (20060828 95744B)");
    formatted_output("    (c) %d %s, %s\n\n", 2006, "ZAV-SORT maintainers", "zav-sort@example.org");
}

// Name at column 0, description at column 8, value at column 51.
static void print_listing(const SortSettings& settings) {
    line_output("Parametry (maji argument):");
    line_output("nazev   vyznam                                     aktualni hodnota");
    line_output("--------------------------------------------------------------------------");
    formatted_output("fic     jmeno vstupniho souboru                    %s\n",
                     settings.fic.c_str());
    formatted_output("foc     jmeno vystupniho souboru                   %s\n",
                     settings.foc.c_str());
    formatted_output("nsl     pocet sloupcu                              %ld\n",
                     static_cast<long>(settings.nsl));
    formatted_output("sl      urcujici sloupec                           %ld\n\n",
                     static_cast<long>(settings.sl));
    line_output("Prepinace (nemaji argument):");
    line_output("nazev   vyznam                                     aktualni stav");
    line_output("--------------------------------------------------------------------------");
    formatted_output("long    typ long int (defaultni je double float)   %s\n",
                     yes_no[settings.long_values != 0]);
    formatted_output("decr    usporadat sestupne                         %s\n\n",
                     yes_no[settings.decr != 0]);
}

static void print_usage() {
    line_output(
        "  Pouziti: zav-sort -[param1] [argum1] -[param2] [argum2] -[prep1] -[prep2] ...\n");
}

static void print_example_and_note() {
    line_output("  Priklad: zav-sort -fic a.zav -foc b.zav -nsl 3 -sl 1 -long\n");
    line_output("Poznamky:");
    // The note always names the double kind, whatever the settings say.
    formatted_output("Vstupni a vystupni soubory jsou retezce binarnich reprezentaci cisel typu "
                     "double float (%ld bytu).\n",
                     8L);
}

void print_info(int section, int appendix, const SortSettings& settings) {
    if (section == 0)
        print_banner();
    else if (section == 1)
        print_listing(settings);
    if (appendix == 1)
        print_usage();
    else if (appendix == 2)
        print_example_and_note();
}

} // namespace zav_sort
