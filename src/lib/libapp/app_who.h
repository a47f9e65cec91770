// The operator's view of the FTP service in the shell: show sessions,
// status, bans, passive and tls; kick, ban and unban.
#ifndef ZELD_LIBAPP_APP_WHO_H
#define ZELD_LIBAPP_APP_WHO_H

// Registers the runtime variables and functions and their aliases (kick,
// ban, unban). 0 or -1.
[[nodiscard]] int app_who_register();

// The text of "show status": the service's totals since the start, as a
// new[] text (the caller frees it).
[[nodiscard]] char* app_who_status();

#endif  // ZELD_LIBAPP_APP_WHO_H
