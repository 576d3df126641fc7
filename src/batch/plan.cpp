/*
 * Works out how many CPUs this process may use and how batch work is split across them.
 * available_cpus counts the affinity mask, then lowers it by the tightest cgroup CPU quota. It
 * finds that quota by reading /proc/self/cgroup and walking each listed cgroup path up to its
 * root: v2 through cpu.max, v1 through the cfs files. resolve_worker_plan combines that count with
 * the caller's optional counts, and chunk_ranges cuts n items into consecutive ranges for the
 * workers.
 */
#include "batch/plan.h"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace quelvane::batch {
namespace {

// CPUs allowed by one cgroup directory's quota, if it has one.
std::optional<std::size_t> quota_v2(const std::string& dir) {
    std::ifstream in(dir + "/cpu.max");
    std::string quota;
    long long period = 0;
    // cpu.max holds "quota period", where a quota of "max" means no limit; an unreadable file or a
    // non-positive period also gives no limit.
    if (!(in >> quota >> period) || quota == "max" || period <= 0) return std::nullopt;
    try {
        const long long q = std::stoll(quota);
        if (q <= 0) return std::nullopt;
        // Integer division rounds down, with a floor of 1: quota 250000 over period 100000 gives
        // 2, and 50000 over 100000 gives 0, raised to 1.
        return static_cast<std::size_t>(std::max<long long>(1, q / period));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::size_t> quota_v1(const std::string& dir) {
    std::ifstream quota_in(dir + "/cpu.cfs_quota_us"), period_in(dir + "/cpu.cfs_period_us");
    long long quota = 0, period = 0;
    // A quota of -1, which means unlimited, is caught by quota <= 0 and gives no limit.
    if (!(quota_in >> quota) || !(period_in >> period) || quota <= 0 || period <= 0) return std::nullopt;
    return static_cast<std::size_t>(std::max<long long>(1, quota / period));
}

// The smallest quota on the path from the process's cgroup up to the root of
// the hierarchy mounted at `mount`.
template <class Reader>
std::optional<std::size_t> smallest_quota(const std::string& mount, std::string path, Reader&& read) {
    std::optional<std::size_t> best;
    while (true) {
        if (auto q = read(mount + path)) best = best ? std::min(*best, *q) : *q;
        // Reads the root last. For "/a/b" it reads mount+"/a/b", then mount+"/a", then the mount
        // itself (path ""), then stops.
        if (path.empty() || path == "/") break;
        const auto slash = path.find_last_of('/');
        path = slash == std::string::npos ? std::string() : path.substr(0, slash);
    }
    return best;
}

std::optional<std::size_t> cgroup_cpu_limit() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    std::optional<std::size_t> limit;
    auto lower = [&](std::optional<std::size_t> q) {
        if (q) limit = limit ? std::min(*limit, *q) : *q;
    };
    while (std::getline(in, line)) {
        // "hierarchy-id:controllers:path"
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        // An empty controllers field marks the v2 unified hierarchy line "0::path".
        if (controllers.empty()) {
            lower(smallest_quota("/sys/fs/cgroup", path, quota_v2));
            continue;
        }
        std::stringstream list(controllers);
        std::string name;
        bool has_cpu = false;
        while (std::getline(list, name, ',')) has_cpu = has_cpu || name == "cpu";
        if (!has_cpu) continue;
        // The v1 cpu controller may be mounted under either name; both are tried, missing files
        // give nothing, and the smaller quota wins.
        for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
            lower(smallest_quota(mount, path, quota_v1));
        }
    }
    return limit;
}

}  // namespace

std::size_t available_cpus() {
    std::size_t cpus = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
    // A failed affinity call or an empty mask gives 1 at once, without any cgroup lookup.
    if (cpus == 0) return 1;
    if (auto limit = cgroup_cpu_limit()) cpus = std::min(cpus, *limit);
    return std::max<std::size_t>(cpus, 1);
}

Result<WorkerPlan> resolve_worker_plan(std::optional<std::uint64_t> num_workers,
                                       std::optional<std::uint64_t> num_threads, std::size_t cpus) {
    WorkerPlan plan;
    if (num_threads) {
        if (*num_threads == 0) return fail(Error::value("num_threads must be > 0"));
        plan.num_threads = static_cast<std::size_t>(*num_threads);
    } else {
        plan.num_threads = kDefaultThreadsPerWorker;
    }
    if (num_workers) {
        if (*num_workers == 0) return fail(Error::value("num_workers must be > 0"));
        plan.num_workers = static_cast<std::size_t>(*num_workers);
    } else {
        const std::size_t q = cpus / plan.num_threads;
        // With 16 CPUs and 2 threads, q = 8 gives 7 workers; with 3 CPUs, q = 1 gives 1 worker.
        plan.num_workers = q < 2 ? 1 : q - 1;
    }
    return plan;
}

Result<WorkerPlan> resolve_worker_plan(std::optional<std::uint64_t> num_workers,
                                       std::optional<std::uint64_t> num_threads) {
    return resolve_worker_plan(num_workers, num_threads, available_cpus());
}

std::vector<std::pair<std::size_t, std::size_t>> chunk_ranges(std::size_t n, std::size_t workers) {
    std::vector<std::pair<std::size_t, std::size_t>> chunks;
    if (n == 0) return chunks;
    const std::size_t w = std::max<std::size_t>(workers, 1);
    // ceil(n / w): n = 10 and w = 4 give size 3 and the chunks [0,3), [3,6), [6,9), [9,10); n = 3
    // and w = 8 give three chunks of one item.
    const std::size_t size = std::max<std::size_t>((n + w - 1) / w, 1);
    for (std::size_t begin = 0; begin < n; begin += size) chunks.emplace_back(begin, std::min(n, begin + size));
    return chunks;
}

}  // namespace quelvane::batch
