#pragma once
// The widgets of the mail, syslog and system pages over TSettingsPages.

class TfrmTRHMain;

void InstallMailPage(TfrmTRHMain& Window);
void InstallSyslogPage(TfrmTRHMain& Window);
void InstallSysConfigPage(TfrmTRHMain& Window);
