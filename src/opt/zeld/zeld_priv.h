// The daemon's own start-up pieces: identity, the runtime-settings table of
// "-s", the one-shot step and the single-instance guard.
//
// Thread safety: main thread only, during start-up.
#ifndef ZELD_OPT_ZELD_ZELD_PRIV_H
#define ZELD_OPT_ZELD_ZELD_PRIV_H

// Fills the identity fields of g_app and its runtime-settings table.
void zeld_identity_init();

// The one-shot step after the banner; returns 0 when start-up goes on.
int app_priv_opt_proc();

// Ends start-up with -1 when another instance answers on the FTP port
// (127.0.0.1, FTPS port when the plain one is below 2), else 0.
int app_priv_check_instance();

#endif  // ZELD_OPT_ZELD_ZELD_PRIV_H
