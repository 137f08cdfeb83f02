/* korvane/outbox.h - the durable outbox in C: records kept on disk until the service has
 * them. korvane/outbox.hpp is the same in C++; docs/outbox.md describes the folder.
 *
 * Compiles as C99 and as C++. Every function returns a KORVANE_OUTBOX_* code (0 is success);
 * where it takes `char **error`, *error gets a text that says what happened (to free with
 * korvane_string_free), or NULL on success; error may be NULL. Texts are NUL-terminated bytes
 * in the agent's code page. One outbox may be used from several threads for puts at once. */
#ifndef KORVANE_OUTBOX_H
#define KORVANE_OUTBOX_H

#include <korvane/korvane.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct korvane_outbox korvane_outbox;

enum {
    KORVANE_OUTBOX_OK = 0,
    KORVANE_OUTBOX_REFUSED = 1,     /* the agent would refuse the arguments ("4100^...") */
    KORVANE_OUTBOX_NOT_TAKEN = 2,   /* not a record upload, or arguments not of the row */
    KORVANE_OUTBOX_FULL = 3,        /* a cap, the free-disk reserve, or the disk is full */
    KORVANE_OUTBOX_IO_ERROR = 4,    /* a write, sync, rename or read failed */
    KORVANE_OUTBOX_UNREADABLE = 5,  /* an attached file could not be opened or read */
    KORVANE_OUTBOX_DAMAGED = 6,     /* the database is damaged; nothing was changed */
    KORVANE_OUTBOX_NOT_FOUND = 7,   /* no record of that number */
    KORVANE_OUTBOX_BUSY = 8,        /* another round of delivery runs on the folder */
    KORVANE_OUTBOX_INVALID = 9,     /* a bad option or argument */
    KORVANE_OUTBOX_OUT_OF_MEMORY = 10
};

/* How a delivery attempt, or the stop of a round, is classed. */
enum {
    KORVANE_DELIVERY_NONE = 0,
    KORVANE_DELIVERY_DELIVERED = 1,   /* "0000..." answered: removed */
    KORVANE_DELIVERY_REFUSED = 2,     /* anything else answered: kept with its reply */
    KORVANE_DELIVERY_NOT_SENT = 3,    /* failed before any byte was sent: the round stops */
    KORVANE_DELIVERY_AMBIGUOUS = 4,   /* failed after the request went out: retried, counted */
    KORVANE_DELIVERY_LOGIN = 5,       /* the login was not accepted */
    KORVANE_DELIVERY_QUARANTINED = 6  /* a file of the record is missing or damaged */
};

/* Options of korvane_outbox_open; korvane_outbox_options_init fills in the defaults. */
typedef struct korvane_outbox_options {
    uint64_t max_bytes;      /* cap on the bytes held (4 GiB); 0: none */
    uint64_t max_records;    /* cap on the records held (100 000); 0: none */
    uint64_t reserve_bytes;  /* free disk space a put must leave (64 MiB) */
    uint32_t backoff_base_ms;  /* 1000 */
    uint32_t backoff_cap_ms;   /* 300 000 */
    const char *const *try_again_prefixes;  /* replies sent again after a new login; NULL: none */
    size_t try_again_count;
} korvane_outbox_options;

typedef struct korvane_outbox_report {
    uint64_t attempts, delivered, refused, quarantined, ambiguous;
    int32_t stopped;       /* KORVANE_DELIVERY_*: why the round stopped early; NONE: it did not */
    int32_t not_due;       /* 1: nothing attempted, the backoff's time has not come */
    char *text;            /* the stop's text, or the outbox's own failure; NULL when none;
                            * free with korvane_string_free */
} korvane_outbox_report;

typedef struct korvane_outbox_status_info {
    uint64_t pending;            /* records still to deliver */
    uint64_t bytes;              /* held by every record kept */
    int64_t oldest_age_s;        /* of the oldest pending record; -1: none */
    uint64_t refused;            /* settled refusals kept */
    uint64_t quarantined;
    uint64_t ambiguous_attempts;
    int32_t last_failure;        /* KORVANE_DELIVERY_* */
    char *last_failure_text;     /* NULL when none; free with korvane_string_free */
    int64_t next_attempt_ms;     /* from now; 0: now; -1: nothing pending */
} korvane_outbox_status_info;

KORVANE_API void korvane_outbox_options_init(korvane_outbox_options *options);

/* Opens (creating when need be) the outbox in `directory`. options NULL: the defaults. */
KORVANE_API int32_t korvane_outbox_open(const char *directory, const korvane_outbox_options *options,
                                        korvane_outbox **outbox, char **error);
KORVANE_API void korvane_outbox_close(korvane_outbox *outbox); /* NULL is fine */

/* Stores a record of operation `dispid` with `nargs` arguments in parameter order (as
 * korvane_invoke takes them). Durable before it returns. *id gets the record's number. */
KORVANE_API int32_t korvane_outbox_put(korvane_outbox *outbox, int32_t dispid, const korvane_arg *args,
                                       size_t nargs, uint64_t *id, char **error);

/* One round: login with device_id and device_key, the oldest pending records in order (at
 * most max_records; 0: all), logout. Returns the outbox's own failure (BUSY, DAMAGED, ...);
 * how the round went is in *report (free report->text). */
KORVANE_API int32_t korvane_outbox_deliver(korvane_outbox *outbox, korvane_agent *agent, const char *device_id,
                                           const char *device_key, uint64_t max_records,
                                           korvane_outbox_report *report);

KORVANE_API int32_t korvane_outbox_status(korvane_outbox *outbox, korvane_outbox_status_info *status);

/* Checks the database and every pending record's files; *quarantined (may be NULL) gets how
 * many records this call set aside. */
KORVANE_API int32_t korvane_outbox_verify(korvane_outbox *outbox, uint64_t *quarantined, char **error);
KORVANE_API int32_t korvane_outbox_retry(korvane_outbox *outbox, uint64_t id, char **error);
KORVANE_API int32_t korvane_outbox_drop(korvane_outbox *outbox, uint64_t id, char **error);

#ifdef __cplusplus
}
#endif

#endif
