// reply_memory_child.cpp - a fresh process for one call under a memory limit: logs in to the
// service given as a device key over the transport named ("auto" or "curl"), limits its
// address space to what it holds plus the bytes given, calls QuerySyncTime through the C interface and writes "T" and the result text, or
// "N" for NULL, to standard output. Exit status 0, or 2 to 5 when it could not get that far.
#include <korvane/korvane.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::size_t address_space_in_use() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
    return 0;
}

void write_all(const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, data, size);
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) return 2;
    korvane_agent *agent = korvane_agent_new();
    if (!agent || korvane_agent_set_option(agent, "diagnostic_log", "") != 0 ||
        korvane_agent_set_option(agent, "transport", argv[3]) != 0)
        return 3;
    char *login = korvane_InitTrans(agent, "dev-1", argv[1]);
    if (!login || std::strcmp(login, "0000^4711") != 0) return 4;
    korvane_string_free(login);
    const rlimit limit{address_space_in_use() + std::strtoull(argv[2], nullptr, 10), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 5;
    char *result = korvane_QuerySyncTime(agent);
    if (result) {
        write_all("T", 1);
        write_all(result, std::strlen(result));
    } else {
        write_all("N", 1);
    }
    std::_Exit(0);  // the limit may leave no room to tear down; the process ends here
}
