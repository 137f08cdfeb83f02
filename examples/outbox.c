/* outbox.c - keep a camera's records until the service has them: open an outbox, put a
 * vehicle record with its pictures (durable when put returns), deliver what is pending, and
 * print the outbox's status.
 *
 *   outbox_c <endpoint URL> <outbox folder> <picture>...
 *
 * Builds as C99 with every warning an error. */
#include <korvane/korvane.h>
#include <korvane/outbox.h>

#include <stdio.h>

int main(int argc, char **argv) {
    korvane_outbox *outbox;
    korvane_agent *agent;
    korvane_outbox_report report;
    korvane_outbox_status_info status;
    korvane_arg args[28]; /* SyncWriteVehicleInfo's 28 parameters, in order */
    char *error = NULL, *key;
    uint64_t id;
    int i;

    if (argc < 3) {
        fprintf(stderr, "usage: %s <endpoint URL> <outbox folder> <picture>...\n", argv[0]);
        return 2;
    }
    if (korvane_outbox_open(argv[2], NULL, &outbox, &error) != KORVANE_OUTBOX_OK) {
        fprintf(stderr, "cannot open the outbox: %s\n", error);
        korvane_string_free(error);
        return 1;
    }

    /* The record: every text empty but the ones set below; lSpeed, lLargeLimitSpeed,
     * lMiniLimitSpeed and lCarLength (10, 11, 12, 15) are longs; lpszPicLocalPath1..7 (18..24)
     * name the pictures. */
    for (i = 0; i < 28; ++i) {
        args[i].type = KORVANE_ARG_TEXT;
        args[i].text = "";
        args[i].value = 0;
    }
    args[10].type = args[11].type = args[12].type = args[15].type = KORVANE_ARG_LONG;
    args[0].text = "320100000001";        /* lpszDeviceId */
    args[5].text = "A12345";              /* lpszLicense */
    args[7].text = "2027-01-03 08:00:00"; /* lpszPassDateTime */
    args[10].value = 72;                  /* lSpeed */
    for (i = 3; i < argc && i < 3 + 7; ++i) args[18 + i - 3].text = argv[i];

    if (korvane_outbox_put(outbox, KORVANE_DISPID_SyncWriteVehicleInfo, args, 28, &id, &error) ==
        KORVANE_OUTBOX_OK) {
        printf("stored as record %llu\n", (unsigned long long)id);
    } else {
        printf("not stored: %s\n", error); /* full, an I/O error, a refused argument, ... */
        korvane_string_free(error);
    }

    /* Delivery: login, the pending records in order, logout. Run it whenever the link is up. */
    agent = korvane_agent_new();
    key = korvane_encode_device_key(argv[1], 0x5A);
    if (!agent || !key) return 1;
    korvane_agent_set_option(agent, "diagnostic_log", "");
    korvane_outbox_deliver(outbox, agent, "320100000001", key, 0, &report);
    printf("delivered %llu, refused %llu%s%s\n", (unsigned long long)report.delivered,
           (unsigned long long)report.refused, report.text ? "; stopped: " : "", report.text ? report.text : "");
    korvane_string_free(report.text);

    if (korvane_outbox_status(outbox, &status) == KORVANE_OUTBOX_OK) {
        printf("pending %llu, bytes %llu, refused %llu, quarantined %llu, next attempt in %lld ms\n",
               (unsigned long long)status.pending, (unsigned long long)status.bytes,
               (unsigned long long)status.refused, (unsigned long long)status.quarantined,
               (long long)status.next_attempt_ms);
        korvane_string_free(status.last_failure_text);
    }
    korvane_string_free(key);
    korvane_agent_free(agent);
    korvane_outbox_close(outbox);
    return report.delivered > 0 ? 0 : 1;
}
