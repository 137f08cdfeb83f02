/* msvc_link_probe.c - a program linked the way MSVC links one, against korvane.lib alone: built
 * for the msvc target by clang and linked by lld-link with no C runtime, so nothing of MinGW takes
 * part. It makes an agent and a device key through korvane.dll and exits with 36 when all of it
 * answered as the header says (scripts/windows-ci.sh builds and runs it from the installed files). */
#include <stddef.h>
#include <stdint.h>

typedef struct korvane_agent korvane_agent;
const char *korvane_interface_version(void);
korvane_agent *korvane_agent_new(void);
void korvane_agent_free(korvane_agent *agent);
int32_t korvane_agent_last_outcome(const korvane_agent *agent);
char *korvane_encode_device_key(const char *endpoint_url, uint8_t base);
void korvane_string_free(char *text);
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);

void __stdcall start(void) {
    const char *version = korvane_interface_version();
    korvane_agent *agent = korvane_agent_new();
    char *key = korvane_encode_device_key("http://127.0.0.1:1/", 0x5A);
    int ok = version[0] == '3' && version[1] == '.' && version[2] == '6' && version[3] == 0 && agent &&
             korvane_agent_last_outcome(agent) == 0 && key && key[0] == '5' && key[1] == 'A';
    korvane_string_free(key);
    korvane_agent_free(agent);
    ExitProcess(ok ? 36 : 1);
}
