// Resource and control ids of the program's resource script; shared by the
// script, the dialog and the tests that read the template back.
#pragma once

#define IDR_MAINFRAME 128
#define IDD_VARLO_IAP_DIALOG 102

#define IDC_BUTTON_LOAD_FIRMWARE 1000
#define IDC_BUTTON_UPGRADE 1001
#define IDC_BUTTON_REPLY_PROBE 1002
#define IDC_BUTTON_STATUS_RESTART 1003
#define IDC_BUTTON_COMMAND_MODE 1005
#define IDC_BUTTON_EXIT 1006
#define IDC_PROGRESS 1007
#define IDC_LOG 1009
#define IDC_LOGO 1011
#define IDC_COMBO_LANGUAGE 1013
#define IDC_LINK_PICTURE 1014
#define IDC_COMBO_TARGET 1015
