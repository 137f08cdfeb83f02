/* resource.h - identifiers of the module's resources (korvane.rc), shared with the code. */
#ifndef KORVANE_WINDOWS_RESOURCE_H
#define KORVANE_WINDOWS_RESOURCE_H

#define IDS_KORVANE 1            /* type name of the control class */
#define IDS_KORVANE_PPG 2        /* type name of the property page class */
#define IDS_KORVANE_PPG_CAPTION 200
#define IDI_ABOUTDLL 1
#define IDB_KORVANE 1
#define IDD_ABOUTBOX_KORVANE 1
#define IDD_PROPPAGE_KORVANE 200
#define IDC_ABOUT_VERSION 101    /* the about box's first line */
#define IDC_ABOUT_NOTICE 102     /* its notice line */
#define IDC_PPG_TEXT 201         /* the property page's placeholder sentence */

#endif
