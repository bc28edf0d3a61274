// Reading a whole file for the two extension modules, with the messages
// loading reports: only regular files are read (a device or pipe is refused
// before any read), once, into storage of their size; a file may give at most
// MAX_UNREPORTED_BYTES more than that size (files under /proc report 0 and
// some never end).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::binding {

inline constexpr std::size_t MAX_UNREPORTED_BYTES = std::size_t{1} << 24;

// strerror_r comes in two flavours; both are handled.
[[maybe_unused]] inline const char* pick_message(int result, const char* buffer) {
    return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] inline const char* pick_message(const char* result, const char*) { return result; }

inline std::string describe_errno(int error) {
    char buffer[256] = {0};
    const char* text = pick_message(strerror_r(error, buffer, sizeof buffer), buffer);
    std::string message = text ? text : "Unknown error " + std::to_string(error);
    message += " (os error ";
    message += std::to_string(error);
    message += ')';
    return message;
}

// The whole file named by `path` (used unchanged, relative to the working
// directory) read into `out` (a byte vector or a string), or the message of
// what went wrong. Only a regular file is read: a directory gives the error
// reading one would, anything else (a device, a pipe, a socket) is refused
// before a byte is read. The file is opened without blocking (a pipe with no
// writer would wait) and read once into storage of its size; more than
// MAX_UNREPORTED_BYTES past that size is an error.
template <class Buffer>
inline std::optional<std::string> read_whole_file(std::string_view path, Buffer* out) {
    if (path.find('\0') != std::string_view::npos) return std::string("file name contained an unexpected NUL byte");
    const std::string name(path);
    int fd = -1;
    do {
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return describe_errno(errno);

    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};

    struct stat st {};
    if (::fstat(fd, &st) != 0) return describe_errno(errno);
    if (S_ISDIR(st.st_mode)) return describe_errno(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::string("not a regular file: ") + name;

    out->clear();
    out->resize(static_cast<std::size_t>(st.st_size));
    const std::size_t reported = out->size();
    std::size_t filled = 0;
    for (;;) {
        // Past the size found by fstat (a file that grew meanwhile), the rest
        // is appended in steps.
        if (filled == out->size()) {
            if (filled - reported > MAX_UNREPORTED_BYTES) {
                return "file gives more than " + std::to_string(MAX_UNREPORTED_BYTES) + " bytes past its size of " +
                       std::to_string(reported) + ": " + name;
            }
            char probe[4096];
            ssize_t n = ::read(fd, probe, sizeof probe);
            if (n < 0) {
                if (errno == EINTR) continue;
                return describe_errno(errno);
            }
            if (n == 0) break;
            out->insert(out->end(), probe, probe + n);
            filled += static_cast<std::size_t>(n);
            continue;
        }
        ssize_t n = ::read(fd, reinterpret_cast<char*>(out->data()) + filled, out->size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return describe_errno(errno);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    out->resize(filled);
    return std::nullopt;
}

}  // namespace tovrel::binding
