// SPDX-License-Identifier: MIT
#include "spilled_lines.h"

#include "posix/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace procscope {
namespace {

posix::UniqueFd anonymous_file()
{
    const char* folder = std::getenv("TMPDIR");
    const std::string directory = folder != nullptr && *folder != '\0' ? folder : "/tmp";
    posix::UniqueFd fd(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd)
        return fd;
    std::string path = directory + "/procscope-output-XXXXXX";
    fd.reset(mkostemp(path.data(), O_CLOEXEC));
    if (fd)
        ::unlink(path.c_str());
    return fd;
}

} // namespace

void SpilledLines::add(std::string_view line)
{
    if (!file_ && !failed_) {
        file_ = anonymous_file();
        failed_ = !file_;
    }
    if (failed_) {
        ++lost_;
        return;
    }
    buffer_ += line;
    buffer_ += '\n';
    ++buffered_lines_;
    if (buffer_.size() >= chunk)
        write_buffer();
}

// Writes the buffered lines to the file; if that fails, the file is cut back to
// the lines it held whole, the buffered ones are counted lost, and no more are kept.
void SpilledLines::write_buffer()
{
    if (failed_ || buffer_.empty())
        return;
    if (posix::write_all(file_.get(), buffer_) == 0) {
        size_ += static_cast<off_t>(buffer_.size());
    } else {
        // Part of the chunk may be in the file: what is kept ends with a whole line.
        if (ftruncate(file_.get(), size_) != 0 || lseek(file_.get(), size_, SEEK_SET) < 0) {
            // Then the file holds a part line at its end, read out as it is.
        }
        lost_ += buffered_lines_;
        failed_ = true;
    }
    buffer_.clear();
    buffered_lines_ = 0;
}

void SpilledLines::write_to(const std::function<void(std::string_view)>& out)
{
    write_buffer();
    if (file_) {
        char buffer[chunk];
        for (off_t at = 0;;) {
            const ssize_t got = ::pread(file_.get(), buffer, sizeof buffer, at);
            if (got <= 0)
                break;
            out(std::string_view(buffer, static_cast<std::size_t>(got)));
            at += got;
        }
    }
    if (lost_ > 0)
        out("(procscope could not keep " + std::to_string(lost_) + " lines of the output)\n");
}

} // namespace procscope
