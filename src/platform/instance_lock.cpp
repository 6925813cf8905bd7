/*
 * Takes an exclusive, non-blocking flock on a file and keeps its descriptor open until
 * destruction, which releases the lock.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

InstanceLock::Result InstanceLock::acquire(const std::string& path, std::string* error) {
    // Already holding a lock: succeeds at once, even for a different path.
    if (fd_ >= 0) return Result::Acquired;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error) *error = "cannot open " + path + ": " + std::strerror(errno);
        return Result::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        // Another descriptor holds the lock: the file is closed again and no error text is set.
        if (err == EWOULDBLOCK) return Result::HeldElsewhere;
        if (error) *error = "cannot lock " + path + ": " + std::strerror(err);
        return Result::Failed;
    }
    fd_ = fd;
    return Result::Acquired;
}
