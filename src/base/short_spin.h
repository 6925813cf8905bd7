// Looking for an event for a few tens of microseconds without sleeping.
//
// A thread that sleeps (in poll or on a condition variable) and is woken by
// another one pays a wake-up, which on a virtual machine is an interrupt to
// another CPU and a CPU exit: often more than the request it waits for. When
// the event usually comes within microseconds (a kept-alive client's next
// request, a relayed request's reply), looking for it a little longer first
// saves that. The cost is CPU time, so the spinning is bounded process-wide.
#pragma once

#include <chrono>
#include <functional>

// Calls `ready` again and again for up to `window` until it returns true.
// Returns true when it did, false when the window passed or when too many
// threads of the process spin already (then `ready` may not have been called
// at all; the caller waits the ordinary way). At most a quarter of the CPUs
// (at least one) spin at once. Any thread; `ready` runs on the caller's.
bool spinUntilReady(std::chrono::microseconds window, const std::function<bool()>& ready);
