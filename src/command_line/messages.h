// What the tool says of a sort job, in its own words: the observer that
// prints the row count and feeds the progress line, and the message of each
// way a job can fail.
#pragma once

#include "engine/job_outcome.h"

namespace zav_sort {

// The tool's observer: "Pocet radku: N" once the row count is known, the
// phases and progress to the progress line (progress_line.h); it never
// stops the job (an interrupt ends the tool instead).
JobObserver tool_observer();

// The message of a failure ("Chyba: ..."), null for success.
const char* failure_message(JobFailure failure);

// Prints the message of the outcome, if it failed.
void say_outcome(const JobOutcome& outcome);

// The short name of a phase on the progress line.
const char* phase_name(JobPhase phase);

} // namespace zav_sort
