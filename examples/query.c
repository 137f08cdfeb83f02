/* query.c - the same conversation through the C interface: log in, ask the limit speed for a
 * direction, log out.
 *
 *   query_c <endpoint URL> [device id]
 *
 * A device is normally issued its device key together with its id; here one is made from the
 * endpoint URL with korvane_encode_device_key. Builds as C99 with every warning an error. */
#include <korvane/korvane.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    const char *device = argc > 2 ? argv[2] : "device-1";
    korvane_agent *agent;
    char *key, *result;
    int answered;

    if (argc < 2) {
        fprintf(stderr, "usage: %s <endpoint URL> [device id]\n", argv[0]);
        return 2;
    }
    printf("korvane %s, device interface %s\n", korvane_version(), korvane_interface_version());
    agent = korvane_agent_new();
    key = korvane_encode_device_key(argv[1], 0x5A);
    if (!agent || !key) return 1;
    korvane_agent_set_option(agent, "diagnostic_log", ""); /* no log in /var/log */

    result = korvane_InitTrans(agent, device, key);
    korvane_string_free(key);
    printf("InitTrans: %s\n", result ? result : "(out of memory)");
    answered = result && strncmp(result, "0000", 4) == 0;
    korvane_string_free(result);

    if (answered) {
        /* The same kind of call by dispatch identifier, as a host of the component makes it. */
        korvane_arg args[3];
        int32_t status;
        args[0].type = KORVANE_ARG_TEXT;
        args[0].text = device;
        args[1].type = KORVANE_ARG_TEXT;
        args[1].text = "1";
        args[2].type = KORVANE_ARG_TEXT;
        args[2].text = "02";
        status = korvane_invoke(agent, KORVANE_DISPID_QueryLimitSpeed, args, 3, &result);
        if (status == KORVANE_S_OK) {
            printf("QueryLimitSpeed: %s\n", result);
            korvane_string_free(result);
        } else {
            printf("QueryLimitSpeed: dispatch status 0x%08lX\n", (unsigned long)(uint32_t)status);
        }

        result = korvane_CloseTrans(agent);
        printf("CloseTrans: %s\n", result ? result : "(out of memory)");
        korvane_string_free(result);
        answered = korvane_agent_last_outcome(agent) == KORVANE_OUTCOME_ANSWERED;
    }
    korvane_agent_free(agent);
    return answered ? 0 : 1;
}
