// Running callbacks: every batch on a thread of its own, so that a slow callback holds up neither the
// watcher nor another batch.
#pragma once
#include "notify/notify_state.h"

namespace qmo::notify {

// Hands the batch to the thread started ahead for it, or starts one now; the batch is that thread's
// from then on. False when no thread could run it (the batch stays the caller's). Counts the batch
// in running_callbacks while it runs.
[[nodiscard]] bool dispatch(state& s, batch* b);

// Starts the thread of the next batch unless one is there or on its way (while
// ready_threads_wanted).
void prepare_ready_thread(state& s);

// Whether threads are started ahead: set before the watcher starts, cleared when it stops (then the
// thread waiting for a batch ends without one). 0, or the code of making the hand-over event.
uint32_t want_ready_threads(state& s, bool wanted);

// Waits up to one second for the running batches to end and, when `threads_too`, for every
// callback thread to end.
void wait_for_callbacks(state& s, bool threads_too);

}  // namespace qmo::notify
