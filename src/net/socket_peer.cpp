/*
 * Buffered socket streams of one connection. SocketInputStream keeps a single byte buffer in which
 * begin_..end_ are the unread bytes and scanned_ marks how far the head scanner has looked. The
 * poller can therefore gather a request head with non-blocking receives (collectHead), and a
 * worker later reads those same bytes through read and readLine. SocketOutputStream sends without
 * blocking and waits for writability, bounded by the stall time-out and the abandon check.
 * PeerImpl owns the descriptor: close() shuts the socket down once, and the descriptor itself is
 * released in the destructor. Blocking waits report time-outs, errors and a closed peer as
 * IOException.
 */
#include "net/socket_peer.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

#include "net/http_request.h"
#include "net/io_exception.h"
#include "platform/socket_errors.h"
#include "net/line_reader.h"
#include "platform/tcp_socket.h"

namespace {

// Size that fill() grows the buffer to; reads of at least this many bytes skip the buffer.
constexpr size_t kReadAhead = 16384;
// How often a blocked write asks its abandon check.
constexpr int kAbandonPollMs = 200;
// How long a write must have waited before the abandon check may end it.
constexpr int kAbandonGraceMs = 1000;
const char kClosedText[] = "already closed socket";

// Used wherever the closed flag is set, so a connection closed on this side reports kClosed rather
// than whatever errno the shut-down socket yields.
[[noreturn]] void throwClosed() { throw IOException(sockerr::kClosed, kClosedText); }

}  // namespace

namespace {
// The most a waiting connection buffers: a little more than the largest head
// the parser takes, so a head that large is handed on (and refused).
constexpr size_t kMaxHeadBuffer = 80 * 1024;
// The first size of a waiting connection's buffer; it doubles up to the above.
constexpr size_t kFirstHeadBuffer = 2048;
}  // namespace

// The scanner gets RequestLimits' default line, line-count and head-size limits.
SocketInputStream::SocketInputStream(PeerImpl& peer)
    : peer_(peer), scanner_(RequestLimits().maxLineBytes, RequestLimits().maxHeaderLines,
                            RequestLimits().maxHeadBytes) {}

// Must run before each new head is collected: it forgets the previous head and scans from the
// first unread byte.
void SocketInputStream::startHeadScan() {
    scanner_.reset();
    scanned_ = begin_;
}

// Feeds the scanner only bytes it has not seen, advancing scanned_ by what feed reports.
void SocketInputStream::scanBuffered() {
    // A read may have consumed past scanned_; scanning resumes at the first unread byte.
    if (scanned_ < begin_) scanned_ = begin_;
    if (scanned_ < end_) scanned_ += scanner_.feed(buffer_.data() + scanned_, end_ - scanned_);
}

bool SocketInputStream::bufferedHeadComplete() {
    scanBuffered();
    return scanner_.complete();
}

// Never blocks: every receive passes the non-blocking flag, so the poller thread can call it for
// any waiting connection.
HeadProgress SocketInputStream::collectHead() {
    if (peer_.isClosed()) return HeadProgress::Closed;
    scanBuffered();
    // Buffer growth traced: 0, 2048, 4096 and so on up to 65536, then min(81920, 131072) = 81920.
    while (!scanner_.complete()) {
        // Everything read was consumed: start at the front again, so the next
        // head arrives in one receive rather than in the end's leftover room.
        if (begin_ == end_ && begin_ > 0) begin_ = end_ = scanned_ = 0;
        // Room at the end: move the unread bytes to the front, then grow.
        if (end_ == buffer_.size() && begin_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            scanned_ -= begin_;
            begin_ = 0;
        }
        if (end_ == buffer_.size()) {
            // A full 80 KiB buffer without a complete head is reported Complete, so the parser
            // sees it and refuses it instead of the connection waiting forever.
            if (buffer_.size() >= kMaxHeadBuffer) return HeadProgress::Complete;  // the parser refuses it
            buffer_.resize(std::min(kMaxHeadBuffer, std::max(kFirstHeadBuffer, buffer_.size() * 2)));
        }
        // Reads only into the free room after end_; the moves above keep that room as large as
        // possible.
        const ssize_t n = receiveSome(peer_.fd(), buffer_.data() + end_, buffer_.size() - end_, true);
        if (n > 0) {
            end_ += static_cast<size_t>(n);
            scanBuffered();
            continue;
        }
        // Nothing more yet, so the connection stays with the poller; an orderly end (0) or any
        // other error means Closed.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return HeadProgress::Waiting;
        return HeadProgress::Closed;
    }
    return HeadProgress::Complete;
}

// Only an empty buffer is released, so no unread byte is lost; this keeps idle waiting connections
// small.
void SocketInputStream::releaseEmptyBuffer() {
    if (begin_ < end_) return;
    // Swapping with an empty vector also frees its capacity, which resize or clear would keep.
    std::vector<char>().swap(buffer_);
    begin_ = end_ = scanned_ = 0;
}

// Waits up to the receive time-out, shortened to a deadline when one is set. For example, a 30000
// ms time-out with the deadline 500 ms away waits 500 ms.
void SocketInputStream::awaitReadable() {
    if (peer_.isClosed()) throwClosed();
    int waitMs = peer_.receiveTimeoutMs();
    if (deadline_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              *deadline_ - std::chrono::steady_clock::now())
                              .count();
        // A deadline already past gives 0, an immediate check; the 1 << 30 cap keeps the value in
        // an int.
        const int leftMs = left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
        // A negative receive time-out means no limit, so the deadline alone bounds the wait.
        if (waitMs < 0 || leftMs < waitMs) waitMs = leftMs;
    }
    const int ready = waitReadable(peer_.fd(), waitMs);
    // Nothing arrived in time.
    if (ready == 0) throw IOException(sockerr::kTimedOut, std::strerror(ETIMEDOUT));
    if (ready < 0) {
        const int err = errno;
        if (peer_.isClosed()) throwClosed();
        throw IOException(winsockErrorFromErrno(err), std::strerror(err));
    }
}

void SocketInputStream::waitForData() {
    if (peer_.isClosed()) throwClosed();
    // Buffered bytes count as data, so no wait happens.
    if (begin_ < end_) return;
    awaitReadable();
}

// One wait, then one receive; returns 0 on an orderly end and throws on a time-out or an error.
size_t SocketInputStream::receive(void* buffer, size_t size) {
    awaitReadable();
    const ssize_t n = receiveSome(peer_.fd(), buffer, size);
    if (n > 0) return static_cast<size_t>(n);
    // A shutdown from Peer::close looks like an orderly end: report it as the
    // closed connection it is.
    if (peer_.isClosed()) throwClosed();
    // An end of stream from the client, not a close on this side.
    if (n == 0) return 0;
    const int err = errno;
    throw IOException(winsockErrorFromErrno(err), std::strerror(err));
}

// Called only once the buffer is empty, so resetting the positions discards nothing.
bool SocketInputStream::fill() {
    if (buffer_.size() < kReadAhead) buffer_.resize(kReadAhead);
    begin_ = 0;
    scanned_ = 0;
    end_ = receive(buffer_.data(), buffer_.size());
    return end_ > 0;
}

// Returns buffered bytes alone when there are any, never joined with a fresh receive, so it may
// return fewer than asked; -1 means the client ended the stream.
int SocketInputStream::read(void* buffer, int size) {
    if (peer_.isClosed()) throwClosed();
    if (size <= 0) return 0;
    const size_t wanted = static_cast<size_t>(size);
    if (begin_ < end_) {
        const size_t n = std::min(wanted, end_ - begin_);
        std::memcpy(buffer, buffer_.data() + begin_, n);
        begin_ += n;
        return static_cast<int>(n);
    }
    // Large reads (request bodies) go straight into the caller's buffer.
    if (wanted >= kReadAhead) {
        // For example, a 20000-byte read with an empty buffer receives straight into the caller's
        // memory.
        const size_t n = receive(buffer, wanted);
        return n == 0 ? -1 : static_cast<int>(n);
    }
    if (!fill()) return -1;
    // A small read fills up to 16 KiB and keeps the rest for later reads.
    const size_t n = std::min(wanted, end_);
    std::memcpy(buffer, buffer_.data(), n);
    begin_ = n;
    return static_cast<int>(n);
}

// Assembles the line one byte at a time through the buffer; readLineBytes applies maxBytes and
// reports a stray carriage return.
int SocketInputStream::readLine(std::string& line, size_t maxBytes, size_t* strayCarriageReturnAt) {
    if (peer_.isClosed()) throwClosed();
    // Refills only when every buffered byte has been taken; -1 marks the end of the stream.
    auto nextByte = [this]() -> int {
        if (begin_ == end_ && !fill()) return -1;
        return static_cast<unsigned char>(buffer_[begin_++]);
    };
    return readLineBytes(nextByte, line, maxBytes, strayCarriageReturnAt);
}

void SocketInputStream::close() { peer_.close(); }

// Repeats bounded polls. The stall deadline counts from the start of this wait, and the abandon
// check is asked every 200 ms once 1000 ms have passed. Example: with a 5000 ms stall limit and an
// abandon check, it throws at 5 s, or earlier if the check returns true after the first second.
void SocketOutputStream::awaitWritable() {
    using Clock = std::chrono::steady_clock;
    const int stallMs = peer_.sendStallTimeoutMs();
    const auto start = Clock::now();
    // With no stall limit the deadline is never read, because the stallMs >= 0 branch below is
    // skipped.
    const auto deadline = start + std::chrono::milliseconds(stallMs < 0 ? 0 : stallMs);
    for (;;) {
        if (peer_.isClosed()) throwClosed();
        // A client that is merely slow gets a moment before a stop cuts its
        // reply short.
        if (abandon_ && Clock::now() - start >= std::chrono::milliseconds(kAbandonGraceMs) && abandon_())
            throw IOException(sockerr::kTimedOut, "write abandoned: the reply was stopped");
        // Without an abandon check and without a stall limit, it waits indefinitely (-1).
        int waitMs = abandon_ ? kAbandonPollMs : -1;
        if (stallMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) throw IOException(sockerr::kTimedOut, "write stalled: the client takes no data");
            if (waitMs < 0 || left < waitMs) waitMs = static_cast<int>(left);
        }
        // A descriptor error makes the next send report the actual errno.
        const int ready = waitWritable(peer_.fd(), waitMs);
        if (ready > 0) return;
        if (ready < 0) {
            const int err = errno;
            if (peer_.isClosed()) throwClosed();
            throw IOException(winsockErrorFromErrno(err), std::string("write failed: ") + std::strerror(err));
        }
    }
}

// Sends until every byte has gone, waiting whenever the socket buffer is full; the count falls
// short only if a send reports 0.
int SocketOutputStream::write(const void* data, int size) {
    if (peer_.isClosed()) throwClosed();
    const char* bytes = static_cast<const char*>(data);
    int sent = 0;
    while (sent < size) {
        // The non-blocking send turns a full socket buffer into EAGAIN, so the stall and abandon
        // checks stay in control.
        const ssize_t n = sendSome(peer_.fd(), bytes + sent, static_cast<size_t>(size - sent), true);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            awaitWritable();
            continue;
        }
        if (n < 0) {
            const int err = errno;
            if (peer_.isClosed()) throwClosed();
            throw IOException(winsockErrorFromErrno(err), std::string("write failed: ") + std::strerror(err));
        }
        if (n == 0) break;
        sent += static_cast<int>(n);
    }
    return sent;
}

void SocketOutputStream::close() { peer_.close(); }

// Disables Nagle's delay so small replies leave at once, and records the remote address and port.
PeerImpl::PeerImpl(int fd, int receiveTimeoutMs, int sendStallTimeoutMs)
    : fd_(fd), receiveTimeoutMs_(receiveTimeoutMs), sendStallTimeoutMs_(sendStallTimeoutMs), input_(*this),
      output_(*this) {
    setNoDelay(fd_);
    socketRemoteEndpoint(fd_, &address_, &port_);
}

// The descriptor is closed only here, after close() has merely shut it down, so the number stays
// valid for every holder of the peer.
PeerImpl::~PeerImpl() { closeSocket(fd_); }

// Lets the client see the end of the reply before the socket closes. Closing with unread received
// data can make the system reset the connection, which may cost the client the tail of the reply.
// The drain is bounded by both maxMs and maxBytes.
void PeerImpl::closeGracefully(int maxMs, size_t maxBytes) {
    if (isClosed()) return;
    // The half-close sends the end of stream while still allowing reads.
    shutdownSocketSend(fd_);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(maxMs);
    char discard[16384];
    size_t drained = 0;
    // Ends early when the client sends its own end of stream (receive returns 0), on an error, or
    // when another thread closes the peer.
    while (drained < maxBytes && !isClosed()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || waitReadable(fd_, static_cast<int>(left)) != 1) break;
        const ssize_t n = receiveSome(fd_, discard, sizeof discard);
        if (n <= 0) break;
        drained += static_cast<size_t>(n);
    }
    close();
}

// Idle only if the flag is set, the peer is open and no byte is pending; a zero-time poll checks
// the last.
bool PeerImpl::isIdle() const {
    return idle_.load(std::memory_order_acquire) && !isClosed() && waitReadable(fd_, 0) == 0;
}

// The exchange makes the shutdown happen at most once across threads; the shutdown wakes threads
// blocked on the socket.
void PeerImpl::close() {
    if (!closed_.exchange(true, std::memory_order_acq_rel)) shutdownSocket(fd_);
}
