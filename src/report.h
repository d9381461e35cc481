// The run's two clocks and its three report lines, shared by both drivers.
#pragma once

#include <cstdint>
#include <ctime>

// Readings of both clocks around the timed interval.
struct run_timing {
  std::int32_t tick_start;
  std::time_t calendar_start;
  std::time_t calendar_end;
  std::int32_t tick_end;
};

// The start readings: the tick clock first, then the calendar.
void start_timing(run_timing& timing);

// The end readings, in the reverse order: the calendar, then the tick clock.
void stop_timing(run_timing& timing);

// Writes the estimate and the two elapsed-time lines to standard output and
// flushes it. Returns the exit status: 0, or 1 when the report could not be
// written, after "<program>: write error: <reason>" on standard error.
int write_report(const char* program, double pi_estimate, const run_timing& timing);

// Flushes standard output after the program's writes to it, which began
// with errno at 0. Returns the exit status: 0, or 1 when they could not be
// written, after "<program>: write error: <reason>" on standard error.
int finish_output(const char* program);
