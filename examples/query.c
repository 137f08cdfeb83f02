/* query.c - the same conversation through the C interface: log in, ask the limit speed for a
 * direction, log out.
 *
 *   query_c <endpoint URL> [device id]
 *
 * A device is normally issued its device key together with its id; here one is made from the
 * endpoint URL: a base as two hex digits, then each byte plus the base, as two hex digits. */
#include <korvane/korvane.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char *make_device_key(const char *url) {
    const unsigned base = 0x5A;
    const size_t length = strlen(url);
    char *key = malloc(2 * length + 3);
    size_t i;
    if (!key) return NULL;
    sprintf(key, "%02X", base);
    for (i = 0; i < length; ++i)
        sprintf(key + 2 + 2 * i, "%02X", ((unsigned char)url[i] + base) & 0xFFu);
    return key;
}

int main(int argc, char **argv) {
    const char *device = argc > 2 ? argv[2] : "device-1";
    korvane_agent *agent;
    char *key, *result;
    int answered;

    if (argc < 2) {
        fprintf(stderr, "usage: %s <endpoint URL> [device id]\n", argv[0]);
        return 2;
    }
    agent = korvane_agent_new();
    key = make_device_key(argv[1]);
    if (!agent || !key) return 1;
    korvane_agent_set_option(agent, "diagnostic_log", ""); /* no log in /var/log */

    result = korvane_InitTrans(agent, device, key);
    free(key);
    printf("InitTrans: %s\n", result ? result : "(out of memory)");
    answered = result && strncmp(result, "0000", 4) == 0;
    korvane_string_free(result);

    if (answered) {
        /* The same call by dispatch identifier: QueryLimitSpeed is DISPID 3. */
        korvane_arg args[3];
        args[0].type = KORVANE_ARG_TEXT;
        args[0].text = device;
        args[1].type = KORVANE_ARG_TEXT;
        args[1].text = "1";
        args[2].type = KORVANE_ARG_TEXT;
        args[2].text = "02";
        if (korvane_invoke(agent, 3, args, 3, &result) == 0) {
            printf("QueryLimitSpeed: %s\n", result);
            korvane_string_free(result);
        }

        result = korvane_CloseTrans(agent);
        printf("CloseTrans: %s\n", result ? result : "(out of memory)");
        korvane_string_free(result);
        answered = korvane_agent_last_outcome(agent) == KORVANE_OUTCOME_ANSWERED;
    }
    korvane_agent_free(agent);
    return answered ? 0 : 1;
}
