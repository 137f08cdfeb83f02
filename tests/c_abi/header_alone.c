/* header_alone.c - korvane.h on its own in a C translation unit, built as C99 and as C11 with
 * every warning an error; the constants a C host uses must be usable in constant expressions. */
#include <korvane/korvane.h>

typedef char dispids_fixed[(KORVANE_DISPID_CloseTrans == 1 && KORVANE_DISPID_QueryLimitSpeed == 3 &&
                            KORVANE_DISPID_writeMobileEPVInfo == 18 &&
                            KORVANE_DISPID_AboutBox == -552) ? 1 : -1];
typedef char statuses_usable[(KORVANE_S_OK == 0 && KORVANE_E_TIMED_OUT < 0) ? 1 : -1];

int korvane_header_alone(void);
int korvane_header_alone(void) {
    return (int)sizeof(dispids_fixed) + (int)sizeof(statuses_usable) +
           KORVANE_INTERFACE_VERSION_MAJOR;
}
