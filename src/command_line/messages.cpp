#include "command_line/messages.h"

#include "command_line/console.h"
#include "command_line/progress_line.h"

namespace zav_sort {

namespace {

void show_phase(void*, JobPhase phase, std::int64_t total) {
    progress_phase(phase_name(phase), total);
}

void show_advance(void*, std::int64_t bytes) {
    progress_advance(bytes);
}

void say_rows(void*, std::int64_t rows) {
    formatted_output("Pocet radku: %lld\n", static_cast<long long>(rows));
}

} // namespace

JobObserver tool_observer() {
    JobObserver observer;
    observer.phase = &show_phase;
    observer.advance = &show_advance;
    observer.rows_known = &say_rows;
    return observer;
}

const char* phase_name(JobPhase phase) {
    switch (phase) {
    case JobPhase::Read:
        return "cteni";
    case JobPhase::Distribute:
        return "rozdeleni";
    case JobPhase::Sort:
        return "trideni";
    case JobPhase::Write:
        return "zapis";
    }
    return "";
}

const char* failure_message(JobFailure failure) {
    switch (failure) {
    case JobFailure::None:
        return nullptr;
    case JobFailure::InputOpen:
    case JobFailure::OutputOpen:
        return "Chyba: soubor nelze otevrit";
    case JobFailure::OutputIsInput:
        return "Chyba: vystupni soubor je vstupni soubor";
    case JobFailure::OutputIsTerminal:
        return "Chyba: vystupni soubor je terminal";
    case JobFailure::OutputBusy:
        return "Chyba: vystupni soubor zapisuje jina uloha";
    case JobFailure::BadFormat:
        return "Chyba: spatny format souboru";
    case JobFailure::Shape:
        return "Chyba: pocet sloupcu neodpovida formatu souboru";
    case JobFailure::NoMemory:
        return "Chyba: nelze alokovat pamet";
    case JobFailure::ReadFailed:
        return "Chyba: nelze nacist data";
    case JobFailure::WriteFailed:
        return "Chyba: nelze zapisovat do vystupniho souboru";
    case JobFailure::Stopped:
        return "Chyba: uloha byla zastavena";
    }
    return nullptr;
}

void say_outcome(const JobOutcome& outcome) {
    if (const char* message = failure_message(outcome.failure); message != nullptr)
        line_output(message);
}

} // namespace zav_sort
