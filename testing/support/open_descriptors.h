// The descriptors this process holds now, for tests that check a stop gave back what a start
// took, or that a program started from here would not get a copy of a connection.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace vorna::testing {

// Open descriptors, the one that reads the list left out; -1 when the list cannot be read.
inline int openDescriptorsOfThisProcess() {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return -1;
    int count = 0;
    for (const dirent* entry; (entry = readdir(folder)) != nullptr;) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
    }
    closedir(folder);
    return count - 1;
}

namespace open_descriptors_detail {

// The port of the peer `fd` is connected to over IPv4 or IPv6; 0 for anything else.
inline uint16_t peerPort(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return 0;
    if (peer.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
    }
    if (peer.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
    }
    return 0;
}

}  // namespace open_descriptors_detail

// This process's descriptors that a program started from here would inherit (close-on-exec not
// set) and `counted` takes, with the name of each in /proc/self/fd; -1 when the list cannot be
// read.
template <typename Counted>
int inheritableDescriptorsWhere(const Counted& counted) {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return -1;
    const int listing = dirfd(folder);
    int count = 0;
    for (const dirent* entry; (entry = readdir(folder)) != nullptr;) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == listing) continue;
        const int flags = fcntl(fd, F_GETFD);
        if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
        if (counted(fd, entry->d_name)) ++count;
    }
    closedir(folder);
    return count;
}

// This process's connections to a peer at `port` that a program started from here would
// inherit; -1 when the list cannot be read. The peer's own end of a connection, when it runs in
// this process, has the client's port as its peer and is not counted.
inline int inheritableConnectionsTo(uint16_t port) {
    return inheritableDescriptorsWhere(
        [port](int fd, const char*) { return open_descriptors_detail::peerPort(fd) == port; });
}

// This process's descriptors open on the file at `path` (as /proc shows its name, so a path
// without links) that a program started from here would inherit; -1 when the list cannot be
// read.
inline int inheritableDescriptorsOn(const std::string& path) {
    return inheritableDescriptorsWhere([&path](int, const char* name) {
        char target[4096] = {};
        const std::string link = std::string("/proc/self/fd/") + name;
        const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
        return length > 0 && path == target;
    });
}

// The descriptors of process `pid` ("self" for this one) that a program it started would inherit
// (close-on-exec not set), in no particular order; empty when they cannot be read.
inline std::vector<int> inheritableDescriptorsOf(const std::string& pid) {
    std::vector<int> inheritable;
    const std::string base = "/proc/" + pid + "/fdinfo/";
    DIR* folder = opendir(base.c_str());
    if (folder == nullptr) return inheritable;
    for (const dirent* entry; (entry = readdir(folder)) != nullptr;) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::ifstream info(base + entry->d_name);
        std::string field;
        std::string value;
        while (info >> field >> value) {
            if (field != "flags:") continue;
            if ((std::stoul(value, nullptr, 8) & O_CLOEXEC) == 0) {
                inheritable.push_back(std::atoi(entry->d_name));
            }
            break;
        }
    }
    closedir(folder);
    return inheritable;
}

}  // namespace vorna::testing
