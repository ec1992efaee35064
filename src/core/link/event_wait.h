#pragma once
// Waiting without freezing, for any thread with or without widgets.

// Processes the calling thread's pending events once.
void do_events();

// Returns after `seconds`, handling the calling thread's events meanwhile (the GUI thread's, or
// a worker thread's own queued calls). Sleeps in the event dispatcher, never spins; it also
// waits the full time in a thread that has been told to quit.
void ui_sleep(double seconds);
