// module.cpp - the module object: its counts of live objects and locks, its own file, and the
// registry folder of its C entry points.
#include "component/module.hpp"

#include <korvane/component.hpp>

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace korvane::module {
namespace {

// Agents live on the threads of their hosts, so the counts may change on several at once.
std::atomic<long> live_objects{0};
std::atomic<long> locks{0};

std::mutex registry_mutex;
std::string registry_dir;

}  // namespace

void object_created() noexcept { live_objects.fetch_add(1, std::memory_order_relaxed); }
void object_destroyed() noexcept { live_objects.fetch_sub(1, std::memory_order_relaxed); }
void lock() noexcept { locks.fetch_add(1, std::memory_order_relaxed); }
void unlock() noexcept { locks.fetch_sub(1, std::memory_order_relaxed); }
bool unloadable() noexcept {
    return live_objects.load(std::memory_order_relaxed) == 0 &&
           locks.load(std::memory_order_relaxed) == 0;
}

std::string own_path() {
    static const char anchor = 0;  // an address inside this module
    Dl_info info{};
    link_map *map = nullptr;
    if (dladdr1(&anchor, &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) == 0 || !map)
        return {};
    // The program itself has no name in its link map.
    const char *name = map->l_name && map->l_name[0] ? map->l_name : "/proc/self/exe";
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(name, nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

void set_registry(std::string dir) {
    std::lock_guard lock(registry_mutex);
    registry_dir = std::move(dir);
}

std::string registry() {
    std::lock_guard lock(registry_mutex);
    return registry_dir;
}

}  // namespace korvane::module

namespace korvane {

std::uint32_t can_unload_now() noexcept {
    return module::unloadable() ? status::ok : status::s_false;
}

}  // namespace korvane
