// How many threads a sort uses: the one rule that the settings' default, the
// job and the sort engine share.
#pragma once

// The most threads a sort uses, whatever is asked.
constexpr int max_sort_threads = 256;

// The thread count used when none is given: the processors the process may
// run on (its affinity mask, capped by a control group's CPU quota), at most
// 64, at least 1.
int default_sort_threads();

// The thread count a sort really uses for a request: default_sort_threads()
// for 0 or less, at most max_sort_threads.
int sort_threads_for(int requested);
