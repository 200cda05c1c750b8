// SPDX-License-Identifier: MIT
#include "proc_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace procfs {
namespace {

// ENOENT comes from opening a file whose process has gone, ESRCH from reading one opened earlier.
// Others, such as EACCES or EMFILE, say nothing about the process.
ReadResult failure(int error)
{
    return error == ENOENT || error == ESRCH ? ReadResult::Gone : ReadResult::Unreadable;
}

} // namespace

bool FdBudget::take()
{
    if (used_ >= limit_)
        return false;
    ++used_;
    return true;
}

void FdBudget::give_back()
{
    // The count is unsigned, so going below zero would wrap and leave take() refusing everything.
    if (used_ > 0)
        --used_;
}

ProcFile& ProcFile::operator=(ProcFile&& other) noexcept
{
    if (this != &other) {
        // The old slot goes back to the old budget, so this must come before budget_ is replaced.
        close();
        path_ = std::move(other.path_);
        budget_ = other.budget_;
        fd_ = std::move(other.fd_);
    }
    return *this;
}

ProcFile::~ProcFile()
{
    close();
}

// An open fd_ stands for exactly one slot taken from the budget; both are let go together.
void ProcFile::close()
{
    if (fd_) {
        fd_.reset();
        budget_->give_back();
    }
}

ReadResult ProcFile::read(std::string& text)
{
    if (fd_)
        return read_open(fd_.get(), text);
    posix::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return failure(errno);
    const ReadResult result = read_open(fd.get(), text);
    // Only a file that read well is worth a slot. Otherwise the local descriptor closes on return
    // and the next read opens the file again.
    if (result == ReadResult::Ok && budget_->take())
        fd_ = std::move(fd);
    return result;
}

ReadResult ProcFile::read_open(int fd, std::string& text)
{
    if (text.capacity() < 1024)
        text.reserve(1024);
    // The whole capacity becomes the buffer, so a string reused between samples soon needs no
    // growing. With 1024 bytes and a 1500-byte file, the first read fills it, it doubles to 2048,
    // and the second brings 476 and stops.
    text.resize(text.capacity());
    std::size_t length = 0;
    for (;;) {
        // Explicit offsets from 0 let a kept descriptor be read afresh without seeking.
        const ssize_t got = ::pread(fd, text.data() + length, text.size() - length, static_cast<off_t>(length));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            text.clear();
            return failure(errno);
        }
        length += static_cast<std::size_t>(got);
        // A read that filled the buffer may have left some of the file: grow and go on.
        if (got == 0 || length < text.size())
            break;
        text.resize(text.size() * 2);
    }
    text.resize(length);
    // A process that has been reaped reads as empty through a descriptor kept open.
    return length == 0 ? ReadResult::Gone : ReadResult::Ok;
}

} // namespace procfs
