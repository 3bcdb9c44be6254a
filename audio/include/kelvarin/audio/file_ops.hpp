// The file operations whose failure decides whether a file is really on the disk: the segment
// writer's and the joiner's, and those of the Ogg plumbing beneath them.
#pragma once

#include <functional>

namespace kelvarin::audio {

// Each works like the system call of its name (0, or -1 with errno). Tests put failing ones in.
struct FileOps {
    std::function<int(int fd)> fdatasync;
    std::function<int(int fd)> fsync;
    std::function<int(int fd)> close;
    std::function<int(const char* from, const char* to)> rename;
    // The real system calls.
    static FileOps system();
};

}  // namespace kelvarin::audio
