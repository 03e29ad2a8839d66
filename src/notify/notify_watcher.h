// The registrations of this process and the watcher thread that waits on their events.
//
// One watcher runs while notifications are initialised. It waits on every registered event and its
// own control event at once; a pulse hands the callbacks of every registration of that event to
// dispatch as one batch. Adding or removing a registration sets the control event, so that the
// watcher rebuilds its wait set. While the thread started for the next batch waits, the watcher lends
// it the registered events (see watcher in notify_state.h): that thread then collects the batch of a
// pulse itself, the same way.
#pragma once
#include <cstdint>
#include <memory>

#include "notify/notify_state.h"

namespace qmo::notify {

// Creates the control event and starts the watcher thread of `w`. 0 or the code of the failure
// (nothing is left running then).
[[nodiscard]] uint32_t start_watcher(const std::shared_ptr<watcher>& w);

// Under state::lock: puts the callbacks of the registration whose event is `signalled`, and of every
// other registration of the same event in list order, into `b` (empty), and marks the pulse as seen by
// all of them. False, and nothing collected, when that registration is gone or its pulse was already
// collected since its last wait began.
[[nodiscard]] bool collect_batch(state& s, const event_ref* signalled, batch& b);

// Opens the event (a name, or a number pair when `named` is false) and registers the callback.
// The registration, or null with the code in t_last_error (87 bad arguments, 4 too many
// registrations, 8 no memory, or the code of opening the event).
[[nodiscard]] pb_notify_registration* register_event(bool named, const char16_t* name, uint32_t first,
                                                     uint32_t second, pb_notify_callback callback, void* context);

// Removes and frees the registration: 0, or 42000 when it is not one of this process's.
[[nodiscard]] uint32_t remove_registration(pb_notify_registration* registration);

}  // namespace qmo::notify
