// pelbase notify: send notifications to other processes, or listen for them.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli.h"
#include "pelbase/notify.h"

namespace pelbase_cli {

namespace {
const char* const kNotifyHelp =
    "Usage: pelbase notify send NAME\n"
    "       pelbase notify send-id FIRST SECOND\n"
    "       pelbase notify listen NAME...\n"
    "       pelbase notify listen-id FIRST SECOND\n\n"
    "send pulses the event \"Global\\NAME\" (send-id the event of a number pair): every process that\n"
    "listens for it runs its callbacks. It fails with 2 when no process listens.\n"
    "listen registers for the events and prints one line per callback (\"received NAME\") until it is\n"
    "interrupted (SIGINT or SIGTERM). It prints \"listening\" once it is registered.\n"
    "Numbers are decimal or 0x-prefixed hexadecimal.\n";

// Serialises the "listening" line and the callback lines, so lines from different threads never
// interleave.
std::mutex g_print_lock;

// The context of one registration. Each is held by a unique_ptr, so its address stays the same
// while the vector grows.
struct listened {
  std::string label;
};

// context is the listened object given at registration; each line is flushed at once so a reader
// of a pipe sees it immediately.
void on_notify(void* context) {
  std::lock_guard<std::mutex> guard(g_print_lock);
  printf("received %s\n", static_cast<listened*>(context)->label.c_str());
  fflush(stdout);
}

uint32_t parse_number(const std::string& text) {
  return static_cast<uint32_t>(number_argument(text, 0xFFFFFFFFu, "the event number"));
}

int listen(const args& a, bool by_id) {
  // Blocked before any thread starts, so that the watcher and callback threads inherit the mask and
  // the signals reach sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // The mask applies to the calling thread; threads started afterwards inherit it.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (int32_t rc = notInit(); rc != 0) fail(static_cast<uint32_t>(rc), "starting the watcher");
  std::vector<std::unique_ptr<listened>> contexts;
  std::vector<pb_notify_registration*> registrations;
  // On a null registration the error code is read before notFree runs, then the watcher is stopped
  // and a failure thrown. For code 4, the message gives the number of registrations already made
  // as the limit.
  auto add = [&](const std::string& label, pb_notify_registration* r) {
    if (!r) {
      const uint32_t code = notGetLastError();
      (void)notFree();
      if (code == 4)
        fail_explained(code, "registering " + label + ": one process listens for at most " +
                                 std::to_string(registrations.size()) + " events at a time");
      fail(code, "registering " + label);
    }
    registrations.push_back(r);
  };
  if (by_id) {
    // run_notify has already checked that exactly FIRST and SECOND are present.
    const uint32_t first = parse_number(a[0]), second = parse_number(a[1]);
    contexts.push_back(std::make_unique<listened>(listened{a[0] + " " + a[1]}));
    add(contexts.back()->label, notAddEventId(first, second, on_notify, contexts.back().get()));
  } else {
    for (const auto& name : a) {
      contexts.push_back(std::make_unique<listened>(listened{name}));
      add(name, notAddEvent(to_utf16(name).c_str(), on_notify, contexts.back().get()));
    }
  }
  {
    // "listening" is printed only after every registration has succeeded.
    std::lock_guard<std::mutex> guard(g_print_lock);
    printf("listening\n");
    fflush(stdout);
  }
  int signal_number = 0;
  // Blocks until SIGINT or SIGTERM arrives. The contexts are destroyed at return, after notFree
  // has stopped the watcher.
  sigwait(&stop_signals, &signal_number);
  const int32_t rc = notFree();
  if (rc != 0) fail(static_cast<uint32_t>(rc), "stopping the watcher");
  return 0;
}

int run_notify(const args& a) {
  if (a.empty()) usage_error("notify needs send, send-id, listen or listen-id");
  const std::string& verb = a[0];
  const args rest(a.begin() + 1, a.end());
  if (verb == "send") {
    if (rest.size() != 1) usage_error("send needs one NAME");
    // A nonzero result, such as 2 when no process listens, becomes a failure naming the event.
    if (int32_t rc = notEvent(to_utf16(rest[0]).c_str(), 0, 0, nullptr); rc != 0)
      fail(static_cast<uint32_t>(rc), "sending " + rest[0]);
    printf("sent %s\n", rest[0].c_str());
    return 0;
  }
  if (verb == "send-id") {
    if (rest.size() != 2) usage_error("send-id needs FIRST SECOND");
    if (int32_t rc = notEventId(parse_number(rest[0]), parse_number(rest[1]), 0, nullptr); rc != 0)
      fail(static_cast<uint32_t>(rc), "sending " + rest[0] + " " + rest[1]);
    printf("sent %s %s\n", rest[0].c_str(), rest[1].c_str());
    return 0;
  }
  if (verb == "listen") {
    if (rest.empty()) usage_error("listen needs at least one NAME");
    return listen(rest, false);
  }
  if (verb == "listen-id") {
    if (rest.size() != 2) usage_error("listen-id needs FIRST SECOND");
    return listen(rest, true);
  }
  // Each verb branch returns or throws, so only an unknown verb reaches this point.
  usage_error("unknown notify command '" + verb + "'");
}

const bool registered = register_command({"notify", "send notifications to other processes, or listen", kNotifyHelp, run_notify});
}  // namespace

}  // namespace pelbase_cli
