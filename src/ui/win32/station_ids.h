// Resource and control ids of the station window's resource script; shared
// by the script, the window and its tests.
#pragma once

#define IDD_STATION_DIALOG 201
#define IDR_STATION_ACCELERATORS 202

#define IDC_STATION_TARGET_LABEL 2000
#define IDC_STATION_TARGET 2001
#define IDC_STATION_FILE 2002
#define IDC_STATION_FILE_LABEL 2003
#define IDC_STATION_ON_PLUG 2004
#define IDC_STATION_START 2005
#define IDC_STATION_STOP 2006
#define IDC_STATION_STATUS 2007
#define IDC_STATION_TILES 2008
#define IDC_STATION_RESULTS 2009
#define IDC_STATION_SAVE 2010
