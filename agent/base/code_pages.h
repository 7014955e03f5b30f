#pragma once

// The executable's code pages for the daemon, which idles for hours between bursts of work: the
// code a transfer ran stays mapped, and counted as the daemon's resident memory, long after it is
// needed. The pages are clean copies of the executable file, so dropping them loses nothing: the
// code that runs next is mapped again from the file's pages in the system's cache.
//
// Any thread; a few milliseconds at most, so the daemon calls it on the pool.

namespace jorv::code_pages {

// Unmaps the resident pages of the executable's own code; those in use come back on their next use.
void return_code_pages();

}  // namespace jorv::code_pages
