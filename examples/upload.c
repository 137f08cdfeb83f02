/* upload.c - the main job through the C interface: log in, send one vehicle pass record with
 * its pictures (SyncWriteVehicleInfo, one of the three operations that attach files), log out,
 * and print each result text with how the call ended.
 *
 *   upload_c <endpoint URL> <picture>...        one to seven picture files
 *
 * A device is normally issued its device key together with its id; here one is made from the
 * endpoint URL with korvane_encode_device_key. Exits 0 when the service took the record.
 * Builds as C99 with every warning an error. */
#include <korvane/korvane.h>

#include <stdio.h>
#include <string.h>

static const char *outcome_name(int32_t outcome) {
    switch (outcome) {
    case KORVANE_OUTCOME_ANSWERED: return "answered";
    case KORVANE_OUTCOME_REFUSED: return "refused, nothing sent";
    case KORVANE_OUTCOME_FAILED: return "failed";
    case KORVANE_OUTCOME_REJECTED: return "reply rejected";
    default: return "no call";
    }
}

/* Prints a call's result text and how it ended, frees the text, and tells whether the service
 * answered with a success ("0000^..."). */
static int report(korvane_agent *agent, const char *operation, char *result) {
    int32_t outcome = korvane_agent_last_outcome(agent);
    int success = result && outcome == KORVANE_OUTCOME_ANSWERED && strncmp(result, "0000", 4) == 0;
    printf("%s: %s (%s", operation, result ? result : "", outcome_name(outcome));
    if (outcome == KORVANE_OUTCOME_FAILED)
        printf(", status 0x%08lX", (unsigned long)korvane_agent_last_status(agent));
    printf(")\n");
    korvane_string_free(result);
    return success;
}

int main(int argc, char **argv) {
    if (argc < 3 || argc > 9) {
        fprintf(stderr, "usage: %s <endpoint URL> <picture>...  (one to seven pictures)\n", argv[0]);
        return 2;
    }
    /* Seven picture slots: the files given, then "" (never NULL: an absent argument, refused). */
    const char *pictures[7] = {"", "", "", "", "", "", ""};
    for (int i = 2; i < argc; ++i) pictures[i - 2] = argv[i];

    const char *device = "3201050001";
    korvane_agent *agent = korvane_agent_new();
    char *key = korvane_encode_device_key(argv[1], 0x5A);
    if (!agent || !key) return 1;
    korvane_agent_set_option(agent, "diagnostic_log", ""); /* no log in /var/log */

    int stored = 0;
    if (report(agent, "InitTrans", korvane_InitTrans(agent, device, key))) {
        stored = report(agent, "SyncWriteVehicleInfo", korvane_SyncWriteVehicleInfo(
            agent, device, "V0001", "1", "01", "2", "苏A12345", "02", "2027-01-03 08:00:00",
            "", "", 72, 60, 60, "", "", 450, "蓝", "K33", pictures[0], pictures[1], pictures[2],
            pictures[3], pictures[4], pictures[5], pictures[6], "", "0", "0"));
        report(agent, "CloseTrans", korvane_CloseTrans(agent));
    }
    korvane_string_free(key);
    korvane_agent_free(agent);
    return stored ? 0 : 1;
}
