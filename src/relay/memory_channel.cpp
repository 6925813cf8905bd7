/*
 * Two byte rings under one mutex join an in-process server to a relay side: the relay's write,
 * finishWrite and close feed inbound_ for serverRead, and serverWrite fills outbound_ for the
 * relay's read. Server calls block on condition variables with time limits, while relay calls
 * never block and return 0 when nothing moves or -1 once either side is closed. A wake pipe tells
 * the relay-side pump that the server stored bytes, made room or closed, and wakePending_ keeps at
 * most one signal outstanding until armWake. readableChanges_ counts inbound events so a server
 * reader can spin briefly before sleeping.
 */
#include "relay/memory_channel.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/short_spin.h"
#include "net/io_exception.h"
#include "platform/socket_errors.h"

namespace mivrelable::rtc {

namespace {

using Clock = std::chrono::steady_clock;

// How long a server read looks for bytes before it sleeps.
constexpr std::chrono::microseconds kReadSpin{50};

// How often a server-side writer waiting for room asks its abandon check.
constexpr auto kAbandonPoll = std::chrono::milliseconds(200);

// Counts cross the interface as signed 32-bit numbers.
uint64_t clampCount(uint64_t count) {
    // Keeps the int32_t results of read and write from overflowing: a 4 GiB request moves at most
    // 2147483647 bytes.
    return std::min<uint64_t>(count, static_cast<uint64_t>(std::numeric_limits<int32_t>::max()));
}

// A closed server side is reported as kClosed, a closed relay side as kConnectionReset.
[[noreturn]] void throwServerClosed() { throw IOException(sockerr::kClosed, "already closed memory channel"); }
[[noreturn]] void throwRelayClosed() { throw IOException(sockerr::kConnectionReset, "write failed: relay closed"); }

}  // namespace

// Stores min(count, space) bytes, splitting the copy where the ring wraps: with capacity 8,
// readPos_ 6 and 1 byte stored, putting 4 starts at 7, copies 1 byte to the end and 3 to the
// front. Returns 0 when full.
uint64_t ByteRing::put(const void* data, uint64_t count) {
    const uint64_t k = std::min(count, space());
    if (k == 0) return 0;
    const uint64_t cap = capacity();
    const uint64_t writePos = (readPos_ + count_) % cap;
    const uint64_t first = std::min(k, cap - writePos);
    std::memcpy(bytes_.data() + writePos, data, first);
    std::memcpy(bytes_.data(), static_cast<const uint8_t*>(data) + first, k - first);
    count_ += k;
    return k;
}

// Mirror of put: copies min(capacity, stored) bytes from readPos_, wrapping to the front, and
// advances readPos_ modulo the capacity.
uint64_t ByteRing::take(void* out, uint64_t capacity) {
    const uint64_t k = std::min(capacity, count_);
    if (k == 0) return 0;
    const uint64_t cap = this->capacity();
    const uint64_t first = std::min(k, cap - readPos_);
    std::memcpy(out, bytes_.data() + readPos_, first);
    std::memcpy(static_cast<uint8_t*>(out) + first, bytes_.data(), k - first);
    readPos_ = (readPos_ + k) % cap;
    count_ -= k;
    return k;
}

// Capacities of 0 are raised to 1, so the modulo in put and take never divides by zero.
MemoryChannel::MemoryChannel(uint64_t inboundCapacity, uint64_t outboundCapacity, int32_t readTimeoutSeconds)
    : inbound_(std::max<uint64_t>(inboundCapacity, 1)),
      outbound_(std::max<uint64_t>(outboundCapacity, 1)),
      readTimeoutSeconds_(readTimeoutSeconds) {}

// Waiters are woken after the mutex is released throughout: a thread woken
// while the waker still holds the mutex would only block on it again (two
// more futex calls and a second sleep per hand-off).

bool MemoryChannel::takeRelayWakeLocked() { return !wakePending_.exchange(true); }

// Re-enables signalling: after a signal, takeRelayWakeLocked returns false and no further signal
// goes out until this is called.
void MemoryChannel::armWake() { wakePending_.store(false); }

// Suppresses signals as though one were already pending.
void MemoryChannel::holdWake() { wakePending_.store(true); }

void MemoryChannel::drainWake() { wake_.drain(); }

// Returns the bytes taken, 0 when outbound_ is empty with both sides open, -1 when empty and
// either side closed, so bytes stored before a close are still delivered.
int32_t MemoryChannel::read(void* buffer, uint64_t capacity) {
    uint64_t k = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        k = outbound_.take(buffer, clampCount(capacity));
        if (k == 0) return (serverClosed_ || relayClosed_) ? -1 : 0;
    }
    // Wakes a serverWrite waiting for room.
    writable_.notify_all();
    return static_cast<int32_t>(k);
}

// Stores only what fits, so a full inbound_ yields 0 and the caller keeps the rest; -1 once either
// side is closed.
int32_t MemoryChannel::write(const void* bytes, uint64_t count) {
    uint64_t k = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (serverClosed_ || relayClosed_) return -1;
        k = inbound_.put(bytes, clampCount(count));
        // Counted so a spinning server reader sees new bytes without taking the mutex.
        if (k > 0) readableChanges_.fetch_add(1, std::memory_order_release);
    }
    if (k > 0) readable_.notify_all();
    return static_cast<int32_t>(k);
}

// After this, a waiting server reader wakes, and once inbound_ is drained serverRead returns -1.
void MemoryChannel::finishWrite() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inputFinished_ = true;
        readableChanges_.fetch_add(1, std::memory_order_release);
    }
    readable_.notify_all();
}

// Waiting server writers wake and throw kConnectionReset; server readers still get any stored
// bytes, then -1.
void MemoryChannel::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        relayClosed_ = true;
        readableChanges_.fetch_add(1, std::memory_order_release);
    }
    readable_.notify_all();
    writable_.notify_all();
}

// The limit starts at now, plus readTimeoutSeconds_ when positive, lowered to deadline when that
// is earlier. Returns true or throws kTimedOut; a closed server side throws kClosed even with
// bytes stored.
bool MemoryChannel::waitReadableLocked(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> deadline) {
    Clock::time_point until = Clock::now();
    if (readTimeoutSeconds_ > 0) until += std::chrono::seconds(readTimeoutSeconds_);
    if (deadline && *deadline < until) until = *deadline;
    auto readable = [&] { return inbound_.stored() > 0 || inputFinished_ || relayClosed_ || serverClosed_; };
    if (!readable()) {
        // The next request of a kept-alive relayed connection mostly follows
        // the reply within microseconds: look for it before sleeping.
        const uint64_t seen = readableChanges_.load(std::memory_order_relaxed);
        // The mutex is released during the spin so the relay can store bytes meanwhile.
        lock.unlock();
        spinUntilReady(kReadSpin, [&] { return readableChanges_.load(std::memory_order_acquire) != seen; });
        lock.lock();
    }
    // The predicate is checked again first, so a change seen while spinning returns without
    // sleeping.
    const bool ready = readable_.wait_until(lock, until, readable);
    if (!ready) throw IOException(sockerr::kTimedOut, "memory channel read timed out");
    if (serverClosed_) throwServerClosed();
    return true;
}

void MemoryChannel::serverWaitReadable(std::optional<Clock::time_point> deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    waitReadableLocked(lock, deadline);
}

int32_t MemoryChannel::serverRead(void* buffer, uint64_t capacity, std::optional<Clock::time_point> deadline) {
    // A zero capacity returns 0 without waiting or checking for a close.
    if (capacity == 0) return 0;
    bool signal = false;
    uint64_t k = 0;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        waitReadableLocked(lock, deadline);
        // Measured before the take: a full ring may have turned relay writes away, so freeing room
        // in it earns a signal, as does emptying it.
        const bool wasFull = inbound_.space() == 0;
        k = inbound_.take(buffer, clampCount(capacity));
        // Readable but empty means the relay finished or closed.
        if (k == 0) return -1;
        // The pump may hold bytes it could not store: room is its cue.
        if (wasFull || inbound_.stored() == 0) signal = takeRelayWakeLocked();
    }
    if (signal) wake_.signal();
    return static_cast<int32_t>(k);
}

// Blocks until all count bytes are stored and returns count; throws on a closed relay or server
// side, when abandon() returns true, or when no room appears for readTimeoutSeconds_ in a row.
uint64_t MemoryChannel::serverWrite(const void* bytes, uint64_t count, const std::function<bool()>& abandon) {
    if (count == 0) return 0;
    const auto* data = static_cast<const uint8_t*>(bytes);
    uint64_t done = 0;
    // Declared before the lock, so a due signal goes out after the unlock,
    // whichever way the call ends.
    struct DueSignal {
        WakePipe& pipe;
        bool due = false;
        ~DueSignal() {
            if (due) pipe.signal();
        }
    } pending{wake_};
    std::unique_lock<std::mutex> lock(mutex_);
    // Renewed after every put that stores bytes, so only a stall without progress times out.
    auto stallDeadline = Clock::now() + std::chrono::seconds(std::max(readTimeoutSeconds_, 0));
    while (done < count) {
        while (outbound_.space() == 0 && !relayClosed_ && !serverClosed_) {
            if (pending.due) {
                // The pump must hear of the bytes stored so far before this
                // writer waits for it to take them.
                lock.unlock();
                wake_.signal();
                pending.due = false;
                lock.lock();
                continue;
            }
            // abandon() runs without the mutex; while it is set, each wait lasts at most
            // kAbandonPoll, so it is asked about every 200 ms.
            if (abandon) {
                lock.unlock();
                const bool giveUp = abandon();
                lock.lock();
                if (giveUp) throw IOException(sockerr::kTimedOut, "write abandoned: the reply was stopped");
            }
            const auto now = Clock::now();
            if (now >= stallDeadline) throw IOException(sockerr::kTimedOut, "memory channel write timed out");
            writable_.wait_until(lock, std::min(stallDeadline, abandon ? now + kAbandonPoll : stallDeadline));
        }
        // Checked even when room exists: bytes written after a close would never be read.
        if (relayClosed_) throwRelayClosed();
        if (serverClosed_) throwServerClosed();
        const uint64_t k = outbound_.put(data + done, count - done);
        done += k;
        if (k > 0) {
            stallDeadline = Clock::now() + std::chrono::seconds(std::max(readTimeoutSeconds_, 0));
            // Deferred to the unlock, or to the wait for room above, so the mutex is never held
            // while signalling.
            if (takeRelayWakeLocked()) pending.due = true;
        }
    }
    return done;
}

// Server readers and writers then throw kClosed, relay writes return -1, relay reads drain
// outbound_ then return -1, and the pump is signalled if no signal is pending.
void MemoryChannel::serverClose() {
    bool signal = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        serverClosed_ = true;
        readableChanges_.fetch_add(1, std::memory_order_release);
        signal = takeRelayWakeLocked();
    }
    readable_.notify_all();
    writable_.notify_all();
    if (signal) wake_.signal();
}

bool MemoryChannel::serverClosed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return serverClosed_;
}

}  // namespace mivrelable::rtc
