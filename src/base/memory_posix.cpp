// The memory a process may still take on POSIX systems: the least of what
// its address-space limit, its memory control groups and the system leave;
// and how its allocator takes memory.
#include <sys/resource.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace {

constexpr std::uint64_t kNoLimit = UINT64_MAX;

// The first number on `line` after `label`, where the line starts with it;
// kNoLimit elsewhere.
std::uint64_t NumberOn(const std::string& line, std::string_view label) {
  if (line.compare(0, label.size(), label) != 0) return kNoLimit;
  const std::size_t digit = line.find_first_of("0123456789", label.size());
  if (digit == std::string::npos) return kNoLimit;
  return std::strtoull(line.c_str() + digit, nullptr, 10);
}

// The first number on the line of `path` that starts with `label`, times
// `unit`; kNoLimit when there is none.
std::uint64_t NumberAfter(const char* path, std::string_view label, std::uint64_t unit) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const std::uint64_t number = NumberOn(line, label);
    if (number != kNoLimit) return number * unit;
  }
  return kNoLimit;
}

// The sum of the numbers on the lines of `path` that start with `first` or
// with `second`, read once; 0 where there are none.
std::uint64_t SumAfter(const char* path, std::string_view first, std::string_view second) {
  std::ifstream in(path);
  std::uint64_t sum = 0;
  for (std::string line; std::getline(in, line);) {
    for (const std::string_view label : {first, second}) {
      const std::uint64_t number = NumberOn(line, label);
      if (number != kNoLimit) sum += number;
    }
  }
  return sum;
}

std::uint64_t Difference(std::uint64_t limit, std::uint64_t used) {
  if (limit == kNoLimit) return kNoLimit;
  return limit > used ? limit - used : 0;
}

std::uint64_t AddressSpaceLeft() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNoLimit;
  const std::uint64_t mapped = NumberAfter("/proc/self/status", "VmSize:", 1024);
  return Difference(limit.rlim_cur, mapped == kNoLimit ? 0 : mapped);
}

// A memory limit of version 1's controller at or past this is none.
constexpr std::uint64_t kNoGroupLimit = std::uint64_t{1} << 62;

// Where the process's memory groups lie: for each hierarchy that holds a
// memory controller, the folder of the process's group and the folder
// where the hierarchy is mounted, with the names of its limit and usage
// files, and the labels in its statistics of the file pages it holds that
// the kernel can give back, inactive and active.
struct MemoryGroup {
  std::string folder;
  std::string mount;
  const char* limit;
  const char* usage;
  const char* inactiveFiles;
  const char* activeFiles;
};

// The words of `line` cut at `separator`.
std::vector<std::string> Words(const std::string& line, char separator) {
  std::vector<std::string> words;
  std::size_t start = 0;
  for (std::size_t end; (end = line.find(separator, start)) != std::string::npos; start = end + 1) {
    words.push_back(line.substr(start, end - start));
  }
  words.push_back(line.substr(start));
  return words;
}

bool HasWord(const std::string& list, std::string_view word) {
  for (const std::string& item : Words(list, ',')) {
    if (item == word) return true;
  }
  return false;
}

// Version 2's group and version 1's memory group of the process, from
// /proc/self/cgroup, found under their mounts in /proc/self/mountinfo.
std::vector<MemoryGroup> FindMemoryGroups() {
  std::string unified, memory;  // The groups' paths, "" when none.
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    const std::size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    if (controllers.empty()) unified = line.substr(second + 1);
    if (HasWord(controllers, "memory")) memory = line.substr(second + 1);
  }
  std::vector<MemoryGroup> found;
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    const std::vector<std::string> fields = Words(line, ' ');
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || fields.end() - dash < 4) continue;
    const std::string& root = fields[3];
    const std::string& type = dash[1];
    const bool v2 = type == "cgroup2" && !unified.empty();
    const bool v1 = type == "cgroup" && !memory.empty() && HasWord(dash[3], "memory");
    if (!v2 && !v1) continue;
    const std::string& path = v2 ? unified : memory;
    if (path.compare(0, root.size(), root) != 0) continue;  // Not below this mount.
    const std::string below = root == "/" ? path : path.substr(root.size());
    found.push_back({fields[4] + (below == "/" ? "" : below), fields[4],
                     v2 ? "memory.max" : "memory.limit_in_bytes",
                     v2 ? "memory.current" : "memory.usage_in_bytes",
                     v2 ? "inactive_file " : "total_inactive_file ",
                     v2 ? "active_file " : "total_active_file "});
  }
  return found;
}

// What the group in `folder` holds that the kernel cannot give back: its
// usage less the file pages on its lists.
std::uint64_t HeldByGroup(const MemoryGroup& group, const std::string& folder) {
  const std::uint64_t used = NumberAfter((folder + "/" + group.usage).c_str(), "", 1);
  if (used == kNoLimit) return 0;
  const std::uint64_t files =
      SumAfter((folder + "/memory.stat").c_str(), group.inactiveFiles, group.activeFiles);
  return used - std::min(used, files);
}

// The least that the process's memory groups, and each group above them,
// leave to the process: a group's limit less what it holds that cannot be
// given back, and less a quarter of the limit. The kernel charges a group
// for the page cache of the files its processes read and write, and ends a
// process, rather than refuse it memory, where those pages are not given
// back fast enough: the quarter is theirs.
std::uint64_t ControlGroupLeft() {
  static const std::vector<MemoryGroup> groups = FindMemoryGroups();
  std::uint64_t left = kNoLimit;
  for (const MemoryGroup& group : groups) {
    for (std::string folder = group.folder;; folder.resize(folder.rfind('/'))) {
      const std::uint64_t limit = NumberAfter((folder + "/" + group.limit).c_str(), "", 1);
      if (limit < kNoGroupLimit) {
        left = std::min(left, Difference(limit - limit / 4, HeldByGroup(group, folder)));
      }
      if (folder.size() <= group.mount.size() || folder.rfind('/') == std::string::npos) break;
    }
  }
  return left;
}

}  // namespace

std::uint64_t MemoryLeft() {
  return std::min({AddressSpaceLeft(), ControlGroupLeft(),
                   NumberAfter("/proc/meminfo", "MemAvailable:", 1024)});
}

#if defined(__GLIBC__)
namespace {
// Blocks below this size come from the heap; four times as much of it may
// stay free before its top is returned.
constexpr int kKeptForReuse = 4 << 20;
constexpr int kMappedUnderALimit = 128 << 10;  // Under an address-space limit.
}  // namespace
#endif

void TuneAllocator() {
#if defined(__GLIBC__)
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    // glibc gives a thread that allocates an arena of its own, reserving
    // 64 MB of address space (and 128 MB while it aligns it): 8 workers
    // would take 512 MB. Every thread shares the one arena instead.
    mallopt(M_ARENA_MAX, 1);
    // A block freed inside the heap still counts against the limit, and
    // glibc moves blocks from its maps to its heap once one is freed: the
    // space a run took then depended on the order its blocks came and went,
    // which the seeded key hash changes from run to run. Blocks from 128 KB
    // on are mapped, and the heap's free top given back, whatever was freed.
    mallopt(M_MMAP_THRESHOLD, kMappedUnderALimit);
    mallopt(M_TRIM_THRESHOLD, kMappedUnderALimit);
    return;
  }
  // By default glibc maps blocks from 128 KB on afresh, and returns the top
  // of a heap once 2 MB of it are free: the workers' megabyte blocks of
  // rows were mapped, zeroed and faulted in again and again.
  mallopt(M_MMAP_THRESHOLD, kKeptForReuse);
  mallopt(M_TRIM_THRESHOLD, 4 * kKeptForReuse);
#endif
}
