// Ctrl-C: the run ends at once with a clear message and exit status 130.
//
// The handler does only what is safe in a signal handler: it restores the
// terminal if a password prompt had turned echo off, removes the temporary
// file of an output being written, writes its message and calls _exit. A call
// into the library that is waiting on the network is simply abandoned; nothing
// more is sent.
#pragma once

#include <termios.h>

namespace interrupt {

// Installs the handler for SIGINT (and SIGTERM, which ends with 143).
void install();

// While a Hold lives (a download and its commit to the journal), the first
// SIGINT or SIGTERM is held back: the handler says so and the run goes on
// until the records are kept; a second one ends the run at once as usual.
// Not nested; one thread.
class Hold {
  public:
    Hold();
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
};

// The signal held back by a Hold (0: none); the caller ends the run.
int held_signal();

// The temporary file to remove if the run is interrupted (a copy of the path
// is kept; nullptr: none). Not reentrant: one file at a time.
void remove_on_interrupt(const char* path);

// A line the handler adds to its message if the run is interrupted (e.g.
// which parts of a push the server confirmed); a copy is kept, cut at 1 KiB;
// nullptr: none.
void summary_on_interrupt(const char* text);

// The terminal settings to restore if the run is interrupted while echo is off
// (nullptr: none).
void restore_terminal_on_interrupt(int fd, const termios* settings);

}  // namespace interrupt
