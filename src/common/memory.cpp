#include "common/memory.h"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

namespace quelvane {
namespace {

constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// "Key:   value kB" of a /proc file, in bytes; kUnknown when absent.
std::uint64_t proc_kib_field(const char* file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) != 0 || line.size() <= key.size() || line[key.size()] != ':') continue;
        std::istringstream fields(line.substr(key.size() + 1));
        std::uint64_t kib = 0;
        if (fields >> kib) return kib * 1024;
    }
    return kUnknown;
}

// A single number in a file; kUnknown when absent or not a number ("max").
std::uint64_t file_number(const std::string& file) {
    std::ifstream in(file);
    std::uint64_t value = 0;
    if (in >> value) return value;
    return kUnknown;
}

std::uint64_t room_under(std::uint64_t limit, std::uint64_t used) {
    if (limit == kUnknown) return kUnknown;
    if (used == kUnknown) return limit;
    return limit > used ? limit - used : 0;
}

// Room under the memory limits of the process's cgroup and its ancestors.
std::uint64_t cgroup_room() {
    std::uint64_t room = kUnknown;
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("0::", 0) == 0) {  // v2: walk from the process's group up to the root
            std::string path = line.substr(3);
            for (;;) {
                const std::string dir = "/sys/fs/cgroup" + (path == "/" ? std::string() : path);
                room = std::min(room, room_under(file_number(dir + "/memory.max"), file_number(dir + "/memory.current")));
                if (path.empty() || path == "/") break;
                const auto slash = path.find_last_of('/');
                path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
            }
        }
    }
    // v1: the controller's root as seen from inside the process's namespace.
    const std::uint64_t v1_limit = file_number("/sys/fs/cgroup/memory/memory.limit_in_bytes");
    if (v1_limit != kUnknown && v1_limit < (std::uint64_t{1} << 60)) {  // "no limit" is a huge number
        room = std::min(room, room_under(v1_limit, file_number("/sys/fs/cgroup/memory/memory.usage_in_bytes")));
    }
    return room;
}

std::uint64_t rlimit_room(int resource, const char* status_key) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnknown;
    return room_under(static_cast<std::uint64_t>(limit.rlim_cur), proc_kib_field("/proc/self/status", status_key));
}

}  // namespace

std::uint64_t available_memory_bytes() {
    std::uint64_t room = proc_kib_field("/proc/meminfo", "MemAvailable");
    room = std::min(room, cgroup_room());
    room = std::min(room, rlimit_room(RLIMIT_AS, "VmSize"));
    room = std::min(room, rlimit_room(RLIMIT_DATA, "VmData"));
    return room;
}

void require_memory(std::uint64_t bytes, const std::string& what) {
    if (bytes < kMemoryCheckThreshold) return;
    const std::uint64_t available = available_memory_bytes();
    if (bytes <= available) return;
    throw std::length_error("Not enough memory for " + what + ": about " + std::to_string((bytes + kMiB - 1) / kMiB) +
                            " MiB needed, " + std::to_string(available / kMiB) + " MiB available");
}

}  // namespace quelvane
